#pragma once
// The desktop application's own name and version, read by the application context and by the
// relay compatibility check.
#include <string_view>

namespace quillmox::desktop::config {

inline constexpr std::string_view kProductName = "QuillMox";
inline constexpr std::string_view kAppVersion = "0.1.8";

}  // namespace quillmox::desktop::config
