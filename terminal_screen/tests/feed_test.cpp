// Feeding real programs' output (typescripts recorded with `script`, see
// data/typescripts/record.sh): structural invariants after every chunk, tiny grids, and identical
// results however the bytes are split between feeds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "screen_dump.hpp"
#include "terminal_screen/char_width.hpp"

namespace quillmox::terminal_screen {
namespace {

using screen_testing::check_invariants;
using screen_testing::dump_emulator;

// Checks that the emulator reaches the same screen however its input arrives and whichever
// printing path handles it. Recorded program output and seeded random streams go through
// Emulator::feed whole, at random cuts or byte by byte, and the results are compared as text dumps
// or row by row. The expected screen often comes from a second Screen, driven by a VtParser
// through PerCharacterHandler, or through ReferencePrinter, which builds the cells one at a time.
// The fixed seeds make a failing round repeatable, so adding or reordering random draws changes
// the cases that follow.
struct Fixture {
  const char* name;
  const char* must_show;  // text the final screen (or the captured rows) holds
};

// Each expected text has to lie within one row, because all_text puts a newline after each row and
// the search is for the exact bytes.
const Fixture kFixtures[] = {
    {"ls_color", "total"},
    {"git_log", "commit"},
    {"less", "}  // namespace quillmox::terminal_screen"},
    {"vim", "foo bar \xe4\xb8\xad\xe6\x96\x87"},
    {"top", "Tasks:"},
};

std::string fixture_bytes(const char* name) {
  return screen_testing::read_file(
      screen_testing::data_path(std::string("typescripts/") + name + ".typescript"));
}

// Scrollback, main grid and alternate grid are joined, so a search finds its text whether it has
// scrolled off or sits on the grid that is not active at the end. The alternate grid may have no
// rows at all, hence the check.
std::string all_text(const Emulator& e) {
  std::string out;
  for (const Row& row : e.screen.grid.scrollback) {
    for (const Cell& cell : row.cells) out += row.text(cell);
    out += "\n";
  }
  out += screen_testing::screen_text(e.screen.grid);
  if (!e.screen.alternate_grid.rows.empty())
    out += screen_testing::screen_text(e.screen.alternate_grid);
  return out;
}

// Feeds in chunks of a repeating odd pattern of sizes, checking the invariants after each.
void feed_checking(Emulator& e, std::string_view bytes) {
  // One pass through the eight sizes takes 4433 bytes. The small ones cut inside escape sequences
  // and multi-byte characters, while 4096 lets long runs through in a single feed.
  static constexpr std::size_t kSizes[] = {1, 7, 2, 61, 3, 250, 13, 4096};
  std::size_t pos = 0;
  for (std::size_t k = 0; pos < bytes.size(); ++k) {
    // The last chunk is cut to what is left. While pos is below the size, n is at least 1, so the
    // loop ends.
    const std::size_t n = std::min(kSizes[k % std::size(kSizes)], bytes.size() - pos);
    e.feed(bytes.substr(pos, n));
    pos += n;
    const std::string broken = check_invariants(e.screen);
    // A failed assertion returns from this helper alone; the calling test goes on with its next
    // statement. ASSERT macros also need the function to return void.
    ASSERT_EQ(broken, "") << "after byte " << pos;
  }
}

TEST(RealPrograms, InvariantsHoldAfterEveryChunk) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    const std::string bytes = fixture_bytes(f.name);
    // A recording that is nearly empty would pass the invariant checks without exercising
    // anything, so its size is checked first.
    ASSERT_GT(bytes.size(), 1000u);
    Emulator e({.cols = 80, .rows = 24}, 2048);
    feed_checking(e, bytes);
    EXPECT_NE(all_text(e).find(f.must_show), std::string::npos) << all_text(e);
  }
}

// The edits land on halves of wide characters. With 80 columns, the first row starts with three
// wide characters in columns 1 to 6; after the cursor goes home, a new one covers columns 1 and 2,
// ESC[2X erases the pair in columns 3 and 4, and ESC[3G puts another wide character there. The
// string ends with a combining mark on a wide character.
const std::string kCjkMix =
    "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97 wide\xef\xbc\xa1 e\xcc\x81 "
    "\xf0\x9f\x98\x80\r\n\x1b[2@\xe4\xb8\xad\x1b[P"
    "\x1b[1;1H\xe6\x96\x87\x1b[2X\x1b[3G\xe5\xad\x97\x1b[L\x1b[M\x1b["
    "2J\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xcc\x81";

TEST(TinyGrids, WideCharactersAndRealProgramsKeepInvariants) {
  const base::TerminalGrid sizes[] = {{.cols = 1, .rows = 1},
                                      {.cols = 2, .rows = 1},
                                      {.cols = 5, .rows = 1},
                                      {.cols = 1, .rows = 5},
                                      {.cols = 3, .rows = 2}};
  for (const base::TerminalGrid size : sizes) {
    // The trace reads rows by columns, so the size with 5 columns and 1 row is shown as 1x5.
    SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.cols));
    Emulator e(size, 16);
    feed_checking(e, kCjkMix);
    for (const Fixture& f : kFixtures) feed_checking(e, fixture_bytes(f.name));
    // The same emulator is used throughout, so this second pass starts from whatever cursor,
    // region, modes and cells the recordings left behind, unlike the first, which starts on a new
    // screen.
    feed_checking(e, kCjkMix);
  }
}

TEST(TinyGrids, OneColumnGridHoldsWideCharactersAsSingleCells) {
  Emulator e({.cols = 1, .rows = 3}, 0);
  // The literal is split before the letter a because a hex escape takes all the hex digits that
  // follow it, and a is one.
  e.feed(
      "\xe4\xb8\xad"
      "a\xe6\x96\x87");
  EXPECT_EQ(screen_testing::screen_text(e.screen.grid), "\xe4\xb8\xad\na\n\xe6\x96\x87\n");
  // Three characters fill three rows without scrolling. Column 1 is one past the only column: the
  // cursor waits there, and the wrap is made when the next character is printed.
  EXPECT_EQ(e.screen.grid.pos, (GridPos{2, 1}));
  for (const Row& row : e.screen.grid.rows) EXPECT_FALSE(row.cells[0].is_wide());
}

std::vector<std::string> split_invariance_inputs() {
  std::vector<std::string> inputs;
  for (const Fixture& f : kFixtures) inputs.push_back(fixture_bytes(f.name));
  inputs.push_back(kCjkMix);
  // Mixes titles ended by BEL and by ESC \, a DCS and an APC string, a switch to the alternate
  // screen and back, cursor save and restore, and malformed UTF-8. The SGR ends with a colon group
  // of five values, 38:2:1:2:3, which replaces the indexed red of 31 with the direct colour 1, 2,
  // 3. Literals break after \x1b where a hex digit follows.
  inputs.push_back(
      "\x1b]2;t\xc3\xa9tle\x07\x1b]0;a;b\x1b\\\x07\x1b[1;31;38:2:1:2:3mX\x1b[?"
      "1049h\x1bPqdata\x1b\\Y\x1b_x\x1b\\"
      "\x1b[?1049l\x1b"
      "7\x1b[5;5H\x1b"
      "8\xe4\xb8\xad\xff\xc3"
      "Z\x1b"
      "c\x1b[3S");
  return inputs;
}

// The cuts must be in ascending order and at most the size of the input, since cut - pos is
// unsigned and would wrap round. Equal cuts are fine and give an empty feed: cuts 3, 3 and 8 in
// ten bytes feed 3, 0, 5 and 2 bytes. The emulator stays the caller's; the returned pointer is
// just its address.
Emulator* fed_in_pieces(std::string_view bytes, const std::vector<std::size_t>& cuts, Emulator& e) {
  std::size_t pos = 0;
  for (const std::size_t cut : cuts) {
    e.feed(bytes.substr(pos, cut - pos));
    pos = cut;
  }
  e.feed(bytes.substr(pos));
  return &e;
}

TEST(SplitInvariance, WholeRandomSplitsAndBytewiseGiveTheSameScreen) {
  std::mt19937 rng(12345);
  for (const std::string& input : split_invariance_inputs()) {
    for (const base::TerminalGrid size :
         {base::TerminalGrid{.cols = 80, .rows = 24}, base::TerminalGrid{.cols = 13, .rows = 7}}) {
      Emulator whole(size, 100);
      whole.feed(input);
      const std::string expected = dump_emulator(whole);
      Emulator bytewise(size, 100);
      // Here each multi-byte character and each escape sequence is spread over several feeds, so
      // the parser has to carry its state across all of them.
      for (char c : input) bytewise.feed(std::string_view(&c, 1));
      EXPECT_EQ(dump_emulator(bytewise), expected);
      for (int round = 0; round < 5; ++round) {
        std::vector<std::size_t> cuts;
        // Both ends are included, so a cut at 0 or at the full size gives an empty first or last
        // piece. The 40 cuts make 41 feeds, and fed_in_pieces relies on the sort below.
        std::uniform_int_distribution<std::size_t> pick(0, input.size());
        for (int i = 0; i < 40; ++i) cuts.push_back(pick(rng));
        std::sort(cuts.begin(), cuts.end());
        Emulator split(size, 100);
        fed_in_pieces(input, cuts, split);
        EXPECT_EQ(dump_emulator(split), expected);
      }
    }
  }
}

TEST(FastPath, AsciiRunsPrintExactlyLikeCharacterByCharacter) {
  std::mt19937 rng(99);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  static const char* const pieces[] = {
      "\xe4\xb8\xad", "ab",          "\x1b[31m",    "\r\n",    "\x1b[3G", "e\xcc\x81", "\x1b[2;1H",
      "\x1b[1;5r",    "\x1b[?1049h", "\x1b[?1049l", "\x1b[4@", "\x1b[K",  "xyz"};
  for (int round = 0; round < 200; ++round) {
    // Rows drawn first, then columns.
    const auto rows = static_cast<std::uint16_t>(pick(1, 6));
    const base::TerminalGrid size{.cols = static_cast<std::uint16_t>(pick(1, 9)), .rows = rows};
    Emulator run(size, 3), chars(size, 3);
    for (int step = 0; step < 30; ++step) {
      std::string prefix;
      for (int i = pick(0, 3); i > 0; --i)
        prefix += pieces[pick(0, static_cast<int>(std::size(pieces)) - 1)];
      // The prefix gives both screens the same starting state: a wide character under the cursor,
      // a scroll region, the alternate screen or a coloured pen. Its pieces are complete
      // sequences, so nothing is left open in the parser when the screen is then called directly.
      run.feed(prefix);
      chars.feed(prefix);
      std::string text;
      for (int i = pick(1, 25); i > 0; --i) text += static_cast<char>(pick(0x20, 0x7E));
      // These calls go round the parser, so the text is kept to 0x20 to 0x7E, with no controls
      // among it. Up to 25 characters on at most 9 columns cross the row end several times in one
      // call.
      run.screen.print_ascii(text);
      for (const char c : text) chars.screen.print_char(static_cast<char32_t>(c));
      ASSERT_EQ(dump_emulator(run), dump_emulator(chars)) << "round " << round << " step " << step;
    }
  }
}

// Every handler call but print_text passed on, so the parser prints text character by character.
class PerCharacterHandler : public VtHandler {
 public:
  explicit PerCharacterHandler(ScreenHandler& inner) : inner_(inner) {}
  void print(char32_t c) override { inner_.print(c); }
  void print_ascii(std::string_view text) override { inner_.print_ascii(text); }
  void execute(std::uint8_t control) override { inner_.execute(control); }
  // csi_plain is not overridden, just as print_text is not. The comparisons with the general path
  // rely on control sequences arriving here, with their full parameters and intermediates.
  void csi_dispatch(const VtParams& params, const VtIntermediates& intermediates,
                    char final_byte) override {
    inner_.csi_dispatch(params, intermediates, final_byte);
  }
  void esc_dispatch(const VtIntermediates& intermediates, char final_byte) override {
    inner_.esc_dispatch(intermediates, final_byte);
  }
  void osc_dispatch(const OscParams& params) override { inner_.osc_dispatch(params); }

 private:
  // Held by reference, so the ScreenHandler must outlive this object, and that handler in turn
  // refers to a Screen and a ScreenEvents. The tests declare them in that order: screen, events,
  // handler, wrapper.
  ScreenHandler& inner_;
};

TEST(FastPath, TextRunsPrintExactlyLikeTheParsersCharacterPath) {
  std::mt19937 rng(58);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Wide and narrow characters, marks, what prints nothing (U+FFFD, C1 as characters), malformed
  // and cut sequences, controls and sequences between them.
  static const char* const pieces[] = {"ab",           "\xe4\xb8\xad", "\xea\xb0\x80",
                                       "\xcc\x81",     "\xef\xb8\x8f", "\xf0\x9f\x98\x80",
                                       "\xe2\x94\x80", "\xc3\xa9",     "\xef\xbf\xbd",
                                       "\xc2\x85",     "\xff",         "\xc0\x80",
                                       "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                       "\xe4\xb8",     "\xf0\x9f\x98", "\r\n",
                                       "\b",           "\x1b[31m",     "\x1b[3G",
                                       "\x1b[2@",      "\x1b[K",       "\x7f",
                                       "\x1b[?1049h"};
  for (int round = 0; round < 200; ++round) {
    // Rows drawn first, then columns.
    const auto rows = static_cast<std::uint16_t>(pick(1, 6));
    const base::TerminalGrid size{.cols = static_cast<std::uint16_t>(pick(1, 9)), .rows = rows};
    std::string bytes;
    // Pieces are joined without regard to character boundaries, so a cut-off sequence such as e4
    // b8 meets text, a control, an escape or another broken sequence, and both paths must resolve
    // it alike.
    for (int i = pick(1, 60); i > 0; --i)
      bytes += pieces[pick(0, static_cast<int>(std::size(pieces)) - 1)];
    Emulator runs(size, 3);
    Screen screen(size, 3, true);
    ScreenEvents events;
    ScreenHandler inner(screen, events);
    PerCharacterHandler chars(inner);
    VtParser parser;
    for (std::size_t pos = 0; pos < bytes.size();) {
      const std::size_t n =
          std::min<std::size_t>(static_cast<std::size_t>(pick(1, 40)), bytes.size() - pos);
      // Both sides get the same pieces, so a difference can come from the handler's text path and
      // not from where the bytes were cut.
      runs.feed(std::string_view(bytes).substr(pos, n));
      parser.feed(std::string_view(bytes).substr(pos, n), chars);
      pos += n;
    }
    ASSERT_EQ(screen_testing::dump_grid(runs.screen.grid), screen_testing::dump_grid(screen.grid))
        << "round " << round;
    ASSERT_EQ(screen_testing::dump_grid(runs.screen.alternate_grid),
              screen_testing::dump_grid(screen.alternate_grid))
        << "round " << round;
  }
}

// A control sequence of a random shape: parameters missing, empty, zero, at and past their
// limits (the value's and the count's), now and then a sub-parameter, a private marker or an
// intermediate that sends it the general way.
std::string random_sequence(std::mt19937& rng) {
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // 65535 is the largest value 16 bits hold, and 65536 and 99999999 lie past it. 255 and 256 sit
  // on either side of the colour limit, and 00 and 0001 have leading zeros that must not change
  // the value.
  static const char* const values[] = {"",    "0",     "1",     "2",        "3",  "5",
                                       "7",   "22",    "38",    "48",       "4",  "255",
                                       "256", "65535", "65536", "99999999", "00", "0001"};
  static const char finals[] = "@ABCDEFGHJKLMPSTXdfmrhlcq";
  std::string out = "\x1b[";
  if (pick(0, 19) == 0) out += pick(0, 1) ? "?" : ">";
  // One sequence in six may have up to 18 parameters, the others at most 5. A count of 0 leaves
  // just the introducer and the final byte, where a missing value takes its default.
  const int count = pick(0, 5) == 0 ? pick(0, 18) : pick(0, 5);
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += pick(0, 29) == 0 ? ":" : ";";
    out += pick(0, 2) ? values[pick(0, static_cast<int>(std::size(values)) - 1)]
                      : std::to_string(pick(0, 130));
  }
  // Without a private marker, the space is the first intermediate. csi_dispatch then ignores the
  // sequence, so the plain path must not act on it either.
  if (pick(0, 29) == 0) out += " ";
  // The array also holds the string's closing zero, so its size is 26 for 25 letters. The last
  // index that may be drawn is therefore the size less 2, which is 24, the letter q.
  return out + finals[pick(0, static_cast<int>(std::size(finals)) - 2)];
}

// The cells, cursor, region, pen and modes of a screen.
std::string screen_state(const Screen& screen) {
  // Both grids are included because a sequence may have switched between them. ScreenEvents has no
  // part in the text, so general_path_state needs to return nothing but this.
  return screen_testing::dump_grid(screen.grid) + screen_testing::dump_grid(screen.alternate_grid) +
         "pen " + screen_testing::describe_attrs(screen.attrs) + " modes " +
         std::to_string(screen.modes);
}

// screen_state after `bytes` went the general way: text character by character, every control
// sequence through csi_dispatch.
std::string general_path_state(base::TerminalGrid size, std::string_view bytes) {
  // The Emulators compared with this state are built with the same scrollback limit of 3. Keep the
  // two equal, so that the path taken is the one difference between them.
  Screen screen(size, 3, true);
  ScreenEvents events;
  ScreenHandler inner(screen, events);
  PerCharacterHandler general(inner);
  VtParser parser;
  parser.feed(bytes, general);
  return screen_state(screen);
}

// Whatever the sequences are and however the bytes are cut, the screen's plain path acts as the
// general path: the same cells, cursor, region, pen and modes.
TEST(FastPath, PlainSequencesActExactlyLikeTheGeneralPath) {
  std::mt19937 rng(777);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  static const char* const text[] = {"ab", "\xe4\xb8\xad", "\r\n", "xyz w", "\xe2\x94\x80"};
  for (int round = 0; round < 150; ++round) {
    // Rows drawn first, then columns.
    const auto rows = static_cast<std::uint16_t>(pick(1, 8));
    // Every third round has 80 columns, where the short texts seldom reach the row end; the others
    // have 1 to 12, where they wrap often.
    const auto cols = static_cast<std::uint16_t>(round % 3 == 0 ? 80 : pick(1, 12));
    const base::TerminalGrid size{.cols = cols, .rows = rows};
    std::string bytes;
    for (int i = pick(1, 12); i > 0; --i)
      bytes +=
          pick(0, 2) ? random_sequence(rng) : text[pick(0, static_cast<int>(std::size(text)) - 1)];
    const std::string expected = general_path_state(size, bytes);
    // A cut at 0 feeds nothing and then the whole input, so the uncut case is covered as well.
    // Each cut starts from a new Emulator, since the state must not carry over.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      Emulator fast(size, 3);
      fast.feed(std::string_view(bytes).substr(0, cut));
      fast.feed(std::string_view(bytes).substr(cut));
      ASSERT_EQ(screen_state(fast.screen), expected) << "round " << round << " cut " << cut;
    }
  }
}

// Colours between text runs change the pen inside the screen's text path. Every form in the
// table, between ASCII and between multi-byte text, fed whole and cut at every byte, leaves the
// screen and the pen as the general path does: the common forms, the extended colours, values at
// and past their limits, the shapes the text path leaves to the parser (sub-parameters, markers,
// intermediates, too many values) and sequences broken by a control, CAN or the wrong final.
TEST(FastPath, ColoursBetweenTextRunsActExactlyLikeTheGeneralPath) {
  // Several forms must leave a colour as it was: in 38;5;256 the index is past 255, and in
  // 48;2;255;0;65535 the last component is. For 38;2;0255;1;2 the short reading stops after three
  // digits, finds a 5 where it needs a semicolon, and leaves the sequence to the general one. The
  // digit after \x18 is written \x31 because a plain 1 would be read as part of the hex escape.
  static const char* const forms[] = {"\x1b[m",
                                      "\x1b[0m",
                                      "\x1b[00m",
                                      "\x1b[1m",
                                      "\x1b[2m",
                                      "\x1b[22m",
                                      "\x1b[7m",
                                      "\x1b[27m",
                                      "\x1b[31m",
                                      "\x1b[1;32m",
                                      "\x1b[01;34m",
                                      "\x1b[39;49m",
                                      "\x1b[97m",
                                      "\x1b[107m",
                                      "\x1b[38;5;208m",
                                      "\x1b[48;5;17m",
                                      "\x1b[38;5;256m",
                                      "\x1b[38;5m",
                                      "\x1b[38;2;1;2;3m",
                                      "\x1b[48;2;255;0;65535m",
                                      "\x1b[38;2;1;2m",
                                      "\x1b[38;2;255;255;255m",
                                      "\x1b[48;2;0;9;99m",
                                      "\x1b[48;2;256;0;0m",
                                      "\x1b[38;2;1;2;999m",
                                      "\x1b[38;2;0255;1;2m",
                                      "\x1b[38;2;1;2;99999999999m",
                                      "\x1b[38;2;1;2;3;4m",
                                      "\x1b[38;2;1;2;3;1m",
                                      "\x1b[38;2;1;2;3;m",
                                      "\x1b[48;2;;;m",
                                      "\x1b[38;2;1;;3m",
                                      "\x1b[38;2;1:2;3m",
                                      "\x1b[38;2;1;2;3H",
                                      "\x1b[38;3;1;2;3m",
                                      "\x1b[28;2;1;2;3m",
                                      "\x1b[38;2;1;2;3",
                                      "\x1b[38;7m",
                                      "\x1b[;1m",
                                      "\x1b[1;;4m",
                                      "\x1b[65536m",
                                      "\x1b[38:5:9m",
                                      "\x1b[38:2::1:2:3m",
                                      "\x1b[?1m",
                                      "\x1b[>4;2m",
                                      "\x1b[1 m",
                                      "\x1b[1\r2m",
                                      "\x1b[3\x18\x31m",
                                      "\x1b[1;2;3;4;5;7;22;23;24;27;31;41;1;2;3;4;7m",
                                      "\x1b[1;2;3;4;5;7;22;23;24;27;31;41;1;2;3;4;7;38;5;9m",
                                      "\x1b[1J",
                                      "\x1b[1n",
                                      "\x1b[",
                                      "\x1b[5"};
  static const char* const text[] = {"INFO ", "\xe2\x94\x80", "x"};
  // Seven columns and three rows are few enough that the repeated texts wrap, so colour changes
  // also fall next to row ends.
  const base::TerminalGrid size{.cols = 7, .rows = 3};
  for (const char* const form : forms) {
    for (const char* const before : text) {
      for (const char* const after : text) {
        // The form occurs four times: between two texts, inside an unfinished ESC[1; that its own
        // ESC breaks off, after a finished colour, and at the very end, where no bytes follow. The
        // pen starts at 35, so a form that wrongly resets or keeps the colour shows in the state.
        const std::string bytes = std::string("\x1b[35m") + before + form + after + "\x1b[1;" +
                                  form + "ok\x1b[36m" + form + before + "\r\n" + form;
        const std::string expected = general_path_state(size, bytes);
        // The cut also changes which reading is used. apply_short_sgr takes a direct colour only
        // with at least 19 bytes at hand, so the 13 bytes of ESC[38;2;1;2;3m are taken there or
        // left to the general reading depending on how much follows in the same feed.
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
          Emulator fast(size, 3);
          fast.feed(std::string_view(bytes).substr(0, cut));
          fast.feed(std::string_view(bytes).substr(cut));
          ASSERT_EQ(screen_state(fast.screen), expected)
              << testing::PrintToString(bytes) << " cut " << cut;
        }
      }
    }
  }
}

// A full-screen program's redraw: rows addressed, coloured, drawn with box characters and text,
// erased to their end, the sequences between the text runs of every shape the handler's text
// path reads on its own and of shapes it leaves to the parser. Fed whole, cut at random and byte
// by byte, the screen equals the general path's.
TEST(FastPath, RedrawsActExactlyLikeTheGeneralPath) {
  std::mt19937 rng(2026);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // The unfinished ESC[ draws in what comes next: before 12345 the digits become its parameter,
  // and the byte after them goes on with the sequence. ESC[;H has two empty values, which count_at
  // turns into row 1, column 1.
  static const char* const between[] = {"\x1b[1m",
                                        "\x1b[22m",
                                        "\x1b[K",
                                        "\x1b[m",
                                        "\x1b[7m",
                                        "\x1b[3;4H",
                                        "\x1b[38;5;300m",
                                        "\x1b[38:5:9m",
                                        "\x1b[?25l",
                                        "\x1b[2 q",
                                        "\x1b[1;2;3;4;5;6;7;8;9;1;2;3;4;5;6;7;8m",
                                        "\r\n",
                                        "\x1b[",
                                        "\x1b[99999X",
                                        "\x1b[2@",
                                        "\x1b[;H"};
  static const char* const text[] = {"\xe2\x94\x82", " item ", "\xe2\x94\x80\xe2\x94\x80",
                                     "\xe4\xb8\xad", "12345",  "e\xcc\x81"};
  for (int round = 0; round < 100; ++round) {
    // Values in braces are evaluated from left to right, so the columns are drawn before the rows
    // here. Swapping the draws would change every later case of this seed.
    const base::TerminalGrid size{.cols = static_cast<std::uint16_t>(pick(1, 30)),
                                  .rows = static_cast<std::uint16_t>(pick(1, 6))};
    std::string bytes;
    for (int row = pick(1, 8); row > 0; --row) {
      // Row 0 counts as row 1, and 7 lies below the largest grid here, which has 6 rows. A red
      // value of 256 to 300 is past the limit, so the foreground keeps the colour it had, while
      // the background that follows is still set.
      bytes += "\x1b[" + std::to_string(pick(0, 7)) + ";1H\x1b[38;2;" +
               std::to_string(pick(0, 300)) + ";2;3m\x1b[48;2;1;" + std::to_string(pick(0, 9)) +
               ";3m";
      for (int k = pick(1, 12); k > 0; --k) {
        bytes += text[pick(0, static_cast<int>(std::size(text)) - 1)];
        if (pick(0, 1)) bytes += between[pick(0, static_cast<int>(std::size(between)) - 1)];
      }
      // The erase runs before the reset because it uses the pen: the rest of the row gets the
      // colours still in force.
      bytes += "\x1b[K\x1b[m";
    }
    const std::string expected = general_path_state(size, bytes);
    Emulator whole(size, 3), cut(size, 3), bytewise(size, 3);
    whole.feed(bytes);
    for (std::size_t pos = 0; pos < bytes.size();) {
      const std::size_t n =
          std::min<std::size_t>(static_cast<std::size_t>(pick(1, 50)), bytes.size() - pos);
      cut.feed(std::string_view(bytes).substr(pos, n));
      pos += n;
    }
    for (const char b : bytes) bytewise.feed(std::string_view(&b, 1));
    ASSERT_EQ(screen_state(whole.screen), expected) << "round " << round;
    ASSERT_EQ(screen_state(cut.screen), expected) << "round " << round;
    ASSERT_EQ(screen_state(bytewise.screen), expected) << "round " << round;
  }
}

// The reference for the screen's text paths: each character printed alone, its cells set field
// by field through Cell's setters, wide pairs repaired wherever the cell was, as the screen printed
// before its text paths wrote whole cells. Marks go through the screen's own per-character path.
class ReferencePrinter final : public PerCharacterHandler {
 public:
  // The screen must be the one that inner drives. Characters are written to it directly, while
  // controls and sequences reach it through inner, and both have to work on the same cursor and
  // cells.
  ReferencePrinter(ScreenHandler& inner, Screen& screen)
      : PerCharacterHandler(inner), screen_(screen) {}
  void print(char32_t c) override {
    // The same test as in ScreenHandler::print, which this override replaces. If the two differed,
    // the reference would print characters that the screen drops.
    if (c == 0xFFFD || (c >= 0x80 && c <= 0x9F)) return;
    put(c);
  }
  void print_ascii(std::string_view text) override {
    for (const char c : text) put(static_cast<unsigned char>(c));
  }

 private:
  // Prints one character in a fixed order: wrap if it does not fit, repair the wide pair it lands
  // on, write the cell, then turn the next cell into the right half of a wide character. The
  // repairs come before the write because they look at what the cell held.
  void put(char32_t c) {
    const int width = char_width(c);
    if (width == 0) {
      screen_.print_char(c);
      return;
    }
    Grid& g = screen_.active_grid();
    const TextAttrs& pen = screen_.attrs;
    const int cols = g.size.cols;
    // The cursor may stand at cols, one past the end, which makes this true for any width. A wide
    // character at column 8 of 9 wraps too, as 8 + 2 is more than 9. The min lets a one-column
    // grid take it: 0 + 1 fits, while 0 + 2 would wrap each time.
    if (g.pos.col + std::min(width, cols) > cols) {
      const int from = g.pos.row;
      g.pos.col = 0;
      // When line_feed returns true the rows have moved up, so the row just left is one higher
      // than before. From row 0 that gives -1: the row is no longer on the screen, and there is
      // nothing to mark.
      const int left = g.line_feed() ? from - 1 : from;
      if (left >= 0) {
        Row& above = g.rows[static_cast<std::size_t>(left)];
        // The row counts as wrapped only if the cursor is now on the row right below it and its
        // last cell is filled. A wide character that did not fit may leave that cell empty, and
        // then the flag is cleared.
        above.wrapped = g.pos.row == left + 1 &&
                        (above.cells.back().has_contents() || above.cells.back().is_continuation());
      }
    }
    Row& row = g.rows[g.pos.row];
    const std::size_t col = g.pos.col;
    const std::size_t size = row.cells.size();
    // Called before the cells change, with a count and not an index. The furthest cell written
    // below is col + 2, when a wide pair to the right is broken, hence col + 3, cut to the row:
    // column 8 of 9 gives 9.
    row.note_written(std::min(col + 3, size));
    // Writing on the right half of a pair leaves its left half alone, so that one is cleared with
    // the current pen.
    if (row.cells[col].is_continuation() && col > 0) row.cells[col - 1].clear(pen);
    // Writing on the left half orphans the right one. It becomes a space and is not cleared; the
    // rows are compared cell by cell, so the text path must do the same.
    if (row.cells[col].is_wide() && col + 1 < size) row.cells[col + 1].set(U' ', false, pen);
    const bool wide = width == 2 && cols >= 2;
    row.cells[col].set(c, wide, pen);
    g.pos.col = static_cast<std::uint16_t>(col + 1);
    if (!wide) return;
    row.note_wide();
    // In range, because a wide character that needed more than the columns left has already
    // wrapped, so col + 2 is at most the row's size.
    Cell& under = row.cells[col + 1];
    // The new right half may cover the left half of another pair, whose own right half must then
    // go. In a row of 9 with the cursor at column 6, that is cell 8, the last one; with it empty
    // the row can no longer count as wrapped.
    if (under.is_wide() && col + 2 < size) {
      row.cells[col + 2].clear(pen);
      if (col + 3 == size) row.wrapped = false;
    }
    // The right half has the default attributes, not the pen's. The flag is set after the clear,
    // which starts the cell afresh.
    under.clear(TextAttrs{});
    under.set_continuation(true);
    g.pos.col = static_cast<std::uint16_t>(col + 2);
  }

  Screen& screen_;
};

// Every row, scrollback row and captured row equal, cell by cell.
void expect_same_grid(const Grid& a, const Grid& b, int round) {
  // The sizes are compared first because the loop indexes b by a's row count.
  ASSERT_EQ(a.rows.size(), b.rows.size()) << "round " << round;
  for (std::size_t r = 0; r < a.rows.size(); ++r)
    ASSERT_TRUE(a.rows[r] == b.rows[r]) << "round " << round << " row " << r;
  ASSERT_EQ(a.scrollback.size(), b.scrollback.size()) << "round " << round;
  for (std::size_t r = 0; r < a.scrollback.size(); ++r)
    ASSERT_TRUE(a.scrollback[r] == b.scrollback[r]) << "round " << round << " scrollback " << r;
  // The row comparisons do not cover the cursor and the scroll region; the dump does.
  ASSERT_EQ(screen_testing::dump_grid(a), screen_testing::dump_grid(b)) << "round " << round;
}

TEST(FastPath, ScreensMatchTheFieldByFieldReferenceOnRandomOutput) {
  std::mt19937 rng(4242);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Text of every width over cells of every kind, and what rewrites or moves cells.
  static const char* const text[] = {"\xe4\xb8\xad",     "\xea\xb0\x80", "\xcc\x81", "\xef\xb8\x8f",
                                     "\xf0\x9f\x98\x80", "\xe2\x94\x82", "\xc3\xa9", "\xef\xbf\xbd",
                                     "\xc2\x85",         "\xff"};
  // An octal escape ends after three digits, so \0337 is ESC followed by the character 7 and needs
  // no split literal.
  static const char* const controls[] = {
      "\r\n",    "\r",          "\b",          "\t",        "\x1b[31m", "\x1b[1;38;2;1;2;3m",
      "\x1b[m",  "\x1b[K",      "\x1b[1K",     "\x1b[2K",   "\x1b[J",   "\x1b[1J",
      "\x1b[5X", "\x1b[2@",     "\x1b[3P",     "\x1b[2L",   "\x1b[M",   "\x1b[S",
      "\x1b[T",  "\x1b[2;4r",   "\x1b[r",      "\x1b[3;5H", "\x1b[H",   "\x1b[7G",
      "\x1bM",   "\x1b[?1049h", "\x1b[?1049l", "\0337",     "\0338",    "\033c"};
  for (int round = 0; round < 300; ++round) {
    // Rows drawn first, then columns; some grids wide enough for long runs, a few the widest.
    const auto rows = static_cast<std::uint16_t>(pick(1, 8));
    // Of the 300 rounds, 0, 100 and 200 get 4096 columns, as they are multiples of both 50 and 4.
    // The other multiples of 4 get 100 to 140, and the remaining 225 rounds 1 to 12.
    const int wide_cols = round % 50 == 0 ? 4096 : pick(100, 140);
    const auto cols = static_cast<std::uint16_t>(round % 4 == 0 ? wide_cols : pick(1, 12));
    const base::TerminalGrid size{.cols = cols, .rows = rows};
    std::string bytes;
    for (int i = pick(1, 80); i > 0; --i) {
      if (pick(0, 2) == 0) {
        // A run of up to 150 characters can pass the end of a 140-column row even from its first
        // column.
        for (int k = pick(1, 150); k > 0; --k) bytes += static_cast<char>(pick(0x20, 0x7E));
      } else if (pick(0, 1) == 0) {
        bytes += text[pick(0, static_cast<int>(std::size(text)) - 1)];
      } else {
        bytes += controls[pick(0, static_cast<int>(std::size(controls)) - 1)];
      }
    }
    Emulator fast(size, 5);
    Screen screen(size, 5, true);
    ScreenEvents events;
    ScreenHandler inner(screen, events);
    ReferencePrinter reference(inner, screen);
    VtParser parser;
    for (std::size_t pos = 0; pos < bytes.size();) {
      const std::size_t n =
          std::min<std::size_t>(static_cast<std::size_t>(pick(1, 300)), bytes.size() - pos);
      fast.feed(std::string_view(bytes).substr(pos, n));
      parser.feed(std::string_view(bytes).substr(pos, n), reference);
      pos += n;
      // Checked after each piece, so a state that is broken for a while and repaired by later
      // output still fails.
      ASSERT_EQ(check_invariants(fast.screen), "") << "round " << round;
    }
    ASSERT_EQ(check_invariants(screen), "") << "round " << round;
    expect_same_grid(fast.screen.grid, screen.grid, round);
    expect_same_grid(fast.screen.alternate_grid, screen.alternate_grid, round);
    ASSERT_EQ(fast.screen.grid.captured, screen.grid.captured) << "round " << round;
  }
}

// Text that starts at every column of a row, over cells of every kind, and runs past the row's
// end: each stretch of the text path ends where its row does, the same cells as the reference
// printed, fed whole and byte by byte.
TEST(FastPath, TextCrossingTheRowEndFromEveryColumnMatchesTheReference) {
  struct Case {
    const char* under;  // what the row held first
    const char* text;
  };
  static constexpr Case kCases[] = {
      {"", "abcdefghijklmnopq"},
      {"", "\xe2\x94\x82 ab \xe2\x94\x80\xe2\x94\x80 cd \xe2\x94\x80"},
      {"", "\xe4\xb8\xad\xe6\x96\x87x\xea\xb0\x80\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad"},
      {"\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad",
       "ab\xe2\x94\x80"
       "cdefg\xe2\x94\x80hij"},
      {"x\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad",
       "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"},
      {"",
       "e\xcc\x81"
       "a\xcc\x81\xcc\x82\xe4\xb8\xad\xcc\x81\xf0\x9f\x98\x80\xef\xb8\x8f"},
      {"\x1b[41m      \x1b[m", "\x1b[1m\xe2\x94\x80\xef\xbf\xbd\xc2\x85z\xe2\x94\x80\xe4\xb8\xad"},
  };
  // One column cannot hold a pair, two hold exactly one, and nine is odd: four pairs fill eight
  // columns and the fifth has to wrap with one column left.
  for (const std::uint16_t cols : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{9}}) {
    const base::TerminalGrid size{.cols = cols, .rows = 3};
    for (const Case& c : kCases) {
      for (std::uint16_t col = 1; col <= cols; ++col) {
        // The text is sent twice so that it runs over several rows: 17 letters make 34, which on 9
        // columns need four rows. Starting on row 2 of 3, the screen scrolls as well.
        const std::string bytes = std::string("\x1b[2;1H") + c.under + "\x1b[2;" +
                                  std::to_string(col) + "H" + c.text + c.text;
        Screen screen(size, 5, true);
        ScreenEvents events;
        ScreenHandler inner(screen, events);
        ReferencePrinter reference(inner, screen);
        VtParser parser;
        for (const char b : bytes) parser.feed(std::string_view(&b, 1), reference);
        Emulator whole(size, 5), bytewise(size, 5);
        whole.feed(bytes);
        for (const char b : bytes) bytewise.feed(std::string_view(&b, 1));
        // Packs the start column and the case's index into one number for the failure message: 306
        // is column 3 and the seventh case, which has index 6.
        const int round = col * 100 + static_cast<int>(&c - kCases);
        ASSERT_EQ(check_invariants(whole.screen), "") << "round " << round;
        expect_same_grid(whole.screen.grid, screen.grid, round);
        expect_same_grid(bytewise.screen.grid, screen.grid, round);
        ASSERT_EQ(whole.screen.grid.pos, screen.grid.pos) << "round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace quillmox::terminal_screen
