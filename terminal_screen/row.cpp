#include "terminal_screen/row.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <type_traits>

namespace quillmox::terminal_screen {
namespace {

// n cells cleared with `pen`, each one 16-byte copy of the same blank cell.
void fill_blank(Cell* cells, std::size_t n, const TextAttrs& pen) {
  Cell blank;
  blank.attrs = pen;
  unrolled_by_four(
      n, [&](std::size_t i) { std::memcpy(static_cast<void*>(cells + i), &blank, sizeof blank); });
}

}  // namespace

void Row::clear(const TextAttrs& pen) {
  fill_blank(cells.data(), cells.size(), pen);
  clusters_.clear();
  compact_at_ = kMinCompactAt;
  // A cleared cell is a default cell exactly when the pen is the default one.
  blank_from_ = pen == TextAttrs{} ? 0 : static_cast<std::uint32_t>(cells.size());
  may_hold_wide_ = false;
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
  clusters_.clear();
  compact_at_ = kMinCompactAt;
  blank_from_ = 0;
  may_hold_wide_ = false;
  wrapped = false;
}

void Row::append_combining(std::size_t col, char32_t c) {
  Cell& cell = cells[col];
  const std::string_view old = text(cell);
  if (old.size() >= Cell::kAppendLimit) return;
  std::array<char, Cell::kTextLimit> joined{};
  std::size_t used = old.copy(joined.data(), old.size());
  if (used == 0) joined[used++] = ' ';
  used += encode_utf8(c, joined.data() + used);
  const std::string_view text(joined.data(), used);
  if (cell.is_cluster()) {
    clusters_.set(cell.cluster_slot(), text);
  } else if (used <= Cell::kInlineCapacity) {
    cell.set_inline_text(text);
  } else {
    cell.set_cluster_slot(new_cluster(text));
  }
}

std::uint32_t Row::new_cluster(std::string_view text) {
  if (clusters_.size() >= compact_at_) compact_clusters();
  return clusters_.add(text);
}

// Keeps only the slots cells use, in column order. The next compaction waits until as many
// slots were added again as are kept, so a row adding clusters pays a bounded cost per cluster.
void Row::compact_clusters() {
  ClusterTable kept;
  for (Cell& cell : cells) {
    if (cell.is_cluster()) cell.set_cluster_slot(kept.add(clusters_.text(cell.cluster_slot())));
  }
  clusters_ = std::move(kept);
  compact_at_ = std::max(kMinCompactAt, static_cast<std::uint32_t>(2 * clusters_.size()));
}

bool operator==(const Row& a, const Row& b) {
  if (a.wrapped != b.wrapped || a.cells.size() != b.cells.size()) return false;
  if (!a.has_clusters() && !b.has_clusters()) return a.cells == b.cells;
  for (std::size_t i = 0; i < a.cells.size(); ++i) {
    const Cell& x = a.cells[i];
    const Cell& y = b.cells[i];
    if (x.len != y.len || !(x.attrs == y.attrs) || a.text(x) != b.text(y)) return false;
  }
  return true;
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
  if (from >= to) return;
  // Only half of a wide character has a neighbour to repair: a span without one is filled whole.
  if (may_hold_wide_ && has_wide_half(cells.data() + from, to - from)) [[unlikely]] {
    for (std::size_t i = from; i < to; ++i) erase(i, pen);
  } else {
    fill_blank(cells.data() + from, to - from, pen);
  }
  if (to == cells.size()) wrapped = false;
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
  if (cell.is_wide() || cell.is_continuation()) note_wide();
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
