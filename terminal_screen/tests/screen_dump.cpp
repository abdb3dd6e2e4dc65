/*
 * Renders emulator state as text that tests can compare or print, and checks the structural rules
 * of a screen. Live, scrollback and captured rows share one formatter, which puts the glyphs
 * between bars and then adds a wrap mark and the runs of non-default attributes. Grid dumps stack
 * those rows under a line of cursor, region and scrollback state, and the emulator dump adds
 * modes, pens and title around the grids. The invariant check works on the same structures but
 * returns an empty string when it finds nothing broken.
 */
#include "screen_dump.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillmox::terminal_screen::screen_testing {
namespace {

std::string describe_color(const CellColor& color) {
  char buf[16];
  switch (color.kind) {
    case CellColor::Kind::kDefaultColor: return "";
    case CellColor::Kind::kIndexed: std::snprintf(buf, sizeof buf, "%u", color.index()); return buf;
    case CellColor::Kind::kRgb:
      std::snprintf(buf, sizeof buf, "#%02x%02x%02x", color.r, color.g, color.b);
      return buf;
  }
  return "";
}

// The order of the tests matters: an empty continuation must be caught before the general empty
// case. A wide character then shows as its text followed by "·", so both of its columns stay
// visible.
std::string cell_glyph(const Cell& cell, std::string_view text) {
  if (cell.is_continuation() && !cell.has_contents()) return "·";
  if (!cell.has_contents()) return " ";
  if (text == " ") return "␣";  // a space with contents, unlike an empty cell
  return std::string(text);
}

// `text_of` gives a cell's text.
template <class TextOf>
std::string text_and_attrs(const std::vector<Cell>& cells, bool wrapped, const TextOf& text_of) {
  std::string out = "|";
  for (const Cell& cell : cells) out += cell_glyph(cell, text_of(cell));
  out += "|";
  if (wrapped) out += " w";
  // Groups neighbouring cells with equal attributes. `end` is one past the run but the printed
  // range is inclusive: bold cells 0 to 2 stop at end 3 and give " [0-2 bold]". Default runs print
  // nothing.
  std::size_t c = 0;
  while (c < cells.size()) {
    const TextAttrs& a = cells[c].attrs;
    std::size_t end = c + 1;
    while (end < cells.size() && cells[end].attrs == a) ++end;
    if (!(a == TextAttrs{}))
      out +=
          " [" + std::to_string(c) + "-" + std::to_string(end - 1) + " " + describe_attrs(a) + "]";
    c = end;
  }
  return out;
}

}  // namespace

std::string describe_attrs(const TextAttrs& a) {
  std::string out;
  const auto add = [&](const std::string& s) {
    if (!out.empty()) out += ",";
    out += s;
  };
  if (a.fgcolor.kind != CellColor::Kind::kDefaultColor) add("fg=" + describe_color(a.fgcolor));
  if (a.bgcolor.kind != CellColor::Kind::kDefaultColor) add("bg=" + describe_color(a.bgcolor));
  if (a.is_bold()) add("bold");
  if (a.is_dim()) add("dim");
  if (a.mode & kModeItalic) add("italic");
  if (a.mode & kModeUnderline) add("under");
  if (a.mode & kModeInverse) add("inverse");
  return out.empty() ? "default" : out;
}

std::string dump_row(const Row& row) {
  return text_and_attrs(row.cells, row.wrapped, [&](const Cell& cell) { return row.text(cell); });
}

// A captured row lists cells by column, so it is first spread over a full-width row; columns
// without an entry stay default cells.
std::string dump_captured(const CapturedRow& row) {
  std::vector<Cell> cells(row.cols);
  for (const auto& [col, cell] : row.cells) {
    // An entry past the row's width is dropped, as it would index outside the vector.
    if (col < cells.size()) cells[col] = cell;
  }
  return text_and_attrs(cells, row.wrapped, [&](const Cell& cell) { return row.text(cell); });
}

std::string dump_grid(const Grid& g) {
  std::ostringstream out;
  // The two origin flags print side by side, current then saved: "10" means set now, clear in the
  // saved state.
  out << "size " << g.size.rows << "x" << g.size.cols << " cursor " << g.pos.row << "," << g.pos.col
      << " saved " << g.saved_pos.row << "," << g.saved_pos.col << " region " << g.scroll_top << "-"
      << g.scroll_bottom << " origin " << g.origin_mode << g.saved_origin_mode << " scrollback "
      << g.scrollback.size() << "/" << g.scrollback_len << " offset " << g.scrollback_offset
      << "\n";
  for (const Row& row : g.scrollback) out << "sb " << dump_row(row) << "\n";
  for (const Row& row : g.rows) out << dump_row(row) << "\n";
  for (const CapturedRow& row : g.captured)
    out << "cap " << row.cols << " " << dump_captured(row) << "\n";
  return out.str();
}

std::string dump_emulator(const Emulator& e) {
  const Screen& s = e.screen;
  std::ostringstream out;
  char modes[8];
  std::snprintf(modes, sizeof modes, "0x%02x", s.modes);
  out << "modes " << modes << " mouse " << int(s.mouse_protocol_mode) << "/"
      << int(s.mouse_protocol_encoding) << " pen " << describe_attrs(s.attrs) << " saved-pen "
      << describe_attrs(s.saved_attrs) << " reset " << s.reset << " bell " << e.events.bell << "\n";
  out << "title \"" << e.events.title << "\"\n";
  out << dump_grid(s.grid);
  if (!s.alternate_grid.rows.empty()) out << "alternate " << dump_grid(s.alternate_grid);
  return out.str();
}

// Continuations add nothing, so a line with wide characters has fewer glyphs than columns.
// Trailing blanks are kept.
std::string screen_text(const Grid& g) {
  std::string out;
  for (const Row& row : g.rows) {
    for (const Cell& cell : row.cells) {
      if (!cell.is_continuation()) out += cell.has_contents() ? std::string(row.text(cell)) : " ";
    }
    out += "\n";
  }
  return out;
}

namespace {

std::string check_grid(const Grid& g, const char* name) {
  std::ostringstream err;
  // A grid without rows is accepted, but its cursor and region are still checked against its size.
  if (!g.rows.empty() && g.rows.size() != g.size.rows)
    err << name << ": " << g.rows.size() << " rows\n";
  if (g.pos.row >= g.size.rows) err << name << ": cursor row " << g.pos.row << "\n";
  // The column may equal the width, which is the pending-wrap position: with 80 columns, 80 passes
  // and 81 is reported.
  if (g.pos.col > g.size.cols) err << name << ": cursor col " << g.pos.col << "\n";
  if (g.saved_pos.row >= g.size.rows || g.saved_pos.col > g.size.cols)
    err << name << ": saved cursor\n";
  // Both region ends are inclusive and count from 0, so 24 rows allow at most 0-23.
  if (g.scroll_top > g.scroll_bottom || g.scroll_bottom >= g.size.rows) err << name << ": region\n";
  if (g.scrollback.size() > g.scrollback_len) err << name << ": scrollback over its length\n";
  const auto check_row = [&](const Row& row, std::size_t index, const char* where) {
    if (row.cells.size() != g.size.cols)
      err << name << " " << where << index << ": " << row.cells.size() << " cells\n";
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
      const Cell& cell = row.cells[c];
      if (row.text(cell).size() > Cell::kTextLimit)
        err << name << " " << where << index << " col " << c << ": text too long\n";
      // Pairs are checked from both sides, here from the head and below from the continuation. A
      // head in the last column is reported too.
      if (cell.is_wide() && (c + 1 >= row.cells.size() || !row.cells[c + 1].is_continuation())) {
        err << name << " " << where << index << " col " << c
            << ": wide head without continuation\n";
      }
      if (cell.is_continuation() && (c == 0 || !row.cells[c - 1].is_wide())) {
        err << name << " " << where << index << " col " << c << ": continuation without head\n";
      }
      // Checked one way only: a row may claim wide characters it lacks, but must not hold one
      // unannounced.
      if ((cell.is_wide() || cell.is_continuation()) && !row.may_hold_wide()) {
        err << name << " " << where << index << " col " << c << ": half of a wide character "
            << "in a row that notes none\n";
      }
      // With a noted end of 5, cells 0 to 4 may hold anything, while a non-default cell from 5 on
      // is reported.
      if (c >= row.blank_from() && !cell.is_default()) {
        err << name << " " << where << index << " col " << c << ": written past the noted end "
            << row.blank_from() << "\n";
      }
    }
  };
  // Covers the live rows only, not scrollback or captured ones.
  for (std::size_t r = 0; r < g.rows.size(); ++r) check_row(g.rows[r], r, "row ");
  return err.str();
}

}  // namespace

// Without the variable the path is relative, so it depends on the working directory.
std::string data_path(const std::string& name) {
  const char* root = std::getenv("QUILLMOX_SOURCE_DIR");
  return (root ? std::string(root) + "/terminal_screen/" : std::string()) + "tests/data/" + name;
}

// A file that can't be opened yields an empty string, so callers must test for that. Binary mode
// keeps line endings untouched.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string check_invariants(const Screen& s) {
  return check_grid(s.grid, "main") + check_grid(s.alternate_grid, "alternate");
}

}  // namespace quillmox::terminal_screen::screen_testing
