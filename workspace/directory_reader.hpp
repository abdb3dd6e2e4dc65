#pragma once
// An open directory enumerated through its descriptor, and what one of its entries is, a link
// seen through the project's own resolution of it.
#include <dirent.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "platform/detail/unique_fd.hpp"
#include "workspace/project_directory.hpp"

namespace quillmox::workspace {

class DirectoryReader {
 public:
  // Enumerates `directory` (open O_RDONLY|O_DIRECTORY), which it takes over.
  static base::Result<DirectoryReader, std::error_code> adopt(platform::detail::UniqueFd directory);
  // The directory whose O_PATH descriptor is `located`, opened for reading through it.
  static base::Result<DirectoryReader, std::error_code> reopen(int located);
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

 private:
  explicit DirectoryReader(DIR* stream) : stream_(stream) {}
  DIR* stream_;
};

// The metadata behind an entry's record, and which directory it is when it is one.
struct EntryFacts {
  bool is_directory = false;
  std::uint64_t size = 0;  // 0 for directories
  std::optional<std::uint64_t> modified_unix_seconds;
  FileIdentity identity;
};

// The entry `raw_name` of `directory`, which is `directory_components` below the project root:
// anything but a link by its own metadata, a link by what it resolves to inside the project. None
// when the entry vanished or is a link that dangles, loops or leaves the project: it is left out.
std::optional<EntryFacts> inspect_entry(const ProjectDirectory& project,
                                        const DirectoryReader& directory,
                                        const PathComponents& directory_components,
                                        std::string_view raw_name);

}  // namespace quillmox::workspace
