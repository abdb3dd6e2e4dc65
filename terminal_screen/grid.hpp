#pragma once
// A screen grid: rows, cursor, scroll region, bounded scrollback, and the captured list of rows
// that left the top of the screen (taken by the terminal core after every feed).
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/terminal_grid.hpp"
#include "terminal_screen/row_ring.hpp"

namespace quillmox::terminal_screen {

struct GridPos {
  std::uint16_t row = 0;
  // Equals the column count after a character was written into the last column (pending wrap).
  std::uint16_t col = 0;
  friend bool operator==(const GridPos&, const GridPos&) = default;
};

// A row that left the top of the main screen, keeping only its non-default cells (their
// clusters in its own table).
struct CapturedRow {
  std::vector<std::pair<std::uint16_t, Cell>> cells;
  ClusterTable clusters;
  std::uint16_t cols = 0;
  bool wrapped = false;
  // The text of one of this row's cells.
  std::string_view text(const Cell& cell) const { return cell_text_in(clusters, cell); }
  friend bool operator==(const CapturedRow&, const CapturedRow&) = default;
};

// Offered every row that leaves the top of the main screen while capture is on, before it is
// copied into `captured`: a row the observer takes (true) is not copied. A reset, which empties
// the captured list, tells the observer that the rows offered so far are gone.
class CaptureObserver {
 public:
  virtual ~CaptureObserver() = default;
  virtual bool take_row(const Row& row) = 0;
  virtual void rows_dropped() = 0;
};

class Grid;

// The rows a viewer sees: the newest scrollback rows the view is scrolled back by, then screen
// rows.
class VisibleRows {
 public:
  explicit VisibleRows(const Grid& grid);
  std::size_t size() const { return from_scrollback_ + from_screen_; }
  // nullptr past the end (an alternate grid that was never shown has no rows).
  const Row* at(std::size_t i) const;

 private:
  const Grid* grid_;
  std::size_t from_scrollback_;
  std::size_t from_screen_;
};

class Grid {
 public:
  RowRing rows;
  RowRing scrollback;
  std::vector<CapturedRow> captured;
  std::size_t scrollback_len = 0;
  std::size_t scrollback_offset = 0;
  base::TerminalGrid size;
  GridPos pos;
  GridPos saved_pos;
  std::uint16_t scroll_top = 0;
  std::uint16_t scroll_bottom = 0;
  bool origin_mode = false;
  bool saved_origin_mode = false;
  bool capture = false;
  // Whether rows leaving into the scrollback are kept or only counted: an owner that keeps its
  // own history of them (the terminal core) would otherwise pay for a copy it never reads.
  bool keep_scrollback_rows = true;
  CaptureObserver* capture_observer = nullptr;  // not owned; a clone carries none

  Grid(base::TerminalGrid grid_size, std::size_t scrollback_rows);

  void allocate_rows();
  void set_scrollback_len(std::size_t n);
  void resize_grid(std::uint16_t new_rows, std::uint16_t new_cols);
  // A deep copy without the captured rows.
  Grid clone_grid() const;
  VisibleRows visible_rows() const { return VisibleRows(*this); }
  // The rows in the scrollback, kept or only counted.
  std::size_t scrollback_rows() const {
    return keep_scrollback_rows ? scrollback.size() : counted_scrollback_;
  }
  // Moves the captured list out, leaving it empty.
  std::vector<CapturedRow> take_captured() { return std::exchange(captured, {}); }
  // Empties the captured list once its rows were read, keeping their storage for the rows that
  // leave next: a steady stream of output then captures without allocating.
  void recycle_captured();
  // Gives back the spare rows' storage and an empty captured list's (the owner calls it once
  // output has gone quiet, so a burst's peak does not stay): the next rows captured allocate.
  void release_spare();
  // The captured rows the captured list and the spare rows have room for beyond the rows
  // captured now: what release_spare gives back.
  std::size_t spare_captured_room() const;

  Row& cursor_row() { return rows[pos.row]; }
  bool cursor_in_region() const { return pos.row >= scroll_top && pos.row <= scroll_bottom; }
  bool region_is_whole_screen() const { return scroll_top == 0 && scroll_bottom + 1 == size.rows; }

  // Cursor movement; counts and positions as in the control sequences (one-based where noted).
  void cursor_up(std::uint16_t n);
  void cursor_down(std::uint16_t n);
  void next_line(std::uint16_t n);
  void previous_line(std::uint16_t n);
  void cursor_forward(std::uint16_t n);
  void cursor_back(std::uint16_t n);
  void set_col(std::uint16_t one_based_col);
  void set_row(std::uint16_t one_based_row);
  void set_pos(std::uint16_t one_based_row, std::uint16_t one_based_col);
  void set_scroll_region(std::uint16_t one_based_top, std::uint16_t one_based_bottom);
  void backspace();
  void tab();
  void carriage_return() { pos.col = 0; }

  // Returns whether the region scrolled.
  bool line_feed();
  void reverse_index();
  void scroll_up(std::uint16_t n);
  void scroll_down(std::uint16_t n);
  void insert_lines(std::uint16_t n);
  void delete_lines(std::uint16_t n);

  void insert_cells(std::uint16_t n);
  void delete_cells(std::uint16_t n);
  void erase_cells(std::uint16_t n, const TextAttrs& pen);
  void erase_row_forward(const TextAttrs& pen);
  void erase_row_backward(const TextAttrs& pen);
  void erase_row(const TextAttrs& pen) { cursor_row().clear(pen); }
  void erase_below(const TextAttrs& pen);
  void erase_above(const TextAttrs& pen);
  void erase_all(const TextAttrs& pen);

  void capture_row(const Row& row);

 private:
  // Rotates rows first..last (inclusive) up by count.
  void rotate_up(int first, int last, int count);
  // Moves the row in `slot` to the scrollback; `slot` becomes a blank row, in the storage of
  // the oldest scrollback row when the scrollback is full.
  void push_scrollback(Row& slot);

  // Captured rows already read, emptied, their cell storage kept.
  std::vector<CapturedRow> captured_spare_;
  std::size_t counted_scrollback_ = 0;  // the scrollback's rows while they are not kept
  std::size_t spare_cells_ = 0;         // the spare rows' cell capacity in all
};

}  // namespace quillmox::terminal_screen
