/*
 * Arms the death signal first and checks the parent second, so no death falls between them.
 */
#include "platform/parent_death.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace quillmox::platform {

void arm_parent_death_signal_in_child(pid_t expected_parent, int signal) noexcept {
  prctl(PR_SET_PDEATHSIG, signal);
  if (getppid() != expected_parent) _exit(1);
}

}  // namespace quillmox::platform
