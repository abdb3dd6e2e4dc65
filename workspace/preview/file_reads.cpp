#include "workspace/preview/file_reads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillmox::workspace::preview {

base::Result<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset,
                                                   std::span<std::uint8_t> into) {
  std::size_t have = 0;
  while (have < into.size()) {
    const ssize_t got =
        ::pread(fd, into.data() + have, into.size() - have, static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return have;
}

base::Result<std::vector<std::uint8_t>, std::error_code> read_at_most(int fd, std::uint64_t offset,
                                                                      std::uint64_t count) {
  constexpr std::uint64_t kChunk = 1 << 20;
  std::vector<std::uint8_t> bytes;
  // Room for what is there now plus the byte that finds the end, so a large file lands in one
  // buffer instead of being copied from buffer to buffer as it grows; never more than the file
  // holds, whatever `count` says.
  struct stat status {};
  if (::fstat(fd, &status) == 0) {
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const std::uint64_t there = size > offset ? size - offset : 0;
    bytes.reserve(static_cast<std::size_t>(std::min(count, there + 1)));
  }
  while (bytes.size() < count) {
    const std::size_t have = bytes.size();
    // Chunks beyond the reservation only when the file grew after the fstat.
    const std::uint64_t room = bytes.capacity() > have ? bytes.capacity() - have : kChunk;
    const auto want = static_cast<std::size_t>(std::min({kChunk, room, count - have}));
    bytes.resize(have + want);
    auto got = read_at(fd, offset + have, std::span(bytes).subspan(have));
    if (!got) return tl::unexpected(got.error());
    bytes.resize(have + *got);
    if (*got < want) break;
  }
  return bytes;
}

bool read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into) {
  auto got = read_at(fd, offset, into);
  return got && *got == into.size();
}

std::optional<std::span<const std::uint8_t>> LittleEndianCursor::bytes(std::size_t count) {
  if (remaining() < count) return std::nullopt;
  auto out = bytes_.subspan(position_, count);
  position_ += count;
  return out;
}

}  // namespace quillmox::workspace::preview
