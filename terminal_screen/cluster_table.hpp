#pragma once
// The texts of a row's cells that are longer than a cell holds (a character with combining
// marks, up to Cell::text_limit bytes), one slot each; a cell holds its slot's index. A slot whose
// cell was overwritten is left behind until the row is blanked or its table is compacted.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "terminal_screen/cell.hpp"

namespace quillmox::terminal_screen {

class ClusterTable {
 public:
  bool empty() const { return slots_.empty(); }
  std::size_t size() const { return slots_.size(); }
  void clear() { slots_.clear(); }

  std::string_view text(std::uint32_t slot) const {
    const Slot& s = slots_[slot];
    return {s.bytes.data(), s.size};
  }
  // A new slot holding `text`; its index.
  std::uint32_t add(std::string_view text) {
    slots_.emplace_back();
    set(static_cast<std::uint32_t>(slots_.size() - 1), text);
    return static_cast<std::uint32_t>(slots_.size() - 1);
  }
  void set(std::uint32_t slot, std::string_view text) {
    Slot& s = slots_[slot];
    s.bytes = {};
    text.copy(s.bytes.data(), text.size());
    s.size = static_cast<std::uint8_t>(text.size());
  }

  friend bool operator==(const ClusterTable&, const ClusterTable&) = default;
  friend void swap(ClusterTable& a, ClusterTable& b) noexcept { a.slots_.swap(b.slots_); }

 private:
  struct Slot {
    std::array<char, Cell::kTextLimit> bytes{};  // zero past the text
    std::uint8_t size = 0;
    friend bool operator==(const Slot&, const Slot&) = default;
  };
  std::vector<Slot> slots_;
};

// The text of any cell, its clusters in `table`.
inline std::string_view cell_text_in(const ClusterTable& table, const Cell& cell) {
  return cell.is_cluster() ? table.text(cell.cluster_slot()) : cell.inline_text();
}

}  // namespace quillmox::terminal_screen
