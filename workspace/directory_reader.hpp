#pragma once
// An open directory enumerated through its descriptor, and what one of its entries is when seen
// through its canonical path.
#include <dirent.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace quillmox::workspace {

class DirectoryReader {
 public:
  // Opened with O_DIRECTORY|O_CLOEXEC; a link at `path` is followed.
  static base::Result<DirectoryReader, std::error_code> open(const std::string& path);
  DirectoryReader(DirectoryReader&& other) noexcept;
  DirectoryReader& operator=(DirectoryReader&&) = delete;
  ~DirectoryReader();

  // The next entry ("." and ".." left out), none at the end, or the read's failure. The name
  // lives until the next call.
  struct Item {
    std::string_view name;
    unsigned char type;  // the dirent type: DT_REG, DT_DIR, DT_LNK, or DT_UNKNOWN when not told
  };
  base::Result<std::optional<Item>, std::error_code> next();
  int descriptor() const;
  // Whether the open directory is the one now at `path` (same device and inode), so a link
  // swapped in after `path` was checked is noticed.
  bool is_same_directory_as(const std::string& path) const;

 private:
  explicit DirectoryReader(DIR* stream) : stream_(stream) {}
  DIR* stream_;
};

// An entry's canonical path and the metadata behind its record.
struct EntryFacts {
  std::string canonical;
  bool is_directory = false;
  std::uint64_t size = 0;  // 0 for directories
  std::optional<std::uint64_t> modified_unix_seconds;
};

// The entry `raw_name` of `directory`, whose path is `directory_path` and canonical path
// `directory_canonical` (inside `root`). None when the entry cannot be canonicalised (vanished,
// dangling) or resolves outside `root`: it is left out. An error when the canonical path's
// metadata cannot be read. An entry that is not a link has the canonical directory joined with its
// name as its canonical path; only links go through realpath.
base::Result<std::optional<EntryFacts>, std::error_code> inspect_entry(
    const DirectoryReader& directory, const std::string& directory_path,
    const std::string& directory_canonical, std::string_view raw_name, std::string_view root);

}  // namespace quillmox::workspace
