/*
 * Writes and reads terminal patches: a record of run id, snapshot id, state sequence range, cell
 * attributes and an ordered list of operations. Writing goes from the patch record to
 * write_patch_op, where std::visit picks the overload for each operation. Reading goes the other
 * way, from the patch spec to the operation list, to read_list_element and on to decode_patch_op,
 * which chooses by kind index. An operation's payload is a record, a single value or nothing, and
 * its writer, shape_of and decode_patch_op must agree on which.
 */
#include "protocol/patch.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Family;
using msgpack::Field;
using msgpack::Head;
using msgpack::RecordSpec;

// ---- Payload tables of the kinds with fields ----

constexpr Field<PutCellsOp> kPutCellsFields[] = {
    msgpack::int_field<&PutCellsOp::row>("row"),
    msgpack::int_field<&PutCellsOp::col>("col"),
    msgpack::value_field<&PutCellsOp::cells, &decode_cell_run, nullptr, &write_cell_run_list>(
        "cells", "a sequence"),
};
// No policy is passed here or in the specs below, so they take RecordSpec's default, unlike the
// envelope frames, which name their own.
constexpr RecordSpec<PutCellsOp> kPutCellsSpec{"struct variant PatchOp::PutCells",
                                               "struct variant PatchOp::PutCells with 3 elements",
                                               kPutCellsFields};

constexpr Field<ClearRangeOp> kClearRangeFields[] = {
    msgpack::int_field<&ClearRangeOp::row>("row"),
    msgpack::int_field<&ClearRangeOp::col_start>("col_start"),
    msgpack::int_field<&ClearRangeOp::col_end>("col_end"),
    msgpack::int_field<&ClearRangeOp::attr_id>("attr_id"),
};
constexpr RecordSpec<ClearRangeOp> kClearRangeSpec{
    "struct variant PatchOp::ClearRange", "struct variant PatchOp::ClearRange with 4 elements",
    kClearRangeFields};

// The line is decoded and written by the TerminalRow functions, so a change to that layout also
// changes this operation.
constexpr Field<ReplaceRowOp> kReplaceRowFields[] = {
    msgpack::int_field<&ReplaceRowOp::row>("row"),
    msgpack::value_field<&ReplaceRowOp::line, &decode_terminal_row, nullptr, &write_terminal_row>(
        "line", "struct TerminalRow"),
};
constexpr RecordSpec<ReplaceRowOp> kReplaceRowSpec{
    "struct variant PatchOp::ReplaceRow", "struct variant PatchOp::ReplaceRow with 2 elements",
    kReplaceRowFields};

constexpr Field<ScrollRegionOp> kScrollRegionFields[] = {
    msgpack::int_field<&ScrollRegionOp::top>("top"),
    msgpack::int_field<&ScrollRegionOp::bottom>("bottom"),
    msgpack::int_field<&ScrollRegionOp::delta>("delta"),
};
constexpr RecordSpec<ScrollRegionOp> kScrollRegionSpec{
    "struct variant PatchOp::ScrollRegion", "struct variant PatchOp::ScrollRegion with 3 elements",
    kScrollRegionFields};

constexpr Field<SetModeOp> kSetModeFields[] = {
    msgpack::value_field<&SetModeOp::mode, &decode_terminal_mode, nullptr,
                         &write_unit_enum<TerminalMode>>("mode", "enum TerminalMode"),
    msgpack::bool_field<&SetModeOp::enabled>("enabled"),
};
constexpr RecordSpec<SetModeOp> kSetModeSpec{"struct variant PatchOp::SetMode",
                                             "struct variant PatchOp::SetMode with 2 elements",
                                             kSetModeFields};

// Has a single field yet is still a record, so the list sits under "rows". Writing the list
// straight after the tag, as set_title does with its text, would not match the reader.
constexpr Field<AppendScrollbackOp> kAppendScrollbackFields[] = {
    msgpack::value_field<&AppendScrollbackOp::rows, &decode_terminal_row_list, nullptr,
                         &write_terminal_row_list>("rows", "a sequence"),
};
constexpr RecordSpec<AppendScrollbackOp> kAppendScrollbackSpec{
    "struct variant PatchOp::AppendScrollback",
    "struct variant PatchOp::AppendScrollback with 1 element", kAppendScrollbackFields};

// ---- Operation writers: the kind's name, then its record or single value ----

void write_op(Writer& w, const PutCellsOp& op) {
  w.variant_tag("put_cells");
  msgpack::write_record(w, kPutCellsSpec, op);
}
void write_op(Writer& w, const ClearRangeOp& op) {
  w.variant_tag("clear_range");
  msgpack::write_record(w, kClearRangeSpec, op);
}
void write_op(Writer& w, const ReplaceRowOp& op) {
  w.variant_tag("replace_row");
  msgpack::write_record(w, kReplaceRowSpec, op);
}
void write_op(Writer& w, const ScrollRegionOp& op) {
  w.variant_tag("scroll_region");
  msgpack::write_record(w, kScrollRegionSpec, op);
}
// The cursor follows the tag directly, with no record around it. set_title, set_palette and
// switch_alt_screen work the same way, and these four are the kSingleValue kinds in shape_of.
void write_op(Writer& w, const SetCursorOp& op) {
  w.variant_tag("set_cursor");
  write_cursor_state(w, op.cursor);
}
void write_op(Writer& w, const SetTitleOp& op) {
  w.variant_tag("set_title");
  w.str(op.title);
}
void write_op(Writer& w, const SetPaletteOp& op) {
  w.variant_tag("set_palette");
  write_palette_state(w, op.palette);
}
void write_op(Writer& w, const SetModeOp& op) {
  w.variant_tag("set_mode");
  msgpack::write_record(w, kSetModeSpec, op);
}
void write_op(Writer& w, const SwitchAltScreenOp& op) {
  w.variant_tag("switch_alt_screen");
  w.boolean(op.active);
}
// With no payload there is no tag to open, so the operation is just its name as a string.
void write_op(Writer& w, const BellOp&) { w.str("bell"); }
void write_op(Writer& w, const AppendScrollbackOp& op) {
  w.variant_tag("append_scrollback");
  msgpack::write_record(w, kAppendScrollbackSpec, op);
}

template <class T>
Result<PatchOp> read_fields(Reader& r, const RecordSpec<T>& spec) {
  QM_TRY_ASSIGN(T op, msgpack::decode_record(r, spec));
  return PatchOp(std::move(op));
}

// Takes the result of a read that has already run, so one helper serves values of different types.
// A failed read passes its error on unchanged; otherwise the value initialises T, which the caller
// names because it cannot be deduced.
template <class T, class V>
Result<PatchOp> read_single(Result<V> value) {
  if (!value) return tl::unexpected(std::move(value).error());
  return PatchOp(T{std::move(*value)});
}

// Consulted only when a list element is a bare name, to decide whether the name is enough and, if
// not, which error to give.
enum class OpShape : std::uint8_t { kFields, kSingleValue, kUnit };

// The default covers kinds 0 to 3, 7 and 10. Kind 7, set_mode, sits among the single-value kinds
// but is a record, so 4 to 8 cannot be folded into one range.
OpShape shape_of(std::size_t kind) {
  switch (kind) {
    case 4:
    case 5:
    case 6:
    case 8: return OpShape::kSingleValue;
    case 9: return OpShape::kUnit;
    default: return OpShape::kFields;
  }
}

// An element is either a one-entry map from kind to payload or a bare name. The map head is
// consumed here because decode_patch_op expects to start at the key.
Result<PatchOp> read_list_element(Reader& r) {
  QM_TRY_ASSIGN(Head head, r.read_head());
  if (head.family == Family::kMap) {
    if (head.length != 1) return base::fail(msgpack::length_mismatch(head.length));
    return decode_patch_op(r);
  }
  QM_TRY_ASSIGN(std::size_t kind,
                msgpack::identify_variant_from_head(r, head, enum_tables::kPatchOp));
  // Only "bell" is complete as a bare name. A bare "set_title" fails with the flag false and a
  // bare "put_cells" with true, which separates a missing single value from a missing record.
  switch (shape_of(kind)) {
    case OpShape::kUnit: return PatchOp(BellOp{});
    case OpShape::kSingleValue: return base::fail(msgpack::bare_data_variant(false));
    default: return base::fail(msgpack::bare_data_variant(true));
  }
}

// Gives optional_field the signature it needs, with the head already read, and applies the integer
// rule of kSessionRecordPolicy.
Result<std::uint32_t> read_u32_from_head(Reader& r, const Head& head) {
  return msgpack::int_from_head<std::uint32_t>(r, head, msgpack::kSessionRecordPolicy.integers);
}

using P = TerminalPatchV2;
// attrs_base_len is left out of the output when it has no value, so the number of fields written
// varies. The names "attrs_base_len" and "ops" are repeated in the two field writers below and
// must stay the same in both places.
constexpr Field<P> kPatchFields[] = {
    msgpack::string_field<&P::terminal_run_id>("terminal_run_id"),
    msgpack::int_field<&P::base_snapshot_id>("base_snapshot_id"),
    msgpack::int_field<&P::from_state_seq>("from_state_seq"),
    msgpack::int_field<&P::to_state_seq>("to_state_seq"),
    msgpack::value_field<&P::attrs, &decode_cell_attr, nullptr,
                         &msgpack::write_list<&write_cell_attr>>("attrs", "a sequence"),
    msgpack::omitted_when_absent<&P::attrs_base_len>(
        msgpack::optional_field<&P::attrs_base_len, &read_u32_from_head, nullptr,
                                &msgpack::write_as<std::uint32_t>>("attrs_base_len")),
    msgpack::value_field<&P::ops, &decode_patch_op_list, nullptr,
                         &msgpack::write_list<&write_patch_op>>("ops", "a sequence"),
};
// The count of 7 covers every row, including attrs_base_len, even though that one may be omitted.
constexpr RecordSpec<P> kPatchSpec{"struct TerminalPatchV2",
                                   "struct TerminalPatchV2 with 7 elements", kPatchFields};

}  // namespace

void write_patch_op(Writer& w, const PatchOp& op) {
  std::visit([&](const auto& o) { write_op(w, o); }, op);
}

// Writes one field outside the record writer. The MessagePack map head comes before its entries,
// so the caller must already have counted this field there.
void write_attrs_base_len_field(Writer& w, std::uint32_t value) {
  msgpack::write_u32_field(w, "attrs_base_len", value);
}

// Uses the same list writer as the ops row of kPatchFields, so the bytes match those of a full
// patch. As with attrs_base_len, the enclosing map is up to the caller.
void write_ops_field(Writer& w, std::span<const PatchOp> ops) {
  w.key("ops");
  msgpack::write_list<&write_patch_op>(w, ops);
}

void write_terminal_patch_body(Writer& w, const TerminalPatchV2& p) {
  msgpack::write_record(w, kPatchSpec, p);
}

// The caller supplies the kind name; the body after the tag is the same as
// write_terminal_patch_body gives on its own.
void write_terminal_patch_variant(Writer& w, std::string_view name, const TerminalPatchV2& patch) {
  w.variant_tag(name);
  write_terminal_patch_body(w, patch);
}

Result<TerminalMode> decode_terminal_mode(Reader& r) {
  return read_unit_enum_as<TerminalMode>(r, enum_tables::kTerminalMode);
}

// The reader must stand at the kind's key, with the head of the one-entry map already consumed.
// Each case number is an index into the kPatchOp name table, so reordering that table means
// renumbering here and in shape_of.
Result<PatchOp> decode_patch_op(Reader& r) {
  QM_TRY_ASSIGN(std::size_t kind, msgpack::identify_variant(r, enum_tables::kPatchOp));
  switch (kind) {
    case 0: return read_fields(r, kPutCellsSpec);
    case 1: return read_fields(r, kClearRangeSpec);
    case 2: return read_fields(r, kReplaceRowSpec);
    case 3: return read_fields(r, kScrollRegionSpec);
    case 4: return read_single<SetCursorOp>(decode_cursor_state(r));
    case 5: return read_single<SetTitleOp>(msgpack::read_msgpack_string(r));
    case 6: return read_single<SetPaletteOp>(decode_palette_state(r));
    case 7: return read_fields(r, kSetModeSpec);
    case 8:
      return read_single<SwitchAltScreenOp>(
          msgpack::read_bool(r, msgpack::kSessionRecordPolicy.booleans));
    // A bell can also arrive as a map, in which case the value after its key has to be read before
    // the next list element.
    case 9: QM_TRY(msgpack::read_unit_content(r)); return PatchOp(BellOp{});
    // Stands for kind 10, append_scrollback. A kind added after it would also land here until it
    // gets its own case.
    default: return read_fields(r, kAppendScrollbackSpec);
  }
}

Result<std::vector<PatchOp>> decode_patch_op_list(Reader& r) {
  return msgpack::decode_list<PatchOp>(r, &read_list_element, "enum PatchOp");
}

// Reads the record alone, the counterpart of write_terminal_patch_body; a tag written by
// write_terminal_patch_variant must be consumed before this call.
Result<TerminalPatchV2> decode_terminal_patch_payload(Reader& r) {
  return msgpack::decode_record(r, kPatchSpec);
}

}  // namespace quillmox::protocol
