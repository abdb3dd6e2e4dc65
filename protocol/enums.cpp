/*
 * Writes capability lists as arrays of wire names and reads them back tolerantly. The lenient
 * decoder buffers an element whole, hands it to the single-element decoder and drops what that
 * refuses, so a peer may list features unknown here. Errors from the reader itself still end the
 * decode.
 */
#include "protocol/enums.hpp"

#include <algorithm>

namespace quillmox::protocol {

void write_capabilities(Writer& w, std::span<const Capability> capabilities) {
  w.array_header(capabilities.size());
  for (Capability c : capabilities) write_capability(w, c);
}

void write_capabilities_field(Writer& w, std::span<const Capability> capabilities) {
  w.key("capabilities");
  write_capabilities(w, capabilities);
}

Result<Capability> decode_capability_from_buffered(const msgpack::BufferedValue& v) {
  using Kind = msgpack::BufferedValue::Kind;
  const msgpack::EnumTable& table = enum_tables::kCapability;
  // The bare form takes names only: a bare integer or bin is no capability.
  QM_TRY_ASSIGN(msgpack::BufferedVariantTag tag, msgpack::read_variant_tag_buffered(v, table));
  // The map form may carry only nil: {"compression": nil} gives kCompression, {"compression": 1}
  // fails.
  if (tag.content && tag.content->kind != Kind::kNil) {
    return base::fail(msgpack::invalid_type(msgpack::unexpected_buffered(*tag.content), "unit"));
  }
  return static_cast<Capability>(tag.index);
}

Result<std::vector<Capability>> decode_capabilities_lenient(Reader& r) {
  using msgpack::Family;
  msgpack::Head head;
  QM_TRY(r.next(head));
  if (head.family == Family::kBinary) {
    QM_TRY(r.read_data(head.length));  // no byte names a capability
    return std::vector<Capability>{};
  }
  if (head.family != Family::kArray) return base::fail(msgpack::refuse(r, head, "a sequence"));
  QM_TRY(r.enter());
  // 255 lies outside the enumerators 0 to 9, so it can mark refused elements until the erase
  // below.
  constexpr auto kUnknown = static_cast<Capability>(255);
  std::vector<Capability> out;
  out.reserve(r.reserve_count(head.length, sizeof(Capability)));
  for (std::uint32_t i = 0; i < head.length; ++i) {
    // Buffering consumes the element first, so after a refusal the reader already stands at the
    // next one.
    QM_TRY_ASSIGN(msgpack::BufferedValue element, msgpack::buffer_msgpack_value(r));
    auto capability = decode_capability_from_buffered(element);
    out.push_back(capability ? *capability : kUnknown);
  }
  r.leave();
  out.erase(std::remove(out.begin(), out.end(), kUnknown), out.end());
  return out;
}

}  // namespace quillmox::protocol
