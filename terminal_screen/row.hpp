#pragma once
// One screen line: a contiguous vector of cells, the flag that its text wrapped onto the next
// line, the column from which on every cell is still a default cell, and the texts of its cells
// too long for a cell.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "terminal_screen/cluster_table.hpp"

namespace quillmox::terminal_screen {

// Whether one of the n cells is half of a wide character; four flag bytes a step.
inline bool has_wide_half(const Cell* cells, std::size_t n) {
  std::uint8_t a = 0, b = 0, c = 0, d = 0;
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    a |= cells[k].len;
    b |= cells[k + 1].len;
    c |= cells[k + 2].len;
    d |= cells[k + 3].len;
  }
  for (; k < n; ++k) a |= cells[k].len;
  return ((a | b | c | d) & (Cell::kContinuationFlag | Cell::kWideFlag)) != 0;
}

// put(i) for every i below n, four calls a step: where a call stores one cell, the loop's own
// instructions would otherwise be as many as the store's.
template <class Put>
[[gnu::always_inline]] inline void unrolled_by_four(std::size_t n, Put&& put) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    put(i);
    put(i + 1);
    put(i + 2);
    put(i + 3);
  }
  for (; i < n; ++i) put(i);
}

class Row {
 public:
  std::vector<Cell> cells;
  bool wrapped = false;

 private:
  // Here, beside `wrapped`, and 32-bit: a row is 64 bytes, so finding one in a ring is a shift.
  bool may_hold_wide_ = false;
  std::uint32_t blank_from_ = 0;

 public:
  Row() = default;
  explicit Row(std::size_t cols) : cells(cols) {}

  std::size_t size() const { return cells.size(); }

  // The text of one of this row's cells.
  std::string_view text(const Cell& cell) const { return cell_text_in(clusters_, cell); }
  std::string_view text(std::size_t col) const { return text(cells[col]); }
  // Whether a cell of the row may hold its text in the cluster table.
  bool has_clusters() const { return !clusters_.empty(); }
  // Adds a combining character to the cell at `col`; an empty cell gets a space first. From
  // Cell::append_limit bytes on the text takes no more.
  void append_combining(std::size_t col, char32_t c);

  // Every cell from this column on is a default cell: blanking a recycled row, capturing a row
  // and building one need not look past it. Whoever writes cells directly notes the end first.
  std::size_t blank_from() const { return std::min<std::size_t>(blank_from_, cells.size()); }
  void note_written(std::size_t end) {
    blank_from_ = std::max(blank_from_, static_cast<std::uint32_t>(end));
  }
  // Whether a cell may be half of a wide character: until one is written (and noted) after the
  // row was last blanked, text and erases need not look for a pair to repair.
  bool may_hold_wide() const { return may_hold_wide_; }
  void note_wide() { may_hold_wide_ = true; }

  // Every cell cleared with `pen`, not wrapped.
  void clear(const TextAttrs& pen);
  // Blanks a recycled row to `cols` default cells, reusing its storage.
  void reset_blank(std::size_t cols);
  void erase(std::size_t i, const TextAttrs& pen);
  // erase of every cell in [from, to), to capped at the row's end.
  void erase_range(std::size_t from, std::size_t to, const TextAttrs& pen);
  // Clears the other half of a wide character whose half sits at i, keeping that cell's attrs.
  void repair_wide_pair(std::size_t i);
  void remove(std::size_t i);
  void insert(std::size_t i, const Cell& cell);
  void truncate(std::size_t n);
  void resize(std::size_t n);

  // Same cells (by cell equality, clusters by their text) and the same wrapped flag.
  friend bool operator==(const Row& a, const Row& b);
  // Member by member, each vector trading its pointers: a scroll swaps rows once per line, and
  // std::swap's three moves cost twice as much.
  friend void swap(Row& a, Row& b) noexcept {
    a.cells.swap(b.cells);
    std::swap(a.wrapped, b.wrapped);
    std::swap(a.may_hold_wide_, b.may_hold_wide_);
    std::swap(a.blank_from_, b.blank_from_);
    swap(a.clusters_, b.clusters_);
    std::swap(a.compact_at_, b.compact_at_);
  }

 private:
  // A slot for `text`, after compacting the table when it holds many slots no cell uses.
  std::uint32_t new_cluster(std::string_view text);
  void compact_clusters();

  ClusterTable clusters_;
  std::uint32_t compact_at_ = kMinCompactAt;
  static constexpr std::uint32_t kMinCompactAt = 16;
};

}  // namespace quillmox::terminal_screen
