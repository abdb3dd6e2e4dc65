/*
 * Forwards each call on a child handle to the ChildState it shares with its copies and killers, so
 * no handle keeps a status of its own.
 */
#include "platform/child_process.hpp"

#include "platform/detail/child_state.hpp"

namespace quillmox::platform {

pid_t PtyChild::pid() const noexcept { return state_->pid(); }
base::Status PtyChild::kill() const { return state_->kill(); }
base::Status PtyChild::hang_up() const { return state_->hang_up(); }
bool PtyChild::has_ended() const { return state_->has_ended(); }
base::Status PtyChild::kill_tree() const { return state_->kill_tree(); }
base::Result<ExitStatus> PtyChild::wait() const { return state_->wait(); }
// The flag alone separates this from wait(), so both take the same path to the status.
base::Result<ExitStatus> PtyChild::wait_and_end_session() const { return state_->wait(true); }
std::optional<ExitStatus> PtyChild::try_wait() const { return state_->try_wait(); }
base::Status ChildKiller::kill() const { return state_->kill(); }

}  // namespace quillmox::platform
