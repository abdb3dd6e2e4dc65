/*
 * Feeds archive bytes forward through a chain of sources: a file read at a tracked offset,
 * optionally wrapped in a gzip inflater, with a BufferedStream on top. Each layer owns the one
 * below it, but the file descriptor is never closed here. Read results keep a count, the end
 * (zero) and a failure (none) apart, and the upper layers rely on zero for a non-empty request
 * meaning the end.
 */
#include "workspace/preview/byte_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "workspace/preview/file_reads.hpp"

namespace quillmox::workspace::preview {
namespace {

constexpr std::size_t kBufferSize = 8192;

class FileChunks final : public ChunkSource {
 public:
  FileChunks(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::optional<std::size_t> read(std::span<std::uint8_t> into) override {
    auto got = read_at(fd_, offset_, into);
    if (!got) return std::nullopt;
    offset_ += *got;
    return *got;
  }
  bool skip(std::uint64_t count) override {
    // Clamping the offset keeps the unsigned subtraction from wrapping if more was read than size_
    // promised. With size_ 100 and offset_ 90, a skip of 10 passes and 11 is refused with the
    // offset unmoved.
    if (count > size_ - std::min(offset_, size_)) return false;
    offset_ += count;
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
};

class InflatedChunks final : public ChunkSource {
 public:
  InflatedChunks(std::unique_ptr<ChunkSource> compressed, std::uint64_t cap)
      : compressed_(std::move(compressed)), cap_(cap) {
    // 15 window bits plus 16: a gzip wrapper only.
    failed_ = inflateInit2(&stream_, 15 + 16) != Z_OK;
  }
  ~InflatedChunks() override {
    if (!failed_) inflateEnd(&stream_);
  }
  // zlib's internal state points back at stream_, and next_in points into input_, so a copy would
  // share and later free the same state.
  InflatedChunks(const InflatedChunks&) = delete;
  InflatedChunks& operator=(const InflatedChunks&) = delete;

  std::optional<std::size_t> read(std::span<std::uint8_t> into) override {
    if (failed_) return std::nullopt;
    // given_ grows by at most room, so it cannot pass cap_ and the subtraction cannot wrap. With a
    // cap of 10000 and 8192 given, a request for 8192 is cut to 1808; once those are produced,
    // reads return 0.
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), cap_ - given_));
    if (ended_ || room == 0) return 0;
    stream_.next_out = into.data();
    stream_.avail_out = static_cast<uInt>(room);
    // Input can be consumed without any output, as with the gzip header, so this loops until a
    // byte comes out or the stream ends; returning 0 earlier would look like the end.
    while (stream_.avail_out == room) {
      if (stream_.avail_in == 0 && !fill_input()) return std::nullopt;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (status != Z_OK) return std::nullopt;
    }
    const std::size_t produced = room - stream_.avail_out;
    given_ += produced;
    return produced;
  }

 private:
  bool fill_input() {
    const auto got = compressed_->read(input_);
    if (!got || *got == 0) return false;  // a stream that stops early is damaged
    stream_.next_in = input_.data();
    stream_.avail_in = static_cast<uInt>(*got);
    return true;
  }

  std::unique_ptr<ChunkSource> compressed_;
  std::uint64_t cap_;
  std::uint64_t given_ = 0;
  z_stream stream_{};
  std::array<std::uint8_t, kBufferSize> input_{};
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace

bool ChunkSource::skip(std::uint64_t count) {
  std::array<std::uint8_t, kBufferSize> scratch{};
  while (count > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
    const auto got = read(std::span(scratch).first(want));
    if (!got || *got == 0) return false;
    count -= *got;
  }
  return true;
}

std::unique_ptr<ChunkSource> file_chunks(int fd, std::uint64_t size) {
  return std::make_unique<FileChunks>(fd, size);
}

std::unique_ptr<ChunkSource> inflated_chunks(std::unique_ptr<ChunkSource> compressed,
                                             std::uint64_t cap) {
  return std::make_unique<InflatedChunks>(std::move(compressed), cap);
}

BufferedStream::BufferedStream(std::unique_ptr<ChunkSource> source)
    : source_(std::move(source)), buffer_(kBufferSize) {}

bool BufferedStream::refill() {
  const auto got = source_->read(buffer_);
  begin_ = 0;
  end_ = got.value_or(0);
  return got.has_value();
}

std::optional<std::size_t> BufferedStream::read(std::span<std::uint8_t> into) {
  std::size_t have = 0;
  while (have < into.size()) {
    if (begin_ == end_) {
      if (!refill()) return std::nullopt;
      if (end_ == 0) break;
    }
    const std::size_t take = std::min(into.size() - have, end_ - begin_);
    std::memcpy(into.data() + have, buffer_.data() + begin_, take);
    begin_ += take;
    have += take;
  }
  return have;
}

bool BufferedStream::skip(std::uint64_t count) {
  // The source already stands past the buffered bytes, so these are used up first. With 7680 left
  // in the buffer, a skip of 10000 asks the source for 2320.
  const std::size_t buffered = std::min<std::uint64_t>(count, end_ - begin_);
  begin_ += buffered;
  count -= buffered;
  return count == 0 || source_->skip(count);
}

}  // namespace quillmox::workspace::preview
