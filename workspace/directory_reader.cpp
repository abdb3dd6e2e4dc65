#include "workspace/directory_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "workspace/project_paths.hpp"

namespace quillmox::workspace {

namespace {

std::error_code last_os_error() { return std::error_code(errno, std::generic_category()); }

EntryFacts facts_of(std::string canonical, const struct stat& metadata) {
  const bool is_directory = S_ISDIR(metadata.st_mode);
  EntryFacts facts{std::move(canonical), is_directory, 0, std::nullopt};
  if (!is_directory) facts.size = static_cast<std::uint64_t>(metadata.st_size);
  if (metadata.st_mtim.tv_sec >= 0) {
    facts.modified_unix_seconds = static_cast<std::uint64_t>(metadata.st_mtim.tv_sec);
  }
  return facts;
}

}  // namespace

base::Result<DirectoryReader, std::error_code> DirectoryReader::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_os_error());
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const std::error_code error = last_os_error();
    ::close(fd);
    return tl::unexpected(error);
  }
  return DirectoryReader(stream);
}

DirectoryReader::DirectoryReader(DirectoryReader&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)) {}

DirectoryReader::~DirectoryReader() {
  if (stream_ != nullptr) ::closedir(stream_);
}

base::Result<std::optional<DirectoryReader::Item>, std::error_code> DirectoryReader::next() {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream_);
    if (entry == nullptr) {
      if (errno != 0) return tl::unexpected(last_os_error());
      return std::nullopt;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") return Item{name, entry->d_type};
  }
}

int DirectoryReader::descriptor() const { return ::dirfd(stream_); }

bool DirectoryReader::is_same_directory_as(const std::string& path) const {
  struct stat open_one {
  }, named_one{};
  return ::fstat(descriptor(), &open_one) == 0 && ::stat(path.c_str(), &named_one) == 0 &&
         open_one.st_dev == named_one.st_dev && open_one.st_ino == named_one.st_ino;
}

base::Result<std::optional<EntryFacts>, std::error_code> inspect_entry(
    const DirectoryReader& directory, const std::string& directory_path,
    const std::string& directory_canonical, std::string_view raw_name, std::string_view root) {
  const std::string name(raw_name);
  struct stat metadata {};
  if (::fstatat(directory.descriptor(), name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  if (!S_ISLNK(metadata.st_mode)) return facts_of(join_path(directory_canonical, name), metadata);
  auto canonical = canonical_path(join_path(directory_path, name));
  if (!canonical || !path_within(*canonical, root)) return std::nullopt;
  if (::stat(canonical->c_str(), &metadata) != 0) return tl::unexpected(last_os_error());
  return facts_of(std::move(*canonical), metadata);
}

}  // namespace quillmox::workspace
