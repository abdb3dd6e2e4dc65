#include "terminal_screen/screen.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "terminal_screen/char_width.hpp"
#include "terminal_screen/sgr.hpp"
#include "terminal_screen/utf8_scan.hpp"
#include "terminal_screen/vt_parser.hpp"

namespace quillmox::terminal_screen {

Screen::Screen(base::TerminalGrid size, std::size_t scrollback_len, bool capture)
    : grid(size, scrollback_len), alternate_grid(size, 0) {
  grid.allocate_rows();
  grid.capture = capture;
}

namespace {

void wrap_to_next_line(Grid& g) {
  const int from = g.pos.row;
  g.pos.col = 0;
  const bool scrolled = g.line_feed();
  const int left = scrolled ? from - 1 : from;
  if (left < 0) return;
  Row& row = g.rows[static_cast<std::size_t>(left)];
  const Cell& last = row.cells.back();
  row.wrapped = g.pos.row == left + 1 && (last.has_contents() || last.is_continuation());
}

// Adds a mark (its UTF-8 form packed as packed_utf8 gives it, `len` bytes) to the cell before
// the cursor.
void append_combining(Grid& g, char32_t c, std::uint32_t packed, std::size_t len) {
  const std::size_t col = g.pos.col;
  Row* row = &g.rows[g.pos.row];
  std::size_t target = col;
  if (col == 0) {
    if (g.pos.row == 0) return;
    row = &g.rows[g.pos.row - 1u];
    if (!row->wrapped) return;
    target = row->cells.size();
  }
  // `target` is one past the cell to extend; skip back over the right half of a wide character.
  std::size_t i = target - 1;
  if (row->cells[i].is_continuation()) {
    if (i == 0) return;
    --i;
  }
  row->note_written(i + 1);
  Cell& cell = row->cells[i];
  if constexpr (std::endian::native == std::endian::little) {
    // Most marks join a text that stays inline: or'ed in after it in place (the bytes past a
    // text are zero), as Row::append_combining would set it, without decoding the text.
    static_assert(offsetof(Cell, contents) == 0 && Cell::kInlineCapacity <= offsetof(Cell, len));
    const std::size_t used = cell.len & Cell::kLenMask;
    const std::size_t start = used == 0 ? 1 : used;  // an empty cell gets a space first
    if (!cell.is_cluster() && start + len <= Cell::kInlineCapacity) {
      std::uint64_t head = 0;
      std::memcpy(&head, &cell, sizeof head);
      head |= (std::uint64_t{packed} << (8 * start)) | (used == 0 ? std::uint64_t{' '} : 0);
      std::memcpy(static_cast<void*>(&cell), &head, sizeof head);
      cell.len = static_cast<std::uint8_t>((cell.len & ~Cell::kLenMask) | (start + len));
      return;
    }
  }
  row->append_combining(i, c);
}

// Writes cells whole, from one template holding the pen: one 16-byte store per character where
// the CPU has them, instead of a store per field.
class CellWriter {
 public:
  explicit CellWriter(const TextAttrs& pen) {
#if defined(__SSE2__)
    // Put together in registers: a cell assembled in memory and loaded whole would wait for the
    // stores of its pieces on every call (they cannot be forwarded to the wider load).
    static_assert(sizeof(Cell) == 16 && std::is_trivially_copyable_v<Cell>);
    static_assert(
        offsetof(Cell, attrs) == 7 && sizeof(TextAttrs) == 9 && offsetof(TextAttrs, mode) == 8,
        "the pen's first eight bytes end the cell's first half, its mode ends the cell");
    std::uint64_t colors = 0;
    std::memcpy(&colors, &pen, sizeof colors);
    const std::uint64_t low = colors << 56;
    const std::uint64_t high = (colors >> 8) | (std::uint64_t{pen.mode} << 56);
    template_ = _mm_set_epi64x(static_cast<std::int64_t>(high), static_cast<std::int64_t>(low));
    ascii_template_ = _mm_or_si128(template_, _mm_set_epi64x(0, std::int64_t{1} << kLenShift));
#else
    pen_ = pen;
#endif
  }
  // Cell::set_ascii of printable ASCII.
  void write(Cell& cell, char c) const {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&cell), with_char(ascii_template_, c));
#else
    cell.set_ascii(c, pen_);
#endif
  }
  void write_run(Cell* cells, const char* text, std::size_t n) const {
#if defined(__SSE2__)
    const __m128i head = ascii_template_;  // a register, not reloaded after every store
    unrolled_by_four(n, [&](std::size_t k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + k), with_char(head, text[k]));
    });
#else
    for (std::size_t k = 0; k < n; ++k) cells[k].set_ascii(text[k], pen_);
#endif
  }
  // Cell::set_text of one character's UTF-8 form (`len`, 1 to 4, bytes as packed_utf8 gives
  // them).
  void write_text(Cell& cell, std::uint32_t packed, std::size_t len, bool wide) const {
#if defined(__SSE2__)
    const std::uint64_t low =
        packed | (std::uint64_t{len | (wide ? Cell::kWideFlag : 0u)} << kLenShift);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&cell),
                     _mm_or_si128(template_, _mm_set_epi64x(0, static_cast<std::int64_t>(low))));
#else
    std::array<char, 4> utf8{};
    for (std::size_t k = 0; k < len; ++k) utf8[k] = static_cast<char>(packed >> (8 * k));
    cell.set_text(std::string_view(utf8.data(), len), wide, pen_);
#endif
  }

 private:
#if defined(__SSE2__)
  // The length byte's place in the cell's first eight bytes.
  static constexpr int kLenShift = 8 * offsetof(Cell, len);
  static __m128i with_char(__m128i head, char c) {
    return _mm_or_si128(head, _mm_cvtsi32_si128(static_cast<unsigned char>(c)));
  }
  __m128i template_;        // the pen, no text
  __m128i ascii_template_;  // the pen, a one-byte text
#else
  TextAttrs pen_;
#endif
};

// One character's cells at `col` of a row of `size` cells, where it fits (`wide`: the next cell
// too), with the other halves of the wide characters it overwrites repaired; returns the column
// after it. The caller notes the written end first: at most one past the column returned.
[[gnu::always_inline]] inline std::size_t write_char_in_row(Row& row, std::size_t col,
                                                            const TextAttrs& pen,
                                                            const CellWriter& writer,
                                                            std::uint32_t packed, std::size_t len,
                                                            bool wide) {
  Cell* const cells = row.cells.data();
  const std::size_t size = row.cells.size();
  Cell& cell = cells[col];
  if ((cell.len & (Cell::kContinuationFlag | Cell::kWideFlag)) != 0) [[unlikely]] {
    if (cell.is_continuation() && col > 0) cells[col - 1].clear(pen);
    if (cell.is_wide() && col + 1 < size) cells[col + 1].set(U' ', false, pen);
  }
  writer.write_text(cell, packed, len, wide);
  ++col;
  if (wide) {
    row.note_wide();
    Cell& under = cells[col];
    if (under.is_wide() && col + 1 < size) {
      cells[col + 1].clear(pen);
      if (col + 2 == size) row.wrapped = false;
    }
    under.clear(TextAttrs{});
    under.set_continuation(true);
    ++col;
  }
  return col;
}

// print_char of `c` (its UTF-8 form, packed, and its width given) into `g`.
[[gnu::always_inline]] inline void put_char(Grid& g, const TextAttrs& pen, const CellWriter& writer,
                                            char32_t c, std::uint32_t packed, std::size_t len,
                                            int width) {
  const int cols = g.size.cols;
  // Signed test with the width capped at the grid's width, so a 1-column grid still prints.
  if (int{g.pos.col} > cols - std::min(width, cols)) wrap_to_next_line(g);
  if (width == 0) {
    append_combining(g, c, packed, len);
    return;
  }
  Row& row = g.rows[g.pos.row];
  const std::size_t col = g.pos.col;
  // The cell, the neighbours of a wide character it overwrites, and its own right half.
  row.note_written(std::min(col + 3, row.cells.size()));
  // A character wider than the grid keeps only its head, without the wide flag.
  g.pos.col = static_cast<std::uint16_t>(
      write_char_in_row(row, col, pen, writer, packed, len, width >= 2 && cols >= 2));
}

// `n` printable ASCII characters at `col` of a row of `cols` cells with room for them, as
// print_char of each;
// returns the column after them. The caller notes the written end first: at most one past the
// column returned.
[[gnu::always_inline]] inline std::size_t write_ascii_in_row(Row& row, std::size_t cols,
                                                             std::size_t col, const TextAttrs& pen,
                                                             const CellWriter& writer,
                                                             const char* text, std::size_t n) {
  Cell* const cells = row.cells.data();
  if (row.may_hold_wide() && has_wide_half(cells + col, n)) [[unlikely]] {
    // Half of a wide character is overwritten: its other half is repaired, cell by cell.
    for (std::size_t k = 0; k < n; ++k, ++col) {
      Cell& cell = cells[col];
      if (cell.is_continuation() && col > 0) cells[col - 1].clear(pen);
      if (cell.is_wide() && col + 1 < cols) cells[col + 1].set(U' ', false, pen);
      writer.write(cell, text[k]);
    }
    return col;
  }
  writer.write_run(cells + col, text, n);
  return col + n;
}

// Printable ASCII into the active grid at the cursor, the same cells as print_char of each byte.
[[gnu::always_inline]] inline void write_ascii(Grid& g, const TextAttrs& pen,
                                               const CellWriter& writer, std::string_view text) {
  const std::size_t cols = g.size.cols;
  std::size_t i = 0;
  while (i < text.size()) {
    if (g.pos.col >= cols) wrap_to_next_line(g);
    Row& row = g.rows[g.pos.row];
    const std::size_t col = g.pos.col;
    const std::size_t run = std::min(text.size() - i, cols - col);
    // The run's cells, and the right half of a wide character the last one overwrites.
    row.note_written(std::min(col + run + 1, cols));
    g.pos.col = static_cast<std::uint16_t>(
        write_ascii_in_row(row, cols, col, pen, writer, text.data() + i, run));
    i += run;
  }
}

// The plain SGR sequence at p (an ESC) applied to `pen`; its length, or 0 (the pen untouched)
// when what starts there is another sequence.
[[gnu::always_inline]] inline std::size_t apply_plain_sgr(TextAttrs& pen, const std::uint8_t* p,
                                                          std::size_t n) {
  if (const std::size_t taken = apply_short_sgr(pen, p, n)) return taken;
  PlainValues values;
  const PlainCsi csi = read_plain_csi(p, n, values);
  if (csi.len == 0 || csi.final_byte != 'm') return 0;
  select_graphic_rendition(pen, PlainParams{std::span(values.data(), csi.count)});
  return csi.len;
}

}  // namespace

void Screen::print_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return;
  std::array<char, 4> bytes{};
  const std::uint8_t len = encode_utf8(c, bytes.data());
  put_char(active_grid(), attrs, CellWriter(attrs), c,
           packed_utf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), len, bytes.size()), len,
           char_width(c));
}

void Screen::print_ascii(std::string_view text) {
  write_ascii(active_grid(), attrs, CellWriter(attrs), text);
}

std::size_t Screen::print_text(std::span<const std::uint8_t> text) {
  const std::uint8_t* const p = text.data();
  const std::size_t n = text.size();
  Grid& g = active_grid();
  CellWriter writer(attrs);
  const WidthTable& widths = width_table();
  const std::size_t cols = g.size.cols;
  std::size_t i = 0;
  while (i < n) {
    // A stretch: the cursor's row from the cursor on, as far as the text fits in it. The row is
    // found and its written end noted once for the stretch, not per run or character; the
    // character that ends it (one that wraps, a mark) goes through put_char.
    Row& row = g.rows[g.pos.row];
    std::size_t col = g.pos.col;
    char32_t c = 0;
    std::uint32_t packed = 0;
    std::size_t len = 0;
    int width = 0;
    bool ends = false;  // the text this call takes ends at i
    while (i < n) {
      if (is_printable_ascii(p[i])) {
        // One character on its own (a space between marks, a digit) without a run's setup.
        if (col < cols && (i + 1 == n || !is_printable_ascii(p[i + 1]))) {
          col = write_ascii_in_row(row, cols, col, attrs, writer,
                                   reinterpret_cast<const char*>(p + i), 1);
          ++i;
          continue;
        }
        const std::size_t run = printable_ascii_prefix(p + i, n - i);
        const std::size_t fits = std::min(run, cols - col);
        col = write_ascii_in_row(row, cols, col, attrs, writer,
                                 reinterpret_cast<const char*>(p + i), fits);
        i += fits;
        if (fits < run) {
          c = p[i];
          packed = p[i];
          len = 1;
          width = 1;
          break;
        }
        continue;
      }
      // A control, ESC or DEL is not decoded.
      const Utf8Char decoded = p[i] >= 0x80 ? decode_utf8(p + i, n - i) : Utf8Char{};
      len = decoded.len;
      if (len == 0) {
        // Colours between runs change the pen without leaving the stretch: the row, the column
        // and the cell template stay where they are. Anything else ends the text.
        if (const std::size_t taken = p[i] == 0x1B ? apply_plain_sgr(attrs, p + i, n - i) : 0) {
          writer = CellWriter(attrs);
          i += taken;
          continue;
        }
        ends = true;
        break;
      }
      c = decoded.value;
      // As the handler's print: U+FFFD and the C1 controls as characters print nothing.
      if (c == 0xFFFD || c <= 0x9F) {
        i += len;
        continue;
      }
      packed = decoded.packed;
      width = widths.width(c);
      if (width == 0 || col + static_cast<std::size_t>(width) > cols) break;
      col = write_char_in_row(row, col, attrs, writer, packed, len, width >= 2);
      i += len;
    }
    row.note_written(std::min(col + 1, cols));
    g.pos.col = static_cast<std::uint16_t>(col);
    if (ends || i == n) break;
    put_char(g, attrs, writer, c, packed, len, width);
    i += len;
  }
  return i;
}

void Screen::save_cursor() {
  Grid& g = active_grid();
  g.saved_pos = g.pos;
  g.saved_origin_mode = g.origin_mode;
  saved_attrs = attrs;
}

void Screen::restore_cursor() {
  Grid& g = active_grid();
  g.pos = g.saved_pos;
  g.origin_mode = g.saved_origin_mode;
  attrs = saved_attrs;
}

void Screen::enter_alternate_screen() {
  active_grid().scrollback_offset = 0;
  modes |= kModeAlternateScreen;
  alternate_grid.allocate_rows();
}

void Screen::enter_alternate_screen_cleared() {
  save_cursor();
  Grid& alt = alternate_grid;
  alt.pos = {};
  alt.saved_pos = {};
  for (Row& row : alt.rows) row.clear(TextAttrs{});
  alt.scroll_top = 0;
  alt.scroll_bottom = static_cast<std::uint16_t>(alt.size.rows - 1);
  alt.origin_mode = false;
  alt.saved_origin_mode = false;
  enter_alternate_screen();
}

void Screen::leave_alternate_screen(bool restore_main_cursor) {
  modes &= static_cast<std::uint8_t>(~kModeAlternateScreen);
  if (!restore_main_cursor) return;
  grid.pos = grid.saved_pos;
  grid.origin_mode = grid.saved_origin_mode;
  attrs = saved_attrs;
}

void Screen::hard_reset() {
  const bool capture = grid.capture;
  const bool keep_scrollback_rows = grid.keep_scrollback_rows;
  CaptureObserver* const observer = grid.capture_observer;
  const base::TerminalGrid size = grid.size;
  const std::size_t scrollback_len = grid.scrollback_len;
  grid = Grid(size, scrollback_len);
  grid.allocate_rows();
  alternate_grid = Grid(size, 0);
  attrs = {};
  saved_attrs = {};
  mouse_protocol_encoding = MouseProtocolEncoding::kDefaultEncoding;
  mouse_protocol_mode = MouseProtocolMode::kNone;
  modes = 0;
  grid.capture = capture;
  grid.keep_scrollback_rows = keep_scrollback_rows;
  grid.capture_observer = observer;
  if (observer != nullptr) observer->rows_dropped();
  reset = capture;
}

}  // namespace quillmox::terminal_screen
