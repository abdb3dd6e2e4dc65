/*
 * Reports the failures a Writer has gathered and writes lists and the success field through its
 * primitives. The write functions return nothing, so errors surface only when status() is asked.
 */
#include "protocol/msgpack/writer.hpp"

namespace quillmox::protocol::msgpack {

base::Status Writer::status() const {
  // An error recorded through fail() takes precedence over the size failures.
  if (failure_) return base::fail(*failure_);
  if (too_large_) return base::fail("value too large for a MessagePack length header");
  if (sink_.overflowed()) return base::fail("encoded size exceeds 2^64 - 1 bytes");
  return {};
}

void write_string_list(Writer& w, std::span<const std::string> values) {
  // An empty list is the header alone, 0x90.
  w.array_header(values.size());
  for (const std::string& v : values) w.str(v);
}

void write_string_list_field(Writer& w, std::string_view key, std::span<const std::string> values) {
  w.key(key);
  write_string_list(w, values);
}

void write_u16_list(Writer& w, std::span<const std::uint16_t> values) {
  w.array_header(values.size());
  for (std::uint16_t v : values) w.uint(v);
}

void write_u16_list_field(Writer& w, std::string_view key, std::span<const std::uint16_t> values) {
  w.key(key);
  write_u16_list(w, values);
}

void write_success_field(Writer& w, std::optional<bool> success) {
  w.key("success");
  // An absent value still writes its entry, so the enclosing map's count must include it.
  if (success) {
    w.boolean(*success);
  } else {
    w.nil();
  }
}

}  // namespace quillmox::protocol::msgpack
