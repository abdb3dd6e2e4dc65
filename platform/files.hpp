#pragma once
// Whole-file reads, directory creation and atomic replacement, with errno kept in the errors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmox::platform {

// The file's bytes, or none when it (or a directory on its path) does not exist. Other failures,
// a directory at the path among them, are errors.
base::Result<std::optional<std::string>> read_whole_file(const std::string& path);

// Like `read_whole_file`, from `last` bytes before the end the file has when it is opened (the
// start for a shorter one) to its end when it is read, so a file that grows meanwhile gives
// more. `open_flags` are added to the open (O_NOFOLLOW, say).
base::Result<std::optional<std::string>> read_file_end(const std::string& path,
                                                       std::optional<std::uint64_t> last,
                                                       int open_flags = 0);

// Creates the file or truncates it and writes `contents`; no parent directory is made.
base::Status write_file(const std::string& path, std::string_view contents, unsigned mode = 0666);

// Creates the directory and every missing ancestor; an existing directory is fine.
base::Status create_directories(const std::string& path);

// The part of `path` before its last "/" (none for a bare name).
std::optional<std::string> parent_directory(const std::string& path);

// Replaces the file at `path` (or at the end of the symlink there) by `contents` so that readers
// see the old file or the new one, never a part: a sibling temporary file (mode `mode`) is
// written, synced and renamed over the target. On failure the old file stays and the temporary
// file is removed.
base::Status replace_file_atomically(const std::string& path, std::string_view contents,
                                     unsigned mode = 0600);

}  // namespace quillmox::platform
