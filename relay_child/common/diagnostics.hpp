#pragma once
// The machine-readable lines of the session log: one word naming the line, then name=value
// fields, so logs can be searched and compared field by field. These functions only build the
// text; callers log it at INFO.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "terminal_mirror/terminal_core.hpp"
#include "protocol/patch.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"

namespace quillmox::relay_child {

inline constexpr std::size_t kHexPreviewBytes = 32;

// What the user types and the agent prints stays out of the log: the lines keep their counts and
// classes, and the bytes themselves are shown only while QUILLMOX_LOG_TERMINAL_BYTES is "1", "on",
// "yes" or "true" (trimmed, any case) in the run's environment.
inline constexpr std::string_view kTerminalBytesVariable = "QUILLMOX_LOG_TERMINAL_BYTES";
bool terminal_bytes_logged(const base::EnvLookup& env = base::process_env);
// " {name}={hex preview}" while terminal bytes are logged, else nothing.
std::string terminal_bytes_field(std::string_view name, std::string_view bytes,
                                 const base::EnvLookup& env = base::process_env);

// The first 32 bytes as upper-case hex pairs separated by spaces, then " ..." when there is more.
std::string hex_preview(std::string_view bytes);
std::string hex_preview(std::span<const std::uint8_t> bytes);

// Terminal diagnostics are on for agents that switch screens (codex, opencode), and for any other
// kind when QUILLMOX_TERMINAL_DEBUG is present (an empty value counts). The label is the kind when
// on.
std::optional<std::string> terminal_diagnostics_label(
    std::string_view kind, const base::EnvLookup& env = base::process_env);

// The operation shows as its kind's wire name; no code means success.
std::string format_workspace_request_diag(const protocol::WorkspaceRequest& operation,
                                          std::uint64_t elapsed_ms, std::uint64_t response_bytes,
                                          std::optional<protocol::WorkspaceErrorCode> error_code);

// How one app input event is placed in its stream's numbering.
enum class InputSeqDecision : std::uint8_t { kAccept, kDuplicate, kGap };
std::string_view to_string(InputSeqDecision decision);

// "arrow_up" .. "page_down" for exactly one such key, otherwise "other".
std::string_view input_control_name(std::span<const std::uint8_t> bytes);

// The line's last field, raw_preview, only while terminal bytes are logged.
std::string format_terminal_input_diag(std::string_view label, std::string_view stream,
                                       std::uint64_t input_seq, InputSeqDecision decision,
                                       std::span<const std::uint8_t> bytes,
                                       const base::EnvLookup& env = base::process_env);

struct PatchOpCounts {
  std::uint64_t ops = 0;
  std::uint64_t append_rows = 0;
  std::uint64_t replace_rows = 0;
  std::uint64_t scroll_region_ops = 0;
  std::optional<bool> switch_alt;  // the last alternate-screen switch
  friend bool operator==(const PatchOpCounts&, const PatchOpCounts&) = default;
};
PatchOpCounts count_patch_ops(const protocol::TerminalPatchV2& patch);

struct RawCsiFlags {
  bool csi_r = false;       // a scroll-region set
  bool csi_scroll = false;  // SU or SD
  bool alt = false;         // a private mode set or reset of 47, 1047 or 1049
  friend bool operator==(const RawCsiFlags&, const RawCsiFlags&) = default;
};
// Stops at a CSI whose final byte is not in the piece.
RawCsiFlags scan_raw_csi(std::string_view piece);

// `raw` is the output piece that produced the patch; every patch of one piece shares it. The
// model's figures are its statistics after the feed. The last field, raw_preview, only while
// terminal bytes are logged.
std::string format_terminal_patch_diag(std::string_view label, std::string_view raw,
                                       const protocol::TerminalPatchV2& patch,
                                       const terminal_mirror::TerminalCore& core,
                                       const base::EnvLookup& env = base::process_env);
std::string format_terminal_patch_diag(std::string_view label, std::string_view raw,
                                       const protocol::TerminalPatchV2& patch,
                                       const terminal_mirror::TerminalCoreStats& stats,
                                       const base::EnvLookup& env = base::process_env);

// The first snapshot of an answer to a snapshot request ("terminal_snapshot_diag", with the
// snapshot's screen row count) or of a remote resize ("terminal_resize_snapshot_diag", without).
std::string format_terminal_snapshot_diag(std::string_view label,
                                          const protocol::TerminalSnapshotV2& snapshot,
                                          const terminal_mirror::TerminalCoreStats& stats);
std::string format_terminal_resize_snapshot_diag(std::string_view label,
                                                 const protocol::TerminalSnapshotV2& snapshot,
                                                 const terminal_mirror::TerminalCoreStats& stats);

}  // namespace quillmox::relay_child
