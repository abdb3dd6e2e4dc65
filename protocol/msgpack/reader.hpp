#pragma once
// The cursor reader over one complete input buffer, and the value readers shared by every
// message decoder: integers, booleans, strings, byte vectors, identifiers, the skipper and the
// nesting limit. A reader consumes one value and leaves the cursor after it; the first failure
// ends the decode of the whole message (the reader is not used again after an error).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "protocol/msgpack/errors.hpp"

namespace quillmox::protocol::msgpack {

template <class T>
using Result = base::Result<T>;
using Status = base::Status;

// The kind of value a marker opens.
enum class Family : std::uint8_t {
  kNil,
  kBool,
  kUnsigned,
  kSigned,
  kFloat32,
  kFloat64,
  kString,
  kBinary,
  kArray,
  kMap,
  kExtension,
};

// A marker with its fixed-width part read: numbers complete, lengths known, payloads not read.
struct Head {
  std::uint8_t marker = 0;
  Family family = Family::kNil;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;    // a float 32 widened
  std::uint32_t length = 0;  // str, bin and ext data bytes; array elements; map entries
  std::int8_t ext_type = 0;
};

// No reader reserves more than this much memory on the strength of an announced count.
inline constexpr std::size_t kReserveBytesCap = 1u << 20;

class Reader {
 public:
  static constexpr int kDepthBudget = 1024;

  explicit Reader(std::span<const std::uint8_t> input) : input_(input) {}
  // The reader views its input: it must outlive the reader.
  explicit Reader(std::vector<std::uint8_t>&&) = delete;

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return input_.size() - pos_; }
  std::span<const std::uint8_t> input() const noexcept { return input_; }

  // The marker and its fixed-width part into `h`. Fails at the end of input (marker-read error),
  // inside the fixed-width part (data-read error) and on the reserved marker 0xc1. (An out
  // parameter: returning the head by value stalls store forwarding on the hot path.)
  Status next(Head& h) {
    // Fast path for the one-byte forms that make up most of a message.
    if (pos_ < input_.size()) {
      const std::uint8_t m = input_[pos_];
      h = Head{};
      h.marker = m;
      if (m <= 0x7f) {
        h.family = Family::kUnsigned;
        h.unsigned_value = m;
      } else if (m <= 0x8f) {
        h.family = Family::kMap;
        h.length = m & 0x0fu;
      } else if (m <= 0x9f) {
        h.family = Family::kArray;
        h.length = m & 0x0fu;
      } else if (m <= 0xbf) {
        h.family = Family::kString;
        h.length = m & 0x1fu;
      } else if (m == 0xc2 || m == 0xc3) {
        h.family = Family::kBool;
        h.boolean = m == 0xc3;
      } else {
        return next_slow(h);
      }
      ++pos_;
      return {};
    }
    return next_slow(h);
  }
  // The same as a value (convenient off the hot paths).
  Result<Head> read_head() {
    Head h;
    QM_TRY(next(h));
    return h;
  }
  // The next `n` payload bytes, as a view into the input; "unexpected end of file" when short.
  Result<std::span<const std::uint8_t>> read_data(std::size_t n) {
    if (remaining() < n) return base::fail(payload_eof());
    auto out = input_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // Nesting: entering an array, map or extension value takes one level; at most 1023 nest.
  Status enter() {
    if (depth_ <= 1) return base::fail(depth_exceeded());
    --depth_;
    return {};
  }
  void leave() noexcept { ++depth_; }

  // Elements worth reserving for an announced count: never past 1 MiB of elements of
  // `element_size` bytes, nor past what the remaining input could hold (one byte per element).
  std::size_t reserve_count(std::uint64_t announced, std::size_t element_size) const noexcept {
    std::uint64_t n = announced;
    n = std::min<std::uint64_t>(n, kReserveBytesCap / (element_size ? element_size : 1));
    n = std::min<std::uint64_t>(n, remaining());
    return static_cast<std::size_t>(n);
  }

 private:
  Status next_slow(Head& h);
  Result<Head> read_head_slow_value();
  Result<std::uint64_t> read_be(int width);

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  int depth_ = kDepthBudget;
};

// What is named when a scalar (nil, bool, integer, float) is refused.
Unexpected unexpected_scalar(const Head& head);

// The wrong-type error for a value whose head has been read, with `expected` as the wanted text.
// Containers take their nesting level first (the depth error wins); a str is read to describe it,
// and one that is not valid UTF-8 gives the UTF-8 error instead; a bin is read and named
// "byte array".
DecodeError refuse(Reader& r, const Head& head, std::string_view expected);

// How a scalar reader answers a str, bin, array, map or extension value.
enum class Mismatch : std::uint8_t {
  kWrongType,  // "invalid type: {}, expected {}"
  kMarker,     // "wrong msgpack marker {}"
};

// Integers: every MessagePack integer form whose value fits. Out of range: "invalid value"
// against `width_text`; nil, bool and float: "invalid type"; other kinds per `mismatch`.
Result<std::uint64_t> unsigned_from_head(Reader& r, const Head& head, std::uint64_t max,
                                         std::string_view width_text, Mismatch mismatch);
Result<std::int64_t> signed_from_head(Reader& r, const Head& head, std::int64_t min,
                                      std::int64_t max, std::string_view width_text,
                                      Mismatch mismatch);

template <class Int>
constexpr std::string_view int_width_text() {
  if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<Int, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<Int, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
  else return "i64";
}

template <class Int>
Result<Int> int_from_head(Reader& r, const Head& head, Mismatch mismatch) {
  if constexpr (std::is_unsigned_v<Int>) {
    QM_TRY_ASSIGN(std::uint64_t v, unsigned_from_head(r, head, std::numeric_limits<Int>::max(),
                                                      int_width_text<Int>(), mismatch));
    return static_cast<Int>(v);
  } else {
    QM_TRY_ASSIGN(std::int64_t v, signed_from_head(r, head, std::numeric_limits<Int>::min(),
                                                   std::numeric_limits<Int>::max(),
                                                   int_width_text<Int>(), mismatch));
    return static_cast<Int>(v);
  }
}

template <class Int>
Result<Int> read_int(Reader& r, Mismatch mismatch = Mismatch::kWrongType) {
  Head head;
  QM_TRY(r.next(head));
  return int_from_head<Int>(r, head, mismatch);
}
inline Result<std::uint16_t> read_msgpack_u16(Reader& r) {
  return read_int<std::uint16_t>(r, Mismatch::kMarker);
}
inline Result<std::uint64_t> read_msgpack_u64(Reader& r) {
  return read_int<std::uint64_t>(r, Mismatch::kMarker);
}
inline Result<std::int32_t> read_msgpack_i32(Reader& r) {
  return read_int<std::int32_t>(r, Mismatch::kMarker);
}

// Booleans: only 0xc2 and 0xc3. Nil, integers and floats: "invalid type" against "a boolean";
// other kinds per `mismatch`.
Result<bool> bool_from_head(Reader& r, const Head& head, Mismatch mismatch);
Result<bool> read_bool(Reader& r, Mismatch mismatch);

// Strings: a str of valid UTF-8 (else the UTF-8 error) or a bin holding valid UTF-8 (else
// "invalid value: byte array, expected a string"); other kinds "invalid type" against "a string".
Result<std::string> string_from_head(Reader& r, const Head& head);
Result<std::string> read_msgpack_string(Reader& r);

// Byte vectors: a bin of any length, or an array of integers 0 to 255 (an element of a kind that
// is no number gives the marker error). A str fails (valid UTF-8:
// "invalid type" against "a sequence"; invalid: the UTF-8 error); other kinds "a sequence".
Result<std::vector<std::uint8_t>> bytes_from_head(Reader& r, const Head& head);
Result<std::vector<std::uint8_t>> decode_bytes_from_stream(Reader& r);

// A list of texts: an array only (a bin is refused like every other kind, against "a sequence"),
// each element by read_msgpack_string; the first failing element ends it.
Result<std::vector<std::string>> decode_string_list_from_stream(Reader& r);

// The content of a variant without data in a one-entry map: nil, else the marker error.
Status read_unit_content(Reader& r);

// Reads one complete value of any kind and drops it (nested values within the nesting limit).
Status skip_value_from_head(Reader& r, const Head& head);
Status skip_msgpack_value(Reader& r);

// A field or variant identifier: a name (str or bin bytes, compared byte for byte) or an index
// (any unsigned form). Other kinds are refused with `expected` ("field identifier", ...).
struct Identifier {
  bool is_index = false;
  std::uint64_t index = 0;
  std::string_view name;       // view into the input
  bool name_from_str = false;  // a str, whose bytes may still be invalid UTF-8
};
Result<Identifier> identifier_from_head(Reader& r, const Head& head, std::string_view expected);

}  // namespace quillmox::protocol::msgpack
