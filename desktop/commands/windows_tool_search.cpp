/*
 * Finds a program by the Windows rules and builds the command that asks its version, without
 * touching the system itself: the environment and the file check are passed in. The split PATHEXT
 * feeds the search, and the kind of file found decides how the version command is built.
 */
#include "desktop/commands/windows_tool_search.hpp"

#include <vector>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "base/windows_path.hpp"

namespace quillmox::desktop::commands {
namespace {

// PATHEXT split at every ";", empty pieces dropped, the others as spelled.
std::vector<std::string> path_extensions(const base::EnvLookup& env) {
  auto value = env("PATHEXT");
  // A PATHEXT that is set but empty, or only semicolons, does not get the default: it gives an
  // empty list, so no name is found. ";.exe;;" gives just ".exe".
  if (!value || !base::is_valid_utf8(*value)) value = std::string(kDefaultPathExt);
  std::vector<std::string> extensions;
  std::string_view rest = *value;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    if (const std::string_view piece = rest.substr(0, semicolon); !piece.empty()) {
      extensions.emplace_back(piece);
    }
    if (semicolon == std::string_view::npos) return extensions;
    rest.remove_prefix(semicolon + 1);
  }
}

}  // namespace

std::optional<std::string> find_in_path_windows(std::string_view program,
                                                const base::EnvLookup& env,
                                                const FileExists& file_exists) {
  const std::string trimmed(base::trim_white_space(program));
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.find_first_of("/\\") != std::string::npos) {
    if (file_exists(trimmed)) return trimmed;
    return std::nullopt;
  }
  const auto path = env("PATH");
  if (!path) return std::nullopt;
  const std::vector<std::string> extensions = path_extensions(env);
  for (const std::string& dir : base::split_windows_path_list(*path)) {
    for (const std::string& extension : extensions) {
      // The result carries the extension as PATHEXT spells it, not as the disk does. By default
      // "claude" is tried as .EXE, .CMD, .BAT and .COM in one directory before the next.
      std::string candidate = base::join_windows_path(dir, trimmed + extension);
      if (file_exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// found matters only when it is a batch file. Otherwise, even with nothing found, the command
// starts the given text, which the caller must already have trimmed.
platform::ChildCommand windows_probe_command(std::string_view trimmed,
                                             const std::optional<std::string>& found) {
  if (found && base::is_windows_batch_file(*found)) {
    platform::ChildCommand command("cmd.exe");
    command.args({"/d", "/c", *found, "--version"});
    return command;
  }
  platform::ChildCommand command{std::string(trimmed)};
  command.arg("--version");
  return command;
}

}  // namespace quillmox::desktop::commands
