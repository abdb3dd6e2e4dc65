#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include "platform/random.hpp"

namespace quillmox::platform {
namespace {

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
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Follows symlinks at `path` so that the link itself is kept and its target replaced.
base::Result<std::string> resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return base::fail_errno(errno);
    target.resize(static_cast<std::size_t>(n));
    if (!target.empty() && target[0] == '/') {
      path = std::move(target);
    } else {
      const auto parent = parent_directory(path);
      path = parent ? *parent + "/" + target : target;
    }
  }
  return base::fail_errno(ELOOP);
}

std::string temp_name_for(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  std::uint8_t salt[4] = {};
  (void)fill_random(salt);
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".tmp.%d.%u.%02x%02x%02x%02x", static_cast<int>(::getpid()),
                counter.fetch_add(1), salt[0], salt[1], salt[2], salt[3]);
  const auto parent = parent_directory(target);
  const std::string name = parent ? target.substr(parent->size() + 1) : target;
  return (parent ? *parent + "/." : std::string(".")) + name + suffix;
}

void sync_directory(const std::optional<std::string>& dir) {
  const int fd =
      ::open(dir ? (dir->empty() ? "/" : dir->c_str()) : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // the rename is done; a directory that cannot be synced changes nothing
  ::close(fd);
}

}  // namespace

base::Result<std::optional<std::string>> read_whole_file(const std::string& path) {
  return read_file_end(path, std::nullopt);
}

base::Result<std::optional<std::string>> read_file_end(const std::string& path,
                                                       std::optional<std::uint64_t> last,
                                                       int open_flags) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | open_flags));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::fail_errno(errno);
  }
  std::string data;
  struct stat st;
  if (last) {
    if (::fstat(fd.get(), &st) != 0) return base::fail_errno(errno);
    const auto length = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    const std::uint64_t start = length > *last ? length - *last : 0;
    if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return base::fail_errno(errno);
  } else if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail_errno(errno);  // EISDIR shows here
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

base::Status write_file(const std::string& path, std::string_view contents, unsigned mode) {
  Fd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (file.get() < 0) return base::fail_errno(errno);
  if (const int err = write_all(file.get(), contents); err != 0) return base::fail_errno(err);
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
  return path.substr(0, slash);
}

base::Status replace_file_atomically(const std::string& path, std::string_view contents,
                                     unsigned mode) {
  QM_TRY_ASSIGN(const std::string target, resolve_links(path));
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = temp_name_for(target);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) return base::fail_errno(errno);
  }
  if (fd < 0) return base::fail_errno(EEXIST);
  Fd file(fd);
  int err = write_all(file.get(), contents);
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  if (const int close_err = file.close_checked(); err == 0) err = close_err;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return base::fail_errno(err);
  }
  sync_directory(parent_directory(target));
  return {};
}

}  // namespace quillmox::platform
