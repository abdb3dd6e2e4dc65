#pragma once
// The one resolution of a path on disk that every project check starts from.
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace quillmox::workspace {

// realpath(3) of `path`: absolute, every link and "."/".." resolved. The target must exist. A text
// holding a NUL fails with EINVAL, a result over PATH_MAX with ENAMETOOLONG.
base::Result<std::string, std::error_code> canonical_path(std::string_view path);

}  // namespace quillmox::workspace
