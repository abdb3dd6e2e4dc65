/*
 * Reads whole files or their ends, and replaces files through a temporary sibling that is renamed
 * into place. `replace_file_atomically` resolves links first and `replace_file_without_links`
 * refuses a linked directory; both end in `replace_file_in`, which hands a writer to
 * `replace_file_in_with`. There the order matters: clear stale temporaries, create, fill, sync,
 * close, rename, sync the directory. Temporary names carry the writer's pid, which
 * `parse_temporary_sibling` reads back so that cleanup can tell whether the writer still runs.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

namespace quillmox::platform {
namespace {

// Owns one descriptor and closes it on every way out; the negative value of a failed open is held
// but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error close gives.
  int close_checked() {
    const int rc = ::close(fd_);
    // Cleared even when close fails: Linux releases the descriptor anyway, and a second close in
    // the destructor could hit a number reused by another thread.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take only a part, say 4096 of 10000 bytes; the loop goes on with the remaining
    // 5904.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Follows symlinks at `path` so that the link itself is kept and its target replaced.
base::Result<std::string> resolve_links(std::string path) {
  // Links that point at each other would be followed forever, so 40 hops end in ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A path that does not exist is returned as it is, so a dangling link resolves to the file
    // that is about to be created.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return base::fail_errno(errno);
    target.resize(static_cast<std::size_t>(n));
    if (!target.empty() && target[0] == '/') {
      path = std::move(target);
    } else {
      const auto parent = parent_directory(path);
      // A relative target counts from the link's own directory: "/etc/app.conf" pointing to
      // "real/app.conf" gives "/etc/real/app.conf".
      path = parent ? *parent + "/" + target : target;
    }
  }
  return base::fail_errno(ELOOP);
}

// Appends the rest of the file; more than `max_bytes` in all (a file that grew) is EFBIG.
base::Status read_to_end(int fd, std::string& data, std::uint64_t max_bytes) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail_errno(errno);  // EISDIR shows here
    }
    if (n == 0) return {};
    // Checked before the append, so `data` never passes the limit: with 90 bytes held and a limit
    // of 100, a read of 11 fails.
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) return base::fail_errno(EFBIG);
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// The directory a path names its file in ("." for a bare name, "/" for one at the root).
std::string directory_holding(const std::string& path) {
  const auto parent = parent_directory(path);
  if (!parent) return ".";
  return parent->empty() ? "/" : *parent;
}

// The part of `path` after its last "/".
std::string_view leaf_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Stands between the target's name and the writer's pid. `parse_temporary_sibling` spells out the
// same text, so the two must change together.
constexpr std::string_view kTemporaryMark = ".tmp-";
// Removed by any writer of the same file: longer than any write of a state file takes.
constexpr std::int64_t kStaleTemporarySeconds = 60;

// Builds names such as ".state.json.tmp-4711-0". The counter is shared by all threads, which keeps
// two writes by one process apart.
std::string temporary_name_for(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  std::string temp = ".";
  temp += name;
  temp += kTemporaryMark;
  temp += std::to_string(::getpid());
  temp += '-';
  temp += std::to_string(counter.fetch_add(1));
  return temp;
}

// Signal 0 only tests for existence. A process of another user gives EPERM, not ESRCH, and so
// counts as running; a pid of 0 or below would address process groups and is taken as gone.
bool process_gone(pid_t pid) { return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Removes the temporary siblings in `dir` that `doomed` picks.
void remove_temporaries_if(
    const Directory& dir,
    const std::function<bool(const TemporarySibling&, const struct stat&)>& doomed) {
  // fdopendir takes over its descriptor and closedir closes it, so a duplicate is handed over and
  // `dir` stays open.
  const int listing = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return;
  }
  ::rewinddir(stream);  // the duplicate shares its offset with every earlier listing
  // Names are collected first and unlinked after the listing, so the directory is not changed by
  // this function while readdir walks it.
  std::vector<std::string> picked;
  while (const dirent* entry = ::readdir(stream)) {
    const auto temporary = parse_temporary_sibling(entry->d_name);
    struct stat st;
    if (temporary && ::fstatat(dir.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        doomed(*temporary, st))
      picked.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  // A temporary that stays is picked again the next time.
  for (const std::string& entry : picked) (void)::unlinkat(dir.fd(), entry.c_str(), 0);
}

// The permission bits the new file gets.
unsigned mode_for(const Directory& dir, std::string_view name, unsigned mode,
                  ExistingMode existing) {
  if (existing == ExistingMode::kReset) return mode;
  struct stat st;
  const std::string entry(name);
  // Looks at the entry itself: a link or a missing file has no mode to keep, and `mode` applies.
  if (::fstatat(dir.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    return st.st_mode & 0777;  // a set-id bit on a state file is no one's intent
  return mode;
}

// A fresh temporary sibling of `name`, with its name.
base::Result<std::pair<std::string, int>> create_temporary(const Directory& dir,
                                                           std::string_view name, unsigned mode) {
  // O_EXCL makes a taken name fail with EEXIST, as when an earlier process with the same pid left
  // one behind. Each attempt draws a new number; other errors end the search at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = temporary_name_for(name);
    const int fd =
        ::openat(dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(mode));
    if (fd >= 0) return std::pair<std::string, int>(std::move(temp), fd);
    if (errno != EEXIST) return base::fail_errno(errno);
  }
  return base::fail_errno(EEXIST);
}

}  // namespace

base::Result<std::optional<std::string>> read_whole_file(const std::string& path,
                                                         std::uint64_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::fail_errno(errno);
  }
  std::string data;
  struct stat st;
  // Only a regular file's size tells beforehand how much there is to read. For pipes and devices,
  // and for a file that grows, `read_to_end` keeps the limit.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return base::fail_errno(EFBIG);
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  QM_TRY(read_to_end(fd.get(), data, max_bytes));
  return std::optional<std::string>(std::move(data));
}

base::Result<std::optional<std::string>> read_file_end(const std::string& path,
                                                       std::optional<std::uint64_t> last,
                                                       int open_flags) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | open_flags));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::fail_errno(errno);
  }
  // Without `last` there is no seek, so input that cannot seek can be read too.
  if (last) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return base::fail_errno(errno);
    const auto length = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    // With a length of 1000, `last` 300 starts at 700 and `last` 2000 starts at 0; the comparison
    // keeps the unsigned subtraction from wrapping.
    const std::uint64_t start = length > *last ? length - *last : 0;
    if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return base::fail_errno(errno);
  }
  std::string data;
  QM_TRY(read_to_end(fd.get(), data, std::numeric_limits<std::uint64_t>::max()));
  return std::optional<std::string>(std::move(data));
}

base::Status write_file(const std::string& path, std::string_view contents, unsigned mode) {
  Fd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (file.get() < 0) return base::fail_errno(errno);
  if (const int err = write_all(file.get(), contents); err != 0) return base::fail_errno(err);
  // Some file systems report a failed write only at close, so its result counts as well.
  if (const int err = file.close_checked(); err != 0) return base::fail_errno(err);
  return {};
}

base::Status create_directories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::fail_errno(ec.value());
  return {};
}

std::optional<std::string> parent_directory(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;
  // "/a/b" gives "/a", while "/a" gives an empty text rather than none, which `directory_holding`
  // turns into "/".
  return path.substr(0, slash);
}

Directory::Directory(Directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  // Without this test a self-move would close the descriptor the object is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<Directory> Directory::open(const std::string& path) {
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail_errno(errno);
  return Directory(fd);
}

base::Result<Directory> Directory::open_child(std::string_view name) const {
  const std::string entry(name);
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(fd_, entry.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST means that the entry appeared after the first open; the second open then decides
    // whether it is a usable directory.
    if (::mkdirat(fd_, entry.c_str(), 0755) != 0 && errno != EEXIST) return base::fail_errno(errno);
    fd = ::openat(fd_, entry.c_str(), kFlags);
  }
  if (fd < 0) return base::fail_errno(errno);
  return Directory(fd);
}

base::Result<Directory> open_directory_of(const std::string& path) {
  // For "/p/.app/state" this is "/p/.app": "/p" is opened with links followed, then ".app" goes
  // through `open_child`, which follows none.
  const std::string dir_path = parent_directory(path).value_or(".");
  QM_TRY_ASSIGN(const Directory parent, Directory::open(directory_holding(dir_path)));
  const std::string leaf(leaf_name(dir_path));
  auto dir = parent.open_child(leaf);
  struct stat st;
  // `open_child` has already failed here; this check only picks a clearer message for a link, and
  // other failures keep their own error.
  if (!dir && ::fstatat(parent.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return base::fail(dir_path + " is a symbolic link, which is not followed");
  return dir;
}

std::optional<TemporarySibling> parse_temporary_sibling(std::string_view entry) {
  // ".<target>.tmp-<pid>-<n>", or ".<target>.tmp.<pid>.<n>.<salt>" from earlier versions.
  if (!entry.starts_with('.')) return std::nullopt;
  std::size_t mark = std::string_view::npos;
  for (std::string_view form : {".tmp-", ".tmp."}) {
    // The rightmost mark counts, since a target may contain one itself: ".a.tmp-b.tmp-12-3" gives
    // the target "a.tmp-b" and the pid 12.
    const std::size_t at = entry.rfind(form);
    if (at != std::string_view::npos && (mark == std::string_view::npos || at > mark)) mark = at;
  }
  // A mark at 0 or 1 leaves no target name after the leading dot.
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  std::string_view rest = entry.substr(mark + 5);
  pid_t pid = 0;
  std::size_t digits = 0;
  for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
    // Tested before the next digit is added: 100000000 can still grow to 1000000009, which fits a
    // 32-bit pid_t.
    if (pid > 100000000) return std::nullopt;
    pid = pid * 10 + (rest[digits] - '0');
  }
  // The pid needs at least one digit, then the separator that also ended the mark, then at least
  // one more character, so "12" and "12-" are refused.
  if (digits == 0 || digits + 1 >= rest.size() || rest[digits] != entry[mark + 4])
    return std::nullopt;
  return TemporarySibling{std::string(entry.substr(1, mark - 1)), pid};
}

void remove_stale_temporaries(const Directory& dir,
                              const std::function<bool(std::string_view target)>& of) {
  const std::int64_t now = unix_now();
  remove_temporaries_if(dir, [&](const TemporarySibling& temporary, const struct stat& st) {
    // A dead writer's pid may be in use by another process, so age is enough by itself: a running
    // pid protects the file at 59 seconds but not at 60.
    return of(temporary.target) &&
           (process_gone(temporary.writer) || now - st.st_mtime >= kStaleTemporarySeconds);
  });
}

void remove_temporary_siblings(const Directory& dir, std::string_view name) {
  remove_temporaries_if(dir, [name](const TemporarySibling& temporary, const struct stat&) {
    return temporary.target == name;
  });
}

base::Status replace_file_in(const Directory& dir, std::string_view name, std::string_view contents,
                             unsigned mode, ExistingMode existing) {
  return replace_file_in_with(
      dir, name, [contents](int fd) { return write_all(fd, contents); }, mode, existing);
}

base::Status replace_file_in_with(const Directory& dir, std::string_view name,
                                  const std::function<int(int fd)>& fill, unsigned mode,
                                  ExistingMode existing) {
  remove_stale_temporaries(dir, [name](std::string_view target) { return target == name; });
  // Read before the rename, while the old file still has its name.
  const unsigned final_mode = mode_for(dir, name, mode, existing);
  QM_TRY_ASSIGN(auto created, create_temporary(dir, name, final_mode));
  const std::string& temp = created.first;
  Fd file(created.second);
  // The umask may have narrowed a mode kept from the old file.
  int err = final_mode != mode && ::fchmod(file.get(), final_mode) != 0 ? errno : 0;
  // Each step runs only while `err` is 0, so the first failure is kept; the close happens in
  // either case.
  if (err == 0) err = fill(file.get());
  // Synced before the rename, or a power loss could leave the name pointing at a file whose data
  // never reached the disk.
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  if (const int close_err = file.close_checked(); err == 0) err = close_err;
  const std::string target(name);
  // Both names lie in the same directory, so the entry is switched in one step and readers find no
  // gap.
  if (err == 0 && ::renameat(dir.fd(), temp.c_str(), dir.fd(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    (void)::unlinkat(dir.fd(), temp.c_str(), 0);  // the first failure is the one returned
    return base::fail_errno(err);
  }
  (void)::fsync(dir.fd());  // the rename is done; a directory that cannot be synced changes nothing
  return {};
}

base::Status replace_file_without_links(const std::string& path, std::string_view contents,
                                        unsigned mode) {
  QM_TRY_ASSIGN(const Directory dir, open_directory_of(path));
  return replace_file_in(dir, leaf_name(path), contents, mode);
}

base::Status replace_file_atomically(const std::string& path, std::string_view contents,
                                     unsigned mode, ExistingMode existing) {
  QM_TRY_ASSIGN(const std::string target, resolve_links(path));
  // The temporary has to be created beside the link's target, not beside the link: those may be on
  // different file systems, where a rename fails with EXDEV.
  QM_TRY_ASSIGN(const Directory dir, Directory::open(directory_holding(target)));
  return replace_file_in(dir, leaf_name(target), contents, mode, existing);
}

}  // namespace quillmox::platform
