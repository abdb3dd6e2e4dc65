#pragma once
// The safe, "/"-separated relative path an archive listing shows for an entry name.
#include <optional>
#include <string>
#include <string_view>

namespace quillmox::workspace::preview {

// None for an empty name, a drive ("C:"), an absolute path, or a ".." component (after "\" became
// "/"); otherwise the name with every leading "./" removed ("./" alone gives "").
std::optional<std::string> normalize_archive_path(std::string_view name);

}  // namespace quillmox::workspace::preview
