/*
 * Feeds terminal output through CodexWelcomeNormalizer and checks that a box-drawn card naming
 * OpenAI Codex is redrawn to one column less than the terminal width, while other output comes
 * through unchanged. welcome_card() builds the input, feed() runs it through a fresh normalizer
 * chunk by chunk, and display_width() measures the result with its own walk over the bytes. feed()
 * records the held state before finish() empties it. Because an Outcome holds both output and held
 * state, comparing two of them shows whether the places where the input was cut made a difference.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "relay_child/agent/codex_welcome.hpp"
#include "relay_child/tests/stream_cuts.hpp"
#include "terminal_screen/char_width.hpp"

namespace quillmox::relay_child {
namespace {

// Takes a string piece because the border characters are several bytes long in UTF-8, which the
// fill constructor of std::string cannot repeat.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A card as the agent draws it at `width` columns: dim borders, SGR inside, CR LF endings.
std::string welcome_card(int width, std::string_view eol = "\r\n") {
  const std::string dim = "\x1b[2m", reset = "\x1b[0m";
  // The caller gives the column count of the text, since escapes, combining marks and wide
  // characters make it differ from the byte length. The card must be at least text_width + 2 wide
  // or the padding count goes negative; the widest text here takes 26 columns, so 28 is the
  // smallest usable width.
  auto content = [&](std::string_view text, int text_width) {
    return dim + "\u2502" + reset + std::string(text) + std::string(width - 2 - text_width, ' ') +
           dim + "\u2502" + reset + std::string(eol);
  };
  // Six lines come out: the top border, four content lines and the bottom border. The last content
  // line contains a cursor move of 3 columns that is not counted in its width of 10.
  return dim + "\u256d" + repeat("\u2500", width - 2) + "\u256e" + reset + std::string(eol) +
         content(" >_ \x1b[1mOpenAI Codex\x1b[22m (v0.46)", 24) + content("", 0) +
         content(" model:  gpt  \xe7\x9b\xae\xe5\xbd\x95: ~/\xe9\xa1\xb9\xe7\x9b\xae", 26) +
         content(" cafe\xcc\x81 \x1b[3Cdone", 10) + dim + "\u2570" + repeat("\u2500", width - 2) +
         "\u256f" + reset + std::string(eol);
}

// Columns of a line on a terminal, counted independently: CSI sequences skipped, controls 0.
int display_width(std::string_view line) {
  int width = 0;
  for (std::size_t at = 0; at < line.size();) {
    if (line[at] == '\x1b' && at + 1 < line.size() && line[at + 1] == '[') {
      // Skips the introducer, then runs to the final byte, which lies in 0x40 to 0x7e. An
      // unfinished sequence runs to the end of the line and counts as nothing.
      at += 2;
      while (at < line.size() && !(line[at] >= 0x40 && line[at] <= 0x7e)) ++at;
      ++at;
      continue;
    }
    // The decoder moves at forward itself, which is why the loop header has no step.
    const char32_t c = base::decode_utf8_at(line, at);
    if (c >= 0x20 && c != 0x7f) width += terminal_screen::char_width(c);
  }
  return width;
}

// Each line keeps its line feed, so the tests can check endings. "a\nb" gives "a\n" and "b", and
// empty text gives no lines.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The defaulted comparison covers every field, so two runs are equal only if they also hold back
// the same bytes at the end, not just print the same output.
struct Outcome {
  std::string out;
  std::uint64_t cards = 0;
  std::string window, card, line;
  bool capturing = false, seen_newline = false;
  std::string finished;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome feed(const std::vector<std::string_view>& chunks, std::uint16_t cols, bool enabled = true) {
  CodexWelcomeNormalizer n(enabled);
  Outcome run;
  for (std::string_view chunk : chunks) {
    run.out += n.normalize(chunk, cols);
    // Counts are added up chunk by chunk, which relies on take_card_count() handing out each card
    // once.
    run.cards += n.take_card_count();
  }
  // The held state has to be copied before finish(), which hands back the withheld bytes and
  // leaves the normalizer empty, as the check below confirms.
  run.window = n.window;
  run.card = n.card;
  run.line = n.line;
  run.capturing = n.capturing;
  run.seen_newline = n.seen_newline;
  run.finished = n.finish();
  EXPECT_TRUE(n.window.empty() && n.card.empty() && !n.capturing);
  return run;
}

Outcome feed_whole(std::string_view data, std::uint16_t cols) { return feed({data}, cols); }

using test_support::random_cuts;

TEST(CodexWelcome, RewritesEveryLineToTheWidth) {
  const std::string card = welcome_card(60);
  // 4 is the narrowest width at which a card is redrawn; at 3 it passes through as it came.
  for (std::uint16_t cols : {4, 5, 20, 39, 80, 200}) {
    const Outcome run = feed_whole("\n" + card, cols);
    EXPECT_EQ(run.cards, 1u) << cols;
    // The dim SGR before the corner was let through before the card began.
    ASSERT_TRUE(run.out.starts_with("\n\x1b[2m\r")) << cols;
    // Six bytes are skipped: the line feed, the four bytes of the dim sequence and the carriage
    // return.
    const std::vector<std::string> lines = lines_of(std::string_view(run.out).substr(6));
    ASSERT_EQ(lines.size(), 6u) << cols;
    for (const std::string& l : lines) {
      // The last column stays free, so 80 columns give lines of 79.
      EXPECT_EQ(display_width(l), cols - 1) << cols << ": " << l;
      EXPECT_TRUE(l.ends_with("\x1b[0m\r\n")) << l;
    }
  }
}

TEST(CodexWelcome, BorderAndContentLinesAt80) {
  const Outcome run = feed_whole("\n" + welcome_card(40, "\n"), 80);
  const std::vector<std::string> lines = lines_of(std::string_view(run.out).substr(6));
  // One corner, 77 dashes and the other corner make 79 columns. This line has no dim sequence of
  // its own because that one went out ahead of the card, while the bottom border still has it.
  EXPECT_EQ(lines[0], "\u256d" + repeat("\u2500", 77) + "\u256e\x1b[0m\n");
  EXPECT_EQ(lines[5], "\x1b[2m\u2570" + repeat("\u2500", 77) + "\u256f\x1b[0m\n");
  // SGR kept, the cursor move dropped, the old right border ends the walk, then the dim border.
  EXPECT_EQ(lines[4], "\x1b[2m\u2502\x1b[0m cafe\xcc\x81 done" + std::string(28, ' ') + "\x1b[2m" +
                          std::string(39, ' ') + "\x1b[0m\x1b[2m\u2502\x1b[0m\n");
  EXPECT_EQ(lines[2], "\x1b[2m\u2502\x1b[0m" + std::string(38, ' ') + "\x1b[2m" +
                          std::string(39, ' ') + "\x1b[0m\x1b[2m\u2502\x1b[0m\n");
}

TEST(CodexWelcome, ContentCutAtTheLimit) {
  // At 20 columns the limit is 18: the name line stops before "(".
  const std::vector<std::string> lines =
      lines_of(feed_whole("\n" + welcome_card(60), 20).out.substr(6));
  // Border 1, " >_ " 4, the name 12 and one space make 18, so the opening bracket would be column
  // 19.
  EXPECT_EQ(lines[1],
            "\x1b[2m\u2502\x1b[0m >_ \x1b[1mOpenAI Codex\x1b[22m \x1b[0m\x1b[2m\u2502\x1b[0m\r\n");
  // A wide character that would pass the limit is left out and a space pads the column.
  const std::string cjk =
      "\n\u256d\u2500\u256e\n\u2502OpenAI Codex \xe4\xb8\xad\u2502\n\u2570\u2500\u256f\n";
  // At 17 columns the limit is 15. Border, name and space take 14, so the two-column character
  // would end at 16 and one space fills up to 15. At 18 columns the limit is 16 and it just fits.
  const std::vector<std::string> cut = lines_of(feed_whole(cjk, 17).out.substr(2));
  EXPECT_EQ(cut[1], "\u2502OpenAI Codex  \x1b[0m\x1b[2m\u2502\x1b[0m\n");
  EXPECT_EQ(display_width(cut[1]), 16);
  const std::vector<std::string> fits = lines_of(feed_whole(cjk, 18).out.substr(2));
  EXPECT_EQ(fits[1], "\u2502OpenAI Codex \xe4\xb8\xad\x1b[0m\x1b[2m\u2502\x1b[0m\n");
}

TEST(CodexWelcome, InvalidBytesAndControlsHaveNoWidth) {
  const std::string card =
      "\n\u256d\u2500\u256e\n\u2502OpenAI Codex\xff\x01\x1b\n\u2570\u2500\u256f\n";
  const std::vector<std::string> lines = lines_of(feed_whole(card, 20).out.substr(2));
  // The invalid byte and the two controls are kept but take no columns: border and name make 13,
  // and five spaces fill up to the limit of 18. The input line has no right border, and one is
  // added.
  EXPECT_EQ(lines[1], "\u2502OpenAI Codex\xff\x01\x1b     \x1b[0m\x1b[2m\u2502\x1b[0m\n");
  EXPECT_EQ(welcome_char_width(U'\x9b'), 0);
  EXPECT_EQ(welcome_char_width(U'\x7f'), 0);
  EXPECT_EQ(welcome_char_width(U'a'), 1);
  EXPECT_EQ(welcome_char_width(U'\u4e2d'), 2);
  EXPECT_EQ(welcome_char_width(U'\u0301'), 0);
}

TEST(CodexWelcome, LineEndingsKept) {
  const std::string card = "\n\u256d\u256e\r\n\u2502OpenAI Codex\u2502\n\u2570\u256f\r\n";
  // At 6 columns each line is 5 wide, so the name is cut to three letters. The endings are mixed
  // on purpose, and each output line must repeat the ending of its own input line.
  const std::vector<std::string> lines = lines_of(feed_whole(card, 6).out.substr(2));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "\u256d\u2500\u2500\u2500\u256e\x1b[0m\r\n");
  EXPECT_EQ(lines[1], "\u2502Ope\x1b[0m\x1b[2m\u2502\x1b[0m\n");
  EXPECT_EQ(lines[2], "\u2570\u2500\u2500\u2500\u256f\x1b[0m\r\n");
}

// The count reports a recognised card, not a rewritten one, so it is 1 although the bytes are
// unchanged.
TEST(CodexWelcome, NarrowTerminalKeepsTheCardButCountsIt) {
  const std::string data = "\n" + welcome_card(30);
  const Outcome run = feed_whole(data, 3);
  EXPECT_EQ(run.out, data);
  EXPECT_EQ(run.cards, 1u);
}

TEST(CodexWelcome, WhereACardMayStart) {
  const std::string card = welcome_card(30);
  struct Case {
    std::string before;
    bool captured;
  };
  // A card may begin after a line feed or after a move to the home position, as long as no visible
  // text follows. Missing or empty row and column values count as 1, but a third parameter
  // disqualifies the move. A lone carriage return is not enough.
  const Case cases[] = {
      {"", false},  // very start, no home
      {"\x1b[H", true},
      {"\x1b[1;1H", true},
      {"\x1b[;1H", true},
      {"\x1b[1;H", true},
      {"\x1b[;H", true},
      {"\x1b[1f", true},
      {"\x1b[2;1H", false},
      {"\x1b[1;1;1H", false},
      {"\x1b[H\x1b[5;5H", false},  // a later move cancels the home
      {"\x1b[5;5H\x1b[H", true},
      {"\x1b[H\x1b[2m", true},  // escapes are not visible text
      {"\n", true},
      {"text\n\x1b[2m", true},
      {"\nab", false},
      {"\x1b[Hab", false},  // a corner after visible text
      {"\n\x1b[20C", true},
      {"\n\x1b", false},  // an unfinished escape counts as visible
      {"\r", false},
      {"\n\r", true},
  };
  for (const Case& c : cases) {
    const Outcome run = feed_whole(c.before + card, 40);
    EXPECT_EQ(run.cards, c.captured ? 1u : 0u) << base::utf8_lossy(c.before);
    if (c.captured) {
      // The added carriage return brings the cursor back to the first column, which matters for a
      // prefix such as the 20 column move to the right.
      EXPECT_TRUE(run.out.starts_with(c.before + "\x1b[2m\r")) << base::utf8_lossy(c.before);
    } else {
      EXPECT_EQ(run.out, c.before + card) << base::utf8_lossy(c.before);
    }
  }
}

TEST(CodexWelcome, BoxesThatAreNotWelcomeCards) {
  const std::string other =
      "\n\u256d\u2500\u2500\u256e\n\u2502 plan \u2502\n\u2570\u2500\u2500\u256f\nafter";
  // The box is complete and starts where a card may start, so the missing name alone makes it pass
  // through, along with the text behind it.
  Outcome run = feed_whole(other, 40);
  EXPECT_EQ(run.out, other);
  EXPECT_EQ(run.cards, 0u);
  EXPECT_FALSE(run.capturing);
  // Short: the name needs more than 10 bytes before the line feed that completes the card.
  const std::string tiny = "\n\u256d\u2570\n";
  EXPECT_EQ(feed_whole(tiny, 40).out, tiny);
}

TEST(CodexWelcome, OversizeCardIsGivenUp) {
  // The name is in the first line, so size is the only reason left for refusing this card.
  std::string big = "\n\u256d OpenAI Codex\n";
  while (big.size() < 40000) big += "\u2502 " + std::string(100, 'x') + "\n";
  big += "\u2570\u256f\n";
  const Outcome run = feed_whole(big, 80);
  EXPECT_EQ(run.out, big);
  EXPECT_EQ(run.cards, 0u);
  EXPECT_FALSE(run.capturing);
  EXPECT_EQ(run.finished, "");
  // The first 20000 bytes stay below the limit and are held across the chunk border. Giving up in
  // the second chunk must still release them in order.
  EXPECT_EQ(feed({big.substr(0, 20000), big.substr(20000)}, 80), run);
  // Given up at exactly 32768 held bytes plus one.
  CodexWelcomeNormalizer n(true);
  const std::string start = "\n\u256d";
  std::string out = n.normalize(start, 80);
  // The corner takes 3 bytes, so this fills the card to one byte over the limit. It is still held
  // at that point, and the next byte makes the normalizer let everything go.
  out += n.normalize(std::string(kWelcomeCardLimit + 1 - 3, 'y'), 80);
  EXPECT_TRUE(n.capturing);
  EXPECT_EQ(n.card.size(), kWelcomeCardLimit + 1);
  out += n.normalize("z", 80);
  EXPECT_FALSE(n.capturing);
  EXPECT_EQ(out, start + std::string(kWelcomeCardLimit - 2, 'y') + "z");
}

TEST(CodexWelcome, HeldBytesAndFinish) {
  CodexWelcomeNormalizer n(true);
  // The last two bytes are the start of the corner character. They are held even though visible
  // text stands before them, because the character is not known until its third byte.
  EXPECT_EQ(n.normalize("\nab\xe2\x95", 80), "\nab");
  EXPECT_EQ(n.window, "\xe2\x95");
  EXPECT_EQ(n.finish(), "\xe2\x95");
  // After finish() the same normalizer can go on, here with an unfinished card that finish() then
  // returns unchanged.
  EXPECT_EQ(n.normalize("\n\u256d\u2500 OpenAI", 80), "\n");
  EXPECT_TRUE(n.capturing);
  EXPECT_EQ(n.finish(), "\u256d\u2500 OpenAI");
  EXPECT_FALSE(n.capturing);
  // Not the corner after all: the window lets its bytes go as soon as they cannot begin it.
  EXPECT_EQ(n.normalize("\xe2\x94\x80\xe2\xe2", 80), "\xe2\x94\x80\xe2");
}

TEST(CodexWelcome, DisabledPassesEverything) {
  const std::string data = "\n" + welcome_card(30) + "\xe2\x95";
  // The input ends in half a corner character. A disabled normalizer must not hold it back, so
  // finish() has nothing to return.
  const Outcome run = feed({data}, 80, false);
  EXPECT_EQ(run.out, data);
  EXPECT_EQ(run.cards, 0u);
  EXPECT_EQ(run.finished, "");
}

TEST(CodexWelcome, LineRecordIsBounded) {
  CodexWelcomeNormalizer n(true);
  // Without a bound a long line that has no line feed would make the record grow with the output.
  // The line feed below starts the record afresh.
  n.normalize(std::string(5000, 'a'), 80);
  EXPECT_EQ(n.line.size(), kWelcomeLineRecord);
  n.normalize("b\nc", 80);
  EXPECT_EQ(n.line, "c");
}

TEST(CodexWelcome, SplitInvariance) {
  // Mixes a card after a home move, plain text, a card after a line feed, a box without the name
  // and half a corner character, so the comparison covers output, count and held bytes together.
  const std::string data = "\x1b[H" + welcome_card(50) + "log line \xe4\xb8\xad\xe6\x96\x87\n" +
                           welcome_card(32, "\n") + "\u256d not a card\n\u2570\n" + "tail \xe2\x95";
  for (std::uint16_t cols : {3, 30, 80}) {
    const Outcome whole = feed_whole(data, cols);
    EXPECT_EQ(whole.cards, 2u);
    EXPECT_EQ(feed(test_support::byte_cuts(data), cols), whole) << cols;
    for (unsigned seed = 1; seed <= 8; ++seed)
      EXPECT_EQ(feed(random_cuts(data, seed), cols), whole) << seed;
  }
}

}  // namespace
}  // namespace quillmox::relay_child
