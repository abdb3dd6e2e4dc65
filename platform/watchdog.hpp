#pragma once
// The relay child's tie to the desktop that started it: when the parent ends, the child ends
// together with every process below it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmox::platform {

// The value of QUILLMOX_GUI_PARENT_PID: Unicode white space trimmed, an optional "+", then a
// decimal u32 (0 accepted). Anything else gives none.
std::optional<std::uint32_t> parse_parent_pid(std::string_view text);

// Reads QUILLMOX_GUI_PARENT_PID and, when it holds a valid id, makes this process a child
// subreaper (so orphaned descendants stay in its tree), starts the adopted-zombie reaper and a
// detached watcher that waits for the parent's end, then SIGKILLs every descendant and ends the
// process with status 0. Absent, non-UTF-8 or malformed: nothing happens. A thread that cannot
// be started is fatal to the caller (see `expect_thread_spawned`).
void watch_parent_process();

// What the watcher does once the parent has ended; does not return.
[[noreturn]] void end_process_tree();

}  // namespace quillmox::platform
