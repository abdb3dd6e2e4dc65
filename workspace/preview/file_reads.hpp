#pragma once
// Positioned reads of an open file, and little-endian fields read from bytes with their bounds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace quillmox::workspace::preview {

// Fills `into` from `offset` on; fewer bytes only at the end of the file.
base::Result<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset,
                                                   std::span<std::uint8_t> into);
// Up to `count` bytes from `offset`, with room for no more than the file holds.
base::Result<std::vector<std::uint8_t>, std::error_code> read_at_most(int fd, std::uint64_t offset,
                                                                      std::uint64_t count);
// Exactly `into.size()` bytes from `offset`; false when the file is shorter or the read fails.
bool read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into);

// Little-endian fields taken in order from a byte span; a read past its end gives none.
class LittleEndianCursor {
 public:
  explicit LittleEndianCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::uint16_t> u16() { return take_uint<std::uint16_t>(2); }
  std::optional<std::uint32_t> u32() { return take_uint<std::uint32_t>(4); }
  std::optional<std::uint64_t> u64() { return take_uint<std::uint64_t>(8); }
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t count);
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  template <class T>
  std::optional<T> take_uint(std::size_t width) {
    if (remaining() < width) return std::nullopt;
    T value = 0;
    for (std::size_t i = 0; i < width; ++i)
      value |= static_cast<T>(static_cast<T>(bytes_[position_ + i]) << (8 * i));
    position_ += width;
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace quillmox::workspace::preview
