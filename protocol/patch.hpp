#pragma once
// Screen operations (PatchOp) and the patch that carries them (TerminalPatchV2). Kinds with fields
// are {name: {fields}}, single-value kinds {name: value}, and `bell` the bare name.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/terminal_values.hpp"

namespace quillmox::protocol {

struct PutCellsOp {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  std::vector<CellRun> cells;
  friend bool operator==(const PutCellsOp&, const PutCellsOp&) = default;
};
struct ClearRangeOp {
  std::uint16_t row = 0;
  std::uint16_t col_start = 0;
  std::uint16_t col_end = 0;
  std::uint32_t attr_id = 0;
  friend bool operator==(const ClearRangeOp&, const ClearRangeOp&) = default;
};
struct ReplaceRowOp {
  std::uint16_t row = 0;
  TerminalRow line;
  friend bool operator==(const ReplaceRowOp&, const ReplaceRowOp&) = default;
};
struct ScrollRegionOp {
  std::uint16_t top = 0;
  std::uint16_t bottom = 0;
  std::int16_t delta = 0;
  friend bool operator==(const ScrollRegionOp&, const ScrollRegionOp&) = default;
};
struct SetCursorOp {
  CursorState cursor;
  friend bool operator==(const SetCursorOp&, const SetCursorOp&) = default;
};
struct SetTitleOp {
  std::string title;
  friend bool operator==(const SetTitleOp&, const SetTitleOp&) = default;
};
struct SetPaletteOp {
  PaletteState palette;
  friend bool operator==(const SetPaletteOp&, const SetPaletteOp&) = default;
};
struct SetModeOp {
  TerminalMode mode = TerminalMode::kBracketedPaste;
  bool enabled = false;
  friend bool operator==(const SetModeOp&, const SetModeOp&) = default;
};
struct SwitchAltScreenOp {
  bool active = false;
  friend bool operator==(const SwitchAltScreenOp&, const SwitchAltScreenOp&) = default;
};
struct BellOp {
  friend bool operator==(const BellOp&, const BellOp&) = default;
};
struct AppendScrollbackOp {
  std::vector<TerminalRow> rows;
  friend bool operator==(const AppendScrollbackOp&, const AppendScrollbackOp&) = default;
};

// The alternative's index is the kind's index on the wire.
using PatchOp =
    std::variant<PutCellsOp, ClearRangeOp, ReplaceRowOp, ScrollRegionOp, SetCursorOp, SetTitleOp,
                 SetPaletteOp, SetModeOp, SwitchAltScreenOp, BellOp, AppendScrollbackOp>;

struct TerminalPatchV2 {
  std::string terminal_run_id;
  std::uint64_t base_snapshot_id = 0;
  std::uint64_t from_state_seq = 0;
  std::uint64_t to_state_seq = 0;
  std::vector<CellAttr> attrs;
  std::optional<std::uint32_t> attrs_base_len;  // the key is left out when absent
  std::vector<PatchOp> ops;
  friend bool operator==(const TerminalPatchV2&, const TerminalPatchV2&) = default;
};

void write_patch_op(Writer& w, const PatchOp& op);
// The key "attrs_base_len", then the value; only for a present value.
void write_attrs_base_len_field(Writer& w, std::uint32_t value);
// The key "ops", then the list.
void write_ops_field(Writer& w, std::span<const PatchOp> ops);
// The record alone: 0x86, or 0x87 with `attrs_base_len`.
void write_terminal_patch_body(Writer& w, const TerminalPatchV2& patch);
// {name: patch}; "terminal_patch_v2" in a PlainMsg, "patch" in a stream.
void write_terminal_patch_variant(Writer& w, std::string_view name, const TerminalPatchV2& patch);

Result<TerminalMode> decode_terminal_mode(Reader& r);
// One operation whose one-entry map header has been read: the name, then the payload.
Result<PatchOp> decode_patch_op(Reader& r);
// The `ops` value: an array of operations (only `bell` may stand bare); an empty bin is empty.
Result<std::vector<PatchOp>> decode_patch_op_list(Reader& r);
Result<TerminalPatchV2> decode_terminal_patch_payload(Reader& r);

}  // namespace quillmox::protocol
