/*
 * Checks the console code by the exact bytes it writes: most tests send output through
 * ConsoleOutput into a CaptureSink and compare sink.flushed, often clearing it between steps. The
 * title tests pass one ConsoleTitleState through capture, notice, restore and status line calls,
 * where the order of the calls decides what is written. Tables cover label cleaning, status text
 * and grid limits, which need no console. The raw mode tests use real file descriptors that are
 * not terminals, and the last one also writes the process log under the temporary directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "relay_child/console/console.hpp"
#include "relay_child/common/log.hpp"
#include "relay_child/console/output_filter.hpp"

namespace quillmox::relay_child {
namespace {

// Builds the "set window title" sequence ended by BEL. With empty text it is the sequence that
// blanks the title, which differs from writing nothing.
std::string title(std::string_view text) { return "\x1b]2;" + std::string(text) + "\x07"; }

// One sink, one output and one desktop size cell per test. Each call to target() builds a new
// ConsoleTarget over the same three, so flags can vary while the written bytes collect in one
// place.
struct Console {
  CaptureSink sink;
  ConsoleOutput out{sink};
  DesktopSizeCell desktop;
  ConsoleTarget target(bool chinese = false, bool bridged = false) {
    return ConsoleTarget{
        .out = out, .desktop_size = desktop, .chinese = chinese, .bridged = bridged};
  }
};

// The project label comes first here, but the drawn label puts the session kind first:
// "codex·web-app".
const StatusLabels kWebApp{"web-app", "codex"};

TEST(ConsoleOutput, WritesAndFlushesTogether) {
  Console console;
  ASSERT_TRUE(console.out.write_and_flush("abc"));
  {
    // The inner write takes the same lock on the same thread, so a lock that is not re-entrant
    // would hang here.
    auto hold = console.out.hold();  // re-entrant: a write under an outer hold
    ASSERT_TRUE(console.out.write_and_flush("def"));
  }
  EXPECT_EQ(console.sink.flushed, "abcdef");
  EXPECT_EQ(console.sink.unflushed, "");
}

TEST(ConsoleOutput, StdoutSinkReportsWriteFailure) {
  // Descriptor -1 makes the write fail with EBADF, which is error 9. The message must carry both
  // the system text and the number.
  StdoutSink sink(-1);
  ConsoleOutput out(sink);
  auto status = out.write_and_flush("x");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Bad file descriptor (os error 9)");
}

TEST(ReconnectingTitle, NoticeOncePerLossAndRestoreOncePerNotice) {
  Console console;
  ConsoleTitleState state;
  restore_console_title(state, console.out);
  EXPECT_EQ(console.sink.flushed, "");  // no notice shown: nothing to restore

  show_reconnecting_title(state, console.out);
  // The second call must write nothing, because the notice is already up.
  show_reconnecting_title(state, console.out);
  EXPECT_EQ(console.sink.flushed, title("quillmox: disconnected, reconnecting..."));

  console.sink.flushed.clear();
  restore_console_title(state, console.out);
  // An empty title is still written when none was captured, since the notice has to be taken off
  // the screen. The second restore below finds no notice and adds nothing.
  EXPECT_EQ(console.sink.flushed, title(""));  // nothing captured: the empty title
  restore_console_title(state, console.out);
  EXPECT_EQ(console.sink.flushed, title(""));
}

TEST(ReconnectingTitle, RestoresCapturedTitleOrEmptyWhenPoisoned) {
  Console console;
  ConsoleTitleState state;
  // The title is picked out of the surrounding text. It is replayed byte for byte, with its own
  // OSC 0 start and ESC backslash end, not rebuilt in the OSC 2 form.
  capture_console_title(state, "x\x1b]0;agent\x1b\\y");
  show_reconnecting_title(state, console.out);
  console.sink.flushed.clear();
  restore_console_title(state, console.out);
  EXPECT_EQ(console.sink.flushed, "\x1b]0;agent\x1b\\");

  // The stored title can no longer be read, but the notice must still go away, so restore falls
  // back to the empty title.
  state.title.poison_for_test();
  show_reconnecting_title(state, console.out);
  console.sink.flushed.clear();
  restore_console_title(state, console.out);
  EXPECT_EQ(console.sink.flushed, title(""));
}

TEST(ReconnectingTitle, StatusLineWaitsWhileNoticeShown) {
  Console console;
  ConsoleTitleState state;
  show_reconnecting_title(state, console.out);
  console.sink.flushed.clear();
  // The status line uses the window title too, so drawing it now would overwrite the notice.
  draw_status_line(false, state, base::TerminalGrid{80, 24}, kWebApp, console.target());
  EXPECT_EQ(console.sink.flushed, "");
  // Drawing for a mode change goes ahead despite the notice and clears the flag, so a later
  // restore finds nothing to undo.
  draw_status_line_for_mode(true, state, base::TerminalGrid{80, 24}, kWebApp, console.target());
  EXPECT_EQ(console.sink.flushed, title("codex·web-app 【Local/App off】Ctrl+G to toggle"));
  EXPECT_FALSE(state.notice_shown.load());
}

// Uses a fresh state for each call, so nullopt means these bytes held no title. The first
// dereference unwraps the lock result, the second reaches the stored value, which is copied out
// while the lock is held.
std::optional<std::string> captured(std::string_view bytes) {
  ConsoleTitleState state;
  capture_console_title(state, bytes);
  return **state.title.lock();
}

TEST(CaptureConsoleTitle, Table) {
  struct Case {
    std::string_view bytes;
    std::optional<std::string> title;
  };
  // A title is ESC ], a single digit 0, 1 or 2, a semicolon, and text up to BEL or ESC backslash.
  // It is stored with start and end included, ready to be replayed. That is why 22, a digit
  // without the semicolon and other OSC numbers give nothing.
  const Case cases[] = {
      {"\x1b]2;one\x07", "\x1b]2;one\x07"},
      {"\x1b]1;icon\x1b\\", "\x1b]1;icon\x1b\\"},
      {"\x1b]0;a\x07text\x1b]2;b\x07", "\x1b]2;b\x07"},  // the last one wins
      {"\x1b]2;done\x07\x1b]2;cut", "\x1b]2;done\x07"},  // unterminated: the scan ends
      {"\x1b]2;a\x1bxb\x07", "\x1b]2;a\x1bxb\x07"},      // ESC without "\" does not end it
      {"\x1b]3;x\x07", std::nullopt},
      {"\x1b]22;x\x07", std::nullopt},
      {"\x1b]2x\x07", std::nullopt},
      {"\x1b]2\x07", std::nullopt},
      {"\x1b]4;1;?\x07", std::nullopt},
      // A title inside a DCS is part of that string, not a title of its own.
      {"\x1bP\x1b]2;in\x07", std::nullopt},
      {"\x1b_\x1b]2;in\x1b\\\x1b]2;out\x07", "\x1b]2;out\x07"},
      {"\x1b[2;3H\x1b]2;after csi\x07", "\x1b]2;after csi\x07"},
      {"\x1b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(captured(c.bytes), c.title) << testing::PrintToString(c.bytes);
}

TEST(CaptureConsoleTitle, KeepsPreviousWhenNoneOrPoisoned) {
  ConsoleTitleState state;
  capture_console_title(state, "\x1b]2;first\x07");
  // A chunk without a title must leave the earlier one in place, or a later restore would blank
  // the window title.
  capture_console_title(state, "plain text");
  EXPECT_EQ(**state.title.lock(), "\x1b]2;first\x07");
  state.title.poison_for_test();
  capture_console_title(state, "\x1b]2;second\x07");  // must not crash or store
  EXPECT_FALSE(state.title.lock());
}

// The filter sends titles to the remote side only, so the title is taken from the whole chunk.
TEST(CaptureConsoleTitle, TitleSentOnlyToRemoteIsCapturedFromTheChunk) {
  const std::string_view chunk = "out\x1b]0;agent title\x07more";
  OutputFilter filter(std::nullopt, true);
  filter.cols = 80;
  filter.rows = 24;
  filter.local_rows = 24;
  const FilteredOutput filtered = filter.filter(chunk);
  // These two checks secure the premise: if the filter let titles through to the local side, the
  // comparison below would prove nothing.
  ASSERT_EQ(filtered.local.find("agent title"), std::string::npos);
  ASSERT_NE(filtered.remote.find("agent title"), std::string::npos);
  EXPECT_EQ(captured(filtered.local), std::nullopt);
  EXPECT_EQ(captured(chunk), "\x1b]0;agent title\x07");
}

// Control characters are removed wherever they stand, while white space is trimmed at the ends
// only. A label with nothing left, or one that is not valid UTF-8, becomes nullopt so that the
// caller can fall back.
TEST(StatusLabels, Sanitize) {
  EXPECT_EQ(sanitize_label_text("web\tapp\n"), "webapp");
  EXPECT_EQ(sanitize_label_text("  a b  "), "a b");
  EXPECT_EQ(sanitize_label_text("x\x7fy\u0085z"), "xyz");
  EXPECT_EQ(sanitize_label_text("\u3000 tab\u00a0"), "tab");  // Unicode white space trimmed
  // Removing the controls leaves two spaces, and trimming those leaves nothing.
  EXPECT_EQ(sanitize_label_text("\t \x01 \n"), std::nullopt);
  EXPECT_EQ(sanitize_label_text(""), std::nullopt);
  EXPECT_EQ(sanitize_label_text("\xff"), std::nullopt);
}

// With neither label the program name stands in. Equal labels are shown once, so a project called
// codex does not read "codex·codex".
TEST(StatusLabels, LabelRule) {
  EXPECT_EQ(status_label({}), "quillmox");
  EXPECT_EQ(status_label({"web-app", std::nullopt}), "web-app");
  EXPECT_EQ(status_label({std::nullopt, "codex"}), "codex");
  EXPECT_EQ(status_label({"codex", "codex"}), "codex");
  EXPECT_EQ(status_label(kWebApp), "codex·web-app");
}

TEST(StatusLabels, ResolvedFromTarget) {
  const auto dir = std::filesystem::temp_directory_path() / "quillmox-console-test" / "web-app";
  std::filesystem::create_directories(dir);
  // Appending "" to the path adds a trailing separator, which leaves its last component empty. The
  // label must still be "web-app".
  cli::TargetCommand target{*cli::parse_session_kind("codex"), "codex", {}, dir / "", std::nullopt};
  EXPECT_EQ(resolve_status_labels(target), kWebApp);
  target.project = dir / "missing-dir";  // not canonical: taken as it is
  EXPECT_EQ(resolve_status_labels(target).project_label, "missing-dir");
  std::filesystem::remove_all(dir.parent_path());
}

TEST(StatusLine, FormatTable) {
  struct Case {
    bool local_mode;
    std::uint16_t cols;
    StatusLabels labels;
    bool chinese;
    std::string_view text;
  };
  // The text is cut to one scalar value less than the columns, but to no fewer than one: 20
  // columns give 19, 3 give 2, and both 2 and 0 give 1. Counting bytes instead would cut through
  // the middle dot or the brackets.
  const Case cases[] = {
      {false, 80, kWebApp, false, "codex·web-app 【Remote/App on】Ctrl+G to toggle"},
      {true, 80, kWebApp, false, "codex·web-app 【Local/App off】Ctrl+G to toggle"},
      {false, 80, kWebApp, true, "codex·web-app 【远程/App开】按 Ctrl+G 切换"},
      {true, 80, kWebApp, true, "codex·web-app 【本地/App关】按 Ctrl+G 切换"},
      {false, 80, {}, false, "quillmox 【Remote/App on】Ctrl+G to toggle"},
      {false, 20, kWebApp, false, "codex·web-app 【Remo"},  // 19 scalar values
      {false, 3, kWebApp, false, "co"},
      {false, 2, kWebApp, false, "c"},
      {false, 0, kWebApp, false, "c"},
      {true, 6, {std::nullopt, "codex"}, true, "codex"},
      {true, 9, {std::nullopt, "codex"}, true, "codex 【本"},  // a Chinese character counts as one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_status_line(c.local_mode, c.cols, c.labels, c.chinese), c.text) << c.cols;
  }
  EXPECT_EQ(status_line_title(false, base::TerminalGrid{4, 1}, kWebApp, false), title("cod"));
}

TEST(StatusLine, DrawUsesDesktopSizeOnlyWhenBothHalvesKnown) {
  Console console;
  ConsoleTitleState state;
  const auto given = base::TerminalGrid{20, 24};
  const std::string at_20 = title("codex·web-app 【Remo");
  const std::string at_120 = title("codex·web-app 【Remote/App on】Ctrl+G to toggle");

  // A desktop size with 0 rows counts as unknown as a whole, so its 120 columns are not used and
  // the text is cut for the given 20.
  console.desktop.store({120, 0});
  draw_status_line(false, state, given, kWebApp, console.target());
  EXPECT_EQ(console.sink.flushed, at_20);

  console.sink.flushed.clear();
  console.desktop.store({120, 30});
  draw_status_line(false, state, given, kWebApp, console.target());
  EXPECT_EQ(console.sink.flushed, at_120);

  console.sink.flushed.clear();
  state.notice_shown = true;
  draw_status_line_sized(false, given, kWebApp, console.target());  // ignores notice and desktop
  EXPECT_EQ(console.sink.flushed, at_20);
}

TEST(ConsoleSequences, FixedTexts) {
  Console console;
  reset_console_title(console.out);
  EXPECT_EQ(console.sink.flushed, "\x1b]2;quillmox\x07");
  // Four bytes of introducer, eight of name and the BEL make 13.
  EXPECT_EQ(console.sink.flushed.size(), 13u);

  console.sink.flushed.clear();
  disable_focus_reporting(console.out);
  // Mode 1004 is the terminal's focus reporting, and the final "l" switches it off.
  EXPECT_EQ(console.sink.flushed, "\x1b[?1004l");
}

TEST(RemoteGrid, ClampTable) {
  struct Case {
    std::uint16_t cols, rows;
    std::optional<base::TerminalGrid> desktop;
    base::TerminalGrid expected;
  };
  // Columns are limited first, to 1 up to 4096. Rows are then limited to 4096 and to what keeps
  // the grid within 262144 cells: 4096 columns leave 64 rows, and 1000 columns leave 262, as 263
  // would make 263000. A known desktop size caps each side separately.
  const Case cases[] = {
      {0, 0, std::nullopt, {1, 1}},
      {5000, 5000, std::nullopt, {4096, 64}},
      {4, 5000, std::nullopt, {4, 4096}},
      {200, 100, base::TerminalGrid{120, 30}, {120, 30}},
      {80, 24, base::TerminalGrid{120, 30}, {80, 24}},
      {5, 65535, std::nullopt, {5, 4096}},
      {1000, 1000, std::nullopt, {1000, 262}},
      {65535, 0, std::nullopt, {4096, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_app_grid({c.cols, c.rows}, c.desktop), c.expected) << c.cols << "x" << c.rows;
  }
}

TEST(RemoteGrid, ClearOnlyWhenDesktopLarger) {
  struct Case {
    std::uint16_t cols, rows;
    std::optional<base::TerminalGrid> desktop;
    bool clears;
  };
  // One larger side is enough to clear. An equal, smaller or unknown desktop leaves the screen
  // alone.
  const Case cases[] = {
      {80, 24, std::nullopt, false},
      {80, 24, base::TerminalGrid{80, 24}, false},
      {80, 24, base::TerminalGrid{81, 24}, true},
      {80, 24, base::TerminalGrid{80, 25}, true},
      {80, 24, base::TerminalGrid{40, 12}, false},
  };
  for (const auto& c : cases) {
    Console console;
    clear_local_screen_if_smaller({c.cols, c.rows}, c.desktop, console.out);
    EXPECT_EQ(console.sink.flushed, c.clears ? "\x1b[0m\x1b[2J\x1b[H" : "");
  }
}

TEST(RemoteGrid, Announcements) {
  Console console;
  // The plain call writes whatever it is given, even zeros. Refusing a zero side and a session
  // that is not bridged is the job of the wrapper tested below.
  announce_remote_grid(0, 0, console.out);
  EXPECT_EQ(console.sink.flushed, "\x1b]9780;0;0\x07");

  console.sink.flushed.clear();
  announce_remote_grid_if_bridged(80, 0, console.target(false, true));
  announce_remote_grid_if_bridged(80, 24, console.target(false, false));
  EXPECT_EQ(console.sink.flushed, "");
  announce_remote_grid_if_bridged(4096, 64, console.target(false, true));
  EXPECT_EQ(console.sink.flushed, "\x1b]9780;4096;64\x07");
}

TEST(LocalRawMode, StdinFromFileSkipsRawModeButSwitchesFocusOff) {
  Console console;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // A regular file is not a terminal, so there is no mode to save. Focus reporting is switched off
  // regardless, and the restore writes the same sequence again even without a saved mode.
  const auto saved = enable_local_raw_mode(::fileno(file), console.out);
  EXPECT_FALSE(saved.has_value());
  EXPECT_EQ(console.sink.flushed, "\x1b[?1004l");
  restore_local_terminal_mode(saved, console.out);
  EXPECT_EQ(console.sink.flushed, "\x1b[?1004l\x1b[?1004l");
  std::fclose(file);
}

// The process log is opened once per process, so this is the one test that writes to it.
TEST(LocalRawMode, WarningsGoToTheSessionLog) {
  // The process id keeps test processes running at the same time out of each other's directory.
  // Leftovers are removed first because the log is expected to start empty.
  const std::filesystem::path project =
      std::filesystem::temp_directory_path() / ("quillmox_console_" + std::to_string(::getpid()));
  std::filesystem::remove_all(project);
  std::filesystem::create_directories(project);
  const auto log_path = init_cli_log(project);
  ASSERT_TRUE(log_path.has_value());
  // Reads the file anew on each call, so it shows what has reached the disk so far.
  auto log_text = [&] {
    std::ifstream in(*log_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  Console console;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  restore_local_terminal_mode(enable_local_raw_mode(::fileno(file), console.out), console.out);
  std::fclose(file);
  // Input from a file is a normal way to run, so skipping raw mode must not log a warning.
  EXPECT_EQ(log_text(), "");
  // A saved mode whose descriptor is no terminal any more: the restore fails and says so.
  int pipe_fds[2];
  // A pipe is an open descriptor that is no terminal, so setting the mode on it fails without the
  // test needing a real terminal.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  restore_local_terminal_mode(platform::SavedTerminalMode{pipe_fds[0], {}}, console.out);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  const std::string text = log_text();
  EXPECT_NE(text.find(" WARN quillmox: failed to restore local terminal mode: "), std::string::npos)
      << text;
  // One line feed means one warning for the one failed restore, with none from the earlier calls.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // Three sequences: one from enabling, one from the first restore and one from the failed
  // restore. The failure must not stop focus reporting from being switched off.
  EXPECT_EQ(console.sink.flushed, "\x1b[?1004l\x1b[?1004l\x1b[?1004l");
  std::filesystem::remove_all(project);
}

}  // namespace
}  // namespace quillmox::relay_child
