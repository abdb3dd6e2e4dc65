// Texts longer than a cell holds live in their row's cluster table: random streams of one-column
// characters and combining marks (cells of 1 to 21 bytes), overwritten, erased, moved by ICH and
// DCH, scrolled into the scrollback and resized, against a model that keeps every cell's text as
// a plain string.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "screen_dump.hpp"

namespace quillmox::terminal_screen {
namespace {

using Line = std::vector<std::string>;

// The screen as text only: one-column characters, the default pen, the whole screen scrolling.
class TextModel {
 public:
  TextModel(int rows, int cols, std::size_t scrollback_len)
      : rows_(rows), cols_(cols), scrollback_len_(scrollback_len), screen_(rows, Line(cols)) {}

  int col() const { return c_; }
  const std::vector<Line>& screen() const { return screen_; }
  const std::deque<Line>& scrollback() const { return scrollback_; }

  void print(const std::string& ch) {
    if (c_ >= cols_) {
      c_ = 0;
      line_feed();
    }
    screen_[r_][c_++] = ch;
  }
  // A mark joins the cell left of the cursor; the stream never sends one at column 0.
  void mark(const std::string& m) {
    std::string& text = screen_[r_][c_ - 1];
    if (text.size() >= Cell::kAppendLimit) return;
    if (text.empty()) text = " ";
    text += m;
  }
  void carriage_return() { c_ = 0; }
  void line_feed() {
    if (r_ + 1 < rows_) {
      ++r_;
      return;
    }
    if (scrollback_len_ > 0) {
      scrollback_.push_back(screen_.front());
      if (scrollback_.size() > scrollback_len_) scrollback_.pop_front();
    }
    screen_.erase(screen_.begin());
    screen_.emplace_back(cols_);
  }
  void move_to(int row, int col) {
    r_ = std::min(row, rows_ - 1);
    c_ = std::min(col, cols_ - 1);
  }
  void erase(int from, int to) {
    for (int i = from; i < std::min(to, cols_); ++i) screen_[r_][i].clear();
  }
  void erase_line(int mode) {
    if (mode == 0) erase(c_, cols_);
    if (mode == 1) erase(0, std::min(c_, cols_ - 1) + 1);
    if (mode == 2) erase(0, cols_);
  }
  void insert_cells(int n) {
    if (c_ >= cols_) return;
    Line& line = screen_[r_];
    line.insert(line.begin() + c_, std::min(n, cols_ - c_), std::string());
    line.resize(cols_);
  }
  void delete_cells(int n) {
    if (c_ >= cols_) return;
    Line& line = screen_[r_];
    line.erase(line.begin() + c_, line.begin() + c_ + std::min(n, cols_ - c_));
    line.resize(cols_);
  }
  void resize(int rows, int cols) {
    for (Line& line : screen_) line.resize(cols);
    for (Line& line : scrollback_) line.resize(cols);
    screen_.resize(rows, Line(cols));
    rows_ = rows;
    cols_ = cols;
    move_to(r_, c_);
  }

 private:
  int rows_, cols_;
  std::size_t scrollback_len_;
  std::vector<Line> screen_;
  std::deque<Line> scrollback_;
  int r_ = 0, c_ = 0;
};

// One-column characters of 1 to 4 bytes, and zero-width marks of 2 to 4 bytes, so cells cross
// the inline size and the 18-byte limit in every way.
const char* const kBases[] = {"a", "Z", "\xc3\xa9", "\xe2\x94\x80", "\xf0\x90\x8d\x88"};
const char* const kMarks[] = {"\xcc\x81", "\xe2\x83\x97", "\xef\xb8\x8f", "\xf3\xa0\x84\x80"};

std::string line_text(const Row& row) {
  std::string out;
  for (std::size_t c = 0; c < row.size(); ++c) out += "[" + std::string(row.text(c)) + "]";
  return out;
}

std::string line_text(const Line& line) {
  std::string out;
  for (const std::string& text : line) out += "[" + text + "]";
  return out;
}

void expect_same(const Emulator& e, const TextModel& model, const std::string& where) {
  const Grid& g = e.screen.grid;
  ASSERT_EQ(g.rows.size(), model.screen().size()) << where;
  for (std::size_t r = 0; r < g.rows.size(); ++r)
    ASSERT_EQ(line_text(g.rows[r]), line_text(model.screen()[r])) << where << ", row " << r;
  ASSERT_EQ(g.scrollback.size(), model.scrollback().size()) << where;
  for (std::size_t r = 0; r < g.scrollback.size(); ++r) {
    ASSERT_EQ(line_text(g.scrollback[r]), line_text(model.scrollback()[r]))
        << where << ", scrollback row " << r;
  }
  ASSERT_EQ(screen_testing::check_invariants(e.screen), "") << where;
}

TEST(ClusterTable, RandomStreamsMatchAPlainTextModel) {
  std::mt19937 rng(58);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 80; ++round) {
    int rows = pick(1, 5), cols = pick(1, 12);
    const std::size_t scrollback = static_cast<std::size_t>(pick(0, 6));
    Emulator e({.cols = static_cast<std::uint16_t>(cols), .rows = static_cast<std::uint16_t>(rows)},
               scrollback, false);
    TextModel model(rows, cols, scrollback);
    for (int step = 0; step < 600; ++step) {
      std::string bytes;
      const int what = pick(0, 99);
      if (what < 38) {
        bytes = kBases[pick(0, 4)];
        model.print(bytes);
      } else if (what < 75) {
        if (model.col() == 0) continue;
        // Several marks at once, so one cell grows past the limit within a feed too.
        for (int k = pick(1, 4); k > 0; --k) {
          const std::string m = kMarks[pick(0, 3)];
          bytes += m;
          model.mark(m);
        }
      } else if (what < 78) {
        bytes = "\r\n";
        model.carriage_return();
        model.line_feed();
      } else if (what < 84) {
        const int row = pick(1, rows), col = pick(1, cols);
        bytes = "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
        model.move_to(row - 1, col - 1);
      } else if (what < 86) {
        const int mode = pick(0, 2);
        bytes = "\x1b[" + std::to_string(mode) + "K";
        model.erase_line(mode);
      } else if (what < 89) {
        const int n = pick(1, 4);
        bytes = "\x1b[" + std::to_string(n) + "X";
        if (model.col() < cols) model.erase(model.col(), model.col() + n);
      } else if (what < 93) {
        const int n = pick(1, 3);
        bytes = "\x1b[" + std::to_string(n) + "@";
        model.insert_cells(n);
      } else if (what < 97) {
        const int n = pick(1, 3);
        bytes = "\x1b[" + std::to_string(n) + "P";
        model.delete_cells(n);
      } else {
        rows = pick(1, 5);
        cols = pick(1, 12);
        e.screen.grid.resize_grid(static_cast<std::uint16_t>(rows),
                                  static_cast<std::uint16_t>(cols));
        model.resize(rows, cols);
      }
      e.feed(bytes);
      expect_same(e, model, "round " + std::to_string(round) + ", step " + std::to_string(step));
    }
  }
}

// A row whose clusters are overwritten again and again keeps the live ones right however its
// table is compacted, and rows compare by their clusters' text, not by where the table keeps it.
TEST(ClusterTable, CompactionKeepsLiveClustersAndRowsCompareByText) {
  const std::string mark = "\xcc\x81";
  const std::string cluster = "e" + mark + mark + mark;  // 7 bytes: past what a cell holds
  Row row(40);
  for (int pass = 0; pass < 50; ++pass) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      row.note_written(c + 1);
      row.cells[c].set(c % 2 == 0 || pass == 0 ? U'e' : U'x', false, {});
      if (c % 2 == 0 || pass == 0)
        for (int k = 0; k < 3; ++k) row.append_combining(c, U'\u0301');
    }
  }
  for (std::size_t c = 0; c < row.size(); ++c)
    EXPECT_EQ(row.text(c), c % 2 == 0 ? cluster : "x") << "col " << c;

  Row fresh(40);
  for (std::size_t c = 0; c < fresh.size(); ++c) {
    const std::size_t col = fresh.size() - 1 - c;  // the other way round: other slots
    fresh.note_written(col + 1);
    fresh.cells[col].set(col % 2 == 0 ? U'e' : U'x', false, {});
    if (col % 2 == 0)
      for (int k = 0; k < 3; ++k) fresh.append_combining(col, U'\u0301');
  }
  EXPECT_EQ(row, fresh);
  fresh.append_combining(0, U'\u0301');
  EXPECT_NE(row, fresh);
}

TEST(ClusterTable, CapturedRowsCarryTheirClusters) {
  Emulator e({.cols = 6, .rows = 2}, 0, true);
  const std::string long_cluster =
      "a\xf3\xa0\x84\x80\xf3\xa0\x84\x80\xf3\xa0\x84\x80\xf3\xa0\x84\x80\xf3\xa0\x84\x80";
  e.feed(long_cluster + "b\xcc\x81\r\n\r\n");
  ASSERT_EQ(e.screen.grid.captured.size(), 1u);
  const CapturedRow& row = e.screen.grid.captured[0];
  ASSERT_EQ(row.cells.size(), 2u);
  EXPECT_EQ(row.text(row.cells[0].second), long_cluster);  // 21 bytes, the most a cell takes
  EXPECT_EQ(row.text(row.cells[1].second), "b\xcc\x81");
}

}  // namespace
}  // namespace quillmox::terminal_screen
