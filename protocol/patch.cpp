#include "protocol/patch.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Family;
using msgpack::Field;
using msgpack::Head;
using msgpack::RecordSpec;

// ---- Operation writers ----

void write_op(Writer& w, const PutCellsOp& op) {
  w.variant_head("put_cells", 3);
  msgpack::write_u32_field(w, "row", op.row);
  msgpack::write_u32_field(w, "col", op.col);
  w.key("cells");
  write_cell_run_list(w, op.cells);
}
void write_op(Writer& w, const ClearRangeOp& op) {
  w.variant_head("clear_range", 4);
  msgpack::write_u32_field(w, "row", op.row);
  msgpack::write_u32_field(w, "col_start", op.col_start);
  msgpack::write_u32_field(w, "col_end", op.col_end);
  msgpack::write_u32_field(w, "attr_id", op.attr_id);
}
void write_op(Writer& w, const ReplaceRowOp& op) {
  w.variant_head("replace_row", 2);
  msgpack::write_u32_field(w, "row", op.row);
  w.key("line");
  write_terminal_row(w, op.line);
}
void write_op(Writer& w, const ScrollRegionOp& op) {
  w.variant_head("scroll_region", 3);
  msgpack::write_u32_field(w, "top", op.top);
  msgpack::write_u32_field(w, "bottom", op.bottom);
  w.key("delta");
  w.sint(op.delta);
}
// {name: value} of a single-value kind.
void single_value_head(Writer& w, std::string_view name) {
  w.map_header(1);
  w.str(name);
}
void write_op(Writer& w, const SetCursorOp& op) {
  single_value_head(w, "set_cursor");
  write_cursor_state(w, op.cursor);
}
void write_op(Writer& w, const SetTitleOp& op) {
  single_value_head(w, "set_title");
  w.str(op.title);
}
void write_op(Writer& w, const SetPaletteOp& op) {
  single_value_head(w, "set_palette");
  write_palette_state(w, op.palette);
}
void write_op(Writer& w, const SetModeOp& op) {
  w.variant_head("set_mode", 2);
  w.key("mode");
  write_unit_enum(w, op.mode);
  msgpack::write_bool_field(w, "enabled", op.enabled);
}
void write_op(Writer& w, const SwitchAltScreenOp& op) {
  single_value_head(w, "switch_alt_screen");
  w.boolean(op.active);
}
void write_op(Writer& w, const BellOp&) { w.str("bell"); }
void write_op(Writer& w, const AppendScrollbackOp& op) {
  w.variant_head("append_scrollback", 1);
  w.key("rows");
  write_terminal_row_list(w, op.rows);
}

// ---- Payload tables of the kinds with fields ----

constexpr Field<PutCellsOp> kPutCellsFields[] = {
    msgpack::int_field<&PutCellsOp::row>("row"),
    msgpack::int_field<&PutCellsOp::col>("col"),
    msgpack::value_field<&PutCellsOp::cells, &decode_cell_run>("cells", "a sequence"),
};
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

constexpr Field<ReplaceRowOp> kReplaceRowFields[] = {
    msgpack::int_field<&ReplaceRowOp::row>("row"),
    msgpack::value_field<&ReplaceRowOp::line, &decode_terminal_row>("line", "struct TerminalRow"),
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
    msgpack::value_field<&SetModeOp::mode, &decode_terminal_mode>("mode", "enum TerminalMode"),
    msgpack::bool_field<&SetModeOp::enabled>("enabled"),
};
constexpr RecordSpec<SetModeOp> kSetModeSpec{"struct variant PatchOp::SetMode",
                                             "struct variant PatchOp::SetMode with 2 elements",
                                             kSetModeFields};

constexpr Field<AppendScrollbackOp> kAppendScrollbackFields[] = {
    msgpack::value_field<&AppendScrollbackOp::rows, &decode_terminal_row_list>("rows",
                                                                               "a sequence"),
};
constexpr RecordSpec<AppendScrollbackOp> kAppendScrollbackSpec{
    "struct variant PatchOp::AppendScrollback",
    "struct variant PatchOp::AppendScrollback with 1 element", kAppendScrollbackFields};

template <class T>
Result<PatchOp> read_fields(Reader& r, const RecordSpec<T>& spec) {
  QM_TRY_ASSIGN(T op, msgpack::decode_record(r, spec));
  return PatchOp(std::move(op));
}

template <class T, class V>
Result<PatchOp> read_single(Result<V> value) {
  if (!value) return tl::unexpected(std::move(value).error());
  return PatchOp(T{std::move(*value)});
}

enum class OpShape : std::uint8_t { kFields, kSingleValue, kUnit };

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

Result<PatchOp> read_list_element(Reader& r) {
  QM_TRY_ASSIGN(Head head, r.read_head());
  if (head.family == Family::kMap) {
    if (head.length != 1) return base::fail(msgpack::length_mismatch(head.length));
    return decode_patch_op(r);
  }
  QM_TRY_ASSIGN(std::size_t kind,
                msgpack::identify_variant_from_head(r, head, enum_tables::kPatchOp));
  switch (shape_of(kind)) {
    case OpShape::kUnit: return PatchOp(BellOp{});
    case OpShape::kSingleValue: return base::fail(msgpack::bare_data_variant(false));
    default: return base::fail(msgpack::bare_data_variant(true));
  }
}

Result<std::uint32_t> read_u32_from_head(Reader& r, const Head& head) {
  return msgpack::int_from_head<std::uint32_t>(r, head, msgpack::kSessionRecordPolicy.integers);
}

using P = TerminalPatchV2;
constexpr Field<P> kPatchFields[] = {
    msgpack::string_field<&P::terminal_run_id>("terminal_run_id"),
    msgpack::int_field<&P::base_snapshot_id>("base_snapshot_id"),
    msgpack::int_field<&P::from_state_seq>("from_state_seq"),
    msgpack::int_field<&P::to_state_seq>("to_state_seq"),
    msgpack::value_field<&P::attrs, &decode_cell_attr>("attrs", "a sequence"),
    msgpack::with_default(
        msgpack::optional_field<&P::attrs_base_len, &read_u32_from_head>("attrs_base_len"),
        +[](P& p) { p.attrs_base_len = std::nullopt; }),
    msgpack::value_field<&P::ops, &decode_patch_op_list>("ops", "a sequence"),
};
constexpr RecordSpec<P> kPatchSpec{"struct TerminalPatchV2",
                                   "struct TerminalPatchV2 with 7 elements", kPatchFields};

}  // namespace

void write_patch_op(Writer& w, const PatchOp& op) {
  std::visit([&](const auto& o) { write_op(w, o); }, op);
}

void write_attrs_base_len_field(Writer& w, std::uint32_t value) {
  msgpack::write_u32_field(w, "attrs_base_len", value);
}

void write_ops_field(Writer& w, std::span<const PatchOp> ops) {
  w.key("ops");
  w.array_header(ops.size());
  for (const PatchOp& op : ops) write_patch_op(w, op);
}

void write_terminal_patch_body(Writer& w, const TerminalPatchV2& p) {
  w.map_header(p.attrs_base_len ? 7 : 6);
  msgpack::write_string_field(w, "terminal_run_id", p.terminal_run_id);
  msgpack::write_u64_field(w, "base_snapshot_id", p.base_snapshot_id);
  msgpack::write_u64_field(w, "from_state_seq", p.from_state_seq);
  msgpack::write_u64_field(w, "to_state_seq", p.to_state_seq);
  write_attrs_field(w, p.attrs);
  if (p.attrs_base_len) write_attrs_base_len_field(w, *p.attrs_base_len);
  write_ops_field(w, p.ops);
}

void write_terminal_patch_variant(Writer& w, std::string_view name, const TerminalPatchV2& patch) {
  w.map_header(1);
  w.str(name);
  write_terminal_patch_body(w, patch);
}

Result<TerminalMode> decode_terminal_mode(Reader& r) {
  return read_unit_enum_as<TerminalMode>(r, enum_tables::kTerminalMode);
}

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
    case 9: QM_TRY(msgpack::read_unit_content(r)); return PatchOp(BellOp{});
    default: return read_fields(r, kAppendScrollbackSpec);
  }
}

Result<std::vector<PatchOp>> decode_patch_op_list(Reader& r) {
  return msgpack::decode_list<PatchOp>(r, &read_list_element, "enum PatchOp");
}

Result<TerminalPatchV2> decode_terminal_patch_payload(Reader& r) {
  return msgpack::decode_record(r, kPatchSpec);
}

}  // namespace quillmox::protocol
