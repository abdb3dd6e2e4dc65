#pragma once
// Windows path-name rules as plain text functions, for the lookups that model how a Windows
// build finds and starts programs (tested here; nothing on Linux opens such paths).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmox::base {

// A PATH-style list: ";" separates entries except inside double quotes, which are removed; empty
// entries stay.
std::vector<std::string> split_windows_path_list(std::string_view list);

// `name` under `directory`: no separator after an empty directory (the current one), after one
// that already ends in "\" or "/", or after a bare drive ("C:" + "x" is "C:x").
std::string join_windows_path(std::string_view directory, std::string_view name);

// The position of the dot that starts the file name's extension: the last dot of the name, when
// it is not the name's first character; none for "..".
std::optional<std::size_t> windows_extension_dot(std::string_view path);

// A ".bat" or ".cmd" file, the extension compared without regard to ASCII case.
bool is_windows_batch_file(std::string_view path);

}  // namespace quillmox::base
