/*
 * Creates store directories and replaces store files whole, wrapping a platform failure in a
 * message that names the path and keeps the platform's error as its cause.
 */
#include "stores/store_files.hpp"

#include "platform/files.hpp"

namespace quillmox::stores {

base::Error path_not_utf8() { return base::Error("path contains invalid UTF-8 characters"); }

base::Status create_parent_directory(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  // A bare file name such as "recent.json" has no parent, so there is nothing to create.
  if (parent.empty()) return {};
  if (auto r = platform::create_directories(parent.native()); !r) {
    return base::fail("failed to create " + parent.native(), std::move(r).error());
  }
  return {};
}

base::Status replace_store_file(const std::filesystem::path& path, std::string_view text) {
  if (auto r = platform::replace_file_atomically(path.native(), text, 0600,
                                                 platform::ExistingMode::kKeep);
      !r) {
    return base::fail("failed to write " + path.native(), std::move(r).error());
  }
  return {};
}

}  // namespace quillmox::stores
