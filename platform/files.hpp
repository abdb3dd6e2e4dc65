#pragma once
// Whole-file reads, directory creation and the one writer of state files, with errno kept in the
// errors.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmox::platform {

// The file's bytes, or none when it (or a directory on its path) does not exist. Other failures,
// a directory at the path among them, are errors; so is a file above `max_bytes` (EFBIG), which
// is refused before it is read.
base::Result<std::optional<std::string>> read_whole_file(
    const std::string& path, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// Like `read_whole_file`, from `last` bytes before the end the file has when it is opened (the
// start for a shorter one) to its end when it is read, so a file that grows meanwhile gives
// more. `open_flags` are added to the open (O_NOFOLLOW, say).
base::Result<std::optional<std::string>> read_file_end(const std::string& path,
                                                       std::optional<std::uint64_t> last,
                                                       int open_flags = 0);

// Creates the file or truncates it and writes `contents`; no parent directory is made. For a file
// the user names (an exported report, which may be a device or a pipe), never for state files:
// those go through `replace_file_in`.
base::Status write_file(const std::string& path, std::string_view contents, unsigned mode = 0666);

// Creates the directory and every missing ancestor; an existing directory is fine.
base::Status create_directories(const std::string& path);

// The part of `path` before its last "/" (none for a bare name).
std::optional<std::string> parent_directory(const std::string& path);

// An open directory (close-on-exec) that files are written relative to, so a link swapped in
// for it, or for a directory above it, after it was opened changes nothing.
class Directory {
 public:
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // The directory at `path`; links on the way are followed.
  static base::Result<Directory> open(const std::string& path);
  // The directory `name` inside this one, made (mode 0755 before the umask) when missing. A link
  // there is refused (ELOOP), never followed, and so is anything else that is no directory
  // (ENOTDIR).
  base::Result<Directory> open_child(std::string_view name) const;

  int fd() const { return fd_; }

 private:
  explicit Directory(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The directory that holds `path`, for files in a directory a stranger may have filled (a cloned
// project's own): that directory is made when missing and opened without following a link, a
// link there refused with "{directory} is a symbolic link, which is not followed"; the
// directories above it are the user's and followed.
base::Result<Directory> open_directory_of(const std::string& path);

// What becomes of the mode of a file that is replaced.
enum class ExistingMode {
  kReset,  // the new file has the given mode (secrets: nothing wider survives)
  kKeep,   // the new file has the old one's permission bits; a new file has the given mode
};

// The state-file writer. Replaces `name` inside `dir` by `contents` so that readers, and a
// process killed at any moment, see the old file or the new one, never a part: a temporary
// sibling `.<name>.tmp-<pid>-<n>` is created (O_EXCL|O_NOFOLLOW, mode `mode`), written, synced and
// renamed over `name`, then the directory is synced. A link at `name` is replaced by the new
// file, never followed. Temporary siblings left by writers that died (their process is gone) or
// that are older than a minute are removed first. On failure the old file stays and the
// temporary file is removed.
base::Status replace_file_in(const Directory& dir, std::string_view name, std::string_view contents,
                             unsigned mode = 0600, ExistingMode existing = ExistingMode::kReset);

// `replace_file_in` for a path in the user's own directories, where a link is the user's
// choice (a configuration kept among dotfiles): a link at `path` is followed, so the link stays
// and its target is replaced.
base::Status replace_file_atomically(const std::string& path, std::string_view contents,
                                     unsigned mode = 0600,
                                     ExistingMode existing = ExistingMode::kReset);

// `replace_file_in` with the contents written by `fill` to the temporary file's descriptor, for
// contents made as they are written (a compressed copy); `fill` gives 0 or an errno.
base::Status replace_file_in_with(const Directory& dir, std::string_view name,
                                  const std::function<int(int fd)>& fill, unsigned mode = 0600,
                                  ExistingMode existing = ExistingMode::kReset);

// `replace_file_in` in `open_directory_of(path)`: neither a link at the file nor one at its
// directory is followed.
base::Status replace_file_without_links(const std::string& path, std::string_view contents,
                                        unsigned mode = 0600);

// A temporary sibling's name taken apart: the file it was to replace and the writer's process.
struct TemporarySibling {
  std::string target;
  pid_t writer = 0;
};
std::optional<TemporarySibling> parse_temporary_sibling(std::string_view entry);

// Removes the temporary siblings in `dir` of the files `of` picks whose writer is gone or that
// are older than a minute. Each write does this for its own file.
void remove_stale_temporaries(const Directory& dir,
                              const std::function<bool(std::string_view target)>& of);
// Removes every temporary sibling of `name` in `dir`, whoever wrote it: for a file being deleted,
// whose copies go with it (a revoked pairing's keys).
void remove_temporary_siblings(const Directory& dir, std::string_view name);

}  // namespace quillmox::platform
