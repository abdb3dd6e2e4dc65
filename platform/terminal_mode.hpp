#pragma once
// Raw mode of a terminal descriptor, and the exact restoration of the mode it had.
#include <termios.h>

#include <optional>

#include "base/result.hpp"

namespace quillmox::platform {

struct SavedTerminalMode {
  int fd = -1;
  termios mode{};
};

// On a terminal: saves its mode and applies cfmakeraw (no signals, line editing, echo, flow
// control or output processing), giving the saved mode. Not a terminal: nothing, no error.
base::Result<std::optional<SavedTerminalMode>> enable_raw_mode(int fd);
// Whether `fd` is an interactive terminal.
bool is_terminal(int fd);
// Puts the saved mode back as it was.
base::Status restore_terminal_mode(const SavedTerminalMode& saved);

}  // namespace quillmox::platform
