#pragma once
// Private to terminal_core.cpp (one translation unit, so the builder's calls stay inline): the
// interner that gives screen attributes their ids in the core's attribute table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "terminal_mirror/terminal_core.hpp"

namespace quillmox::terminal_mirror::core_rows {

// Interns screen attributes, remembering those met in a small table indexed by a hash of their
// bytes: text cycles through a few tens (the fields and levels of log lines), more than a short
// list holds, and the builder asks once a stretch of cells with the same attributes (so never
// for those it asked last). A place holds one; another that hashes there takes it. One that only
// looks up finds the attributes in the table and notes a miss for any other while the table has
// room (a miss is not remembered: the sync interns it later).
class AttrInterner {
 public:
  explicit AttrInterner(TerminalCore& core, bool lookup_only = false)
      : core_(core), lookup_only_(lookup_only) {}
  std::uint32_t id_of(const terminal_screen::TextAttrs& attrs) {
    const Key key = key_of(attrs);
    Known& known = places_[place_of(key)];
    return known.key == key ? known.id : look_up(key, attrs, known);
  }
  // Whether an attribute was missing since the last call.
  bool take_miss() { return std::exchange(missed_, false); }

 private:
  // The nine bytes of attributes as two words. A colour kind is at most 2, so a first byte of all
  // ones is no attributes at all: an empty place.
  struct Key {
    std::uint64_t low = ~std::uint64_t{0};
    std::uint8_t high = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Known {
    Key key;
    std::uint32_t id = 0;
  };
  static_assert(sizeof(terminal_screen::TextAttrs) == 9 &&
                std::has_unique_object_representations_v<terminal_screen::TextAttrs>);
  static Key key_of(const terminal_screen::TextAttrs& attrs) {
    Key key;
    std::memcpy(&key.low, &attrs, sizeof key.low);
    std::memcpy(&key.high, reinterpret_cast<const char*>(&attrs) + sizeof key.low, 1);
    return key;
  }
  static std::size_t place_of(const Key& key) {
    constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15;
    return static_cast<std::size_t>(((key.low ^ key.high) * kMix) >> (64 - kPlaceBits));
  }

  // Kept out of line, so the common case above stays small enough to inline into the cell loop:
  // attributes not in their place yet, which take it.
  [[gnu::noinline]] std::uint32_t look_up(const Key& key, const terminal_screen::TextAttrs& attrs,
                                          Known& known) {
    std::uint32_t id = 0;
    if (lookup_only_) {
      const auto it = core_.attr_map.find(cell_attr_of(attrs));
      if (it != core_.attr_map.end()) {
        id = it->second;
      } else if (core_.attr_table.size() < kAttrTableLimit) {
        missed_ = true;
        return 0;
      }
      // A full table interns nothing more: a new attribute is 0 either way.
    } else {
      id = intern_attr(core_.attr_table, core_.attr_map, cell_attr_of(attrs));
    }
    known = {key, id};
    return id;
  }

  // Room for the attributes a log's lines cycle through, with few of them sharing a place.
  static constexpr int kPlaceBits = 6;
  TerminalCore& core_;
  Known places_[std::size_t{1} << kPlaceBits];
  bool lookup_only_ = false;
  bool missed_ = false;
};

}  // namespace quillmox::terminal_mirror::core_rows
