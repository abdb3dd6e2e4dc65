// The transcript's cold entries: a core whose store compresses its oldest entries often (down to
// none kept hot, in chunks of any size) and one that never does, fed the same random output, give
// byte-identical feeds, transcript pages, page plans and snapshots, through eviction at the store's
// limits, attribute compaction and repeated frames whose record went cold.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/plain_msg.hpp"
#include "terminal_mirror/snapshot.hpp"
#include "terminal_mirror/terminal_core.hpp"
#include "terminal_mirror/tests/random_terminal_output.hpp"
#include "terminal_mirror/workspace_shell_stream.hpp"

namespace quillmox::terminal_mirror {
namespace {

// The clock stands still so that both cores stamp their entries with the same capture time; with a
// running clock their encodings would differ for no reason of the store's.
TerminalCore make_core(std::uint64_t max_cells, std::uint64_t max_entries) {
  TerminalCoreLimits limits;
  limits.now_unix_ms = [] { return std::uint64_t{1700000000000}; };
  limits.store_max_cells = max_cells;
  limits.store_max_entries = max_entries;
  return new_terminal_core({"run", 4096, {40, 8}}, default_terminal_palette(), limits);
}

// A message that fails to encode fails the test here; the empty vector only lets the comparison go
// on, and two failures comparing equal cannot hide it.
std::vector<std::uint8_t> encoded(protocol::PlainMsg message) {
  auto bytes = protocol::encode_plain_msg(message);
  EXPECT_TRUE(bytes);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

std::vector<std::vector<std::uint8_t>> encoded_all(
    CoreResult<std::vector<protocol::PlainMsg>> out) {
  EXPECT_TRUE(out);
  std::vector<std::vector<std::uint8_t>> bytes;
  if (!out) return bytes;
  for (protocol::PlainMsg& message : *out) bytes.push_back(encoded(std::move(message)));
  return bytes;
}

// The patches become messages first, so one comparison covers the direct replies and the screen
// updates alike.
std::vector<std::vector<std::uint8_t>> encoded_feed(TerminalCore& core, std::string_view piece) {
  auto out = feed_terminal_output(core, piece);
  EXPECT_TRUE(out);
  if (!out) return {};
  return encoded_all(append_patch_messages(std::move(out->messages), std::move(out->patches)));
}

// Pages from the newest back, and from random entries, with and without a small size budget.
void expect_same_pages(const TerminalCore& cold, const TerminalCore& plain, std::mt19937& rng) {
  const auto& store = plain.transcript;
  // Without a start id both requests read back from the newest entry: a count of 0 asks for the
  // least, and 5000 lies above every entry limit used here, so only the budget and the store's
  // size cut it.
  std::vector<protocol::RequestTranscriptV2> requests{{"run", std::nullopt, 0},
                                                      {"run", std::nullopt, 5000}};
  for (int i = 0; i < 4 && store.size() > 0; ++i) {
    // Ids no longer start at 1 after eviction, so a stored position is turned into its id. The
    // offset then puts the bound at that entry, which leaves it out, or one or two past it, which
    // lets it in.
    const auto at = store.entry_id(rng() % store.size());
    requests.push_back({"run", at + rng() % 3, static_cast<std::uint32_t>(rng() % 40)});
  }
  for (const auto& request : requests) {
    // The core's own budget and one of 6000 bytes, where the sizes kept for cold entries decide
    // where a page is cut.
    for (const std::uint64_t budget : {plain.limits.relay_budget, std::uint64_t{6000}}) {
      const auto a =
          plan_transcript_chunk(cold.transcript, "run", cold.attr_table, request, budget);
      const auto b = plan_transcript_chunk(store, "run", plain.attr_table, request, budget);
      EXPECT_EQ(std::tie(a.first, a.end, a.planned_size, a.has_more),
                std::tie(b.first, b.end, b.planned_size, b.has_more));
      EXPECT_EQ(encoded(protocol::PlainMsg{build_transcript_chunk(
                    cold.transcript, "run", cold.attr_table, request, budget)}),
                encoded(protocol::PlainMsg{
                    build_transcript_chunk(store, "run", plain.attr_table, request, budget)}));
    }
  }
}

TEST(TranscriptCold, CompressedEntriesAnswerByteForByteAsHotOnes) {
  // The two cores must get the same calls in the same order, apart from the compression; anything
  // done to one alone would make them differ for another reason.
  struct Case {
    const char* what;
    std::uint64_t max_cells;
    std::uint64_t max_entries;
    bool frames;  // every feed records the screen, so repeats meet cold frame records
  };
  for (const Case c :
       {Case{"evicted by cells", 6000, 2000, false}, Case{"evicted by entries", 1048576, 40, false},
        Case{"screen frames", 8000, 2000, true}}) {
    // A fixed seed repeats the same run each time, so a failing feed number can be reached again.
    std::mt19937 rng(58);
    TerminalCore cold = make_core(c.max_cells, c.max_entries);
    TerminalCore plain = make_core(c.max_cells, c.max_entries);
    cold.screen_frame_mode = plain.screen_frame_mode = c.frames;
    std::size_t most_cold = 0;
    int compactions = 0;
    for (int feed = 0; feed < 400; ++feed) {
      std::string piece = test::random_terminal_output(rng);
      if (rng() % 3 == 0) piece = "same\r\n";  // a screen drawn again unchanged
      // The count is drawn once, when the loop starts. Up to eleven lines on eight rows push rows
      // into the transcript, and the feed number keeps them from matching those of other feeds.
      for (unsigned line = rng() % 12; line > 0; --line)
        piece += "\x1b[3" + std::to_string(rng() % 8) + "mline " + std::to_string(feed) + "\r\n";
      ASSERT_EQ(encoded_feed(cold, piece), encoded_feed(plain, piece))
          << c.what << " feed " << feed;
      // Only this core compresses, after its feed, so the next feed appends to and evicts from a
      // partly cold store. The batch is drawn from 1 to 40 and is never zero.
      cold.transcript.compress_cold(rng() % 30, 1 + rng() % 40);
      most_cold = std::max(most_cold, cold.transcript.cold_size());
      if (feed % 25 == 0) expect_same_pages(cold, plain, rng);
      if (feed % 97 == 0) {
        const auto map = compact_attr_table(cold);
        // The plain core is compacted inside this check. Without that call the two attribute
        // tables would part and every later comparison would fail.
        EXPECT_EQ(map, compact_attr_table(plain)) << c.what;
        if (map) {
          ++compactions;
          EXPECT_EQ(cold.transcript.cold_size(), 0u) << c.what << ": compaction decodes them";
        }
      }
      if (feed % 61 == 0) {
        // The feeds 0, 61, 122 and so on alternate between even and odd, so both values of the
        // flag are used.
        EXPECT_EQ(encoded_all(build_full_snapshot_messages(cold, feed % 2 == 0)),
                  encoded_all(build_full_snapshot_messages(plain, feed % 2 == 0)));
      }
    }
    expect_same_pages(cold, plain, rng);
    EXPECT_EQ(cold.transcript.entries(), plain.transcript.entries()) << c.what;
    EXPECT_EQ(cold.transcript.encoded_total(), plain.transcript.encoded_total()) << c.what;
    EXPECT_EQ(cold.transcript.cell_total(), plain.transcript.cell_total()) << c.what;
    EXPECT_EQ(cold.transcript.last_frame(), plain.transcript.last_frame()) << c.what;
    // The last three checks prove that the run met what it is meant to cover: an oldest id above 1
    // shows eviction, and the counts show compression and compaction.
    EXPECT_GT(plain.transcript.entry_id(0), 1u) << c.what << ": nothing was evicted";
    EXPECT_GT(most_cold, 20u) << c.what;
    EXPECT_GT(compactions, 0) << c.what;
  }
}

}  // namespace
}  // namespace quillmox::terminal_mirror
