#pragma once
// The one long-lived thread that forks every child. The parent-death signal fires when the
// forking thread ends; forking here keeps children of short-lived threads alive.
#include <functional>

#include "base/result.hpp"

namespace quillmox::platform::detail {

// Runs `fork_job` on the spawner thread (started on first use, alive until the process ends)
// and waits until it has run; the job hands its result out through its captures. Fails only
// when the spawner thread cannot run it. The job must not throw.
base::Status run_on_spawner_thread(std::function<void()> fork_job);

}  // namespace quillmox::platform::detail
