/*
 * Converts terminal colours, cells, rows, cursor, palette and modes to and from MessagePack. Most
 * types have a constant field table, which one generic routine walks to write a record and another
 * to read it; tables nest by naming the write and decode functions of their parts. Colours are
 * variants, so they are handled by a switch on their kind. The cells of a run leave the generic
 * path when writing: their bytes are laid directly into the output where their sizes allow it, and
 * those bytes must match what the cell table describes.
 */
#include "protocol/terminal_values.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quillmox::protocol {
namespace {

using msgpack::Field;
using msgpack::RecordSpec;

// A one-byte cell's map, {"text": its byte, "width": 1}: the same bytes but the text's.
constexpr std::uint8_t kOneByteCellFrame[] = {0x82, 0xa4, 't', 'e', 'x', 't', 0xa1, 0,
                                              0xa5, 'w',  'i', 'd', 't', 'h', 0x01};
// Offset of the zero placeholder in the frame: one map header, five bytes for the key "text" with
// its header, then the text header 0xa1, which makes 7.
constexpr std::size_t kOneByteCellText = 7;

// The cells of a one-byte run, their frames written in place instead of five writes per cell.
void write_one_byte_cells(Writer& w, std::string_view texts) {
  constexpr std::size_t kFrame = sizeof kOneByteCellFrame;
  // Reserves the whole run at once. A frame is 15 bytes, so the three cells of "abc" take 45.
  std::uint8_t* out = w.extend(texts.size() * kFrame);
  if (out == nullptr) return;  // only counted
  for (const char text : texts) {
    std::memcpy(out, kOneByteCellFrame, kFrame);
    // Patches the copied frame. The header 0xa1 already says one byte and the frame ends in width
    // 1, so nothing else differs between cells.
    out[kOneByteCellText] = static_cast<std::uint8_t>(text);
    out += kFrame;
  }
}

// A cell's map around its text, {"text": …, "width": …}: the bytes before the text's fixstr
// header, and the key after it.
constexpr std::uint8_t kCellTextKey[] = {0x82, 0xa4, 't', 'e', 'x', 't'};
constexpr std::uint8_t kCellWidthKey[] = {0xa5, 'w', 'i', 'd', 't', 'h'};
// A fixstr header is 0xa0 with the length in its low five bits, so 31 is the longest text it can
// describe. A longer text needs a header of more than one byte.
constexpr std::size_t kFixstrLimit = 31;
// A positive fixint is a single byte equal to its value, up to 127. That is why the width can be
// stored below without a header.
constexpr std::size_t kFixintLimit = 127;
// A cell's frame beside its text's bytes, with a fixstr text and a fixint width.
constexpr std::size_t kShortCellFrame = sizeof kCellTextKey + 1 + sizeof kCellWidthKey + 1;

// The cells of a general run, their frames written in place when every text is a fixstr and every
// width a fixint (what a terminal's cells are); otherwise one by one by the field table.
void write_general_cells(Writer& w, const RunCells& cells) {
  // Both limits are checked for the whole run before anything is reserved, because the size
  // computed below is right only if each cell has the short form. One long text or large width
  // sends the entire run down the slow path.
  const bool short_cells = std::all_of(cells.begin(), cells.end(), [](const CellView cell) {
    return cell.text.size() <= kFixstrLimit && cell.width <= kFixintLimit;
  });
  if (!short_cells) {
    // Writes cells only; write_run_cells has already written the array header for either path.
    for (const CellView cell : cells) write_terminal_cell(w, cell);
    return;
  }
  // The frame is 14 bytes: 6 for the text key, 1 text header, 6 for the width key and 1 width. Two
  // cells "a" and "bc" therefore take 2 * 14 + 3 = 31 bytes. The sum relies on cells.text() being
  // exactly the cells' texts joined together.
  std::uint8_t* out = w.extend(cells.size() * kShortCellFrame + cells.text().size());
  if (out == nullptr) return;  // only counted
  for (const CellView cell : cells) {
    std::memcpy(out, kCellTextKey, sizeof kCellTextKey);
    out += sizeof kCellTextKey;
    *out++ = static_cast<std::uint8_t>(0xa0 | cell.text.size());
    // An empty text is complete with its header 0xa0. Skipping the copy also keeps a null data
    // pointer away from memcpy, which does not allow one even for zero bytes.
    if (!cell.text.empty()) std::memcpy(out, cell.text.data(), cell.text.size());
    out += cell.text.size();
    std::memcpy(out, kCellWidthKey, sizeof kCellWidthKey);
    out += sizeof kCellWidthKey;
    *out++ = cell.width;
  }
}

void write_run_cells(Writer& w, const RunCells& cells) {
  // The count has to come first, since neither of the two cell writers emits it. An empty run is
  // thus still a valid, empty array.
  w.array_header(cells.size());
  // This form stores no width from the cells: the fixed frame writes 1 for each, so it depends on
  // one_byte_cells() being true only for runs of that width.
  if (cells.one_byte_cells()) return write_one_byte_cells(w, cells.text());
  write_general_cells(w, cells);
}

// ---- Record tables ----

struct Rgb {
  // Carries the three channels between TerminalColor and the field table for the length of one
  // call. The table binds to members of a single struct, and TerminalColor also has a kind and an
  // index that must not appear in the rgb record.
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
    msgpack::value_field<&CellAttr::fg, &decode_terminal_color, nullptr, &write_terminal_color>(
        "fg", "enum TerminalColor"),
    msgpack::value_field<&CellAttr::bg, &decode_terminal_color, nullptr, &write_terminal_color>(
        "bg", "enum TerminalColor"),
    msgpack::bool_field<&CellAttr::bold>("bold"),
    msgpack::bool_field<&CellAttr::italic>("italic"),
    msgpack::bool_field<&CellAttr::underline>("underline"),
    msgpack::bool_field<&CellAttr::inverse>("inverse"),
    msgpack::bool_field<&CellAttr::strikethrough>("strikethrough"),
    msgpack::bool_field<&CellAttr::dim>("dim"),
};
constexpr RecordSpec<CellAttr> kCellAttrSpec{"struct CellAttr", "struct CellAttr with 8 elements",
                                             kCellAttrFields};

// This table reads cells, while kCellViewFields and the raw frames above write them. Renaming,
// adding or reordering a field means changing all of them, or cells will be written differently
// from how they are read.
constexpr Field<TerminalCell> kTerminalCellFields[] = {
    msgpack::string_field<&TerminalCell::text>("text"),
    msgpack::int_field<&TerminalCell::width>("width"),
};
constexpr RecordSpec<TerminalCell> kTerminalCellSpec{
    "struct TerminalCell", "struct TerminalCell with 2 elements", kTerminalCellFields};
// Cells are written from views into a run's flat storage.
constexpr Field<CellView> kCellViewFields[] = {
    msgpack::written_field<&CellView::text>("text"),
    msgpack::written_field<&CellView::width>("width"),
};

// The cells entry is asymmetric: it writes from the run's flat storage, but reads through a
// temporary list in decode_run_cells.
constexpr Field<CellRun> kCellRunFields[] = {
    msgpack::int_field<&CellRun::attr_id>("attr_id"),
    msgpack::value_field<&CellRun::cells, &decode_run_cells, nullptr, &write_run_cells>(
        "cells", "a sequence"),
};
constexpr RecordSpec<CellRun> kCellRunSpec{"struct CellRun", "struct CellRun with 2 elements",
                                           kCellRunFields};

// The decoder yields a vector of runs and the writer takes a span of them, so RowRuns has to
// convert from the one and to the other.
constexpr Field<TerminalRow> kTerminalRowFields[] = {
    msgpack::int_field<&TerminalRow::line_id>("line_id"),
    msgpack::bool_field<&TerminalRow::wrapped>("wrapped"),
    msgpack::value_field<&TerminalRow::cells, &decode_cell_run, nullptr, &write_cell_run_list>(
        "cells", "a sequence"),
};
constexpr RecordSpec<TerminalRow> kTerminalRowSpec{
    "struct TerminalRow", "struct TerminalRow with 3 elements", kTerminalRowFields};

constexpr Field<CursorState> kCursorStateFields[] = {
    msgpack::int_field<&CursorState::row>("row"),
    msgpack::int_field<&CursorState::col>("col"),
    msgpack::bool_field<&CursorState::visible>("visible"),
    msgpack::value_field<&CursorState::style, &decode_cursor_style, nullptr,
                         &write_unit_enum<CursorStyle>>("style", "enum CursorStyle"),
};
constexpr RecordSpec<CursorState> kCursorStateSpec{
    "struct CursorState", "struct CursorState with 4 elements", kCursorStateFields};

constexpr Field<PaletteState> kPaletteStateFields[] = {
    msgpack::value_field<&PaletteState::default_fg, &decode_terminal_color, nullptr,
                         &write_terminal_color>("default_fg", "enum TerminalColor"),
    msgpack::value_field<&PaletteState::default_bg, &decode_terminal_color, nullptr,
                         &write_terminal_color>("default_bg", "enum TerminalColor"),
    msgpack::value_field<&PaletteState::cursor, &decode_terminal_color, nullptr,
                         &write_terminal_color>("cursor", "enum TerminalColor"),
    msgpack::value_field<&PaletteState::ansi, &decode_palette_ansi, nullptr,
                         &msgpack::write_list<&write_terminal_color>>("ansi", "a sequence"),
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
  // The default colour has no payload and is written as a bare string. The others become a
  // one-entry map, so indexed(5) is written as {"indexed": 5}.
  switch (color.kind) {
    case TerminalColor::Kind::kDefault: w.str("default"); return;
    case TerminalColor::Kind::kIndexed:
      w.variant_tag("indexed");
      w.uint(color.index);
      return;
    case TerminalColor::Kind::kRgb:
      w.variant_tag("rgb");
      msgpack::write_record(w, kRgbSpec, Rgb{color.r, color.g, color.b});
      return;
  }
}

void write_cell_attr(Writer& w, const CellAttr& a) { msgpack::write_record(w, kCellAttrSpec, a); }

void write_terminal_cell(Writer& w, CellView cell) {
  // Passes the bare field table rather than a record spec, since views are only written; reading
  // produces TerminalCell, which owns its text.
  msgpack::write_fields<CellView>(w, kCellViewFields, cell);
}

void write_cell_run(Writer& w, const CellRun& run) { msgpack::write_record(w, kCellRunSpec, run); }

void write_cell_run_list(Writer& w, std::span<const CellRun> runs) {
  msgpack::write_list<&write_cell_run>(w, runs);
}

void write_terminal_row(Writer& w, const TerminalRow& row) {
  msgpack::write_record(w, kTerminalRowSpec, row);
}

void write_terminal_row_list(Writer& w, std::span<const TerminalRow> rows) {
  msgpack::write_list<&write_terminal_row>(w, rows);
}

void write_cursor_state(Writer& w, const CursorState& c) {
  msgpack::write_record(w, kCursorStateSpec, c);
}

void write_palette_state(Writer& w, const PaletteState& p) {
  msgpack::write_record(w, kPaletteStateSpec, p);
}

void write_attrs_field(Writer& w, std::span<const CellAttr> attrs) {
  // Writes one entry of a map that the caller has opened, so the caller's map header must already
  // count it. The cursor, palette and modes field writers work the same way.
  w.key("attrs");
  msgpack::write_list<&write_cell_attr>(w, attrs);
}

void write_cursor_field(Writer& w, const CursorState& cursor) {
  w.key("cursor");
  write_cursor_state(w, cursor);
}

void write_palette_field(Writer& w, const PaletteState& palette) {
  w.key("palette");
  write_palette_state(w, palette);
}

void write_terminal_modes(Writer& w, const TerminalModes& m) {
  msgpack::write_record(w, kTerminalModesSpec, m);
}

void write_terminal_modes_field(Writer& w, const TerminalModes& m) {
  w.key("modes");
  write_terminal_modes(w, m);
}

// ---- Readers ----

Result<TerminalColor> decode_terminal_color(Reader& r) {
  // Accepts a bare name or a name with content, and each case decides which of the two its kind
  // permits.
  QM_TRY_ASSIGN(msgpack::VariantTag tag, msgpack::read_variant_tag(r, enum_tables::kTerminalColor));
  switch (tag.index) {
    case 0:
      // The default colour may also arrive as a tag with unit content. That content must be
      // consumed, or the next read would start on it.
      if (tag.has_content) QM_TRY(msgpack::read_unit_content(r));
      return TerminalColor::default_color();
    case 1: {
      if (!tag.has_content) return base::fail(msgpack::bare_data_variant(false));
      // The index is limited only by its 16 bits, so 300 decodes here although builtin_256_color
      // has no entry for it and answers kUnknownColor.
      QM_TRY_ASSIGN(std::uint16_t index,
                    msgpack::read_int<std::uint16_t>(r, msgpack::kSessionRecordPolicy.integers));
      return TerminalColor::indexed(index);
    }
    default: {
      // The flag is true here and false for indexed, because rgb holds named fields and indexed a
      // single value.
      if (!tag.has_content) return base::fail(msgpack::bare_data_variant(true));
      QM_TRY_ASSIGN(Rgb rgb, read_record(r, kRgbSpec));
      // The factory leaves the index at zero, which the defaulted equality and the hash depend on.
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
  // A first pass adds up the text bytes so that the flat storage can be reserved once. Cells "a",
  // "bc" and "" reserve 3 cells and 3 bytes.
  std::size_t text_bytes = 0;
  for (const TerminalCell& cell : cells) text_bytes += cell.text.size();
  flat.reserve(cells.size(), text_bytes);
  // Appends in list order, since a cell's place in the run comes only from its position.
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
  // A colour is a variant and not a record, so the list takes the element decoder itself where the
  // other lists take a spec.
  return msgpack::decode_list<TerminalColor>(r, &decode_terminal_color, "enum TerminalColor");
}

Result<TerminalModes> decode_terminal_modes(Reader& r) {
  return read_record(r, kTerminalModesSpec);
}

}  // namespace quillmox::protocol
