/*
 * Moves the cursor, scrolls and edits the rows of one screen, and hands rows that leave the top to
 * the captured list, the scrollback or both. Scrolling rotates rows inside the region, so the
 * leaving rows gather at its far edge, where they are read first and blanked afterwards. Row and
 * cell edits go through the cursor's row, so `allocate_rows` or a resize must have filled `rows`
 * before them. Margins and positions are zero-based and inclusive inside, one-based in the
 * setters' parameters. Recycled captured rows lend their storage to later captures, within a cell
 * budget.
 */
#include "terminal_screen/grid.hpp"

#include <algorithm>

namespace quillmox::terminal_screen {
namespace {

using Diff = std::ptrdiff_t;

// The minimum is taken in 32 bits before narrowing, so a sum such as 65535 + 10 is limited to `hi`
// instead of wrapping to 9.
std::uint16_t clamp_u16(std::uint32_t v, std::uint32_t hi) {
  return static_cast<std::uint16_t>(std::min(v, hi));
}

}  // namespace

// With 24 rows, 100 scrollback rows and an offset of 5, the view takes 5 rows from the scrollback
// and 19 from the screen. Rows that are only counted are not in `scrollback`, so they cannot be
// shown.
VisibleRows::VisibleRows(const Grid& grid) : grid_(&grid) {
  const std::size_t rows = grid.size.rows;
  from_scrollback_ = std::min({grid.scrollback_offset, rows, grid.scrollback.size()});
  from_screen_ = std::min(grid.rows.size(), rows - from_scrollback_);
}

const Row* VisibleRows::at(std::size_t i) const {
  // Scrollback runs from oldest to newest: with 100 rows and 5 in view, index 0 is scrollback row
  // 95 and index 5 is screen row 0.
  if (i < from_scrollback_)
    return &grid_->scrollback[grid_->scrollback.size() - from_scrollback_ + i];
  i -= from_scrollback_;
  return i < from_screen_ ? &grid_->rows[i] : nullptr;
}

Grid::Grid(base::TerminalGrid grid_size, std::size_t scrollback_rows)
    : scrollback_len(scrollback_rows),
      size(grid_size),
      scroll_bottom(static_cast<std::uint16_t>(grid_size.rows ? grid_size.rows - 1 : 0)) {}

void Grid::allocate_rows() {
  if (!rows.empty()) return;
  rows.assign(size.rows, Row(size.cols));
}

void Grid::set_scrollback_len(std::size_t n) {
  scrollback_len = n;
  counted_scrollback_ = std::min(counted_scrollback_, n);
  // Rows are dropped from the front, the oldest end; the offset is then limited to what is left.
  if (scrollback.size() > n) scrollback.drop_front(scrollback.size() - n);
  scrollback_offset = std::min(scrollback_offset, scrollback.size());
}

void Grid::resize_grid(std::uint16_t new_rows, std::uint16_t new_cols) {
  if (new_rows == 0 || new_cols == 0) return;  // never requested: the core clamps sizes to 1..4096
  if (new_cols != size.cols) {
    for (Row& row : rows) row.wrapped = false;
  }
  // A region that reached the last row keeps reaching it: bottom 23 of 24 becomes 29 of 30, while
  // a bottom of 10 stays. This compares with the old height, so it must run before `size` is
  // replaced.
  if (scroll_bottom + 1 == size.rows) scroll_bottom = static_cast<std::uint16_t>(new_rows - 1);
  size = {.cols = new_cols, .rows = new_rows};
  for (Row& row : rows) row.resize(new_cols);
  for (Row& row : scrollback) row.resize(new_cols);
  if (rows.size() > new_rows) {
    rows.resize(new_rows);
  } else {
    while (rows.size() < new_rows) rows.emplace_back(new_cols);
  }
  scroll_bottom = std::min<std::uint16_t>(scroll_bottom, static_cast<std::uint16_t>(new_rows - 1));
  // A region that lay wholly below the new last row has no valid top left: rows 10 to 20 cut to 5
  // rows give bottom 4, and the top falls back to 0.
  if (scroll_bottom < scroll_top) scroll_top = 0;
  const auto max_row = static_cast<std::uint16_t>(new_rows - 1);
  const auto max_col = static_cast<std::uint16_t>(new_cols - 1);
  // The column limit is the last column, not the column count, so a pending wrap does not survive
  // a resize to the same or a smaller width.
  pos = {std::min(pos.row, max_row), std::min(pos.col, max_col)};
  saved_pos = {std::min(saved_pos.row, max_row), std::min(saved_pos.col, max_col)};
}

Grid Grid::clone_grid() const {
  // The copy is made field by field: a new member of the grid's state has to be added here too, or
  // clones silently get its default.
  Grid copy(size, scrollback_len);
  copy.rows = rows;
  copy.scrollback = scrollback;
  copy.scrollback_offset = scrollback_offset;
  copy.pos = pos;
  copy.saved_pos = saved_pos;
  copy.scroll_top = scroll_top;
  copy.scroll_bottom = scroll_bottom;
  copy.origin_mode = origin_mode;
  copy.saved_origin_mode = saved_origin_mode;
  copy.capture = capture;
  copy.keep_scrollback_rows = keep_scrollback_rows;
  copy.counted_scrollback_ = counted_scrollback_;
  return copy;
}

// --- cursor -------------------------------------------------------------------------------------

void Grid::cursor_up(std::uint16_t n) {
  const bool inside = cursor_in_region();
  // The top margin stops only a cursor that starts inside the region. With region 5 to 10, moving
  // up 10 from row 8 ends at 5, but from row 12 it passes through to 2.
  const int floor = inside ? scroll_top : 0;
  pos.row = static_cast<std::uint16_t>(std::max(int{pos.row} - int{n}, floor));
}

void Grid::cursor_down(std::uint16_t n) {
  const std::uint32_t limit = cursor_in_region() ? scroll_bottom : size.rows - 1u;
  pos.row = clamp_u16(std::min<std::uint32_t>(std::uint32_t{pos.row} + n, 65535u), limit);
}

void Grid::next_line(std::uint16_t n) {
  pos.col = 0;
  // Stops at the limit without scrolling, unlike `line_feed`.
  cursor_down(n);
}

void Grid::previous_line(std::uint16_t n) {
  pos.col = 0;
  cursor_up(n);
}

void Grid::cursor_forward(std::uint16_t n) {
  pos.col = clamp_u16(std::uint32_t{pos.col} + n, size.cols - 1u);
}

void Grid::cursor_back(std::uint16_t n) {
  // Counts from the pending-wrap column as well: in 80 columns, one step back from 80 gives 79,
  // the last column.
  pos.col = static_cast<std::uint16_t>(std::max(int{pos.col} - int{n}, 0));
}

void Grid::set_col(std::uint16_t c) { pos.col = clamp_u16(c ? c - 1u : 0u, size.cols - 1u); }

void Grid::set_row(std::uint16_t r) { pos.row = clamp_u16(r ? r - 1u : 0u, size.rows - 1u); }

void Grid::set_pos(std::uint16_t r, std::uint16_t c) {
  // 32-bit sums: with origin mode the row is offset by the region top.
  std::uint32_t row = r ? r - 1u : 0u;
  if (origin_mode) row += scroll_top;
  // In origin mode the region's bottom is the limit: with region 5 to 10, requested row 3 becomes
  // 7 and requested row 20 becomes 10.
  pos.row = clamp_u16(row, origin_mode ? scroll_bottom : size.rows - 1u);
  pos.col = clamp_u16(c ? c - 1u : 0u, size.cols - 1u);
}

void Grid::set_scroll_region(std::uint16_t top, std::uint16_t bottom) {
  const int last = size.rows - 1;
  const int bottom0 = std::min(int{bottom} - 1, last);
  const int top0 = int{top} - 1;
  // A region needs at least two rows. Zero, reversed or equal margins select the whole screen; on
  // 24 rows, 5 and 10 give rows 4 to 9.
  if (top0 < bottom0 && top0 >= 0) {
    scroll_top = static_cast<std::uint16_t>(top0);
    scroll_bottom = static_cast<std::uint16_t>(bottom0);
  } else {
    scroll_top = 0;
    scroll_bottom = static_cast<std::uint16_t>(last);
  }
  pos = {scroll_top, 0};
}

void Grid::backspace() {
  if (pos.col > 0) --pos.col;
}

// Stops are fixed at every eighth column: 0 goes to 8, 8 to 16, and 78 of 80 columns to 79.
void Grid::tab() { pos.col = clamp_u16((pos.col / 8u + 1u) * 8u, size.cols - 1u); }

// --- lines --------------------------------------------------------------------------------------

bool Grid::line_feed() {
  const bool inside = cursor_in_region();
  const std::uint32_t limit = inside ? scroll_bottom : size.rows - 1u;
  const std::uint32_t next = std::uint32_t{pos.row} + 1;
  if (next <= limit) {
    pos.row = static_cast<std::uint16_t>(next);
    return false;
  }
  pos.row = static_cast<std::uint16_t>(limit);
  // Below the region, the last screen row holds the cursor and nothing scrolls.
  if (!inside) return false;
  scroll_up(1);
  return true;
}

void Grid::reverse_index() {
  const std::uint16_t extra = pos.row == 0 ? 1 : 0;
  const bool inside = cursor_in_region();
  if (pos.row > 0) --pos.row;
  std::uint16_t lines = 0;
  if (inside && pos.row < scroll_top) {
    pos.row = scroll_top;
    lines = 1;
  }
  // At most one of the two is 1: `lines` needs a region top above 0, and a cursor on row 0 is then
  // outside the region. With both 0, `scroll_down` does nothing.
  scroll_down(static_cast<std::uint16_t>(lines + extra));
}

void Grid::rotate_up(int first, int last, int count) {
  rows.rotate(static_cast<std::size_t>(first), static_cast<std::size_t>(first + count),
              static_cast<std::size_t>(last + 1));
}

// Needs `scrollback_len` above 0, which both calls in `scroll_up` check: with no rows at all, the
// full case would have no oldest row to reuse.
void Grid::push_scrollback(Row& slot) {
  if (!keep_scrollback_rows) {
    // The row stays where it is, blanked: the screen's rows then never leave the cache.
    counted_scrollback_ = std::min(counted_scrollback_ + 1, scrollback_len);
  } else if (scrollback.size() < scrollback_len) {
    scrollback.push_back(std::move(slot));
    slot = Row();
  } else {
    // Full: the oldest row becomes the newest, then trades places with the leaving row.
    scrollback.rotate(1);
    swap(scrollback.back(), slot);
  }
  // A view scrolled back stays on the same rows while output arrives: each new row raises the
  // offset by one, until the scrollback's size stops it.
  if (scrollback_offset != 0)
    scrollback_offset = std::min(scrollback_offset + 1, scrollback.size());
  slot.reset_blank(size.cols);
}

void Grid::scroll_up(std::uint16_t n) {
  if (n == 1 && scrollback_len > 0 && region_is_whole_screen()) {
    // A line feed at the bottom of the whole screen, once per line of output: the general
    // region arithmetic below comes down to this.
    rows.rotate(1);
    Row& slot = rows.back();
    // Capture has to read the row before `push_scrollback` moves or blanks it.
    if (capture) capture_row(slot);
    push_scrollback(slot);
    return;
  }
  const int height = scroll_bottom - scroll_top + 1;
  const int count = std::min<int>(n, height);
  if (count <= 0) return;
  // The removed rows end up at the region's bottom, in their order of leaving.
  rotate_up(scroll_top, scroll_bottom, count);
  const bool to_scrollback = scrollback_len > 0 && region_is_whole_screen();
  // Scrolling rows 0 to 9 by 3 has put the old rows 0, 1 and 2 at 7, 8 and 9, so this visits them
  // oldest first.
  for (int i = height - count; i < height; ++i) {
    Row& slot = rows[static_cast<std::size_t>(scroll_top + i)];
    // Any region starting at the top feeds the capture, but the scrollback takes rows only when
    // the region is the whole screen.
    if (scroll_top == 0) capture_row(slot);
    if (to_scrollback) {
      push_scrollback(slot);
    } else {
      slot.reset_blank(size.cols);
    }
  }
}

void Grid::scroll_down(std::uint16_t n) {
  const int height = scroll_bottom - scroll_top + 1;
  const int count = std::min<int>(n, height);  // more changes nothing further
  if (count <= 0) return;
  // The rows pushed out at the bottom come round to the top and are blanked there; they reach
  // neither the capture nor the scrollback.
  rows.rotate(scroll_top, scroll_bottom + 1u - static_cast<unsigned>(count), scroll_bottom + 1u);
  for (int i = 0; i < count; ++i)
    rows[static_cast<std::size_t>(scroll_top + i)].reset_blank(size.cols);
  // The row that followed this one has been dropped, so its text no longer continues below.
  rows[scroll_bottom].wrapped = false;
}

void Grid::insert_lines(std::uint16_t n) {
  if (n == 0) return;
  const int cursor = pos.row;
  const int bottom = scroll_bottom;
  if (cursor <= bottom) {
    // The bottom row is dropped and a blank row enters at the cursor, n times.
    const int count = std::min<int>(n, bottom - cursor + 1);
    // With the cursor on row 4, bottom 9 and n = 2, rows 8 and 9 land on 4 and 5 to be blanked,
    // and the old rows 4 to 7 become 6 to 9.
    rows.rotate(static_cast<std::size_t>(cursor), static_cast<std::size_t>(bottom + 1 - count),
                static_cast<std::size_t>(bottom + 1));
    for (int i = 0; i < count; ++i)
      rows[static_cast<std::size_t>(cursor + i)].reset_blank(size.cols);
  } else {
    // Below the region: the rows between the region's bottom and the cursor move up instead.
    const int count = std::min<int>(n, cursor - bottom + 1);
    rows.rotate(static_cast<std::size_t>(bottom), static_cast<std::size_t>(bottom + count),
                static_cast<std::size_t>(cursor + 1));
    for (int i = cursor - count + 1; i <= cursor; ++i)
      rows[static_cast<std::size_t>(i)].reset_blank(size.cols);
  }
  rows[scroll_bottom].wrapped = false;
}

void Grid::delete_lines(std::uint16_t n) {
  if (!cursor_in_region() || n == 0) return;
  const int cursor = pos.row;
  const int height = scroll_bottom - cursor + 1;
  const int count = std::min<int>(n, height);
  rows.rotate(static_cast<std::size_t>(cursor), static_cast<std::size_t>(cursor + count),
              static_cast<std::size_t>(scroll_bottom + 1));
  // Deleted rows count as leaving the top only from row 0 of a region that starts there and ends
  // above the last screen row.
  const bool captures = scroll_top == 0 && cursor == 0 && scroll_bottom + 1 != size.rows;
  for (int i = height - count; i < height; ++i) {
    Row& slot = rows[static_cast<std::size_t>(cursor + i)];
    if (captures) capture_row(slot);
    slot.reset_blank(size.cols);
  }
}

void Grid::recycle_captured() {
  // Bounded, so one huge feed does not pin its rows' memory for the rest of the session.
  constexpr std::size_t kSpareCellBudget = 65536;
  for (CapturedRow& row : captured) {
    const std::size_t cells = row.cells.capacity();
    // The inner minimum keeps the unsigned subtraction from wrapping. With 60000 cells spare, a
    // row of 8000 exceeds the remaining 5536, so it and the rows after it are freed by the final
    // `clear`.
    if (cells > kSpareCellBudget - std::min(spare_cells_, kSpareCellBudget)) break;
    spare_cells_ += cells;
    row.cells.clear();
    row.clusters.clear();
    captured_spare_.push_back(std::move(row));
  }
  captured.clear();
}

void Grid::release_spare() {
  // Fresh vectors: assigning `{}` would pick the initializer-list assignment, which keeps the
  // storage.
  captured_spare_ = std::vector<CapturedRow>();
  spare_cells_ = 0;
  if (captured.empty()) captured = std::vector<CapturedRow>();
}

std::size_t Grid::spare_captured_room() const {
  // Uses the capacities of both vectors, since `release_spare` frees storage and not just
  // elements.
  return captured.capacity() - captured.size() + captured_spare_.capacity();
}

void Grid::capture_row(const Row& row) {
  if (!capture) return;
  if (capture_observer != nullptr && capture_observer->take_row(row)) return;
  CapturedRow out;
  if (!captured_spare_.empty()) {
    out = std::move(captured_spare_.back());
    captured_spare_.pop_back();
    // Subtracted before the reserve below can enlarge the storage, so it matches what
    // `recycle_captured` added for this row.
    spare_cells_ -= out.cells.capacity();
  }
  out.cols = static_cast<std::uint16_t>(row.cells.size());
  out.wrapped = row.wrapped;
  // Rows end mostly blank: find the last kept cell from the end, then allocate once.
  std::size_t end = row.blank_from();
  while (end > 0 && row.cells[end - 1].is_default()) --end;
  // A wholly blank row skips the copy but is still recorded, so blank lines keep their place.
  if (end != 0) {
    out.cells.reserve(std::max<std::size_t>(end, 4));
    for (std::size_t c = 0; c < end; ++c) {
      const Cell& cell = row.cells[c];
      if (cell.is_default()) continue;
      Cell& kept = out.cells.emplace_back(static_cast<std::uint16_t>(c), cell).second;
      // The copied cell still holds a slot of the source row's table; it must point into the
      // captured row's own.
      if (cell.is_cluster()) kept.set_cluster_slot(out.clusters.add(row.text(cell)));
    }
  }
  captured.push_back(std::move(out));
}

// --- cells --------------------------------------------------------------------------------------

void Grid::insert_cells(std::uint16_t n) {
  if (n == 0) return;
  Row& row = cursor_row();
  const std::size_t col = pos.col;
  const bool wide = col < size.cols && row.cells[col].is_continuation();
  // Inserting more than the cells right of the cursor pushes nothing further out.
  const std::size_t count =
      std::min<std::size_t>(n, size.cols - std::min<std::size_t>(col, size.cols));
  // The cursor is on the right half of a wide character. The mark is taken off the cell that moves
  // away and given to the blank inserted at the cursor, which stays beside the left half.
  if (wide) row.cells[col].set_continuation(false);
  row.note_written(size.cols);  // the cells move right
  row.cells.insert(row.cells.begin() + static_cast<Diff>(col), count, Cell{});
  if (wide) row.cells[col].set_continuation(true);
  // Cuts the cells pushed past the edge and clears a wide character left in the last column
  // without its right half.
  row.truncate(size.cols);
}

void Grid::delete_cells(std::uint16_t n) {
  if (n == 0) return;
  Row& row = cursor_row();
  const std::size_t col = pos.col;
  const std::size_t count =
      std::min<std::size_t>(n, size.cols - std::min<std::size_t>(col, size.cols));
  // Removing at the cursor `count` times repairs each removed cell's wide pair in turn:
  // the next cell (still to be removed or shifting in) or the fixed left neighbour.
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = col + k;
    Cell& cell = row.cells[i];
    // Deleting only the left half at column 10 clears column 11 first, so a blank shifts in rather
    // than a lone right half.
    if (cell.is_wide() && i + 1 < row.cells.size()) {
      row.cells[i + 1].clear(row.cells[i + 1].attrs);
    } else if (cell.is_continuation() && col > 0) {
      row.cells[col - 1].clear(row.cells[col - 1].attrs);
    }
  }
  row.cells.erase(row.cells.begin() + static_cast<Diff>(col),
                  row.cells.begin() + static_cast<Diff>(col + count));
  // Refills the right end with default cells, not the pen's, and ends the row's wrap.
  row.resize(size.cols);
}

void Grid::erase_cells(std::uint16_t n, const TextAttrs& pen) {
  // In the pending-wrap column there is no cell under the cursor, so nothing is erased.
  if (pos.col >= size.cols) return;
  cursor_row().erase_range(pos.col, std::min<std::size_t>(std::size_t{pos.col} + n, size.cols),
                           pen);
}

void Grid::erase_row_forward(const TextAttrs& pen) {
  cursor_row().erase_range(pos.col, size.cols, pen);
}

void Grid::erase_row_backward(const TextAttrs& pen) {
  // The cursor's own cell is included, and a pending wrap counts as the last column.
  cursor_row().erase_range(0, std::min<std::size_t>(pos.col, size.cols - 1u) + 1, pen);
}

void Grid::erase_below(const TextAttrs& pen) {
  for (std::size_t r = std::size_t{pos.row} + 1; r < rows.size(); ++r) rows[r].clear(pen);
  erase_row_forward(pen);
}

void Grid::erase_above(const TextAttrs& pen) {
  for (std::size_t r = 0; r < pos.row; ++r) rows[r].clear(pen);
  erase_row_backward(pen);
}

void Grid::erase_all(const TextAttrs& pen) {
  for (Row& row : rows) row.clear(pen);
}

}  // namespace quillmox::terminal_screen
