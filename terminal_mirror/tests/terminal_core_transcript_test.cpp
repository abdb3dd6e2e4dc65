// The transcript as the feed fills it: frames of the alternate screen and of screen-frame mode,
// repeats skipped, the last frame record cleared when neither applies, and the core's answer to a
// transcript request.
#include <gtest/gtest.h>

#include <string>

#include "terminal_mirror/terminal_core.hpp"

namespace quillmox::terminal_mirror {
namespace {

using Kind = protocol::TerminalTranscriptEntryKind;

TerminalCore make_core() {
  TerminalCoreLimits limits;
  limits.now_unix_ms = [] { return std::uint64_t{1700000000000}; };
  return new_terminal_core({"run-t", 4096, {20, 4}}, default_terminal_palette(), std::move(limits));
}

void feed(TerminalCore& core, std::string_view bytes) {
  auto out = feed_terminal_output(core, bytes);
  ASSERT_TRUE(out.has_value()) << out.error().message;
}

TEST(FeedFrames, TheAlternateScreenIsRecordedOncePerChange) {
  TerminalCore core = make_core();
  feed(core, "\x1b[?1049h");  // a blank alternate screen: nothing
  EXPECT_EQ(core.transcript.size(), 0u);
  feed(core, "top 1");
  ASSERT_EQ(core.transcript.size(), 1u);
  const auto frame = core.transcript.entries().back();
  EXPECT_EQ(frame.kind, Kind::kAltScreenFrame);
  EXPECT_EQ(frame.terminal_run_id, "run-t");
  EXPECT_EQ(frame.state_seq, core.state_seq);
  EXPECT_EQ(frame.cols, 20u);
  EXPECT_EQ(frame.captured_at_unix_ms, 1700000000000u);
  EXPECT_EQ(frame.rows.size(), 4u);
  feed(core, "");           // nothing changed: a repeat
  feed(core, "\x1b[1;1H");  // the cursor moved, the cells did not
  EXPECT_EQ(core.transcript.size(), 1u);
  feed(core, "\x1b[1;5H2");
  EXPECT_EQ(core.transcript.size(), 2u);
  EXPECT_EQ(core.transcript.last_frame()->frame_id, core.transcript.entries().back().entry_id);

  feed(core, "\x1b[?1049l");  // back on the main screen without screen-frame mode
  EXPECT_FALSE(core.transcript.last_frame());
  EXPECT_EQ(core.transcript.size(), 2u);
}

TEST(FeedFrames, ScreenFrameModeRecordsTheMainScreen) {
  TerminalCore core = make_core();
  feed(core, "plain");
  EXPECT_EQ(core.transcript.size(), 0u);
  core.screen_frame_mode = true;
  feed(core, "");
  ASSERT_EQ(core.transcript.size(), 1u);
  EXPECT_EQ(core.transcript.entries().back().kind, Kind::kScreenFrame);
  feed(core, "");
  EXPECT_EQ(core.transcript.size(), 1u);
  // Scrolled-off rows and frames share the store and its ids.
  feed(core, "\r\n\r\n\r\n\r\nmore");
  ASSERT_GE(core.transcript.size(), 3u);
  EXPECT_EQ(core.transcript.entries()[1].kind, Kind::kNormalScrollback);
  EXPECT_EQ(core.transcript.entries().back().kind, Kind::kScreenFrame);
  for (std::size_t i = 0; i < core.transcript.size(); ++i)
    EXPECT_EQ(core.transcript.entries()[i].entry_id, i + 1);
}

TEST(FeedFrames, TheCoreAnswersATranscriptRequestWithItsTable) {
  TerminalCore core = make_core();
  feed(core, "\x1b[31mred\x1b[m\r\n\r\n\r\n\r\n");
  ASSERT_EQ(core.transcript.size(), 1u);
  const auto chunk = build_transcript_chunk(core, {"another run", std::nullopt, 0});
  EXPECT_EQ(chunk.terminal_run_id, "run-t");
  EXPECT_EQ(chunk.attrs, core.attr_table);
  ASSERT_EQ(chunk.entries.size(), 1u);
  EXPECT_EQ(chunk.entries[0], core.transcript.entries()[0]);
  EXPECT_FALSE(chunk.has_more);
}

}  // namespace
}  // namespace quillmox::terminal_mirror
