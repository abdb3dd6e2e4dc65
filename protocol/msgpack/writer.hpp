#pragma once
// The MessagePack writer every message is written with. It writes into a sink that either
// appends to a growable byte buffer or only counts the bytes, so an exact encoded size is the
// same code path as the encoding itself and equals its length by construction.
//
// Forms (the only ones ever written): integers in their shortest form, strings by byte length,
// byte vectors as bin (an empty one as the empty array 0x90), fixed-size byte arrays as arrays of
// integers, records as maps keyed by field name. No floats, no extension values, no integer keys.
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace quillmox::protocol::msgpack {

// Where written bytes go: appended to a buffer, or only counted (no buffer, no allocation).
class Sink {
 public:
  static Sink into(std::vector<std::uint8_t>& buffer) { return Sink(&buffer); }
  static Sink counter() { return Sink(nullptr); }

  bool counting() const noexcept { return buffer_ == nullptr; }
  // Bytes put through this sink so far; saturates at 2^64 - 1.
  std::uint64_t count() const noexcept { return count_; }

  void put(const std::uint8_t* data, std::size_t n) {
    if (count_ > std::numeric_limits<std::uint64_t>::max() - n) {
      count_ = std::numeric_limits<std::uint64_t>::max();
      overflowed_ = true;
      return;
    }
    count_ += n;
    if (!buffer_) return;
    if (n > 16) {
      buffer_->insert(buffer_->end(), data, data + n);
      return;
    }
    // Most writes are a few bytes: cheaper than a range insert.
    const std::size_t old = buffer_->size();
    buffer_->resize(old + n);
    std::uint8_t* dst = buffer_->data() + old;
    for (std::size_t i = 0; i < n; ++i) dst[i] = data[i];
  }
  // Room for `n` more bytes at the end, counted as put, for the caller to fill in place; none
  // while counting (or once the count saturated).
  std::uint8_t* extend(std::size_t n) {
    if (count_ > std::numeric_limits<std::uint64_t>::max() - n) {
      count_ = std::numeric_limits<std::uint64_t>::max();
      overflowed_ = true;
      return nullptr;
    }
    count_ += n;
    if (!buffer_) return nullptr;
    const std::size_t old = buffer_->size();
    buffer_->resize(old + n);
    return buffer_->data() + old;
  }
  bool overflowed() const noexcept { return overflowed_; }

 private:
  explicit Sink(std::vector<std::uint8_t>* buffer) : buffer_(buffer) {}
  std::vector<std::uint8_t>* buffer_;
  std::uint64_t count_ = 0;
  bool overflowed_ = false;
};

// Writes MessagePack values into a sink. Writing into memory cannot fail; the only failures are a
// container too large for a 32-bit header and a count past 2^64 - 1, kept as a sticky status that
// the entry points pass on (status()).
class Writer {
 public:
  explicit Writer(Sink sink) : sink_(sink) {}
  explicit Writer(std::vector<std::uint8_t>& buffer) : sink_(Sink::into(buffer)) {}
  static Writer counter() { return Writer(Sink::counter()); }

  const Sink& sink() const noexcept { return sink_; }
  std::uint64_t bytes_written() const noexcept { return sink_.count(); }
  base::Status status() const;
  // Records a failure of a writer that cannot return one (a field table's writer slot); the
  // first is kept and reported by status().
  void fail(base::Error error) {
    if (!failure_) failure_ = std::move(error);
  }

  void raw(std::span<const std::uint8_t> bytes) { sink_.put(bytes.data(), bytes.size()); }
  // Room for `n` bytes to fill in place (Sink::extend).
  std::uint8_t* extend(std::size_t n) { return sink_.extend(n); }
  void byte(std::uint8_t b) { sink_.put(&b, 1); }

  void nil() { byte(0xc0); }
  void boolean(bool v) { byte(v ? 0xc3 : 0xc2); }

  void uint(std::uint64_t v) {
    if (v <= 0x7f) return byte(static_cast<std::uint8_t>(v));
    if (v <= 0xff) return prefixed(0xcc, v, 1);
    if (v <= 0xffff) return prefixed(0xcd, v, 2);
    if (v <= 0xffffffffu) return prefixed(0xce, v, 4);
    prefixed(0xcf, v, 8);
  }

  void sint(std::int64_t v) {
    if (v >= 0) return uint(static_cast<std::uint64_t>(v));
    const auto bits = static_cast<std::uint64_t>(v);
    if (v >= -32) return byte(static_cast<std::uint8_t>(bits));
    if (v >= -128) return prefixed(0xd0, bits, 1);
    if (v >= -32768) return prefixed(0xd1, bits, 2);
    if (v >= std::numeric_limits<std::int32_t>::min()) return prefixed(0xd2, bits, 4);
    prefixed(0xd3, bits, 8);
  }

  void str_header(std::size_t n) {
    if (n < 32) return byte(static_cast<std::uint8_t>(0xa0 | n));
    if (n <= 0xff) return prefixed(0xd9, n, 1);
    if (n <= 0xffff) return prefixed(0xda, n, 2);
    sized_header(0xdb, n);
  }
  void str(std::string_view text) {
    str_header(text.size());
    sink_.put(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }

  void bin_header(std::size_t n) {
    if (n <= 0xff) return prefixed(0xc4, n, 1);
    if (n <= 0xffff) return prefixed(0xc5, n, 2);
    sized_header(0xc6, n);
  }
  void array_header(std::size_t n) {
    if (n < 16) return byte(static_cast<std::uint8_t>(0x90 | n));
    if (n <= 0xffff) return prefixed(0xdc, n, 2);
    sized_header(0xdd, n);
  }
  void map_header(std::size_t n) {
    if (n < 16) return byte(static_cast<std::uint8_t>(0x80 | n));
    if (n <= 0xffff) return prefixed(0xde, n, 2);
    sized_header(0xdf, n);
  }

  // A variable-length byte vector: bin with the raw bytes; an empty vector as 0x90.
  void bytes(std::span<const std::uint8_t> data) {
    if (data.empty()) return byte(0x90);
    bin_header(data.size());
    raw(data);
  }
  // A fixed-size byte array (nonce, keys): an array of one unsigned integer per byte, never bin.
  void byte_array(std::span<const std::uint8_t> data) {
    array_header(data.size());
    for (std::uint8_t b : data) uint(b);
  }

  // A field key; every key the system writes is a string.
  void key(std::string_view name) { str(name); }

  // The head of an externally tagged variant: a map of one entry whose key is the kind's name;
  // the kind's value (a record, a scalar) follows.
  void variant_tag(std::string_view name) {
    map_header(1);
    str(name);
  }

  // The head of an adjacently tagged value: {tag_key: tag} alone, or with `content_key`, whose
  // value the caller writes next.
  void adjacent_tag(std::string_view tag_key, std::string_view tag,
                    std::optional<std::string_view> content_key) {
    map_header(content_key ? 2 : 1);
    key(tag_key);
    str(tag);
    if (content_key) key(*content_key);
  }

 private:
  void prefixed(std::uint8_t marker, std::uint64_t v, int width) {
    std::uint8_t buf[9];
    buf[0] = marker;
    for (int i = 0; i < width; ++i)
      buf[1 + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    sink_.put(buf, static_cast<std::size_t>(width) + 1);
  }
  void sized_header(std::uint8_t marker32, std::size_t n) {
    if (n > 0xffffffffu) too_large_ = true;
    prefixed(marker32, n, 4);
  }

  Sink sink_;
  bool too_large_ = false;
  std::optional<base::Error> failure_;
};

// A scalar or optional value in its usual form: booleans, integers in their shortest form, texts;
// an absent optional value as nil.
inline void write_value(Writer& w, bool v) { w.boolean(v); }
template <std::integral I>
requires(!std::same_as<I, bool>) void write_value(Writer& w, I v) {
  if constexpr (std::is_unsigned_v<I>) {
    w.uint(v);
  } else {
    w.sint(v);
  }
}
inline void write_value(Writer& w, std::string_view v) { w.str(v); }
template <class V>
void write_value(Writer& w, const std::optional<V>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.nil();
  }
}
// write_value with its type fixed, for a field table's writer slot.
template <class V>
void write_as(Writer& w, const V& v) {
  write_value(w, v);
}

// Field writers: the key, then the value.
inline void write_u64_field(Writer& w, std::string_view key, std::uint64_t v) {
  w.key(key);
  w.uint(v);
}
inline void write_u32_field(Writer& w, std::string_view key, std::uint32_t v) {
  w.key(key);
  w.uint(v);
}
inline void write_bool_field(Writer& w, std::string_view key, bool v) {
  w.key(key);
  w.boolean(v);
}
inline void write_string_field(Writer& w, std::string_view key, std::string_view v) {
  w.key(key);
  w.str(v);
}
inline void write_bytes(Writer& w, std::span<const std::uint8_t> data) { w.bytes(data); }
inline void write_bytes32(Writer& w, std::span<const std::uint8_t, 32> data) { w.byte_array(data); }
inline void write_bytes_field(Writer& w, std::span<const std::uint8_t> data) {
  w.key("bytes");
  w.bytes(data);
}
// The array header, then each text in order; the _field form writes the key first.
void write_string_list(Writer& w, std::span<const std::string> values);
void write_string_list_field(Writer& w, std::string_view key, std::span<const std::string> values);
void write_u16_list(Writer& w, std::span<const std::uint16_t> values);
void write_u16_list_field(Writer& w, std::string_view key, std::span<const std::uint16_t> values);
// The key "success", then nil, false or true.
void write_success_field(Writer& w, std::optional<bool> success);

// Encodes one value with `write` into a fresh buffer.
template <class WriteFn>
base::Result<std::vector<std::uint8_t>> encode_with(WriteFn&& write) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  write(w);
  QM_TRY(w.status());
  return out;
}

// The exact encoded length of what `write` writes, without writing it; 2^64 - 1 on failure.
template <class WriteFn>
std::uint64_t encoded_size_with(WriteFn&& write) {
  Writer w = Writer::counter();
  write(w);
  return w.status() ? w.bytes_written() : std::numeric_limits<std::uint64_t>::max();
}

}  // namespace quillmox::protocol::msgpack
