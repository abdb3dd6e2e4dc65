#pragma once
// TerminalSnapshotV2: the complete picture of one terminal. Always written as a map of all 13
// fields in declaration order, so its size is fixed apart from its values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/terminal_values.hpp"

namespace quillmox::protocol {

struct TerminalSnapshotV2 {
  std::string terminal_run_id;
  std::uint64_t snapshot_id = 0;
  std::uint64_t state_seq = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string title;
  CursorState cursor;
  TerminalModes modes;
  PaletteState palette;
  std::vector<CellAttr> attrs;
  bool reset_app_cache = false;
  std::vector<TerminalRow> scrollback_window;
  std::vector<TerminalRow> screen_rows;
  friend bool operator==(const TerminalSnapshotV2&, const TerminalSnapshotV2&) = default;
};

// The record alone (0x8d and the 13 entries).
void write_terminal_snapshot_body(Writer& w, const TerminalSnapshotV2& snapshot);
// {name: snapshot}; the name is "terminal_snapshot_v2" in a PlainMsg, "snapshot" in a stream.
void write_terminal_snapshot_variant(Writer& w, std::string_view name,
                                     const TerminalSnapshotV2& snapshot);

Result<TerminalSnapshotV2> decode_terminal_snapshot_payload(Reader& r);

}  // namespace quillmox::protocol
