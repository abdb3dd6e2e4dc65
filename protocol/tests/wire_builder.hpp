#pragma once
// Test helpers: MessagePack inputs written fluently (shortest forms through the codec's writer,
// any other form as raw hex), and hex rendering for failure messages.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <type_traits>

#include <gtest/gtest.h>

#include "protocol/msgpack/reader.hpp"
#include "protocol/msgpack/writer.hpp"

namespace quillmox::protocol::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex);  // "81 a7 64" (blanks ignored)
std::string to_hex(const Bytes& bytes);
std::string compact_hex(const Bytes& bytes);  // "81a764"

// Runs protocol/tests/msgpack_reference.py (python3-msgpack) with `mode_args`, a Python list tail
// such as "'decode', sys.argv[1]" (sys.argv[1] is the path of a file holding `input`); one string
// per output line.
std::vector<std::string> run_msgpack_reference(const std::string& mode_args,
                                               const std::string& input);

class Wire {
 public:
  Wire() : w_(out_) {}
  Wire(const Wire&) = delete;
  Wire& map(std::size_t n) {
    w_.map_header(n);
    return *this;
  }
  Wire& arr(std::size_t n) {
    w_.array_header(n);
    return *this;
  }
  Wire& s(std::string_view text) {
    w_.str(text);
    return *this;
  }
  Wire& u(std::uint64_t v) {
    w_.uint(v);
    return *this;
  }
  Wire& i(std::int64_t v) {
    w_.sint(v);
    return *this;
  }
  Wire& nil() {
    w_.nil();
    return *this;
  }
  Wire& b(bool v) {
    w_.boolean(v);
    return *this;
  }
  Wire& bin(const Bytes& data) {
    w_.bin_header(data.size());
    w_.raw(data);
    return *this;
  }
  Wire& raw(std::string_view hex) {
    w_.raw(from_hex(hex));
    return *this;
  }
  // Integers in a forced width: 8, 16, 32 or 64 (uint 8 ... uint 64, int 8 ... int 64).
  Wire& u_as(int width, std::uint64_t v) {
    return forced(width == 8 ? 0xcc : width == 16 ? 0xcd : width == 32 ? 0xce : 0xcf, width, v);
  }
  Wire& i_as(int width, std::int64_t v) {
    return forced(width == 8    ? 0xd0
                  : width == 16 ? 0xd1
                  : width == 32 ? 0xd2
                                : 0xd3,
                  width, static_cast<std::uint64_t>(v));
  }
  // A str whose bytes are not valid UTF-8 (a1 ff).
  Wire& badstr() { return raw("a1 ff"); }
  Bytes bytes() const { return out_; }
  operator Bytes() const { return out_; }

 private:
  Wire& forced(std::uint8_t marker, int width, std::uint64_t v) {
    w_.byte(marker);
    for (int k = width / 8 - 1; k >= 0; --k) w_.byte(static_cast<std::uint8_t>(v >> (8 * k)));
    return *this;
  }
  Bytes out_;
  msgpack::Writer w_;
};

// One entry of a written map: the key's and the value's bytes, and the key as text.
struct MapEntry {
  Bytes key;
  Bytes value;
  std::string name;
};
// Splits a written map (string keys) into its entries.
std::vector<MapEntry> map_entries(const Bytes& map);

// Encodes with `fn`, checking that the counting sink gives the same length.
template <class Fn>
Bytes encode(Fn&& fn) {
  auto out = msgpack::encode_with(fn);
  EXPECT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), msgpack::encoded_size_with(fn))
      << "counted size differs from encoded length";
  return out ? *out : Bytes{};
}

// The error text of decoding `input`, or "<decoded>". `T` only names the type at the call site.
template <class T = void, class Decode>
std::string decode_error(const Bytes& input, Decode&& decode) {
  msgpack::Reader r(input);
  auto got = decode(r);
  return got ? std::string("<decoded>") : got.error().message();
}

// The decoded value; a failure is reported and gives a default value.
template <class Decode>
auto decode_ok(const Bytes& input, Decode&& decode) {
  msgpack::Reader r(input);
  auto got = decode(r);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message()) << " for " << to_hex(input);
  using Value = std::remove_cvref_t<decltype(*got)>;
  return got ? *got : Value{};
}

}  // namespace quillmox::protocol::testing
