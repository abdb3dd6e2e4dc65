#include "terminal_screen/row.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <type_traits>

namespace quillmox::terminal_screen {

void Row::clear(const TextAttrs& pen) {
  for (Cell& cell : cells) cell.clear(pen);
  // A cleared cell is a default cell exactly when the pen is the default one.
  blank_from_ = pen == TextAttrs{} ? 0 : cells.size();
  wrapped = false;
}

void Row::reset_blank(std::size_t cols) {
  if (cells.size() == cols) {
    // The default cell is all zero bytes: one memset of the written part instead of a
    // cell-by-cell copy.
    static_assert(std::is_trivially_copyable_v<Cell> &&
                  std::has_unique_object_representations_v<Cell>);
    assert(std::all_of(cells.begin() + static_cast<std::ptrdiff_t>(blank_from()), cells.end(),
                       [](const Cell& cell) { return cell.is_default(); }) &&
           "a cell was written past the row's noted end");
    std::memset(static_cast<void*>(cells.data()), 0, blank_from() * sizeof(Cell));
  } else {
    cells.assign(cols, Cell{});
  }
  blank_from_ = 0;
  wrapped = false;
}

void Row::repair_wide_pair(std::size_t i) {
  if (i >= cells.size()) return;
  if (cells[i].is_wide() && i + 1 < cells.size()) {
    cells[i + 1].clear(cells[i + 1].attrs);
  } else if (cells[i].is_continuation() && i > 0) {
    cells[i - 1].clear(cells[i - 1].attrs);
  }
}

void Row::erase(std::size_t i, const TextAttrs& pen) {
  if (i >= cells.size()) return;
  note_written(i + 1);
  const bool was_wide = cells[i].is_wide();
  repair_wide_pair(i);
  cells[i].clear(pen);
  const std::size_t last = cells.size() - 1;
  if (i == last || (was_wide && i + 1 == last)) wrapped = false;
}

void Row::erase_range(std::size_t from, std::size_t to, const TextAttrs& pen) {
  to = std::min(to, cells.size());
  note_written(to);
  for (std::size_t i = from; i < to; ++i) {
    Cell& cell = cells[i];
    // Only half of a wide character has a neighbour to repair; any other cell is just cleared.
    if (cell.len & (Cell::continuation_flag | Cell::wide_flag)) [[unlikely]] {
      erase(i, pen);
    } else {
      cell.clear(pen);
    }
  }
  if (from < to && to == cells.size()) wrapped = false;
}

void Row::remove(std::size_t i) {
  if (i >= cells.size()) return;
  repair_wide_pair(i);
  cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(i));
  wrapped = false;
}

void Row::insert(std::size_t i, const Cell& cell) {
  if (i > cells.size()) i = cells.size();
  cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(i), cell);
  note_written(cells.size());
  wrapped = false;
}

void Row::truncate(std::size_t n) {
  if (n < cells.size()) cells.resize(n);
  wrapped = false;
  if (!cells.empty() && cells.back().is_wide()) cells.back().clear(cells.back().attrs);
}

void Row::resize(std::size_t n) {
  if (n < cells.size()) {
    truncate(n);
  } else {
    cells.resize(n);
    wrapped = false;
  }
}

}  // namespace quillmox::terminal_screen
