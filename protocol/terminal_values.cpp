#include "protocol/terminal_values.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Field;
using msgpack::RecordSpec;

// ---- Record tables ----

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

constexpr Field<Rgb> kRgbFields[] = {
    msgpack::int_field<&Rgb::r>("r"),
    msgpack::int_field<&Rgb::g>("g"),
    msgpack::int_field<&Rgb::b>("b"),
};
constexpr RecordSpec<Rgb> kRgbSpec{"struct variant TerminalColor::Rgb",
                                   "struct variant TerminalColor::Rgb with 3 elements", kRgbFields};

constexpr Field<CellAttr> kCellAttrFields[] = {
    msgpack::value_field<&CellAttr::fg, &decode_terminal_color>("fg", "enum TerminalColor"),
    msgpack::value_field<&CellAttr::bg, &decode_terminal_color>("bg", "enum TerminalColor"),
    msgpack::bool_field<&CellAttr::bold>("bold"),
    msgpack::bool_field<&CellAttr::italic>("italic"),
    msgpack::bool_field<&CellAttr::underline>("underline"),
    msgpack::bool_field<&CellAttr::inverse>("inverse"),
    msgpack::bool_field<&CellAttr::strikethrough>("strikethrough"),
    msgpack::bool_field<&CellAttr::dim>("dim"),
};
constexpr RecordSpec<CellAttr> kCellAttrSpec{"struct CellAttr", "struct CellAttr with 8 elements",
                                             kCellAttrFields};

constexpr Field<TerminalCell> kTerminalCellFields[] = {
    msgpack::string_field<&TerminalCell::text>("text"),
    msgpack::int_field<&TerminalCell::width>("width"),
};
constexpr RecordSpec<TerminalCell> kTerminalCellSpec{
    "struct TerminalCell", "struct TerminalCell with 2 elements", kTerminalCellFields};

constexpr Field<CellRun> kCellRunFields[] = {
    msgpack::int_field<&CellRun::attr_id>("attr_id"),
    msgpack::value_field<&CellRun::cells, &decode_run_cells>("cells", "a sequence"),
};
constexpr RecordSpec<CellRun> kCellRunSpec{"struct CellRun", "struct CellRun with 2 elements",
                                           kCellRunFields};

constexpr Field<TerminalRow> kTerminalRowFields[] = {
    msgpack::int_field<&TerminalRow::line_id>("line_id"),
    msgpack::bool_field<&TerminalRow::wrapped>("wrapped"),
    msgpack::value_field<&TerminalRow::cells, &decode_cell_run>("cells", "a sequence"),
};
constexpr RecordSpec<TerminalRow> kTerminalRowSpec{
    "struct TerminalRow", "struct TerminalRow with 3 elements", kTerminalRowFields};

constexpr Field<CursorState> kCursorStateFields[] = {
    msgpack::int_field<&CursorState::row>("row"),
    msgpack::int_field<&CursorState::col>("col"),
    msgpack::bool_field<&CursorState::visible>("visible"),
    msgpack::value_field<&CursorState::style, &decode_cursor_style>("style", "enum CursorStyle"),
};
constexpr RecordSpec<CursorState> kCursorStateSpec{
    "struct CursorState", "struct CursorState with 4 elements", kCursorStateFields};

constexpr Field<PaletteState> kPaletteStateFields[] = {
    msgpack::value_field<&PaletteState::default_fg, &decode_terminal_color>("default_fg",
                                                                            "enum TerminalColor"),
    msgpack::value_field<&PaletteState::default_bg, &decode_terminal_color>("default_bg",
                                                                            "enum TerminalColor"),
    msgpack::value_field<&PaletteState::cursor, &decode_terminal_color>("cursor",
                                                                        "enum TerminalColor"),
    msgpack::value_field<&PaletteState::ansi, &decode_palette_ansi>("ansi", "a sequence"),
};
constexpr RecordSpec<PaletteState> kPaletteStateSpec{
    "struct PaletteState", "struct PaletteState with 4 elements", kPaletteStateFields};

constexpr Field<TerminalModes> kTerminalModesFields[] = {
    msgpack::bool_field<&TerminalModes::alt_screen>("alt_screen"),
    msgpack::bool_field<&TerminalModes::bracketed_paste>("bracketed_paste"),
    msgpack::bool_field<&TerminalModes::application_cursor>("application_cursor"),
};
constexpr RecordSpec<TerminalModes> kTerminalModesSpec{
    "struct TerminalModes", "struct TerminalModes with 3 elements", kTerminalModesFields};

template <class T>
Result<T> read_record(Reader& r, const RecordSpec<T>& spec) {
  return msgpack::decode_record(r, spec);
}

}  // namespace

// ---- Writers ----

void write_terminal_color(Writer& w, const TerminalColor& color) {
  switch (color.kind) {
    case TerminalColor::Kind::kDefault: w.str("default"); return;
    case TerminalColor::Kind::kIndexed:
      w.map_header(1);
      w.str("indexed");
      w.uint(color.index);
      return;
    case TerminalColor::Kind::kRgb:
      w.map_header(1);
      w.str("rgb");
      w.map_header(3);
      w.key("r");
      w.uint(color.r);
      w.key("g");
      w.uint(color.g);
      w.key("b");
      w.uint(color.b);
      return;
  }
}

void write_cell_attr(Writer& w, const CellAttr& a) {
  w.map_header(8);
  w.key("fg");
  write_terminal_color(w, a.fg);
  w.key("bg");
  write_terminal_color(w, a.bg);
  msgpack::write_bool_field(w, "bold", a.bold);
  msgpack::write_bool_field(w, "italic", a.italic);
  msgpack::write_bool_field(w, "underline", a.underline);
  msgpack::write_bool_field(w, "inverse", a.inverse);
  msgpack::write_bool_field(w, "strikethrough", a.strikethrough);
  msgpack::write_bool_field(w, "dim", a.dim);
}

void write_terminal_cell(Writer& w, CellView cell) {
  w.map_header(2);
  msgpack::write_string_field(w, "text", cell.text);
  w.key("width");
  w.uint(cell.width);
}

void write_cell_run(Writer& w, const CellRun& run) {
  w.map_header(2);
  msgpack::write_u32_field(w, "attr_id", run.attr_id);
  w.key("cells");
  w.array_header(run.cells.size());
  for (const CellView cell : run.cells) write_terminal_cell(w, cell);
}

void write_cell_run_list(Writer& w, std::span<const CellRun> runs) {
  w.array_header(runs.size());
  for (const CellRun& run : runs) write_cell_run(w, run);
}

void write_terminal_row(Writer& w, const TerminalRow& row) {
  w.map_header(3);
  msgpack::write_u64_field(w, "line_id", row.line_id);
  msgpack::write_bool_field(w, "wrapped", row.wrapped);
  w.key("cells");
  write_cell_run_list(w, row.cells);
}

void write_terminal_row_list(Writer& w, std::span<const TerminalRow> rows) {
  w.array_header(rows.size());
  for (const TerminalRow& row : rows) write_terminal_row(w, row);
}

void write_cursor_state(Writer& w, const CursorState& c) {
  w.map_header(4);
  w.key("row");
  w.uint(c.row);
  w.key("col");
  w.uint(c.col);
  msgpack::write_bool_field(w, "visible", c.visible);
  w.key("style");
  write_unit_enum(w, c.style);
}

void write_palette_state(Writer& w, const PaletteState& p) {
  w.map_header(4);
  w.key("default_fg");
  write_terminal_color(w, p.default_fg);
  w.key("default_bg");
  write_terminal_color(w, p.default_bg);
  w.key("cursor");
  write_terminal_color(w, p.cursor);
  w.key("ansi");
  w.array_header(p.ansi.size());
  for (const TerminalColor& color : p.ansi) write_terminal_color(w, color);
}

void write_attrs_field(Writer& w, std::span<const CellAttr> attrs) {
  w.key("attrs");
  w.array_header(attrs.size());
  for (const CellAttr& a : attrs) write_cell_attr(w, a);
}

void write_cursor_field(Writer& w, const CursorState& cursor) {
  w.key("cursor");
  write_cursor_state(w, cursor);
}

void write_palette_field(Writer& w, const PaletteState& palette) {
  w.key("palette");
  write_palette_state(w, palette);
}

void write_terminal_modes_field(Writer& w, const TerminalModes& m) {
  w.key("modes");
  w.map_header(3);
  msgpack::write_bool_field(w, "alt_screen", m.alt_screen);
  msgpack::write_bool_field(w, "bracketed_paste", m.bracketed_paste);
  msgpack::write_bool_field(w, "application_cursor", m.application_cursor);
}

// ---- Readers ----

Result<TerminalColor> decode_terminal_color(Reader& r) {
  QM_TRY_ASSIGN(msgpack::VariantTag tag, msgpack::read_variant_tag(r, enum_tables::kTerminalColor));
  switch (tag.index) {
    case 0:
      if (tag.has_content) QM_TRY(msgpack::read_unit_content(r));
      return TerminalColor::default_color();
    case 1: {
      if (!tag.has_content) return base::fail(msgpack::bare_data_variant(false));
      QM_TRY_ASSIGN(std::uint16_t index,
                    msgpack::read_int<std::uint16_t>(r, msgpack::kSessionRecordPolicy.integers));
      return TerminalColor::indexed(index);
    }
    default: {
      if (!tag.has_content) return base::fail(msgpack::bare_data_variant(true));
      QM_TRY_ASSIGN(Rgb rgb, read_record(r, kRgbSpec));
      return TerminalColor::rgb(rgb.r, rgb.g, rgb.b);
    }
  }
}

Result<std::vector<CellAttr>> decode_cell_attr(Reader& r) {
  return msgpack::decode_record_list(r, kCellAttrSpec, "struct CellAttr");
}

Result<std::vector<TerminalCell>> decode_terminal_cell(Reader& r) {
  return msgpack::decode_record_list(r, kTerminalCellSpec, "struct TerminalCell");
}

// Decoded as TerminalCell values first, so every error is the list decoder's own; not a hot path.
Result<RunCells> decode_run_cells(Reader& r) {
  QM_TRY_ASSIGN(std::vector<TerminalCell> cells, decode_terminal_cell(r));
  RunCells flat;
  std::size_t text_bytes = 0;
  for (const TerminalCell& cell : cells) text_bytes += cell.text.size();
  flat.reserve(cells.size(), text_bytes);
  for (const TerminalCell& cell : cells) flat.push_back(cell);
  return flat;
}

Result<std::vector<CellRun>> decode_cell_run(Reader& r) {
  return msgpack::decode_record_list(r, kCellRunSpec, "struct CellRun");
}

Result<TerminalRow> decode_terminal_row(Reader& r) { return read_record(r, kTerminalRowSpec); }

Result<std::vector<TerminalRow>> decode_terminal_row_list(Reader& r) {
  return msgpack::decode_record_list(r, kTerminalRowSpec, "struct TerminalRow");
}

Result<CursorState> decode_cursor_state(Reader& r) { return read_record(r, kCursorStateSpec); }

Result<PaletteState> decode_palette_state(Reader& r) { return read_record(r, kPaletteStateSpec); }

Result<std::vector<TerminalColor>> decode_palette_ansi(Reader& r) {
  return msgpack::decode_list<TerminalColor>(r, &decode_terminal_color, "enum TerminalColor");
}

Result<TerminalModes> decode_terminal_modes(Reader& r) {
  return read_record(r, kTerminalModesSpec);
}

}  // namespace quillmox::protocol
