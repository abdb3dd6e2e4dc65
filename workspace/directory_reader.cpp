/*
 * Reads an open directory's entries through a readdir stream and works out what each one is. Both
 * factories end in a reader owning its DIR stream: reopen gets a readable descriptor and passes it
 * to adopt. inspect_entry looks a name up through that stream's descriptor, so it stays in the
 * directory being read even if that is renamed.
 */
#include "workspace/directory_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace quillmox::workspace {

namespace {

using platform::detail::UniqueFd;

std::error_code last_os_error() { return std::error_code(errno, std::generic_category()); }

EntryFacts facts_of(const struct stat& metadata) {
  const bool is_directory = S_ISDIR(metadata.st_mode);
  EntryFacts facts{is_directory, 0, std::nullopt, {metadata.st_dev, metadata.st_ino}};
  if (!is_directory) facts.size = static_cast<std::uint64_t>(metadata.st_size);
  // A time before 1970 has no unsigned form and stays unset; -1 would otherwise become
  // 18446744073709551615.
  if (metadata.st_mtim.tv_sec >= 0) {
    facts.modified_unix_seconds = static_cast<std::uint64_t>(metadata.st_mtim.tv_sec);
  }
  return facts;
}

}  // namespace

base::Result<DirectoryReader, std::error_code> DirectoryReader::adopt(UniqueFd directory) {
  DIR* stream = ::fdopendir(directory.get());
  // On failure the descriptor still belongs to `directory`, so release() must come after this
  // check.
  if (stream == nullptr) return tl::unexpected(last_os_error());
  (void)directory.release();  // the stream owns it now
  return DirectoryReader(stream);
}

base::Result<DirectoryReader, std::error_code> DirectoryReader::reopen(int located) {
  // An O_PATH descriptor cannot be read from; opening "." relative to it reaches the same
  // directory without resolving its path again.
  UniqueFd directory(::openat(located, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return tl::unexpected(last_os_error());
  return adopt(std::move(directory));
}

DirectoryReader::DirectoryReader(DirectoryReader&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)) {}

DirectoryReader::~DirectoryReader() {
  if (stream_ != nullptr) ::closedir(stream_);
}

base::Result<std::optional<DirectoryReader::Item>, std::error_code> DirectoryReader::next() {
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno.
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

std::optional<EntryFacts> inspect_entry(const ProjectDirectory& project,
                                        const DirectoryReader& directory,
                                        const PathComponents& directory_components,
                                        std::string_view raw_name) {
  const std::string name(raw_name);
  struct stat metadata {};
  if (::fstatat(directory.descriptor(), name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  if (!S_ISLNK(metadata.st_mode)) return facts_of(metadata);
  // A link is opened by its components below the root, so the project's own resolution decides
  // where it may lead.
  PathComponents components = directory_components;
  components.push_back(name);
  auto target = project.open_components(components, O_PATH);
  if (!target || ::fstat(target->fd.get(), &metadata) != 0) return std::nullopt;
  return facts_of(metadata);
}

}  // namespace quillmox::workspace
