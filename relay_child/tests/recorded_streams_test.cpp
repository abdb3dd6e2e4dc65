// The byte filters over the output of real programs (and a welcome card): however the stream is
// cut into reads, each gives the same bytes, counts, flags and held tail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_child/agent/codex_welcome.hpp"
#include "relay_child/console/input_filter.hpp"
#include "relay_child/console/output_filter.hpp"
#include "relay_child/tests/stream_cuts.hpp"

namespace quillmox::relay_child {
namespace {

using Chunks = std::vector<std::string_view>;

// Everything a run leaves behind, added up over its chunks; the defaulted comparison makes a
// difference in any one of the four strings fail the test.
struct OutputRun {
  std::string local, remote, answers, pending;
  friend bool operator==(const OutputRun&, const OutputRun&) = default;
};

// Each run builds its own filter, so no state passes from one way of cutting to the next. The
// sizes are fixed because answers depend on them: 24 rows and 80 columns give the reply 8;24;80
// that is expected further down, not the 30 local rows.
OutputRun run_output_filter(bool codex, std::size_t bound, const Chunks& chunks) {
  OutputFilter f(terminal_mirror::light_palette(), codex, bound);
  f.cols = 80;
  f.rows = 24;
  f.local_rows = 30;
  OutputRun run;
  for (std::string_view chunk : chunks) {
    FilteredOutput out = f.filter(chunk);
    run.local += out.local;
    run.remote += out.remote;
    run.answers += out.answers;
  }
  // Read only after the last chunk: what is held between chunks varies with the cuts, but the tail
  // left at the end must not.
  run.pending = f.pending;
  return run;
}

struct InputRun {
  std::string keys, carry;
  std::size_t ctrl_g = 0;
  friend bool operator==(const InputRun&, const InputRun&) = default;
};

InputRun run_input_filter(std::size_t bound, const Chunks& chunks) {
  InputFilter f(bound);
  InputRun run;
  for (std::string_view chunk : chunks) {
    FilteredInput out = filter_local_input(f, chunk);
    run.keys += out.keys;
    run.ctrl_g += out.ctrl_g_count;
  }
  run.carry = f.carry;
  return run;
}

struct MouseRun {
  std::string carry;
  bool tracking, sgr, urxvt;
  friend bool operator==(const MouseRun&, const MouseRun&) = default;
};

MouseRun run_mouse_tracker(const Chunks& chunks) {
  MouseModes modes;
  for (std::string_view chunk : chunks) track_mouse_modes(modes, chunk);
  return {modes.carry, modes.tracking, modes.sgr, modes.urxvt};
}

struct CardRun {
  std::string out, held;
  std::uint64_t cards = 0;
  bool capturing = false, seen_newline = false;
  friend bool operator==(const CardRun&, const CardRun&) = default;
};

CardRun run_normalizer(std::uint16_t cols, const Chunks& chunks) {
  CodexWelcomeNormalizer n(true);
  CardRun run;
  for (std::string_view chunk : chunks) {
    run.out += n.normalize(chunk, cols);
    run.cards += n.take_card_count();
  }
  // The flags are copied before finish() is called, so they show the state the last chunk left.
  run.capturing = n.capturing;
  run.seen_newline = n.seen_newline;
  run.held = n.finish();
  return run;
}

const std::string kWelcomeCard =
    "\x1b["
    "2m\u256d\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500"
    "\u256e\x1b[0m\r\n\x1b[2m\u2502\x1b[0m >_ OpenAI Codex "
    "\x1b[2m\u2502\x1b[0m\r\n\x1b[2m\u2502\x1b[0m \xe7\x9b"
    "\xae\xe5\xbd\x95 ~/\xe9\xa1\xb9\xe7\x9b\xae   "
    "\x1b[2m\u2502\x1b[0m\r\n\x1b[2m\u2570\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256f\x1b[0m\r\n";

// Each recorded stream alone, then all of them with a welcome card, queries and mouse modes.
std::vector<std::string> streams() {
  std::vector<std::string> all;
  std::string joined;
  for (const std::string& name : test_support::recorded_stream_names()) {
    all.push_back(test_support::recorded_stream(name));
    // An empty recording would pass every comparison without testing anything.
    EXPECT_FALSE(all.back().empty()) << name;
    joined += all.back();
  }
  // The right side is built before the append, so the 999 bytes come from the start of the
  // recordings and give the filters ordinary output after the card, the queries and the mode
  // switches.
  joined += "\n" + kWelcomeCard + "\x1b[6n\x1b]11;?\x07\x1b[?1000;1006h\x1b[18t\x1b[?1004h" +
            joined.substr(0, 999);
  all.push_back(joined);
  return all;
}

// Takes the run over one single read as the reference. The seeds are fixed so that a failing
// random cut can be repeated, and the message names the seed.
template <typename Run>
void expect_cut_invariant(std::string_view data, const Run& run) {
  const auto whole = run(Chunks{data});
  EXPECT_EQ(run(test_support::byte_cuts(data)), whole);
  EXPECT_EQ(run(test_support::cut_by(data, {8192})), whole);
  for (unsigned seed = 1; seed <= 3; ++seed)
    EXPECT_EQ(run(test_support::random_cuts(data, seed)), whole) << seed;
}

TEST(RecordedStreams, FiltersDoNotDependOnReadBoundaries) {
  for (const std::string& data : streams()) {
    for (bool codex : {false, true})
      for (std::size_t bound : {std::size_t{16}, kMaxHeldSequence})
        expect_cut_invariant(data,
                             [&](const Chunks& c) { return run_output_filter(codex, bound, c); });
    for (std::size_t bound : {std::size_t{16}, kMaxHeldSequence})
      expect_cut_invariant(data, [&](const Chunks& c) { return run_input_filter(bound, c); });
    expect_cut_invariant(data, [&](const Chunks& c) { return run_mouse_tracker(c); });
    // The card's box is 18 columns wide, so 3 is too narrow for it while 40 and 80 leave room.
    for (std::uint16_t cols : {3, 40, 80})
      expect_cut_invariant(data, [&](const Chunks& c) { return run_normalizer(cols, c); });
  }
}

// Guards the test above, since equal results prove little if no query was answered and no card was
// found. The joined stream is last in the list, hence back(), and it is kept in a named string
// because the chunks only view it.
TEST(RecordedStreams, FixturesExerciseTheFilters) {
  const std::string all = streams().back();
  const OutputRun out = run_output_filter(true, kMaxHeldSequence, {all});
  EXPECT_NE(out.answers.find("\x1b[8;24;80t"), std::string::npos);
  EXPECT_NE(out.answers.find("\x1b]11;rgb:"), std::string::npos);
  // The stream does switch focus reporting on, but that sequence must not reach the remote side.
  EXPECT_EQ(out.remote.find("\x1b[?1004h"), std::string::npos);
  // streams() appends one card, so the recordings themselves must not add to the count.
  EXPECT_EQ(run_normalizer(40, {all}).cards, 1u);
  EXPECT_TRUE(run_mouse_tracker({all}).sgr);
}

}  // namespace
}  // namespace quillmox::relay_child
