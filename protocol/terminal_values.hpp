#pragma once
// The terminal screen on the wire: colours, cell attributes, cells, runs of cells sharing one
// attribute, rows, the cursor, the palette and the terminal modes, with their writers (always the
// map form) and their readers (map, positional array, and bin as bytes).
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "protocol/enums.hpp"
#include "protocol/msgpack/record.hpp"
#include "protocol/msgpack/writer.hpp"
#include "protocol/row_runs.hpp"
#include "protocol/run_cells.hpp"

namespace quillmox::protocol {

// `default`, `indexed` (a 16-bit palette index) or `rgb`. Unused members stay zero, so the
// defaulted equality and the hash compare exactly the variant and its payload.
struct TerminalColor {
  enum class Kind : std::uint8_t { kDefault, kIndexed, kRgb };
  Kind kind = Kind::kDefault;
  std::uint16_t index = 0;
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr TerminalColor default_color() { return {}; }
  static constexpr TerminalColor indexed(std::uint16_t i) { return {Kind::kIndexed, i, 0, 0, 0}; }
  static constexpr TerminalColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {Kind::kRgb, 0, r, g, b};
  }
  friend bool operator==(const TerminalColor&, const TerminalColor&) = default;
};

struct CellAttr {
  TerminalColor fg;
  TerminalColor bg;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool inverse = false;
  bool strikethrough = false;
  bool dim = false;
  friend bool operator==(const CellAttr&, const CellAttr&) = default;
};

// The runs are shared between copies of a row (see RowRuns).
struct TerminalRow {
  std::uint64_t line_id = 0;
  bool wrapped = false;
  RowRuns cells;
  friend bool operator==(const TerminalRow&, const TerminalRow&) = default;
};

struct CursorState {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  bool visible = false;
  CursorStyle style = CursorStyle::kBlock;
  friend bool operator==(const CursorState&, const CursorState&) = default;
};

struct PaletteState {
  TerminalColor default_fg;
  TerminalColor default_bg;
  TerminalColor cursor;
  std::vector<TerminalColor> ansi;
  friend bool operator==(const PaletteState&, const PaletteState&) = default;
};

struct TerminalModes {
  bool alt_screen = false;
  bool bracketed_paste = false;
  bool application_cursor = false;
  friend bool operator==(const TerminalModes&, const TerminalModes&) = default;
};

// ---- Writers ----
void write_terminal_color(Writer& w, const TerminalColor& color);
void write_cell_attr(Writer& w, const CellAttr& attr);
void write_terminal_cell(Writer& w, CellView cell);
void write_cell_run(Writer& w, const CellRun& run);
void write_cell_run_list(Writer& w, std::span<const CellRun> runs);
void write_terminal_row(Writer& w, const TerminalRow& row);
void write_terminal_row_list(Writer& w, std::span<const TerminalRow> rows);
void write_cursor_state(Writer& w, const CursorState& cursor);
void write_palette_state(Writer& w, const PaletteState& palette);
// Snapshot entries: the key, then the value.
void write_attrs_field(Writer& w, std::span<const CellAttr> attrs);
void write_cursor_field(Writer& w, const CursorState& cursor);
void write_palette_field(Writer& w, const PaletteState& palette);
void write_terminal_modes(Writer& w, const TerminalModes& modes);
void write_terminal_modes_field(Writer& w, const TerminalModes& modes);

// ---- Readers ----
Result<TerminalColor> decode_terminal_color(Reader& r);
// An attribute table: a list of CellAttr.
Result<std::vector<CellAttr>> decode_cell_attr(Reader& r);
// The cells of a run: a list of TerminalCell.
Result<std::vector<TerminalCell>> decode_terminal_cell(Reader& r);
// The same list stored flat, as a run holds it.
Result<RunCells> decode_run_cells(Reader& r);
// The runs of a row (and of a put-cells operation): a list of CellRun.
Result<std::vector<CellRun>> decode_cell_run(Reader& r);
Result<TerminalRow> decode_terminal_row(Reader& r);
Result<std::vector<TerminalRow>> decode_terminal_row_list(Reader& r);
Result<CursorState> decode_cursor_state(Reader& r);
Result<PaletteState> decode_palette_state(Reader& r);
// The `ansi` list of a palette.
Result<std::vector<TerminalColor>> decode_palette_ansi(Reader& r);
Result<TerminalModes> decode_terminal_modes(Reader& r);

}  // namespace quillmox::protocol

template <>
struct std::hash<quillmox::protocol::TerminalColor> {
  std::size_t operator()(const quillmox::protocol::TerminalColor& c) const noexcept {
    return (static_cast<std::size_t>(c.kind) << 40) | (static_cast<std::size_t>(c.index) << 24) |
           (static_cast<std::size_t>(c.r) << 16) | (static_cast<std::size_t>(c.g) << 8) | c.b;
  }
};

template <>
struct std::hash<quillmox::protocol::CellAttr> {
  std::size_t operator()(const quillmox::protocol::CellAttr& a) const noexcept {
    const std::hash<quillmox::protocol::TerminalColor> color;
    std::size_t flags = (a.bold ? 1u : 0u) | (a.italic ? 2u : 0u) | (a.underline ? 4u : 0u) |
                        (a.inverse ? 8u : 0u) | (a.strikethrough ? 16u : 0u) | (a.dim ? 32u : 0u);
    std::size_t h = color(a.fg);
    h = h * 1000003u ^ color(a.bg);
    return h * 1000003u ^ flags;
  }
};
