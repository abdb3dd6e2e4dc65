/*
 * Two small services over the operating system: the working directory without exceptions, and
 * direct output to the error stream.
 */
#include <unistd.h>

#include <system_error>

#include "desktop/commands/command_context.hpp"

namespace quillmox::desktop::commands {

std::optional<std::filesystem::path> process_current_dir() {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::current_path(error);
  if (error) return std::nullopt;
  return dir;
}

// A write may take fewer bytes than offered, so the rest is offered again.
void write_to_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace quillmox::desktop::commands
