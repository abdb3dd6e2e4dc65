// Differential oracle: libvterm (test-only) fed the same bytes, compared cell by cell (text,
// width, the colours and attributes both model) and by cursor, on a quirk-free subset.
//
// Deliberate differences kept out of the compared streams:
// - character sets (ESC ( 0 line drawing), tab-stop setting (HTS, TBC), IND and NEL, insert mode,
//   autowrap off, REP, C1 controls, modes 1047/1048;
// - DECSTBM homes the cursor to the region's top here (libvterm: to the screen's top);
// - RI and IL outside the region; BS and EL at the pending-wrap column (libvterm's cursor sits
//   on the last column there);
// - 1049 clears the alternate grid to default cells (libvterm: with the pen), so the pen is
//   reset before it in the generated streams;
// - the alternate grid has a cursor of its own here, which 1049 homes (libvterm keeps one cursor
//   across both screens): a move follows every switch in the generated streams;
// - ECH, DCH and ICH at the pending-wrap column, like EL (nothing here; libvterm edits the last
//   column): the typescripts are compared with those sequences dropped where they meet it;
// - after a wide character written into the last two columns, libvterm's cursor stays on its
//   head (also across a line feed); ours is at the pending-wrap column (compared accordingly);
// - writing over, erasing or inserting at one half of a wide character: the pair is repaired
//   here (blanked, or for ICH kept whole); libvterm leaves the other half behind, which is
//   compared by text only;
// - cells and lines brought in by ICH, DCH, IL, DL, SU, SD and scrolling line feeds are default
//   cells here (libvterm gives them the pen): the generated streams reset the pen before those
//   and keep text from wrapping off the last row;
// - dim: libvterm has no dim, and SGR 2 clearing bold is ours; bold is compared only where the
//   intensity is not dim;
// - widths of characters newer than libvterm's own table: the generated text keeps to CJK
//   ideographs, fullwidth forms, Latin and U+0301.
#include <gtest/gtest.h>

extern "C" {
#include <vterm.h>
}

#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "screen_dump.hpp"
#include "terminal_screen/char_width.hpp"

namespace quillmox::terminal_screen {
namespace {

struct VTermDeleter {
  void operator()(VTerm* vt) const { vterm_free(vt); }
};

class Oracle {
 public:
  Oracle(int rows, int cols) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_.get(), 1);
    screen_ = vterm_obtain_screen(vt_.get());
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  void feed(std::string_view bytes) { vterm_input_write(vt_.get(), bytes.data(), bytes.size()); }
  VTermScreenCell cell(int row, int col) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    return c;
  }
  VTermPos cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_.get()), &pos);
    return pos;
  }

 private:
  std::unique_ptr<VTerm, VTermDeleter> vt_;
  VTermScreen* screen_ = nullptr;
};

std::string describe_vterm_color(const VTermColor& c, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return "default";
  char buf[24];
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    std::snprintf(buf, sizeof buf, "%u", c.indexed.idx);
  } else {
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.rgb.red, c.rgb.green, c.rgb.blue);
  }
  return buf;
}

std::string describe_color(const CellColor& c) {
  char buf[24];
  switch (c.kind) {
    case CellColor::Kind::kDefaultColor: return "default";
    case CellColor::Kind::kIndexed: std::snprintf(buf, sizeof buf, "%u", c.index()); return buf;
    case CellColor::Kind::kRgb:
      std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
      return buf;
  }
  return "";
}

// One cell as both sides model it: text, width, colours, bold/italic/underline/inverse.
std::string describe_ours(const Row& row, const Cell& cell) {
  std::string text = cell.is_continuation() ? ""
                     : cell.has_contents()  ? std::string(row.text(cell))
                                            : " ";
  const int width = cell.is_continuation() ? 0 : cell.is_wide() ? 2 : 1;
  const TextAttrs& a = cell.attrs;
  std::string out = "'" + text + "' w" + std::to_string(width);
  if (cell.is_continuation()) return out;
  out += " fg " + describe_color(a.fgcolor) + " bg " + describe_color(a.bgcolor);
  if (!a.is_dim()) out += a.is_bold() ? " bold" : "";
  out += (a.mode & kModeItalic) ? " italic" : "";
  out += (a.mode & kModeUnderline) ? " under" : "";
  out += (a.mode & kModeInverse) ? " inverse" : "";
  return out;
}

std::string cell_text(const VTermScreenCell& c);

std::string describe_theirs(const VTermScreenCell& c, bool skip_bold, bool continuation) {
  std::string text = cell_text(c);
  if (continuation) return "'' w0";
  if (text.empty()) text = " ";
  std::string out = "'" + text + "' w" + std::to_string(int(c.width));
  out += " fg " + describe_vterm_color(c.fg, true) + " bg " + describe_vterm_color(c.bg, false);
  if (!skip_bold) out += c.attrs.bold ? " bold" : "";
  out += c.attrs.italic ? " italic" : "";
  out += c.attrs.underline ? " under" : "";
  out += c.attrs.reverse ? " inverse" : "";
  return out;
}

std::string cell_text(const VTermScreenCell& c) {
  std::string text;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0 && c.chars[i] != 0xFFFFFFFFu;
       ++i) {
    base::append_utf8(text, c.chars[i]);
  }
  return text;
}

constexpr std::uint32_t kVtermRightHalf = 0xFFFFFFFFu;

// Empty when both screens agree, else the first difference.
std::string compare(const Emulator& ours, const Oracle& theirs) {
  const Grid& g = ours.screen.active_grid();
  const int cols = g.size.cols;
  for (int r = 0; r < g.size.rows; ++r) {
    const Row& row = g.rows[static_cast<std::size_t>(r)];
    bool after_head = false;
    bool kept_pair = false;  // ours kept a wide pair whose right half libvterm moved away
    for (int c = 0; c < cols; ++c) {
      const Cell& cell = row.cells[static_cast<std::size_t>(c)];
      VTermScreenCell tc = theirs.cell(r, c);
      const bool next_is_half = c + 1 < cols && theirs.cell(r, c + 1).chars[0] == kVtermRightHalf;
      const bool wide_char =
          tc.chars[0] != 0 && tc.chars[0] != kVtermRightHalf && char_width(tc.chars[0]) == 2;
      std::string a = describe_ours(row, cell);
      std::string b;
      if (kept_pair && cell.is_continuation()) {
        b = a;
      } else if (tc.chars[0] == kVtermRightHalf && after_head) {
        b = "'' w0";
      } else if (tc.chars[0] == kVtermRightHalf || (wide_char && !next_is_half)) {
        // One half of a wide character that libvterm left behind. Here the pair was repaired:
        // a blank, or (ICH at a right half) the head kept with a new right half. Text only.
        const std::string ours_text = cell.has_contents() ? std::string(row.text(cell)) : " ";
        const std::string theirs_text = tc.chars[0] == kVtermRightHalf ? " " : cell_text(tc);
        a = "'" + ours_text + "'";
        b = ours_text == " " || ours_text == theirs_text ? a : "'" + theirs_text + "'";
      } else {
        tc.width = static_cast<char>(wide_char ? 2 : 1);
        b = describe_theirs(tc, cell.attrs.is_dim(), false);
      }
      after_head = wide_char && next_is_half;
      kept_pair = wide_char && !next_is_half && cell.is_wide();
      if (a != b) {
        return "cell " + std::to_string(r) + "," + std::to_string(c) + ": ours " + a +
               " | libvterm " + b + "\n" + screen_testing::screen_text(g);
      }
    }
  }
  const VTermPos pos = theirs.cursor();
  // Pending wrap reads as the last column, or the one before it when a wide character put the
  // cursor there (libvterm keeps it on the character's head, also across a following LF).
  const bool pending = g.pos.col == g.size.cols;
  const int our_col = std::min<int>(g.pos.col, g.size.cols - 1);
  const bool col_ok =
      pos.col == our_col || (pending && g.size.cols >= 2 && pos.col == g.size.cols - 2);
  if (pos.row != g.pos.row || !col_ok) {
    return "cursor ours " + std::to_string(g.pos.row) + "," + std::to_string(g.pos.col) +
           " libvterm " + std::to_string(pos.row) + "," + std::to_string(pos.col);
  }
  return "";
}

std::string escaped(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes.substr(bytes.size() > 400 ? bytes.size() - 400 : 0)) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == 0x1b) {
      out += "\\e";
    } else if (b < 0x20) {
      out += "\\x" + std::to_string(b);
    } else {
      out += ch;
    }
  }
  return out;
}

// Feeds every step to both (ours in pieces of `chunk` bytes; libvterm whole, since it may lose a
// character split between writes) and compares after each step.
void feed_both_comparing(const std::vector<std::string>& steps, int rows, int cols,
                         std::size_t chunk) {
  Emulator ours(
      {.cols = static_cast<std::uint16_t>(cols), .rows = static_cast<std::uint16_t>(rows)}, 100);
  Oracle theirs(rows, cols);
  std::string fed;
  for (const std::string& step : steps) {
    for (std::size_t pos = 0; pos < step.size(); pos += chunk) {
      const std::string_view part = std::string_view(step).substr(pos, chunk);
      ours.feed(part);
    }
    theirs.feed(step);
    fed += step;
    const std::string diff = compare(ours, theirs);
    ASSERT_EQ(diff, "") << "after byte " << fed.size() << " of " << escaped(fed);
  }
}

std::vector<std::string> chunks_of(const std::string& bytes, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < bytes.size(); pos += n) out.push_back(bytes.substr(pos, n));
  return out;
}

// Drops BS, EL 0, ECH, DCH and ICH where our cursor is at the pending-wrap column (see above).
std::string without_pending_wrap_edits(std::string_view bytes, int rows, int cols) {
  Emulator scratch(
      {.cols = static_cast<std::uint16_t>(cols), .rows = static_cast<std::uint16_t>(rows)}, 0);
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Grid& g = scratch.screen.active_grid();
    std::size_t skip = 0;
    if (g.pos.col == g.size.cols) {
      if (bytes[i] == '\b') skip = 1;
      if (bytes.substr(i, 2) == "\x1b[") {
        std::size_t j = i + 2;
        while (j < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[j]))) ++j;
        const std::string_view digits = bytes.substr(i + 2, j - i - 2);
        if (j < bytes.size()) {
          const char final_byte = bytes[j];
          const bool el0 = final_byte == 'K' && (digits.empty() || digits == "0");
          if (el0 || final_byte == 'X' || final_byte == 'P' || final_byte == '@') skip = j + 1 - i;
        }
      }
    }
    if (skip == 0) {
      out += bytes[i];
      scratch.feed(bytes.substr(i, 1));
      skip = 1;
    }
    i += skip;
  }
  return out;
}

TEST(Oracle, RealProgramTypescripts) {
  for (const char* name : {"ls_color", "git_log", "less", "vim", "top"}) {
    SCOPED_TRACE(name);
    const std::string bytes = screen_testing::read_file(
        screen_testing::data_path(std::string("typescripts/") + name + ".typescript"));
    ASSERT_FALSE(bytes.empty());
    feed_both_comparing(chunks_of(without_pending_wrap_edits(bytes, 24, 80), 64), 24, 80, 64);
  }
}

// Random streams over the quirk-free subset: text of several widths, absolute moves before every
// edit, relative moves, SGR, erasure, insert/delete of cells and lines, scrolling, line feeds.
std::vector<std::string> random_steps(std::mt19937& rng, int rows, int cols, int steps) {
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  static const char* const texts[] = {"hello",
                                      "a",
                                      "xyz ",
                                      "\xe4\xb8\xad",
                                      "\xe6\x96\x87\xe5\xad\x97",
                                      "\xef\xbc\xa1",
                                      "e\xcc\x81",
                                      "\xc3\xa9t\xc3\xa9",
                                      "|-+-|",
                                      "\xe2\x94\x80\xe2\x94\x82"};
  static const char* const sgrs[] = {
      "0",  "1",   "3",     "4",     "7",        "22",      "23",         "24",
      "27", "31",  "42",    "39;49", "38;5;200", "48;5;17", "38;2;1;2;3", "48;2;250;0;9",
      "93", "104", "1;4;35"};
  std::vector<std::string> all;
  std::string out;
  bool alternate = false;
  const auto cup = [&] {
    out += "\x1b[" + std::to_string(pick(1, rows)) + ";" + std::to_string(pick(1, cols)) + "H";
  };
  for (int i = 0; i < steps; ++i) {
    switch (pick(0, 11)) {
      case 0:
      case 1:
      case 2: {
        // Placed so that it cannot wrap off the last row, which would scroll with a pen set.
        const int row = pick(1, rows);
        const int col = row < rows ? pick(1, cols) : pick(1, std::max(1, cols - 6));
        if (row == rows && cols <= 6) break;
        out += "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
        out += texts[pick(0, static_cast<int>(std::size(texts)) - 1)];
        break;
      }
      case 3:
        out += "\x1b[" + std::string(sgrs[pick(0, static_cast<int>(std::size(sgrs)) - 1)]) + "m";
        break;
      case 4: cup(); break;
      case 5: out += pick(0, 1) ? "\x1b[m\r\n" : "\x1b[m\n"; break;
      case 6:
        cup();
        out += "\x1b[" + std::to_string(pick(0, 2)) + "K";
        break;
      case 7:
        cup();
        out += "\x1b[" + std::to_string(pick(0, 2)) + "J";
        break;
      case 8: {
        static const char ops[] = {'@', 'P', 'X'};
        const char op = ops[pick(0, 2)];
        cup();
        if (op != 'X') out += "\x1b[m";
        out += "\x1b[" + std::to_string(pick(1, 4)) + op;
        break;
      }
      case 9: {
        static const char ops[] = {'A', 'B', 'C', 'D', 'G', 'd'};
        cup();
        out += "\x1b[" + std::to_string(pick(1, 5)) + ops[pick(0, 5)];
        break;
      }
      case 10: {
        static const char ops[] = {'L', 'M', 'S', 'T'};
        cup();
        out += "\x1b[m\x1b[" + std::to_string(pick(1, 3)) + ops[pick(0, 3)];
        break;
      }
      case 11:
        // Strictly alternating: libvterm restores an uninitialised pen on a 1049l with no 1049h.
        out += alternate ? "\x1b[?1049l" : "\x1b[m\x1b[?1049h";
        alternate = !alternate;
        cup();
        break;
    }
    all.push_back(std::exchange(out, {}));
  }
  return all;
}

TEST(Oracle, RandomQuirkFreeStreams) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    const int rows = std::uniform_int_distribution<int>(2, 12)(rng);
    const int cols = std::uniform_int_distribution<int>(2, 30)(rng);
    const std::vector<std::string> stream = random_steps(rng, rows, cols, 200);
    SCOPED_TRACE("round " + std::to_string(round) + " size " + std::to_string(rows) + "x" +
                 std::to_string(cols));
    feed_both_comparing(stream, rows, cols, 1 + static_cast<std::size_t>(round % 7));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Scrolling regions over the rows: regions set and reset (each followed by a move, since the
// homing differs), text, line feeds and reverse index inside the region, insert and delete of
// lines, SU and SD, and whole-screen scrolls in between, so edits of a region meet rows that
// scrolled through the whole screen before.
std::vector<std::string> random_region_steps(std::mt19937& rng, int rows, int cols, int steps) {
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<std::string> all;
  int top = 1;
  int bottom = rows;
  const auto at = [&](int row) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(pick(1, cols)) + "H";
  };
  for (int i = 0; i < steps; ++i) {
    std::string out;
    switch (pick(0, 7)) {
      case 0:
        if (pick(0, 2) == 0) {
          top = 1;
          bottom = rows;
          out += "\x1b[r";
        } else {
          top = pick(1, rows - 1);
          bottom = pick(top + 1, rows);
          out += "\x1b[" + std::to_string(top) + ";" + std::to_string(bottom) + "r";
        }
        out += at(pick(top, bottom));
        break;
      case 1:
      case 2: {
        // Kept off the last column, so the text never wraps into a scroll with a pen set.
        const int row = pick(1, rows);
        out += "\x1b[" + std::to_string(row) + ";1H\x1b[" + std::to_string(pick(31, 37)) + "m";
        out += std::string(static_cast<std::size_t>(pick(1, cols - 1)),
                           static_cast<char>('a' + i % 26));
        out += "\x1b[m";
        break;
      }
      case 3:
        out +=
            at(pick(bottom - 1, bottom)) + std::string(static_cast<std::size_t>(pick(1, 3)), '\n');
        break;
      case 4: out += at(top) + "\x1bM"; break;
      case 5: {
        static const char ops[] = {'L', 'M'};
        out += at(pick(top, bottom)) + "\x1b[" + std::to_string(pick(1, 3)) + ops[pick(0, 1)];
        break;
      }
      case 6: {
        static const char ops[] = {'S', 'T'};
        out += "\x1b[" + std::to_string(pick(1, 3)) + ops[pick(0, 1)];
        break;
      }
      case 7:
        // The whole screen scrolls: the region is reset, then line feeds at the bottom.
        top = 1;
        bottom = rows;
        out += "\x1b[r" + at(rows) + std::string(static_cast<std::size_t>(pick(1, rows + 2)), '\n');
        break;
    }
    all.push_back(std::move(out));
  }
  return all;
}

TEST(Oracle, RandomScrollRegionStreams) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 60; ++round) {
    const int rows = std::uniform_int_distribution<int>(2, 14)(rng);
    const int cols = std::uniform_int_distribution<int>(2, 20)(rng);
    const std::vector<std::string> stream = random_region_steps(rng, rows, cols, 300);
    SCOPED_TRACE("round " + std::to_string(round) + " size " + std::to_string(rows) + "x" +
                 std::to_string(cols));
    feed_both_comparing(stream, rows, cols, 1 + static_cast<std::size_t>(round % 5));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The same streams on the sizes where the rings are smallest or longest: one row, two rows,
// very narrow and very wide grids.
TEST(Oracle, RandomStreamsOnEdgeSizes) {
  struct Size {
    int rows;
    int cols;
  };
  static const Size sizes[] = {{1, 7}, {1, 40}, {2, 2}, {2, 7}, {40, 3}, {3, 4096}};
  std::mt19937 rng(77);
  for (const Size size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size.rows) + "x" + std::to_string(size.cols));
    if (size.cols >= 7)
      feed_both_comparing(random_steps(rng, size.rows, size.cols, 300), size.rows, size.cols, 3);
    if (size.rows >= 2)
      feed_both_comparing(random_region_steps(rng, size.rows, size.cols, 300), size.rows, size.cols,
                          2);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quillmox::terminal_screen
