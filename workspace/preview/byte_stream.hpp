#pragma once
// A forward-only stream of archive bytes read through an 8192-byte buffer, over a file or over a
// gzip decoder that stops at a cap. A failed read is a value, so a damaged stream surfaces as a
// broken entry of the listing rather than as an error of the call.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quillmox::workspace::preview {

class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Up to `into.size()` bytes; 0 at the end; none when the bytes cannot be read.
  virtual std::optional<std::size_t> read(std::span<std::uint8_t> into) = 0;
  // Passes over `count` bytes; false when fewer are there or they cannot be read.
  virtual bool skip(std::uint64_t count);
};

// The file open as `fd`, `size` bytes long, from its start; skipping seeks.
std::unique_ptr<ChunkSource> file_chunks(int fd, std::uint64_t size);
// The gzip stream in `compressed`, inflated to at most `cap` bytes; past the cap, or past the
// end of the first member, it ends.
std::unique_ptr<ChunkSource> inflated_chunks(std::unique_ptr<ChunkSource> compressed,
                                             std::uint64_t cap);

class BufferedStream {
 public:
  explicit BufferedStream(std::unique_ptr<ChunkSource> source);

  // Fills `into` as far as the stream goes: the count read, or none on a read failure.
  std::optional<std::size_t> read(std::span<std::uint8_t> into);
  bool skip(std::uint64_t count);

 private:
  bool refill();

  std::unique_ptr<ChunkSource> source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace quillmox::workspace::preview
