// The terminal core against the reference renderer: random output and recorded programs, fed in
// random chunks with resets mixed in, under the real and under small budgets; after every feed
// the renderer, built only from round-tripped messages, equals the core.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "terminal_mirror/snapshot.hpp"
#include "terminal_mirror/terminal_core.hpp"
#include "protocol/message_sizes.hpp"
#include "testing/reference_renderer.hpp"
#include "testing/terminal_fixtures.hpp"

namespace quillmox::testing {
namespace {

using terminal_mirror::TerminalCore;

// One configuration of a core and renderer pair: the grid size, the budget given to both sides,
// and the value stored in the core's incremental_attrs flag.
struct CoreSetup {
  std::uint16_t cols, rows;
  std::uint64_t budget;
  bool incremental;
};

// Keeps a core and a renderer in step: whatever the core puts out is applied to the renderer, and
// the two are then compared. The constructor has to apply a first snapshot, because the renderer
// refuses patches until it has one.
class CoreAndRenderer {
 public:
  // The renderer gets the core's own budget, so a message that breaks it is refused here instead
  // of passing unnoticed.
  explicit CoreAndRenderer(const CoreSetup& s) : renderer_(s.budget) {
    terminal_mirror::TerminalCoreLimits limits;
    limits.relay_budget = s.budget;
    core_ = terminal_mirror::new_terminal_core({"prop", 4096, {s.cols, s.rows}},
                                               terminal_mirror::default_terminal_palette(),
                                               std::move(limits));
    // Stored before the first snapshot is built, so the whole run uses one setting.
    core_.incremental_attrs->store(s.incremental);
    auto first = terminal_mirror::build_full_snapshot_messages(core_, false);
    // The ASSERT macros return from the function and cannot be used in a constructor, hence EXPECT
    // and a separate test before the dereference.
    EXPECT_TRUE(first.has_value());
    if (first) expect_ok(renderer_.apply_snapshot_messages(*first));
  }

  // Compares after each chunk, so a mismatch is reported at the feed that caused it. A fatal
  // failure here leaves only this method; callers with loops have to look at HasFatalFailure
  // themselves.
  void feed(std::string_view bytes) {
    auto out = terminal_mirror::feed_terminal_output(core_, bytes);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // Counts feeds, not patches: a feed that went out in five patches adds one.
    if (out->patches.size() > 1) ++split_feeds_;
    expect_ok(renderer_.apply_feed_output(*out));
    expect_ok(renderer_.check_matches(core_));
  }

  // Applies a full snapshot on top of the state the renderer already holds, as opposed to the
  // constructor, where it holds none.
  void resnapshot(bool reset) {
    auto messages = terminal_mirror::build_full_snapshot_messages(core_, reset);
    ASSERT_TRUE(messages.has_value()) << messages.error().message;
    expect_ok(renderer_.apply_snapshot_messages(*messages));
    expect_ok(renderer_.check_matches(core_));
  }

  TerminalCore& core() { return core_; }
  // Feeds whose output went out in more than one patch.
  std::size_t split_feeds() const { return split_feeds_; }
  const ReferenceRenderer& renderer() const { return renderer_; }

 private:
  // Returns void because ASSERT needs that. A failure ends this helper but not its caller, so feed
  // still runs check_matches after a refused output.
  static void expect_ok(const base::Status& status) {
    ASSERT_TRUE(status.has_value()) << status.error().full_text();
  }
  TerminalCore core_;
  ReferenceRenderer renderer_;
  std::size_t split_feeds_ = 0;
};

// Terminal output of many kinds, with a small set of colours so the table stays bounded.
std::string random_output(std::mt19937& rng, std::size_t pieces, bool with_resets) {
  // Besides complete controls and multi-byte text, the list holds unfinished escapes and lone
  // bytes, so the next piece is read as their continuation. The literals before 7 and 8 are split
  // because a hex escape swallows every hex digit after it: "\x1b7" would be one number, not ESC
  // and 7.
  static const char* const kPieces[] = {"\r\n",
                                        "\n",
                                        "\r",
                                        "\b",
                                        "\t",
                                        "\x07",
                                        "\x1b[H",
                                        "\x1b[2J",
                                        "\x1b[K",
                                        "\x1b[1K",
                                        "\x1b[J",
                                        "\x1b[3;5H",
                                        "\x1b[10;1H",
                                        "\x1b[2A",
                                        "\x1b[3C",
                                        "\x1b[L",
                                        "\x1b[M",
                                        "\x1b[2P",
                                        "\x1b[3@",
                                        "\x1b[2;5r",
                                        "\x1b[r",
                                        "\x1b[S",
                                        "\x1b[T",
                                        "\x1bM",
                                        "\x1b[?1049h",
                                        "\x1b[?1049l",
                                        "\x1b[?47h",
                                        "\x1b[?47l",
                                        "\x1b[?2004h",
                                        "\x1b[?2004l",
                                        "\x1b[?1h",
                                        "\x1b[?1l",
                                        "\x1b[?25l",
                                        "\x1b[?25h",
                                        "\x1b]0;title one\x07",
                                        "\x1b]2;another\x1b\\",
                                        "\x1b[m",
                                        "\x1b[1m",
                                        "\x1b[2m",
                                        "\x1b[3m",
                                        "\x1b[4m",
                                        "\x1b[7m",
                                        "\x1b[31m",
                                        "\x1b[42m",
                                        "\x1b[38;5;196m",
                                        "\x1b[48;2;10;20;30m",
                                        "\x1b[38;2;200;100;0m",
                                        "\x1b[39;49m",
                                        "\xe4\xb8\xad\xe6\x96\x87",
                                        "e\xcc\x81",
                                        "\xf0\x9f\x98\x80",
                                        "\xe2\x94\x80\xe2\x94\x82",
                                        "\x1b",
                                        "\x1b[",
                                        "\xe4",
                                        "\x9b",
                                        "\x1b[?",
                                        "\x1b"
                                        "7",
                                        "\x1b"
                                        "8"};
  std::string out;
  std::uniform_int_distribution<int> kind(0, 99);
  for (std::size_t i = 0; i < pieces; ++i) {
    // Of 100 equally likely values, 0 to 44 give text, 45 to 96 a listed piece, 97 a burst and 98
    // a full reset. 99 gives a raw byte, and so does 98 when resets are off.
    const int k = kind(rng);
    if (k < 45) {
      const std::size_t len = 1 + rng() % 30;
      // Yields the printable characters from '!' (33) to '~' (33 + 93 = 126); spaces come from the
      // next line.
      for (std::size_t j = 0; j < len; ++j) out += static_cast<char>('!' + rng() % 94);
      if (rng() % 3 == 0) out += ' ';
    } else if (k < 97) {
      out += kPieces[rng() % std::size(kPieces)];
    } else if (k == 97) {
      // Sixty lines exceed the tallest grid used with this function, 24 rows, so the burst pushes
      // a whole screen away. The random numbers make the rows differ.
      for (int line = 0; line < 60; ++line)
        out += "burst " + std::to_string(rng()) + "\r\n";  // a fast scroll
    } else if (with_resets && k == 98) {
      // ESC c, the full reset. The literal is split because c is a hex digit. Turning resets off
      // drops just this deliberate one: a lone ESC piece followed by text that starts with c still
      // forms it.
      out +=
          "\x1b"
          "c";
    } else {
      // Any value from 0 to 255, so NUL, control bytes and invalid UTF-8 all turn up.
      out += static_cast<char>(rng() % 256);
    }
  }
  return out;
}

// Cuts without regard to content, so escape sequences and multi-byte characters get split across
// feeds. `max_chunk` is used as a divisor and must not be zero.
void feed_in_random_chunks(CoreAndRenderer& pair, std::string_view bytes, std::mt19937& rng,
                           std::size_t max_chunk) {
  std::size_t pos = 0;
  while (pos < bytes.size() && !::testing::Test::HasFatalFailure()) {
    // With a `max_chunk` of 50 the draw is 1 to 50, trimmed to what is left; it is at least 1, so
    // the loop always advances.
    const std::size_t n = std::min<std::size_t>(bytes.size() - pos, 1 + rng() % max_chunk);
    pair.feed(bytes.substr(pos, n));
    pos += n;
  }
}

TEST(ReferenceRendererTest, RandomOutputInRandomChunks) {
  // Setups of equal width share their seeds. The two 80-column ones therefore see the same bytes
  // in the same chunks and differ only in the incremental flag.
  const CoreSetup setups[] = {{80, 24, 983040, false},
                              {80, 24, 983040, true},
                              {20, 6, 12000, true},
                              {20, 6, 40000, false},
                              {7, 3, 12000, true}};
  for (const CoreSetup& s : setups) {
    SCOPED_TRACE(std::to_string(s.cols) + "x" + std::to_string(s.rows) + " budget " +
                 std::to_string(s.budget) + (s.incremental ? " incremental" : " whole table"));
    for (unsigned seed = 1; seed <= 6; ++seed) {
      // Depends on seed and width alone, so a failing run can be repeated: seed 1 at 80 columns
      // starts the generator with 7999.
      std::mt19937 rng(seed * 7919 + s.cols);
      CoreAndRenderer pair(s);
      // Small budgets get large chunks, so that many rows scroll off in one feed.
      feed_in_random_chunks(pair, random_output(rng, 3000, true), rng,
                            s.budget < 983040 ? 4000 : 200);
      if (HasFatalFailure()) return;
      // Demands a split only at the smallest budget, to prove that this path was really taken; the
      // 40000 setup may or may not split.
      if (s.budget == 12000) {
        EXPECT_GT(pair.split_feeds(), 0u);
      }
      // Even seeds ask for a reset and odd ones do not, so each setup covers both. The output fed
      // afterwards checks that patches still follow on from a snapshot taken in mid-run.
      pair.resnapshot(seed % 2 == 0);
      feed_in_random_chunks(pair, random_output(rng, 500, false), rng, 50);
      if (HasFatalFailure()) return;
    }
  }
}

// Binary mode keeps the recorded line endings and control bytes as they are. A file that cannot be
// opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ReferenceRendererTest, RecordedProgramsInRandomChunks) {
  const char* source = std::getenv("QUILLMOX_SOURCE_DIR");
  // Must stop the test here, since a path cannot be built from a null pointer.
  ASSERT_NE(source, nullptr);
  const std::filesystem::path dir =
      std::filesystem::path(source) / "terminal_screen/tests/data/typescripts";
  std::size_t fixtures = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    if (file.path().extension() != ".typescript") continue;
    ++fixtures;
    const std::string bytes = read_file(file.path());
    for (const bool incremental : {false, true}) {
      SCOPED_TRACE(file.path().filename().string() + (incremental ? " incremental" : ""));
      // The flag adds 0 or 1, so the two runs of one file are cut differently but repeatably: a
      // 1000-byte file uses seeds 1000 and 1001.
      std::mt19937 rng(static_cast<unsigned>(bytes.size()) + incremental);
      CoreAndRenderer pair({80, 24, 983040, incremental});
      feed_in_random_chunks(pair, bytes, rng, 64);
      // A full reset between two playbacks on the same core: the second, in larger chunks, starts
      // from used state and not from a new terminal.
      pair.feed(
          "\x1b"
          "c");
      feed_in_random_chunks(pair, bytes, rng, 512);
      if (HasFatalFailure()) return;
    }
  }
  // Without this count, a directory holding no recordings would pass with nothing tested.
  EXPECT_GE(fixtures, 5u);
}

TEST(ReferenceRendererTest, BootstrapFromASkeletonConverges) {
  CoreAndRenderer pair({40, 8, 5000, true});
  std::string text;
  for (int i = 0; i < 90; ++i)
    text += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + " of text\r\n";
  pair.feed(text);
  pair.resnapshot(false);  // window rows and screen rows in several patches each
  EXPECT_GT(pair.core().retained_patches.size(), 2u);
  // The first patch after the bootstrap has to continue from the state its last message left; feed
  // makes the comparison.
  pair.feed("more\r\n");
}

TEST(ReferenceRendererTest, RealSizeBootstrapConverges) {
  // Each row holds 512 / 8 = 64 runs, 32768 in all, so the fixture's colour numbers go through
  // their full range of 4000 and repeat.
  CoreAndRenderer pair({512, 512, 983040, false});
  pair.feed(testing::distinct_coloured_screen(512, 512));
  // Checks the premise of the test: a single snapshot message would not fit the budget, so the
  // bootstrap below has to be split.
  EXPECT_GT(
      protocol::terminal_snapshot_msg_encoded_size(terminal_mirror::build_snapshot(pair.core())),
      983040u);
  pair.resnapshot(true);
  // Bootstrapped in several patches, each numbered (too large to be kept for a replay).
  EXPECT_GT(pair.core().state_seq, 1u);
}

TEST(ReferenceRendererTest, RefusesWhatARendererCannotApply) {
  ReferenceRenderer renderer;
  protocol::TerminalPatchV2 patch{"r", 1, 1, 1, {}, std::nullopt, {}};
  EXPECT_FALSE(renderer.apply_feed_patches({&patch, 1}).has_value());  // no snapshot yet
  // A grid of 10 columns and 2 rows, so 0 and 1 are the valid row indexes in the cases below.
  TerminalCore core = terminal_mirror::new_terminal_core_default_palette({"r", 16, {10, 2}});
  auto messages = terminal_mirror::build_full_snapshot_messages(core, false);
  ASSERT_TRUE(renderer.apply_snapshot_messages(*messages).has_value());
  struct Case {
    const char* name;
    protocol::TerminalPatchV2 patch;
  };
  // Its one run refers to attribute 1, while the patch that carries it adds no attributes.
  const protocol::TerminalRow row{100, false, {{1, {{"x", 1}}}}};
  // Each case departs from the empty patch above in one respect, such as a first patch numbered 2,
  // a base length of 3, or row index 2 on a two-row grid.
  const Case cases[] = {
      {"wrong snapshot", {"r", 2, 1, 1, {}, std::nullopt, {}}},
      {"gap in sequence", {"r", 1, 2, 2, {}, std::nullopt, {}}},
      {"base length off", {"r", 1, 1, 1, {protocol::CellAttr{}}, 3, {}}},
      {"attribute out of range",
       {"r", 1, 1, 1, {}, std::nullopt, {protocol::ReplaceRowOp{0, row}}}},
      {"row out of range",
       {"r", 1, 1, 1, {}, std::nullopt, {protocol::ReplaceRowOp{2, {101, false, {}}}}}},
      {"reused line id",
       {"r", 1, 1, 1, {}, std::nullopt, {protocol::ReplaceRowOp{0, {1, false, {}}}}}},
  };
  for (const Case& c : cases) {
    // A new renderer with the snapshot applied for each case, so a refusal comes from the patch
    // itself, not from a missing snapshot or from what an earlier case left behind.
    ReferenceRenderer fresh;
    ASSERT_TRUE(fresh.apply_snapshot_messages(*messages).has_value());
    EXPECT_FALSE(fresh.apply_feed_patches({&c.patch, 1}).has_value()) << c.name;
  }
  // Even the snapshot of this tiny grid does not fit in 50.
  ReferenceRenderer tight(50);
  EXPECT_FALSE(tight.apply_snapshot_messages(*messages).has_value());  // over the budget in force
}

}  // namespace
}  // namespace quillmox::testing
