#pragma once
// The relay child's tie to the desktop that started it: when the parent ends or hangs it up, the
// child hangs up what it runs, then ends together with every process below it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmox::platform {

// The value of QUILLMOX_GUI_PARENT_PID: Unicode white space trimmed, an optional "+", then a
// decimal u32 (0 accepted). Anything else gives none.
std::optional<std::uint32_t> parse_parent_pid(std::string_view text);

// After a hang-up, how long what this process started has to end before it is killed, and how
// long a `FarewellHold` may then keep the process before it is ended all the same.
inline constexpr std::chrono::milliseconds kHangUpGrace{2000};
inline constexpr std::chrono::milliseconds kFarewellLimit{8000};

// Reads QUILLMOX_GUI_PARENT_PID and, when it holds a valid id, makes this process a child
// subreaper (so orphaned descendants stay in its tree) and starts a detached watcher, which also
// reaps the adopted orphans as they end (`reap_adopted_zombies` after each SIGCHLD). SIGHUP and
// SIGCHLD are blocked in this thread and so in every thread started after it; the watcher alone
// takes them. Once the parent has ended or a SIGHUP has come (the desktop closing
// the session, or its end through the parent-death signal), the watcher hangs up every child
// (SIGHUP to its group, as a terminal does), gives the tree `kHangUpGrace` to end, SIGKILLs what
// is left, waits for the farewell holds to go (at most `kFarewellLimit`) and ends the process with
// status 0. Absent, non-UTF-8 or malformed: nothing happens. Call it before any thread starts. A
// thread that cannot be started is fatal to the caller (see `expect_thread_spawned`).
void watch_parent_process();

// What the watcher does at last; does not return.
[[noreturn]] void end_process_tree();

// Held while what this process runs still has something to say after a hang-up (a relay session
// telling the phone how its agent ended): the watcher waits for every hold to go.
class FarewellHold {
 public:
  FarewellHold();
  ~FarewellHold();
  FarewellHold(const FarewellHold&) = delete;
  FarewellHold& operator=(const FarewellHold&) = delete;
};

}  // namespace quillmox::platform
