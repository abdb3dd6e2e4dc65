// The feed over the row representation: the same output fed whole, in random pieces and byte by
// byte gives the same screen, history and newest scrolled-off transcript rows; a renderer applying
// every feed's output matches the core; the sizes counted while rows are built equal their encoded
// sizes; and the grids at their limits (1x1, one row, wide characters at the edge, 4096 columns,
// a full history) stay consistent; giving back the spare capacity between feeds changes no byte.
// The inputs cover rows of every kind and mostly one-byte text whose runs change form.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "protocol/message_sizes.hpp"
#include "protocol/plain_msg.hpp"
#include "terminal_mirror/snapshot.hpp"
#include "terminal_mirror/terminal_core.hpp"
#include "terminal_mirror/tests/random_terminal_output.hpp"
#include "terminal_mirror/workspace_shell_stream.hpp"
#include "testing/reference_renderer.hpp"

namespace quillmox::terminal_mirror {
namespace {

using protocol::TerminalRow;
using testing::ReferenceRenderer;

TerminalCore make_core(std::uint16_t cols, std::uint16_t rows) {
  TerminalCoreLimits limits;
  limits.now_unix_ms = [] { return std::uint64_t{1700000000000}; };
  return new_terminal_core({"run", 4096, {cols, rows}}, default_terminal_palette(), limits);
}

// Output that reaches every kind of row the builder makes: many distinct attributes (ids past
// 127 and 255), wide and combining characters, emoji, long lines that wrap, blanks with colour.
std::string varied_output(std::mt19937& rng, std::size_t pieces) {
  const auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  static const char* const texts[] = {"\xe4\xb8\xad\xe6\x96\x87",
                                      "e\xcc\x81",
                                      "\xf0\x9f\x98\x80",
                                      "\xe2\x94\x82\xe2\x94\x80",
                                      "plain text ",
                                      "\t|",
                                      "\x1b[K",
                                      "\x1b[2X",
                                      "\x1b[3@",
                                      "\x1b[2P"};
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) {
    switch (pick(7)) {
      case 0:
        out += "\x1b[38;2;" + std::to_string(pick(256)) + ";" + std::to_string(pick(256)) + ";" +
               std::to_string(pick(256)) + "m";
        break;
      case 1: out += "\x1b[4" + std::to_string(pick(8)) + "m  \x1b[m"; break;
      case 2: out += "\r\n"; break;
      case 3: out += std::string(pick(150), 'x'); break;
      case 4: out += test::random_terminal_output(rng); break;
      default: out += texts[pick(std::size(texts))]; break;
    }
  }
  return out;
}

std::vector<std::string> split_inputs() {
  std::mt19937 rng(48);
  std::vector<std::string> inputs;
  std::string busy;
  for (int i = 0; i < 1500; ++i) busy += test::random_terminal_output(rng);
  inputs.push_back(busy);
  inputs.push_back(varied_output(rng, 300));
  // Mostly one-byte text as a listing or a log prints it, its stretches broken now and then (a
  // wide character, a combining mark, a tab, cells erased in a colour), so runs change form
  // wherever a piece ends.
  std::string listing;
  static const char* const breaks[] = {"\xe4\xb8\xad", "e\xcc\x81", "\t", "\x1b[41m\x1b[2X\x1b[m"};
  for (int i = 0; i < 400; ++i) {
    listing +=
        "\x1b[3" + std::to_string(i % 3) + "m" + std::string(1 + rng() % 30, 'f') + "\x1b[m ";
    if (rng() % 5 == 0) listing += breaks[rng() % std::size(breaks)];
    listing += std::string(1 + rng() % 40, 'l');
    if (rng() % 3 == 0) listing += "\r\n";
  }
  inputs.push_back(listing);
  return inputs;
}

std::string color_text(const protocol::TerminalColor& c) {
  return std::to_string(static_cast<int>(c.kind)) + "." + std::to_string(c.index) + "." +
         std::to_string(c.r) + "." + std::to_string(c.g) + "." + std::to_string(c.b);
}

// Content without line ids, which depend on how many feeds there were, and with attributes by
// value: their ids follow the order in which the screens of the feeds showed them.
std::string content_of(const TerminalRow& row, const std::vector<protocol::CellAttr>& table) {
  std::string out = row.wrapped ? "w|" : "|";
  for (const auto& run : row.cells) {
    const protocol::CellAttr& a = table.at(run.attr_id);
    out += color_text(a.fg) + "/" + color_text(a.bg) + "/" + (a.bold ? "b" : "") +
           (a.dim ? "d" : "") + (a.italic ? "i" : "") + (a.underline ? "u" : "") +
           (a.inverse ? "r" : "") + ":";
    for (const protocol::CellView cell : run.cells)
      out += std::string(cell.text) + "/" + std::to_string(cell.width) + ",";
  }
  return out;
}

// The transcript is left out of the equality: it records frames per feed, so how the output was
// cut changes which entries its bounds keep. Its newest scrolled-off rows must still agree.
struct Picture {
  std::vector<std::string> screen;
  std::vector<std::string> history;
  std::vector<std::string> scrolled;  // the rows of the normal_scrollback entries, in order
  friend bool operator==(const Picture& a, const Picture& b) {
    const std::size_t common = std::min({a.scrolled.size(), b.scrolled.size(), a.history.size()});
    return a.screen == b.screen && a.history == b.history &&
           std::equal(a.scrolled.end() - static_cast<std::ptrdiff_t>(common), a.scrolled.end(),
                      b.scrolled.end() - static_cast<std::ptrdiff_t>(common));
  }
};

void PrintTo(const Picture& p, std::ostream* out) {
  *out << "screen " << ::testing::PrintToString(p.screen) << "\nhistory "
       << ::testing::PrintToString(p.history) << "\nscrolled "
       << ::testing::PrintToString(p.scrolled);
}

Picture picture_of(const TerminalCore& core) {
  Picture p;
  for (const TerminalRow& row : core.screen_rows)
    p.screen.push_back(content_of(row, core.attr_table));
  for (const TerminalRow& row : core.history) p.history.push_back(content_of(row, core.attr_table));
  for (const auto& entry : core.transcript.entries()) {
    if (entry.kind != protocol::TerminalTranscriptEntryKind::kNormalScrollback) continue;
    for (const TerminalRow& row : entry.rows)
      p.scrolled.push_back(content_of(row, core.attr_table));
  }
  return p;
}

// Feeds `input` cut at `cuts` (sorted), every feed's output applied to a renderer that must match.
Picture fed_at(std::string_view input, const std::vector<std::size_t>& cuts, std::uint16_t cols,
               std::uint16_t rows) {
  TerminalCore core = make_core(cols, rows);
  ReferenceRenderer renderer;
  const auto snapshot = build_full_snapshot_messages(core, true);
  EXPECT_TRUE(snapshot);
  if (snapshot) {
    EXPECT_TRUE(renderer.apply_snapshot_messages(*snapshot));
  }
  std::size_t pos = 0;
  const auto feed = [&](std::string_view piece) {
    auto out = feed_terminal_output(core, piece);
    ASSERT_TRUE(out) << out.error().message;
    const auto applied = renderer.apply_feed_output(*out);
    ASSERT_TRUE(applied) << applied.error().full_text();
  };
  for (const std::size_t cut : cuts) {
    feed(input.substr(pos, cut - pos));
    pos = cut;
  }
  feed(input.substr(pos));
  const auto matches = renderer.check_matches(core);
  EXPECT_TRUE(matches) << matches.error().full_text();
  return picture_of(core);
}

std::vector<std::size_t> random_cuts(std::mt19937& rng, std::size_t size, int count) {
  std::uniform_int_distribution<std::size_t> pick(0, size);
  std::vector<std::size_t> cuts;
  for (int i = 0; i < count; ++i) cuts.push_back(pick(rng));
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

TEST(CoreFeedSplits, WholeRandomPiecesAndBytewiseGiveTheSamePicture) {
  std::mt19937 rng(7);
  int with_history = 0;
  for (const std::string& input : split_inputs()) {
    for (const auto& [cols, rows] : {std::pair<std::uint16_t, std::uint16_t>{80, 24}, {13, 7}}) {
      const Picture whole = fed_at(input, {}, cols, rows);
      with_history += whole.history.empty() ? 0 : 1;
      for (int round = 0; round < 3; ++round)
        EXPECT_EQ(fed_at(input, random_cuts(rng, input.size(), 60), cols, rows), whole);
      std::vector<std::size_t> every_byte(input.size());
      for (std::size_t i = 0; i < input.size(); ++i) every_byte[i] = i;
      EXPECT_EQ(fed_at(input, every_byte, cols, rows), whole);
    }
  }
  EXPECT_GE(with_history, 3);
}

TEST(CoreFeedSplits, RowSizesCountedWhileBuildingAreTheEncodedSizes) {
  std::mt19937 rng(11);
  std::size_t checked = 0;
  // Line ids of every width of their number, and attribute ids past one byte.
  for (const std::uint64_t first_id :
       {std::uint64_t{1}, std::uint64_t{200}, std::uint64_t{70000}, std::uint64_t{1} << 33}) {
    TerminalCore core = make_core(40, 6);
    core.next_line_id = first_id;
    for (int feed = 0; feed < 80; ++feed) {
      core.emulator->feed(varied_output(rng, 60));
      sync_from_screen(core);
      ASSERT_EQ(core.pending_scrollback_sizes.size(), core.pending_scrollback.size());
      for (std::size_t i = 0; i < core.pending_scrollback.size(); ++i) {
        EXPECT_EQ(core.pending_scrollback_sizes[i],
                  protocol::terminal_row_encoded_size(core.pending_scrollback[i]));
        ++checked;
      }
    }
    EXPECT_GT(core.attr_table.size(), 256u);
  }
  EXPECT_GT(checked, 1000u);
}

TEST(CoreFeedSplits, GridsAtTheirLimitsStayConsistent) {
  struct Case {
    std::uint16_t cols, rows;
    const char* what;
  };
  const Case cases[] = {{1, 1, "1x1"},
                        {1, 30, "one column"},
                        {50, 1, "one row"},
                        {2, 3, "narrow"},
                        {4096, 64, "4096 columns"}};
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    std::string input = varied_output(rng, 300);
    // Wide characters written into the last column and across the edge.
    input += "\x1b[1;" + std::to_string(c.cols) + "H\xe4\xb8\xad\xe4\xb8\xad\r\n";
    input += std::string(c.cols, 'y') + "\xf0\x9f\x98\x80";
    const Picture whole = fed_at(input, {}, c.cols, c.rows);
    EXPECT_EQ(fed_at(input, random_cuts(rng, input.size(), 25), c.cols, c.rows), whole) << c.what;
  }
}

// The bytes of every message one feed gives, in the order the engine sends them.
std::vector<std::vector<std::uint8_t>> encoded_feed(TerminalCore& core, std::string_view piece) {
  auto out = feed_terminal_output(core, piece);
  EXPECT_TRUE(out) << out.error().message;
  std::vector<std::vector<std::uint8_t>> bytes;
  if (!out) return bytes;
  for (const protocol::PlainMsg& message :
       append_patch_messages(std::move(out->messages), std::move(out->patches))) {
    auto encoded = protocol::encode_plain_msg(message);
    EXPECT_TRUE(encoded);
    if (encoded) bytes.push_back(std::move(*encoded));
  }
  return bytes;
}

TEST(CoreFeedSplits, ReleasingSpareCapacityBetweenFeedsChangesNoByte) {
  std::mt19937 rng(21);
  for (const auto& [cols, rows] : {std::pair<std::uint16_t, std::uint16_t>{40, 6}, {120, 40}}) {
    TerminalCore kept = make_core(cols, rows);
    TerminalCore released = make_core(cols, rows);
    std::string input = varied_output(rng, 600);
    input += "\x1b[?1049h" + varied_output(rng, 50) + "\x1b[?1049l" + varied_output(rng, 200);
    // Back on the main screen with the whole screen scrolling, lines that reach the history.
    input += "\x1b[?1049l\x1b[r";
    for (int line = 0; line < 3 * rows; ++line) input += "line " + std::to_string(line) + "\r\n";
    std::size_t pos = 0;
    int feeds = 0;
    for (const std::size_t cut : random_cuts(rng, input.size(), 40)) {
      // Some feeds run frozen, so their rows go through the emulator's captured list.
      kept.frozen = released.frozen = rng() % 4 == 0;
      const std::string_view piece = std::string_view(input).substr(pos, cut - pos);
      ASSERT_EQ(encoded_feed(released, piece), encoded_feed(kept, piece)) << "feed " << feeds;
      release_spare_capacity(released);
      pos = cut;
      ++feeds;
    }
    kept.frozen = released.frozen = false;
    EXPECT_EQ(encoded_feed(released, std::string_view(input).substr(pos)),
              encoded_feed(kept, std::string_view(input).substr(pos)));
    EXPECT_EQ(picture_of(released), picture_of(kept));
    EXPECT_EQ(released.history, kept.history);
    EXPECT_EQ(released.transcript.entries(), kept.transcript.entries());
    EXPECT_FALSE(kept.history.empty());
  }
}

TEST(CoreFeedSplits, ReleasingSpareCapacityLeavesNoRoomForRowsBehind) {
  // A burst of rows leaving through the core's cache (not frozen) or through the emulator's
  // captured list (frozen), on the main screen and after the alternate one was used.
  struct Case {
    bool frozen;
    bool alternate_first;
  };
  for (const Case c :
       {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    TerminalCore released = make_core(120, 40);
    TerminalCore kept = make_core(120, 40);
    std::string burst = c.alternate_first ? "\x1b[?1049hdrawn\x1b[?1049l" : "";
    for (int line = 0; line < 5000; ++line) burst += "line " + std::to_string(line) + "\r\n";
    for (TerminalCore* core : {&released, &kept}) {
      core->frozen = c.frozen;
      ASSERT_TRUE(feed_terminal_output(*core, burst).has_value());
      core->frozen = false;
    }
    EXPECT_GT(spare_row_room(released), 0u) << c.frozen << c.alternate_first;
    release_spare_capacity(released);
    EXPECT_EQ(spare_row_room(released), 0u) << c.frozen << c.alternate_first;
    // Rows leave as before once the storage is gone.
    const std::string more = burst.substr(0, 3000);
    EXPECT_EQ(encoded_feed(released, more), encoded_feed(kept, more));
    EXPECT_EQ(released.history, kept.history);
    EXPECT_EQ(released.transcript.entries(), kept.transcript.entries());
  }
}

TEST(CoreFeedSplits, HistoryAtItsLimitKeepsTheNewestRows) {
  TerminalCore core = make_core(130, 4);  // past 128 columns the history holds fewer rows
  const std::size_t limit = history_limit(130);
  ReferenceRenderer renderer;
  std::string lines;
  for (std::size_t i = 0; i < limit + 300; ++i) lines += "line " + std::to_string(i) + "\r\n";
  for (std::size_t pos = 0; pos < lines.size(); pos += 4096) {
    auto out = feed_terminal_output(core, std::string_view(lines).substr(pos, 4096));
    ASSERT_TRUE(out) << out.error().message;
  }
  ASSERT_EQ(core.history.size(), limit);
  EXPECT_FALSE(core.history.back().wrapped);
  const std::string newest = "line " + std::to_string(limit + 300 - 4);
  std::string text;
  for (const auto& run : core.history.back().cells)
    for (const protocol::CellView cell : run.cells) text += cell.text;
  EXPECT_EQ(text, newest);
}

}  // namespace
}  // namespace quillmox::terminal_mirror
