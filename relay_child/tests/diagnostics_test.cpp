/*
 * Pins the exact text of the relay child's diagnostic log lines and the small classifiers that
 * feed them. Most cases compare whole strings, so a changed field name, order or space fails here.
 * Terminal bytes may appear in a line just when an environment switch is on, and the environment
 * is passed in as a lookup function, so a test chooses its value without touching the process. The
 * last test feeds a real terminal model and formats its patch, where the others build patches by
 * hand.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "relay_child/common/diagnostics.hpp"
#include "protocol/plain_msg.hpp"

namespace quillmox::relay_child {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The run's environment with the terminal-bytes switch at `value` (none: unset).
base::EnvLookup bytes_switch(std::optional<std::string> value) {
  // The value is captured by copy, so the lookup can outlive this call, as the two constants below
  // need. Other names read as unset, so code that asks for a wrong variable sees the switch off.
  return [value](const std::string& name) -> std::optional<std::string> {
    return name == "QUILLMOX_LOG_TERMINAL_BYTES" ? value : std::nullopt;
  };
}
const base::EnvLookup kBytesLogged = bytes_switch("1");
const base::EnvLookup kBytesHidden = bytes_switch(std::nullopt);

TEST(Diagnostics, TerminalBytesOnlyWithTheSwitchOn) {
  // Of these values 1, on, yes and true switch it on, whatever the letter case or surrounding
  // blanks. "2" stays off, so the rule is not "anything but zero".
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false},  {"0", false},    {"off", false}, {"2", false},
      {"1", true},           {"on", true}, {" Yes ", true}, {"TRUE", true},
  };
  for (const auto& [value, on] : cases) {
    const base::EnvLookup env = bytes_switch(value);
    EXPECT_EQ(terminal_bytes_logged(env), on) << value.value_or("(unset)");
    // The field brings its own leading space and is wholly empty when off, so a caller can append
    // it to a line without leaving a stray blank or a bare name.
    EXPECT_EQ(terminal_bytes_field("raw", "ab", env), on ? " raw=61 62" : "");
  }
}

TEST(Diagnostics, HexPreview) {
  EXPECT_EQ(hex_preview(std::string_view("")), "");
  EXPECT_EQ(hex_preview(std::string_view("\x1b[A")), "1B 5B 41");
  // The length is given because the literal holds a NUL; measured as a C string it would end after
  // FF.
  EXPECT_EQ(hex_preview(std::string_view("\xff\x00\x7f", 3)), "FF 00 7F");
  const std::string thirty_two(32, 'a');
  std::string pairs = "61";
  for (int i = 1; i < 32; ++i) pairs += " 61";
  EXPECT_EQ(hex_preview(thirty_two), pairs);
  // The preview stops at 32 bytes: 32 print in full with no mark, while 33 and 40 both print the
  // first 32 pairs and then " ...".
  EXPECT_EQ(hex_preview(std::string(40, 'a')), pairs + " ...");
  EXPECT_EQ(hex_preview(std::span<const std::uint8_t>(bytes_of(std::string(33, 'a')))),
            pairs + " ...");
}

TEST(Diagnostics, TerminalDiagnosticsSwitch) {
  struct Case {
    std::string kind;
    std::optional<std::string> debug;
    bool on;
  };
  // codex and opencode are on by themselves. Another kind needs the variable to be set, and its
  // value does not matter: empty and "0" both switch it on. The kind is compared with its letter
  // case, so "Codex" is off.
  const Case cases[] = {
      {"codex", std::nullopt, true},  {"opencode", std::nullopt, true},
      {"shell", std::nullopt, false}, {"shell", "", true},
      {"claude", "0", true},          {"Codex", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const base::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      return name == "QUILLMOX_TERMINAL_DEBUG" ? c.debug : std::nullopt;
    };
    const std::optional<std::string> label = terminal_diagnostics_label(c.kind, env);
    EXPECT_EQ(label, c.on ? std::optional(c.kind) : std::nullopt) << c.kind;
  }
}

TEST(Diagnostics, WorkspaceRequestLine) {
  namespace op = protocol::workspace_op;
  EXPECT_EQ(format_workspace_request_diag(op::ListDirectory{"src", 0, 50}, 12, 345, std::nullopt),
            "workspace_request op=list_directory elapsed_ms=12 response_bytes=345 error_code=none");
  EXPECT_EQ(format_workspace_request_diag(op::GitCommit{"msg", false, false}, 0, 60,
                                          protocol::WorkspaceErrorCode::kNotGitRepository),
            "workspace_request op=git_commit elapsed_ms=0 response_bytes=60 "
            "error_code=not_git_repository");
  EXPECT_EQ(
      format_workspace_request_diag(op::ShellCloseAll{}, 1, 2,
                                    protocol::WorkspaceErrorCode::kInternal),
      "workspace_request op=shell_close_all elapsed_ms=1 response_bytes=2 error_code=internal");
}

TEST(Diagnostics, InputControlNames) {
  // The whole input must equal one known sequence. A byte before or after it, or the same key
  // twice in one chunk, gives "other", as does the ESC O form of the up arrow.
  const std::map<std::string, std::string> cases = {
      {"\x1b[A", "arrow_up"},   {"\x1b[B", "arrow_down"}, {"\x1b[C", "arrow_right"},
      {"\x1b[D", "arrow_left"}, {"\x1b[5~", "page_up"},   {"\x1b[6~", "page_down"},
      {"\x1b[Ax", "other"},     {"x\x1b[A", "other"},     {"\x1b[A\x1b[A", "other"},
      {"\x1b[", "other"},       {"\x1bOA", "other"},      {"", "other"},
      {"\x1b[7~", "other"},
  };
  for (const auto& [input, name] : cases)
    EXPECT_EQ(input_control_name(bytes_of(input)), name) << hex_preview(input);
}

TEST(Diagnostics, TerminalInputLine) {
  EXPECT_EQ(format_terminal_input_diag("codex", "s-1", 7, InputSeqDecision::kAccept,
                                       bytes_of("\x1b[A"), kBytesLogged),
            "terminal_input_diag kind=codex stream=s-1 input_seq=7 decision=Accept bytes=3 "
            "control=arrow_up "
            "raw_preview=1B 5B 41");
  // With the switch on, empty input still prints the field name with nothing after it; with the
  // switch off, below, the name is gone too.
  EXPECT_EQ(format_terminal_input_diag("shell", "legacy", 0, InputSeqDecision::kDuplicate, {},
                                       kBytesLogged),
            "terminal_input_diag kind=shell stream=legacy input_seq=0 decision=Duplicate bytes=0 "
            "control=other "
            "raw_preview=");
  // By default the typed bytes are not in the line; their count and class are.
  EXPECT_EQ(format_terminal_input_diag("codex", "s-1", 8, InputSeqDecision::kAccept,
                                       bytes_of("hunter2"), kBytesHidden),
            "terminal_input_diag kind=codex stream=s-1 input_seq=8 decision=Accept bytes=7 "
            "control=other");
  EXPECT_EQ(to_string(InputSeqDecision::kGap), "Gap");
}

TEST(Diagnostics, RawCsiScan) {
  struct Case {
    std::string piece;
    RawCsiFlags flags;
  };
  // The flags stand for a scroll region (r), a scroll (S or T) and a private mode 47, 1047 or
  // 1049, set or reset. Parameters are compared as whole numbers within the list, so 25;47 matches
  // and 10490 does not.
  const Case cases[] = {
      {"\x1b[?1049h", {false, false, true}},
      {"\x1b[?1048h", {false, false, false}},
      {"\x1b[?25;47l", {false, false, true}},
      {"\x1b[?1047;25h", {false, false, true}},
      {"\x1b[1049h", {false, false, false}},  // not private
      {"\x1b[?10490h", {false, false, false}},
      {"\x1b[2;24r", {true, false, false}},
      {"\x1b[3S\x1b[T", {false, true, false}},
      {"\x1b[2;24r\x1b[12", {true, false, false}},   // cut: the scan stops, earlier flags stay
      {"\x1b[12\x1b[2;24r", {false, false, false}},  // the first CSI ends at the next ESC's "["
      {"text\x1b", {false, false, false}},
      {"\x1b]0;\x1b[r\x07", {true, false, false}},  // the scan does not know strings
  };
  for (const Case& c : cases) EXPECT_EQ(scan_raw_csi(c.piece), c.flags) << hex_preview(c.piece);
}

protocol::TerminalRow row(std::uint64_t id) { return protocol::TerminalRow{id, false, {}}; }

TEST(Diagnostics, PatchOpCounts) {
  protocol::TerminalPatchV2 patch;
  EXPECT_EQ(count_patch_ops(patch), PatchOpCounts{});
  patch.ops = {protocol::AppendScrollbackOp{{row(1), row(2)}},
               protocol::ReplaceRowOp{0, row(3)},
               protocol::SwitchAltScreenOp{true},
               protocol::ScrollRegionOp{0, 10, 1},
               protocol::AppendScrollbackOp{{row(4)}},
               protocol::BellOp{},
               protocol::SwitchAltScreenOp{false},
               protocol::ReplaceRowOp{1, row(5)}};
  // Appends count rows, not operations: 2 + 1 = 3. The other counts are operations, 8 in total,
  // and of the two screen switches the later one, false, is reported.
  EXPECT_EQ(count_patch_ops(patch), (PatchOpCounts{8, 3, 2, 1, false}));
}

TEST(Diagnostics, TerminalPatchLine) {
  protocol::TerminalPatchV2 patch;
  patch.terminal_run_id = "run";
  patch.to_state_seq = 42;
  patch.attrs.resize(2);
  patch.ops = {protocol::ReplaceRowOp{0, row(3)}, protocol::BellOp{}};
  // The expected size comes from the real encoder, so a change in the encoding does not break this
  // test.
  const std::vector<std::uint8_t> encoded =
      protocol::encode_plain_msg(protocol::PlainMsg{patch}).value();
  const std::string raw = "\x1b[2;24rab";
  const terminal_mirror::TerminalCoreStats stats{120, 7, 42, 80, 24, true, false};
  EXPECT_EQ(
      format_terminal_patch_diag("codex", raw, patch, stats, kBytesLogged),
      "terminal_patch_diag kind=codex bytes=9 patch_plain_bytes=" + std::to_string(encoded.size()) +
          " seq=42 ops=2 append_rows=0 replace_rows=1 scroll_region_ops=0 switch_alt=None attrs=2 "
          "core_history=120 vt_scrollback=7 frozen=true alt=false size=80x24 raw_csi_r=true "
          "raw_csi_scroll=false raw_alt=false raw_preview=1B 5B 32 3B 32 34 72 61 62");
  patch.ops.push_back(protocol::SwitchAltScreenOp{true});
  const std::string line = format_terminal_patch_diag(
      "opencode", "", patch, terminal_mirror::TerminalCoreStats{}, kBytesLogged);
  // An absent switch prints as None, above, and a present one as Some(true). Fragments are
  // searched with their surrounding spaces so that a longer value cannot match.
  EXPECT_NE(line.find(" switch_alt=Some(true) "), std::string::npos) << line;
  EXPECT_NE(line.find(" size=0x0 "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" raw_preview=")) << line;
  // By default the printed bytes are not in the line.
  EXPECT_TRUE(format_terminal_patch_diag("codex", raw, patch, stats, kBytesHidden)
                  .ends_with(" raw_csi_r=true raw_csi_scroll=false raw_alt=false"));
}

TEST(Diagnostics, TerminalPatchLineFromAModel) {
  terminal_mirror::TerminalCore core =
      terminal_mirror::new_terminal_core_default_palette({"run", 4096, {20, 5}});
  const std::string raw = "\x1b[?1049hx";
  auto fed = feed_terminal_output(core, raw);
  ASSERT_TRUE(fed.has_value());
  // Asserted rather than expected, because back() on an empty vector is undefined.
  ASSERT_FALSE(fed->patches.empty());
  // The model is passed in place of a stats struct, so alt=true and 20x5 come from its state,
  // while raw_alt=true comes from scanning the raw bytes.
  const std::string line = format_terminal_patch_diag("codex", raw, fed->patches.back(), core);
  EXPECT_TRUE(
      line.ends_with(" alt=true size=20x5 raw_csi_r=false raw_csi_scroll=false raw_alt=true"))
      << line;
}

}  // namespace
}  // namespace quillmox::relay_child
