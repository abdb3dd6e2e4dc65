#pragma once
// What both stores do with their files, with their shared error texts.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace quillmox::stores {

// "path contains invalid UTF-8 characters".
base::Error path_not_utf8();

// Creates the path's parent directory with its ancestors: "failed to create {}" naming it.
base::Status create_parent_directory(const std::filesystem::path& path);

// Replaces the file whole through a sibling and a rename: "failed to write {}" naming the path.
// A link at the path is followed (the user's own configuration among dotfiles) and the file keeps
// the mode the user gave it; a new one is 0600.
base::Status replace_store_file(const std::filesystem::path& path, std::string_view text);

}  // namespace quillmox::stores
