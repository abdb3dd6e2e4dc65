/*
 * Encodes and decodes a full terminal snapshot through one field table shared by both directions.
 * The body writer sends the bare record, the variant writer puts a name before it, and the decoder
 * expects the reader to be past that name.
 */
#include "protocol/snapshot.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Field;
using msgpack::RecordSpec;
using S = TerminalSnapshotV2;

// The reset_app_cache flag is false when its key is missing. It is the eleventh of thirteen
// fields, with two required row lists after it, so the array form cannot leave it out.
constexpr Field<S> kSnapshotFields[] = {
    msgpack::string_field<&S::terminal_run_id>("terminal_run_id"),
    msgpack::int_field<&S::snapshot_id>("snapshot_id"),
    msgpack::int_field<&S::state_seq>("state_seq"),
    msgpack::int_field<&S::cols>("cols"),
    msgpack::int_field<&S::rows>("rows"),
    msgpack::string_field<&S::title>("title"),
    msgpack::value_field<&S::cursor, &decode_cursor_state, nullptr, &write_cursor_state>(
        "cursor", "struct CursorState"),
    msgpack::value_field<&S::modes, &decode_terminal_modes, nullptr, &write_terminal_modes>(
        "modes", "struct TerminalModes"),
    msgpack::value_field<&S::palette, &decode_palette_state, nullptr, &write_palette_state>(
        "palette", "struct PaletteState"),
    msgpack::value_field<&S::attrs, &decode_cell_attr, nullptr,
                         &msgpack::write_list<&write_cell_attr>>("attrs", "a sequence"),
    msgpack::with_default(
        msgpack::bool_field<&S::reset_app_cache>("reset_app_cache"),
        +[](S& s) { s.reset_app_cache = false; }),
    msgpack::value_field<&S::scrollback_window, &decode_terminal_row_list, nullptr,
                         &write_terminal_row_list>("scrollback_window", "a sequence"),
    msgpack::value_field<&S::screen_rows, &decode_terminal_row_list, nullptr,
                         &write_terminal_row_list>("screen_rows", "a sequence"),
};
// The thirteen in the text must follow the table by hand.
constexpr RecordSpec<S> kSnapshotSpec{
    "struct TerminalSnapshotV2", "struct TerminalSnapshotV2 with 13 elements", kSnapshotFields};

}  // namespace

void write_terminal_snapshot_body(Writer& w, const TerminalSnapshotV2& s) {
  msgpack::write_record(w, kSnapshotSpec, s);
}

// The tag goes first because the body is its value in the map.
void write_terminal_snapshot_variant(Writer& w, std::string_view name,
                                     const TerminalSnapshotV2& snapshot) {
  w.variant_tag(name);
  write_terminal_snapshot_body(w, snapshot);
}

Result<TerminalSnapshotV2> decode_terminal_snapshot_payload(Reader& r) {
  return msgpack::decode_record(r, kSnapshotSpec);
}

}  // namespace quillmox::protocol
