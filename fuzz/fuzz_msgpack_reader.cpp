// Any bytes into the MessagePack readers: no crash, no sanitizer report, no allocation past the
// caps (the runner sets a malloc limit), and whatever decodes re-encodes to bytes that decode to
// the same value, with the counted size equal to the encoded length.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/enums.hpp"
#include "protocol/msgpack/buffered_value.hpp"
#include "protocol/terminal_values.hpp"

namespace {

using namespace quillmox::protocol;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T, class Decode, class Write>
void round_trip(std::span<const std::uint8_t> input, Decode decode, Write write) {
  msgpack::Reader reader(input);
  auto value = decode(reader);
  if (!value) return;
  require(reader.position() <= input.size());
  auto write_value = [&](msgpack::Writer& w) { write(w, *value); };
  auto bytes = msgpack::encode_with(write_value);
  require(bytes.has_value());
  require(bytes->size() == msgpack::encoded_size_with(write_value));
  msgpack::Reader again(*bytes);
  auto second = decode(again);
  require(second.has_value() && *second == *value && again.position() == bytes->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  {
    msgpack::Reader r(input);
    // Any answer will do; only crashes count.
    (void)msgpack::skip_msgpack_value(r);
  }
  {
    msgpack::Reader r(input);
    (void)msgpack::buffer_msgpack_value(r);  // any answer will do
  }
  {
    msgpack::Reader r(input);
    (void)msgpack::decode_bytes_from_stream(r);  // any answer will do
  }
  {
    msgpack::Reader r(input);
    (void)decode_capabilities_lenient(r);  // any answer will do
  }
  round_trip<std::vector<TerminalRow>>(
      input, decode_terminal_row_list,
      [](msgpack::Writer& w, const auto& rows) { write_terminal_row_list(w, rows); });
  round_trip<std::vector<CellAttr>>(input, decode_cell_attr,
                                    [](msgpack::Writer& w, const auto& attrs) {
                                      w.array_header(attrs.size());
                                      for (const CellAttr& a : attrs) write_cell_attr(w, a);
                                    });
  round_trip<PaletteState>(input, decode_palette_state,
                           [](msgpack::Writer& w, const auto& p) { write_palette_state(w, p); });
  round_trip<CursorState>(input, decode_cursor_state,
                          [](msgpack::Writer& w, const auto& c) { write_cursor_state(w, c); });
  round_trip<TerminalColor>(input, decode_terminal_color,
                            [](msgpack::Writer& w, const auto& c) { write_terminal_color(w, c); });
  return 0;
}
