#pragma once
// Child-side hook of every spawn: the child dies with the process that started it.
#include <sys/types.h>

#include <csignal>

namespace quillmox::platform {

// Call in the child between fork and exec (async-signal-safe). Arms PR_SET_PDEATHSIG(`signal`),
// then exits at once when the parent is no longer `expected_parent` (it died before the arming).
//
// The kernel sends the signal when the *thread* that forked ends, not the process: fork only
// from threads that live as long as the children should (the PTY layer's spawner thread).
void arm_parent_death_signal_in_child(pid_t expected_parent, int signal = SIGKILL) noexcept;

}  // namespace quillmox::platform
