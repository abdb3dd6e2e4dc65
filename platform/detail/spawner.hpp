#pragma once
// The one long-lived thread that forks every PTY child. The parent-death signal fires when the
// forking thread ends; forking here keeps children of short-lived threads alive.
#include <sys/types.h>

#include <functional>

#include "base/result.hpp"

namespace quillmox::platform::detail {

// Runs `fork_job` on the spawner thread (started on first use, alive until the process ends)
// and waits for its result. The job must not throw.
base::Result<pid_t> run_on_spawner_thread(std::function<base::Result<pid_t>()> fork_job);

}  // namespace quillmox::platform::detail
