/*
 * Builds the session log's diagnostic lines for workspace requests, terminal input, patches and
 * snapshots, with the scanners and counters that feed them. A line is put together in a DiagLine,
 * which appends fields in call order, so the order of the calls is the order in the log. The patch
 * line joins three sources: the patch's operations, the raw output scanned for control sequences,
 * and the terminal model's statistics. Raw bytes enter these lines through terminal_bytes_field,
 * which adds nothing unless their logging is on. No state is kept between calls.
 */
#include "relay_child/common/diagnostics.hpp"

#include <array>
#include <utility>
#include <variant>

#include "cli/command_line/agent_profile.hpp"
#include "relay_child/common/log.hpp"
#include "relay_child/common/escape_scan.hpp"
#include "protocol/message_sizes.hpp"

namespace quillmox::relay_child {
namespace {

constexpr std::string_view kTerminalDebugVariable = "QUILLMOX_TERMINAL_DEBUG";

// Shared by both hex_preview overloads, for char and for std::uint8_t input.
template <typename Byte>
std::string hex_preview_of(std::span<const Byte> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::size_t shown = std::min(bytes.size(), kHexPreviewBytes);
  std::string text;
  // n bytes take 3n - 1 characters and the suffix 4 more: 32 bytes with " ..." need 99, and 100
  // are reserved.
  text.reserve(shown * 3 + 4);
  for (std::size_t i = 0; i < shown; ++i) {
    // char may be signed, so the cast comes before the shift: 0xE2 held as -30 would give a
    // negative index into kDigits, while as 226 it gives 14 and 2, "E2".
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    if (i > 0) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  // Exactly 32 bytes get no suffix; 33 do.
  if (bytes.size() > kHexPreviewBytes) text += " ...";
  return text;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// Keeps three cases apart: "None" for a patch without a switch, "Some(true)" for entering the
// alternate screen, "Some(false)" for leaving it.
std::string switch_alt_text(std::optional<bool> value) {
  if (!value) return "None";
  return "Some(" + std::string(bool_text(*value)) + ")";
}

// The fields of a private mode list; true when one of them selects the alternate screen.
bool names_alt_screen(std::string_view params) {
  // Without the leading '?' the numbers are not private modes, so "1049" alone does not count.
  if (params.empty() || params.front() != '?') return false;
  params.remove_prefix(1);
  while (true) {
    // Fields are compared whole. For "?25;1049" the first round sees "25" and moves past the
    // semicolon, the second sees "1049" and returns true. In the last field find gives npos, and
    // substr then takes all that is left.
    const std::size_t semicolon = params.find(';');
    const std::string_view field = params.substr(0, semicolon);
    if (field == "47" || field == "1047" || field == "1049") return true;
    if (semicolon == std::string_view::npos) return false;
    params.remove_prefix(semicolon + 1);
  }
}

// One line of "word name=value ..." fields, appended in order.
class DiagLine {
 public:
  explicit DiagLine(std::string_view word) : text_(word) {}
  DiagLine& field(std::string_view name, std::string_view value) {
    text_ += ' ';
    text_ += name;
    text_ += '=';
    text_ += value;
    return *this;
  }
  DiagLine& field(std::string_view name, std::uint64_t value) {
    return field(name, std::to_string(value));
  }
  // Named apart from field because a bool passed there would convert to the integer overload and
  // be logged as 1 or 0.
  DiagLine& flag(std::string_view name, bool value) { return field(name, bool_text(value)); }
  // terminal_bytes_field brings its own leading space and name, or returns nothing, so its result
  // is appended as it is. Going through field would leave an empty "name=" when byte logging is
  // off.
  DiagLine& bytes(std::string_view name, std::string_view bytes, const base::EnvLookup& env) {
    text_ += terminal_bytes_field(name, bytes, env);
    return *this;
  }
  // Moves the text out, so it must be the last call on the line.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

std::string hex_preview(std::string_view bytes) {
  return hex_preview_of(std::span(bytes.data(), bytes.size()));
}
std::string hex_preview(std::span<const std::uint8_t> bytes) { return hex_preview_of(bytes); }

bool terminal_bytes_logged(const base::EnvLookup& env) {
  return env_switch_on(env, std::string(kTerminalBytesVariable));
}

std::string terminal_bytes_field(std::string_view name, std::string_view bytes,
                                 const base::EnvLookup& env) {
  if (!terminal_bytes_logged(env)) return {};
  return " " + std::string(name) + "=" + hex_preview(bytes);
}

std::optional<std::string> terminal_diagnostics_label(std::string_view kind,
                                                      const base::EnvLookup& env) {
  // The agent's profile is asked first; the environment matters only for agents that do not switch
  // screens.
  if (cli::agent_profile(kind).screen_switching ||
      env(std::string(kTerminalDebugVariable)).has_value())
    return std::string(kind);
  return std::nullopt;
}

std::string format_workspace_request_diag(const protocol::WorkspaceRequest& operation,
                                          std::uint64_t elapsed_ms, std::uint64_t response_bytes,
                                          std::optional<protocol::WorkspaceErrorCode> error_code) {
  // The code's numeric value is the index into the table, so the table's names must stand in the
  // enum's order.
  const std::string_view code =
      error_code
          ? protocol::workspace_error_code_table().names[static_cast<std::size_t>(*error_code)]
          : "none";
  return DiagLine("workspace_request")
      .field("op", protocol::workspace_operation_name(operation))
      .field("elapsed_ms", elapsed_ms)
      .field("response_bytes", response_bytes)
      .field("error_code", code)
      .take();
}

std::string_view to_string(InputSeqDecision decision) {
  // Indexed by the enum's value: the names must keep the order of InputSeqDecision, and a new
  // enumerator needs a name here, or the index runs past the array.
  static constexpr std::array<std::string_view, 3> kNames = {"Accept", "Duplicate", "Gap"};
  return kNames[static_cast<std::size_t>(decision)];
}

std::string_view input_control_name(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kKeys = {{
      {"\x1b[A", "arrow_up"},
      {"\x1b[B", "arrow_down"},
      {"\x1b[C", "arrow_right"},
      {"\x1b[D", "arrow_left"},
      {"\x1b[5~", "page_up"},
      {"\x1b[6~", "page_down"},
  }};
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The whole input must equal one sequence. Up pressed twice and delivered together,
  // "\x1b[A\x1b[A", gives "other", as do typed text and empty input.
  for (const auto& [sequence, name] : kKeys)
    if (text == sequence) return name;
  return "other";
}

std::string format_terminal_input_diag(std::string_view label, std::string_view stream,
                                       std::uint64_t input_seq, InputSeqDecision decision,
                                       std::span<const std::uint8_t> bytes,
                                       const base::EnvLookup& env) {
  // The size and the key class are logged in every case; they tell navigation keys from other
  // input without showing what was typed.
  return DiagLine("terminal_input_diag")
      .field("kind", label)
      .field("stream", stream)
      .field("input_seq", input_seq)
      .field("decision", to_string(decision))
      .field("bytes", bytes.size())
      .field("control", input_control_name(bytes))
      .bytes("raw_preview", as_text(bytes), env)
      .take();
}

PatchOpCounts count_patch_ops(const protocol::TerminalPatchV2& patch) {
  // append_rows adds up the rows carried, while replace_rows and scroll_region_ops count
  // operations. One append of 3 rows with two row replacements gives ops=3, append_rows=3,
  // replace_rows=2. A later alternate-screen switch overwrites an earlier one.
  PatchOpCounts counts;
  counts.ops = patch.ops.size();
  for (const protocol::PatchOp& op : patch.ops) {
    if (const auto* append = std::get_if<protocol::AppendScrollbackOp>(&op))
      counts.append_rows += append->rows.size();
    if (std::holds_alternative<protocol::ReplaceRowOp>(op)) ++counts.replace_rows;
    if (std::holds_alternative<protocol::ScrollRegionOp>(op)) ++counts.scroll_region_ops;
    if (const auto* alt = std::get_if<protocol::SwitchAltScreenOp>(&op))
      counts.switch_alt = alt->active;
  }
  return counts;
}

RawCsiFlags scan_raw_csi(std::string_view piece) {
  RawCsiFlags flags;
  std::size_t i = 0;
  // A CSI opens with two bytes, so a lone last byte is not examined. Adding to i, instead of
  // subtracting from size(), keeps an empty piece from wrapping around.
  while (i + 1 < piece.size()) {
    if (piece[i] != kEsc || piece[i + 1] != '[') {
      ++i;
      continue;
    }
    const std::size_t final_at = find_csi_final(piece, i + 2);
    // The sequence is cut off by the end of the piece; the flags found before it are still
    // returned.
    if (final_at == std::string_view::npos) break;
    const char final_byte = piece[final_at];
    // The final byte alone decides the scroll and region flags; the parameters are not looked at.
    if (final_byte == 'S' || final_byte == 'T') flags.csi_scroll = true;
    if (final_byte == 'r') flags.csi_r = true;
    // h and l set and reset many modes, so the parameters must be checked too. For "\x1b[?1049h"
    // at i = 0 the final byte is at 7, and substr(2, 5) yields "?1049".
    if ((final_byte == 'h' || final_byte == 'l') &&
        names_alt_screen(piece.substr(i + 2, final_at - i - 2)))
      flags.alt = true;
    // Resumes after the final byte, so parameters are not scanned again as text.
    i = final_at + 1;
  }
  return flags;
}

std::string format_terminal_patch_diag(std::string_view label, std::string_view raw,
                                       const protocol::TerminalPatchV2& patch,
                                       const terminal_mirror::TerminalCore& core,
                                       const base::EnvLookup& env) {
  // Takes the statistics at the moment of the call, so the line shows the core as it stands then.
  return format_terminal_patch_diag(label, raw, patch, terminal_core_stats(core), env);
}

std::string format_terminal_patch_diag(std::string_view label, std::string_view raw,
                                       const protocol::TerminalPatchV2& patch,
                                       const terminal_mirror::TerminalCoreStats& stats,
                                       const base::EnvLookup& env) {
  // The exact size counter gives what encoding the message would give, without building it.
  const std::uint64_t counted = protocol::terminal_patch_msg_encoded_size(patch);
  // A failed count is logged as 0, so the failure marker does not appear as a size.
  const std::uint64_t plain_bytes = counted == protocol::kSizeFailure ? 0 : counted;
  const PatchOpCounts counts = count_patch_ops(patch);
  const RawCsiFlags scan = scan_raw_csi(raw);
  // "bytes" and the raw_ fields describe the output piece, while patch_plain_bytes and the counts
  // describe this patch. Patches from one piece therefore repeat the former and differ in the
  // latter.
  return DiagLine("terminal_patch_diag")
      .field("kind", label)
      .field("bytes", raw.size())
      .field("patch_plain_bytes", plain_bytes)
      .field("seq", patch.to_state_seq)
      .field("ops", counts.ops)
      .field("append_rows", counts.append_rows)
      .field("replace_rows", counts.replace_rows)
      .field("scroll_region_ops", counts.scroll_region_ops)
      .field("switch_alt", switch_alt_text(counts.switch_alt))
      .field("attrs", patch.attrs.size())
      .field("core_history", stats.core_history)
      .field("vt_scrollback", stats.vt_scrollback)
      .flag("frozen", stats.frozen)
      .flag("alt", stats.alt)
      .field("size", std::to_string(stats.cols) + "x" + std::to_string(stats.rows))
      .flag("raw_csi_r", scan.csi_r)
      .flag("raw_csi_scroll", scan.csi_scroll)
      .flag("raw_alt", scan.alt)
      .bytes("raw_preview", raw, env)
      .take();
}

namespace {

// Common body of both snapshot lines, so their shared fields keep the same names and order.
std::string snapshot_diag(std::string_view word, std::string_view label,
                          const protocol::TerminalSnapshotV2& snapshot,
                          const terminal_mirror::TerminalCoreStats& stats, bool with_screen_rows) {
  DiagLine line(word);
  line.field("kind", label)
      .field("snapshot", snapshot.snapshot_id)
      .field("seq", snapshot.state_seq)
      .field("scrollback_window", snapshot.scrollback_window.size());
  // Left out entirely for a resize, not logged as 0: there core_history follows scrollback_window
  // directly.
  if (with_screen_rows) line.field("screen_rows", snapshot.screen_rows.size());
  return line.field("core_history", stats.core_history)
      .field("vt_scrollback", stats.vt_scrollback)
      .flag("frozen", stats.frozen)
      .flag("alt", stats.alt)
      .field("size", std::to_string(stats.cols) + "x" + std::to_string(stats.rows))
      .take();
}

}  // namespace

std::string format_terminal_snapshot_diag(std::string_view label,
                                          const protocol::TerminalSnapshotV2& snapshot,
                                          const terminal_mirror::TerminalCoreStats& stats) {
  return snapshot_diag("terminal_snapshot_diag", label, snapshot, stats, true);
}

std::string format_terminal_resize_snapshot_diag(std::string_view label,
                                                 const protocol::TerminalSnapshotV2& snapshot,
                                                 const terminal_mirror::TerminalCoreStats& stats) {
  return snapshot_diag("terminal_resize_snapshot_diag", label, snapshot, stats, false);
}

}  // namespace quillmox::relay_child
