/*
 * Feeds terminal output to an OutputFilter and checks the three streams it splits it into: bytes
 * for the local console, bytes for the remote side and answers to terminal queries. The part of a
 * sequence still waiting for its end stays in the filter's `pending` and is checked as a fourth
 * result. One table of inputs serves twice: case by case for the rules, then joined into one long
 * stream to show that the results don't depend on where the chunks are cut. The later tests cover
 * the palette, the scroll region and the limit on held bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_child/console/output_filter.hpp"
#include "relay_child/tests/stream_cuts.hpp"

namespace quillmox::relay_child {
namespace {

// Outputs are joined over the whole run, so comparing two runs ignores which chunk produced which
// byte. `pending` takes part in the equality, so a differing held tail also counts as a
// difference.
struct Streams {
  std::string local, remote, answers, pending;
  friend bool operator==(const Streams&, const Streams&) = default;
};

// The 120x40 grid is what the size answer in the table reports, rows first: "\x1b[8;40;120t".
// `local_rows` is left alone here; tests of the scroll region set it themselves.
OutputFilter make_filter(bool codex, bool with_palette = true,
                         std::size_t bound = kMaxHeldSequence) {
  OutputFilter f(with_palette ? std::optional(terminal_mirror::light_palette()) : std::nullopt,
                 codex, bound);
  f.cols = 120;
  f.rows = 40;
  return f;
}

// Takes the filter by value: the caller's filter stays as it was, so one configured filter can
// start several comparable runs.
Streams feed(OutputFilter f, const std::vector<std::string_view>& chunks) {
  Streams run;
  for (std::string_view chunk : chunks) {
    FilteredOutput out = f.filter(chunk);
    run.local += out.local;
    run.remote += out.remote;
    run.answers += out.answers;
  }
  // Read after the last chunk, as a held tail may be completed or released by any chunk before it.
  run.pending = f.pending;
  return run;
}

using test_support::random_cuts;

// The pieces are views into `data`, which has to outlive them.
std::vector<std::string_view> cut(std::string_view data, std::vector<std::size_t> sizes) {
  return test_support::cut_by(data, sizes);
}

// Whole, byte by byte and in random cuts: the same outputs and the same held tail.
void expect_split_invariant(const OutputFilter& f, std::string_view data) {
  const Streams whole = feed(f, {data});
  EXPECT_EQ(feed(f, cut(data, {1})), whole);
  // Fixed seeds make a failing cut repeatable, and the failure message names the seed.
  for (unsigned seed = 1; seed <= 8; ++seed)
    EXPECT_EQ(feed(f, random_cuts(data, seed)), whole) << seed;
}

// `codex` switches the option that answers the text area size and keeps alternate screen switches
// from the remote side.
struct Case {
  const char* name;
  bool codex;
  std::string input;
  std::string local, remote, answers;
};

// Rules and SplitInvariance both read this table, so a new case is tested by both. Its input must
// end on a complete sequence, because Rules expects nothing pending. A mode list is filtered entry
// by entry: with the option on, "\x1b[?1049;25h" stays whole locally but reaches the remote side
// as "\x1b[?25h", and "\x1b[?1004;47l" loses 1004 on both sides and 47 remotely, which leaves the
// remote side nothing.
const std::vector<Case>& cases() {
  // Some literals are broken after \x1b because a C++ hex escape takes in all hex digits that
  // follow: written in one piece, "\x1b" and "7x" would become one oversized escape.
  static const std::vector<Case> table = {
      {"cursor position", false, "\x1b[6n", "", "", "\x1b[1;1R"},
      {"private cursor position", false, "\x1b[?6n", "", "", "\x1b[?1;1R"},
      {"leading zero falls through", false, "\x1b[06n", "\x1b[06n", "\x1b[06n", ""},
      {"text area size", true, "\x1b[18t", "", "", "\x1b[8;40;120t"},
      {"text area size without option", false, "\x1b[18t", "", "", ""},
      {"window op with params", false, "\x1b[18;0t\x1b[22;0;0t", "", "", ""},
      {"alt screen codex", true, "\x1b[?1049h", "\x1b[?1049h", "", ""},
      {"alt screen with other mode", true, "\x1b[?1049;25h", "\x1b[?1049;25h", "\x1b[?25h", ""},
      {"alt screen with focus", true, "\x1b[?1004;47l", "\x1b[?47l", "", ""},
      {"alt screen without option", false, "\x1b[?1049h", "\x1b[?1049h", "\x1b[?1049h", ""},
      {"focus reporting", false, "\x1b[?1004h", "", "", ""},
      {"focus with paste", false, "\x1b[?1004;2004h", "\x1b[?2004h", "\x1b[?2004h", ""},
      {"device attributes", false, "\x1b[c\x1b[>c\x1b[?1;2c", "", "", ""},
      {"device attributes with zero pass", false, "\x1b[0c", "\x1b[0c", "\x1b[0c", ""},
      {"mode report", false, "\x1b[?25$p", "", "", ""},
      {"title to remote only", false, "\x1b]0;title\x07", "", "\x1b]0;title\x07", ""},
      {"title with ST", false, "\x1b]2;t\x1b\\", "", "\x1b]2;t\x1b\\", ""},
      {"hyperlink to both", false, "\x1b]8;;url\x1b\\", "\x1b]8;;url\x1b\\", "\x1b]8;;url\x1b\\",
       ""},
      {"ESC inside a string", false,
       "\x1b]8;;a\x1b"
       "b\x1b\\",
       "\x1b]8;;a\x1b"
       "b\x1b\\",
       "\x1b]8;;a\x1b"
       "b\x1b\\",
       ""},
      {"background query", false, "\x1b]11;?\x1b\\", "", "", "\x1b]11;rgb:ffff/ffff/ffff\x07"},
      {"foreground and cursor", false, "\x1b]10;?\x07\x1b]12;?\x07", "", "",
       "\x1b]10;rgb:0000/0000/0000\x07\x1b]12;rgb:0000/0000/0000\x07"},
      {"indexed queries", false, "\x1b]4;1;?;300;?\x1b\\", "", "",
       "\x1b]4;1;rgb:c5c5/0f0f/1f1f\x07\x1b]4;300;rgb:eeee/eeee/eeee\x07"},
      {"set pairs lost with a query", false, "\x1b]4;2;#fff;1;?\x07", "", "",
       "\x1b]4;1;rgb:c5c5/0f0f/1f1f\x07"},
      {"set only passes", false, "\x1b]4;2;#fff\x07", "\x1b]4;2;#fff\x07", "\x1b]4;2;#fff\x07", ""},
      {"index too large", false, "\x1b]4;70000;?\x07", "", "", ""},
      {"other query removed", false, "\x1b]52;c;?\x07", "", "", ""},
      {"termcap query", false, "\x1bP+q544e\x1b\\\x1bP$qm\x1b\\", "", "", ""},
      {"DCS passes", false, "\x1bPq#0\x1b\\", "\x1bPq#0\x1b\\", "\x1bPq#0\x1b\\", ""},
      {"APC and PM are text", false, "\x1b_a;?\x1b\\\x1b^b\x1b\\", "\x1b_a;?\x1b\\\x1b^b\x1b\\",
       "\x1b_a;?\x1b\\\x1b^b\x1b\\", ""},
      {"other escapes are text", false,
       "\x1b"
       "7x\x1b(B",
       "\x1b"
       "7x\x1b(B",
       "\x1b"
       "7x\x1b(B",
       ""},
      {"SGR passes", false, "a\x1b[38;5;1mb", "a\x1b[38;5;1mb", "a\x1b[38;5;1mb", ""},
  };
  return table;
}

TEST(OutputFilter, Rules) {
  for (const Case& c : cases()) {
    // A new filter per case keeps one case's state from reaching the next.
    const Streams run = feed(make_filter(c.codex), {c.input});
    EXPECT_EQ(run.local, c.local) << c.name;
    EXPECT_EQ(run.remote, c.remote) << c.name;
    EXPECT_EQ(run.answers, c.answers) << c.name;
    EXPECT_EQ(run.pending, "") << c.name;
  }
}

TEST(OutputFilter, ZeroGridLeavesSizeQueryUnanswered) {
  // `cols` and `rows` keep their defaults here. The query is still removed from both outputs; only
  // the answer is missing.
  OutputFilter f(std::nullopt, true);
  EXPECT_EQ(feed(f, {"\x1b[18t"}), Streams{});
}

TEST(OutputFilter, NoPaletteAnswersNoColour) {
  // Colour queries are taken out of the stream even when there is no palette to answer from.
  const Streams run = feed(make_filter(false, false), {"\x1b]11;?\x07\x1b]4;1;?\x07"});
  EXPECT_EQ(run, Streams{});
}

TEST(OutputFilter, PaletteColourText) {
  terminal_mirror::TerminalPalette p = terminal_mirror::light_palette();
  // Each channel is written as two hex digits and then doubled to four: 15 is 0f and becomes 0f0f,
  // 9 becomes 0909. Values below 16 show that the leading zero is kept.
  p.bg = protocol::TerminalColor::rgb(15, 11, 9);
  OutputFilter f(p, false);
  EXPECT_EQ(f.filter("\x1b]11;?\x07").answers, "\x1b]11;rgb:0f0f/0b0b/0909\x07");
}

TEST(OutputFilter, ScrollRegionStretchedLocally) {
  struct Region {
    std::string in, local;
  };
  // With 30 rows in the pty and 40 locally, a bottom margin that is missing or at least 30 becomes
  // 40: "5;31" turns into "5;40", while "2;20" stays. A top that is 0, missing or 99999 becomes 1.
  // A bare "r", three parameters or a bottom of 99999 leave the sequence untouched.
  const Region regions[] = {
      {"\x1b[1;30r", "\x1b[1;40r"},     {"\x1b[0;30r", "\x1b[1;40r"},
      {"\x1b[5;31r", "\x1b[5;40r"},     {"\x1b[3r", "\x1b[3;40r"},
      {"\x1b[3;r", "\x1b[3;40r"},       {"\x1b[;30r", "\x1b[1;40r"},
      {"\x1b[2;20r", "\x1b[2;20r"},     {"\x1b[r", "\x1b[r"},
      {"\x1b[1;2;30r", "\x1b[1;2;30r"}, {"\x1b[1;99999r", "\x1b[1;99999r"},
      {"\x1b[99999;30r", "\x1b[1;40r"},
  };
  for (const Region& r : regions) {
    OutputFilter f(std::nullopt, false);
    f.rows = 30;
    f.local_rows = 40;
    const FilteredOutput out = f.filter(r.in);
    // The message leaves out the leading ESC, so a terminal showing it prints the sequence instead
    // of obeying it.
    EXPECT_EQ(out.local, r.local) << r.in.substr(1);
    // The remote side has the pty's own height, so it gets the region as the agent wrote it.
    EXPECT_EQ(out.remote, r.in) << r.in.substr(1);
  }
  OutputFilter same_height(std::nullopt, false);
  same_height.rows = same_height.local_rows = 30;
  // With equal heights the full region needs no stretching.
  EXPECT_EQ(same_height.filter("\x1b[1;30r").local, "\x1b[1;30r");
}

TEST(OutputFilter, HeldTailCompletedByNextChunk) {
  OutputFilter f = make_filter(false);
  FilteredOutput first = f.filter("ab\x1b[3");
  EXPECT_EQ(first.local, "ab");
  // Text before the cut goes out at once; only the unfinished sequence is held, and it comes out
  // whole with the next chunk.
  EXPECT_EQ(f.pending, "\x1b[3");
  FilteredOutput second = f.filter("8;5;1m");
  EXPECT_EQ(second.local, "\x1b[38;5;1m");
  EXPECT_EQ(second.remote, "\x1b[38;5;1m");
  // Three places for a cut: after a lone ESC, inside the title text, and between the ESC and the
  // backslash of the terminator.
  for (std::string tail : {"\x1b", "\x1b]0;ti", "\x1b]0;ti\x1b"}) {
    OutputFilter g = make_filter(false);
    EXPECT_EQ(g.filter(tail).local, "");
    EXPECT_EQ(g.pending, tail);
  }
}

TEST(OutputFilter, SplitInvariance) {
  std::string all;
  // The text between cases ends in a three-byte UTF-8 character, so cuts also fall inside a
  // character.
  for (const Case& c : cases()) all += c.input + "text \xe4\xb8\xad ";
  // The region is rewritten only because of the differing heights set below, and the open title
  // leaves a held tail to compare.
  all += "\x1b[1;30r\x1b]0;partial";
  for (bool codex : {false, true}) {
    OutputFilter f = make_filter(codex);
    f.rows = 30;
    f.local_rows = 40;
    expect_split_invariant(f, all);
    // With a bound of 16 some of the table's sequences are too long to hold, and giving up on them
    // must not depend on the cuts either.
    expect_split_invariant(make_filter(codex, true, 16), all);
  }
}

TEST(OutputFilter, LongStringPassesThroughUnchanged) {
  const std::string osc = "\x1b]0;" + std::string(100 * 1024, 'x') + "\x07";
  // The query after the title shows that sequences are recognised again once the long one is over.
  const std::string data = "a" + osc + "b\x1b[6n";
  const Streams whole = feed(make_filter(false), {data});
  EXPECT_EQ(whole.local, "a" + osc + "b");
  // A short title would go to the remote side only. One too long to hold is treated as plain text
  // and reaches both sides.
  EXPECT_EQ(whole.remote, whole.local);
  EXPECT_EQ(whole.answers, "\x1b[1;1R");
  EXPECT_EQ(feed(make_filter(false), cut(data, {4096})), whole);
  EXPECT_EQ(feed(make_filter(false), cut(data, {7, 65535, 1})), whole);
}

TEST(OutputFilter, UnterminatedStringHoldsAtMostTheBound) {
  OutputFilter f = make_filter(false);
  std::string local;
  // The output of this call isn't added to `local`, so the sum below holds only if the call
  // released nothing.
  f.filter("\x1b]0;never ends ");
  const std::string text(70 * 1024, 't');
  for (std::size_t at = 0; at < text.size(); at += 1000) {
    local += f.filter(std::string_view(text).substr(at, 1000)).local;
    EXPECT_LT(f.pending.size(), kMaxHeldSequence);
  }
  // No byte is lost or doubled: the prefix and the text are either delivered or still held.
  EXPECT_EQ(local.size() + f.pending.size(),
            std::string("\x1b]0;never ends ").size() + text.size());
  // Once the string has outgrown the bound, later text passes straight through instead of being
  // collected again.
  EXPECT_TRUE(f.pending.empty());
}

TEST(OutputFilter, SmallBoundSequences) {
  struct Bounded {
    std::string in;
    std::string local;
    std::string answers;
  };
  // The second title is 4 bytes of introducer, 10 of text and 2 of terminator, exactly 16, so it
  // is still recognised and withheld from the local side. The first has 21 bytes and comes out as
  // text. The third is a 23-byte control sequence, after which the cursor query is answered as
  // usual.
  const Bounded cases[] = {
      {"\x1b]0;0123456789abcdef\x07x", "\x1b]0;0123456789abcdef\x07x", ""},  // longer than 16: text
      {"\x1b]0;0123456789\x1b\\x", "x", ""},                                 // 16 exactly: a title
      {"\x1b[" + std::string(20, '1') + "mx\x1b[6n", "\x1b[" + std::string(20, '1') + "mx",
       "\x1b[1;1R"},
      {"\x1b]0;0123456789abcdef\x1b\x1b\\x", "\x1b]0;0123456789abcdef\x1b\x1b\\x", ""},
  };
  for (const Bounded& c : cases) {
    const Streams whole = feed(make_filter(false, true, 16), {c.in});
    EXPECT_EQ(whole.local, c.local) << c.in.substr(1);
    EXPECT_EQ(whole.answers, c.answers) << c.in.substr(1);
    // Byte by byte, the filter meets the limit before it has seen the end of the sequence; the
    // outcome has to be the same as when the end is already in view.
    EXPECT_EQ(feed(make_filter(false, true, 16), cut(c.in, {1})), whole) << c.in.substr(1);
  }
}

}  // namespace
}  // namespace quillmox::relay_child
