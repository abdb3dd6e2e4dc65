#pragma once
// How the original desktop finds and asks a tool on Windows, kept as pure functions over an
// injected file check: the lookup differs from ours (PATHEXT, quoted ";" lists, never the bare
// name), and a page that shows detection results from both systems needs the same answers.
// Nothing calls them on Linux.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "platform/child_command.hpp"

namespace quillmox::desktop::commands {

// Whether an entry exists at the path after links and is not a directory (the file system's own
// name comparison, case-blind on Windows).
using FileExists = std::function<bool(const std::string& path)>;

// The extension list used when PATHEXT is unset or not valid UTF-8.
inline constexpr std::string_view kDefaultPathExt = ".EXE;.CMD;.BAT;.COM";

// A trimmed text with "/" or "\" is a path as written; otherwise the first "dir\text+ext" over
// the PATH entries (";"-separated outside double quotes, quotes removed, empty entries kept as
// the current directory) and the PATHEXT extensions as spelled, never the text alone.
std::optional<std::string> find_in_path_windows(std::string_view program,
                                                const base::EnvLookup& env,
                                                const FileExists& file_exists);

// The version query: a found ".bat" or ".cmd" (ASCII case-blind) goes through the command
// interpreter without its AutoRun commands; anything else is started by its trimmed text.
platform::ChildCommand windows_probe_command(std::string_view trimmed,
                                             const std::optional<std::string>& found);

}  // namespace quillmox::desktop::commands
