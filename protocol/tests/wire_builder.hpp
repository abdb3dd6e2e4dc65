#pragma once
// Test helpers: MessagePack inputs written fluently (shortest forms through the codec's writer,
// any other form as raw hex), and hex rendering for failure messages.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msgpack/writer.hpp"

namespace quillmox::protocol::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex);  // "81 a7 64" (blanks ignored)
std::string to_hex(const Bytes& bytes);

class Wire {
 public:
  Wire() : w_(out_) {}
  Wire(const Wire&) = delete;
  Wire& map(std::size_t n) { w_.map_header(n); return *this; }
  Wire& arr(std::size_t n) { w_.array_header(n); return *this; }
  Wire& s(std::string_view text) { w_.str(text); return *this; }
  Wire& u(std::uint64_t v) { w_.uint(v); return *this; }
  Wire& i(std::int64_t v) { w_.sint(v); return *this; }
  Wire& nil() { w_.nil(); return *this; }
  Wire& b(bool v) { w_.boolean(v); return *this; }
  Wire& bin(const Bytes& data) { w_.bin_header(data.size()); w_.raw(data); return *this; }
  Wire& raw(std::string_view hex) { w_.raw(from_hex(hex)); return *this; }
  Bytes bytes() const { return out_; }
  operator Bytes() const { return out_; }

 private:
  Bytes out_;
  msgpack::Writer w_;
};

}  // namespace quillmox::protocol::testing
