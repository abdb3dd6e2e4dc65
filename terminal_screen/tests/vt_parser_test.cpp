// The parser alone, through a handler that records every call as text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "terminal_screen/utf8_scan.hpp"
#include "terminal_screen/vt_parser.hpp"

namespace quillmox::terminal_screen {
namespace {

// Feeds byte strings to VtParser and compares the handler calls they cause with expected text.
// Recorder turns those calls into one log in call order, holding ASCII back until another kind of
// call or result() flushes it. The table tests run one input both whole and in pieces, so the fast
// paths in feed() and the state machine in step() must meet the same expectation. The last two
// tests compare decoding instead: the parser's text against a lossy UTF-8 decode, and decode_utf8
// against the three functions it combines.
class Recorder final : public VtHandler {
 public:
  std::string log;

  // Waiting ASCII is flushed first, or it would land in the log after a character that followed
  // it.
  void print(char32_t c) override {
    flush_text();
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X ", static_cast<unsigned>(c));
    log += buf;
  }
  // Text runs are merged, so the log does not depend on how the parser split them.
  void print_ascii(std::string_view text) override { text_ += text; }
  void execute(std::uint8_t control) override {
    flush_text();
    log += "exec(" + std::to_string(control) + ") ";
  }
  // Intermediates are logged before the parameters wherever they stood in the input: ESC [ 1 space
  // q becomes "csi( 1q) ".
  void csi_dispatch(const VtParams& params, const VtIntermediates& inter,
                    char final_byte) override {
    flush_text();
    log += "csi(" + std::string(inter.view()) + describe(params) + final_byte + ") ";
  }
  // Marked, so a test sees which sequences the parser offers as plain values; the log is then
  // the same as csi_dispatch's.
  void csi_plain(std::span<const std::uint16_t> values, char final_byte) override {
    if (mark_plain) log += "plain:";
    // The base version builds a VtParams from the values and calls csi_dispatch, which lands in
    // the override above and writes the entry itself.
    VtHandler::csi_plain(values, final_byte);
  }
  void esc_dispatch(const VtIntermediates& inter, char final_byte) override {
    flush_text();
    log += "esc(" + std::string(inter.view()) + final_byte + ") ";
  }
  void osc_dispatch(const OscParams& params) override {
    flush_text();
    // The count covers parameters that were not stored, so it can be larger than the number of
    // bars after it.
    log += "osc(" + std::to_string(params.count());
    for (std::size_t i = 0; i < params.stored(); ++i) {
      const std::string_view p = params.param(i);
      // Parameters over 20 bytes are logged as their size, which keeps the 64 KiB cases readable
      // on failure.
      log += "|" + (p.size() > 20 ? std::to_string(p.size()) + "B" : std::string(p));
    }
    log += ") ";
  }
  void dcs_hook(const VtParams& params, const VtIntermediates& inter, char final_byte) override {
    flush_text();
    log += "hook(" + std::string(inter.view()) + describe(params) + final_byte + ") ";
  }
  // Content is only counted and leaves no trace in the log, so the log is the same for any length
  // of DCS data.
  void dcs_put(std::uint8_t) override { ++dcs_bytes; }
  void dcs_unhook() override {
    flush_text();
    log += "unhook ";
  }
  // Text at the end of the input has no later call to flush it, so tests read the log through
  // here. A second call adds nothing, since text_ is then empty.
  std::string result() {
    flush_text();
    return log;
  }
  std::size_t dcs_bytes = 0;
  bool mark_plain = false;

 private:
  // Groups are joined by ";" and values inside a group by ":", so 38:2:1 and 38;2;1 stay
  // distinguishable. No parameters give an empty string.
  static std::string describe(const VtParams& params) {
    std::string out;
    for (std::size_t g = 0; g < params.group_count(); ++g) {
      if (g) out += ";";
      const auto group = params.group(g);
      for (std::size_t i = 0; i < group.size(); ++i)
        out += (i ? ":" : "") + std::to_string(group[i]);
    }
    return out;
  }
  void flush_text() {
    if (text_.empty()) return;
    log += "\"" + text_ + "\" ";
    text_.clear();
  }
  std::string text_;
};

std::string parse(std::string_view bytes) {
  VtParser parser;
  Recorder r;
  parser.feed(bytes, r);
  return r.result();
}

// A one-byte feed cannot hold a whole sequence or multi-byte character, so these go through step()
// and rest on the state kept between feeds.
std::string parse_bytewise(std::string_view bytes) {
  VtParser parser;
  Recorder r;
  for (char c : bytes) parser.feed(std::string_view(&c, 1), r);
  return r.result();
}

// Expected logs end in a space, since each entry carries its own. A plain literal with a zero byte
// in it would be cut there on conversion to std::string.
struct ParseCase {
  std::string input;
  std::string expected;
};

TEST(VtParserTest, Table) {
  // The ";" after 40 leaves an empty last parameter, so 41 values are offered and VtParams::push
  // drops those after the 32nd.
  const std::string many_params = [] {
    std::string s = "\x1b[";
    for (int i = 1; i <= 40; ++i) s += std::to_string(i) + ";";
    return s + "m";
  }();
  const std::string first_32 = [] {
    std::string s = "csi(";
    for (int i = 1; i <= 32; ++i) s += (i > 1 ? ";" : "") + std::to_string(i);
    return s + "m) ";
  }();
  // An empty parameter counts as 0 once a separator is seen: in ESC [ ; H the ";" pushes 0 and
  // finish_params pushes another, while ESC [ H pushes none. Some literals are split because a hex
  // escape would otherwise take the hex digits after it as its own.
  const ParseCase cases[] = {
      {"ab\x1b[1;2Hcd", "\"ab\" csi(1;2H) \"cd\" "},
      {"\x1b[H\x1b[;H\x1b[5;H", "csi(H) csi(0;0H) csi(5;0H) "},
      {"\x1b[99999999A", "csi(65535A) "},
      {"\x1b[38:2:1:2:3m\x1b[38;2;1;2;3m", "csi(38:2:1:2:3m) csi(38;2;1;2;3m) "},
      {"\x1b[:5m", "csi(0:5m) "},
      {many_params, first_32},
      {"\x1b[?1049h\x1b[>0c\x1b[=1c\x1b[<1m", "csi(?1049h) csi(>0c) csi(=1c) csi(<1m) "},
      {"\x1b[1 !\"#p", "csi( !1p) "},  // parameters before intermediates, only two kept
      {"\x1b[1?h", ""},                // a private marker after parameters: ignored
      {"\x1b[ 1p", ""},                // parameters after an intermediate: ignored
      {"\x1b(B\x1b#8\x1b"
       "7",
       "esc((B) esc(#8) esc(7) "},
      {"\x1b\x1b[A", "csi(A) "},
      {"\x1b[1\x0d;2H", "exec(13) csi(1;2H) "},
      {"\x1b[1\x18;2H", "\";2H\" "},
      {"\x1b]2;hi\x07", "osc(2|2|hi) "},
      {"\x1b]2;hi\x1b\\", "osc(2|2|hi) "},
      {"\x1b]2;h\ni\x07", "osc(2|2|hi) "},
      {"\x1b]2;hi\x1b[A", "csi(A) "},  // ESC without "\" abandons the string
      {"\x1b]2;hi\x1a"
       "x",
       "\"x\" "},
      {"\x1b]0;a;b;c\x07", "osc(4|0|a|b|c) "},
      {"\x1b]" + std::string(20, ';') + "\x07", "osc(21||||||||||||||||) "},
      {"\x1b]2;\xe4\xb8\x9c\x07", "osc(2|2|\xe4\xb8\x9c) "},  // 0x9C inside UTF-8 is no ST
      {"\x1bPq#0;1\x1b\\x", "hook(q) unhook \"x\" "},
      {"\x1bP1;2|ab\x18"
       "x",
       "hook(1;2|) unhook \"x\" "},
      {"\x1b_app\x07more\x1b\\x", "\"x\" "},
      {"\x1bXsos\x1b\\\x1b^pm\x1b\\y", "\"y\" "},
      {"a\x7f"
       "b",
       "\"ab\" "},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "U+00E9 U+4E2D U+1F600 "},
      {"\x9b"
       "1m",
       "U+FFFD \"1m\" "},
      {"\x80\xbf", "U+FFFD U+FFFD "},
      {"\xe4\xb8"
       "A",
       "U+FFFD \"A\" "},
      {"\xe4\x1b[A", "U+FFFD csi(A) "},
      {"\xe4\n", "U+FFFD exec(10) "},
      {"\xe4\xc3\xa9", "U+FFFD U+00E9 "},
      {"\xed\xa0\x80", "U+FFFD U+FFFD U+FFFD "},  // a surrogate
      {"\xf4\x90\x80\x80", "U+FFFD U+FFFD U+FFFD U+FFFD "},
      {"\xc0\xaf\xff", "U+FFFD U+FFFD U+FFFD "},
      {"\x1b[1\xc3\xa9", "U+00E9 "},  // a high byte abandons the sequence and is text
      {"\x1b\xc3\xa9x", "U+00E9 \"x\" "},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse(c.input), c.expected);
    EXPECT_EQ(parse_bytewise(c.input), c.expected);
  }
}

// Unlike many_params there is no ";" at the end, so the sequence has exactly count values: 2 gives
// ESC [ 1;2m.
std::string numbered_params(int count) {
  std::string s = "\x1b[";
  for (int i = 1; i <= count; ++i) s += (i > 1 ? ";" : "") + std::to_string(i);
  return s + "m";
}

// Which sequences are offered as plain values (whole in one feed, nothing but digits and ";",
// at most kMaxPlainValues) and which go the general way; the parameters are the same either way.
TEST(VtParserTest, PlainSequencesAreOfferedAsValuesAndTheRestGoTheGeneralWay) {
  // The cases with 16 and 17 values sit on either side of this limit; a changed limit stops the
  // build here until they are adapted.
  static_assert(VtHandler::kMaxPlainValues == 16);
  // Drops ESC and "[" but keeps the final byte, leaving "1;2;...;16m" for the expected log.
  const std::string sixteen = numbered_params(16).substr(2);
  const std::string seventeen = numbered_params(17).substr(2);
  const ParseCase cases[] = {
      {"\x1b[m\x1b[0m\x1b[;m", "plain:csi(m) plain:csi(0m) plain:csi(0;0m) "},
      {"\x1b[12;80H\x1b[H\x1b[;5f", "plain:csi(12;80H) plain:csi(H) plain:csi(0;5f) "},
      {"\x1b[65535A\x1b[65536B\x1b[0099999999999C",
       "plain:csi(65535A) plain:csi(65535B) "
       "plain:csi(65535C) "},
      {"\x1b[38;2;255;0;7m\x1b[K\x1b[2J", "plain:csi(38;2;255;0;7m) plain:csi(K) plain:csi(2J) "},
      {numbered_params(16), "plain:csi(" + sixteen + ") "},
      {numbered_params(17), "csi(" + seventeen + ") "},
      {"\x1b[38:2::1:2:3m\x1b[1:m", "csi(38:2:0:1:2:3m) csi(1:0m) "},
      {"\x1b[?25h\x1b[>c\x1b[1 q\x1b[1$p", "csi(?25h) csi(>c) csi( 1q) csi($1p) "},
      {"\x1b[1\r;2H", "exec(13) csi(1;2H) "},
      {"\x1b[1;2\x1b[3A", "csi(3A) "},  // read on byte by byte from the cut sequence
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input);
    VtParser parser;
    Recorder whole;
    whole.mark_plain = true;
    parser.feed(c.input, whole);
    EXPECT_EQ(whole.result(), c.expected);
    // Split anywhere: the same calls with the same parameters (a cut sequence goes the general
    // way).
    std::string unmarked = c.expected;
    // The split runs are recorded without marks, because a cut between two sequences leaves both
    // whole and still plain, while a cut inside one does not.
    for (std::size_t at; (at = unmarked.find("plain:")) != std::string::npos;)
      unmarked.erase(at, 6);
    // Both parts are non-empty, and one parser takes them in order, so a half-read sequence has to
    // survive the end of the first feed.
    for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
      VtParser split_parser;
      Recorder split;
      split_parser.feed(std::string_view(c.input).substr(0, cut), split);
      split_parser.feed(std::string_view(c.input).substr(cut), split);
      EXPECT_EQ(split.result(), unmarked) << "cut at " << cut;
    }
  }
}

TEST(VtParserTest, OscStoresAtMost64KiBButCountsEverySemicolon) {
  const std::string long_text(100 * 1024, 'x');
  // The limit covers the whole string, "2;" included: 65536 - 2 = 65534 bytes are left for the
  // text.
  EXPECT_EQ(parse("\x1b]2;" + long_text + "\x07"), "osc(2|2|65534B) ");
  // Both semicolons come after the buffer is full: they raise the count to 4, but their parameters
  // get no start position and are not stored.
  EXPECT_EQ(parse("\x1b]2;" + long_text + ";y;z\x07"), "osc(4|2|65534B) ");
}

TEST(VtParserTest, DcsContentIsPassedButNeverKept) {
  VtParser parser;
  Recorder r;
  parser.feed("\x1bPq" + std::string(10000, '#') + "\x1b\\", r);
  // The closing ESC and backslash are not content: step() handles both before it reaches dcs_put.
  EXPECT_EQ(r.dcs_bytes, 10000u);
  EXPECT_EQ(r.result(), "hook(q) unhook ");
}

TEST(VtParserTest, TextDecodingMatchesLossyUtf8) {
  // Printable text without controls: the printed characters equal a lossy decode, split or not.
  std::string bytes;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::uint32_t seed = 7;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Taken from the middle bits, as the low bits of such a generator repeat after short periods.
    const auto b = static_cast<unsigned char>(seed >> 16);
    // Controls and DEL become 'a': the parser would execute or drop them, or start a sequence at
    // ESC, while the lossy decode knows only text.
    bytes += static_cast<char>(b < 0x20 || b == 0x7F ? 'a' : b);
  }
  std::string expected;
  const std::string lossy = base::utf8_lossy(bytes);
  // The loop has no step of its own and relies on decode_utf8_at to move pos on.
  for (std::size_t pos = 0; pos < lossy.size();) {
    const char32_t c = base::decode_utf8_at(lossy, pos);
    if (c < 0x80) {
      expected += static_cast<char>(c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "<%X>", static_cast<unsigned>(c));
      expected += buf;
    }
  }
  // Writes text in the same form as expected, with no marks around runs, so the way the parser
  // splits them cannot show. A control or a dispatched sequence adds a "!" that breaks the
  // comparison.
  class Text final : public VtHandler {
   public:
    std::string out;
    void print(char32_t c) override {
      char buf[16];
      std::snprintf(buf, sizeof buf, "<%X>", static_cast<unsigned>(c));
      out += buf;
    }
    void print_ascii(std::string_view t) override { out += t; }
    void execute(std::uint8_t) override { out += "!"; }
    void csi_dispatch(const VtParams&, const VtIntermediates&, char) override { out += "!"; }
    void esc_dispatch(const VtIntermediates&, char) override { out += "!"; }
    void osc_dispatch(const OscParams&) override { out += "!"; }
  };
  Text whole, split;
  VtParser a, b;
  a.feed(bytes, whole);
  // Pieces of three bytes cut every four-byte character and, depending on position, shorter ones
  // too. The last piece is a single byte, as 4000 = 3 * 1333 + 1.
  for (std::size_t i = 0; i < bytes.size(); i += 3)
    b.feed(std::string_view(bytes).substr(i, 3), split);
  EXPECT_EQ(whole.out, expected);
  EXPECT_EQ(split.out, expected);
}

// The one-load decoder against the byte-wise functions it stands for: every lead byte, every
// second byte, later bytes at and around the continuation range's edges, every length of what
// may be read.
TEST(Utf8ScanTest, OneLoadDecodingEqualsTheBytewiseFunctions) {
  static constexpr std::uint8_t kLater[] = {0x00, 0x41, 0x7F, 0x80, 0x8F,
                                            0x90, 0xA0, 0xBF, 0xC0, 0xFF};
  // The counters are wider than a byte: a std::uint8_t would wrap from 0xFF to 0 and the loop
  // would not end.
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
    for (unsigned second = 0; second <= 0xFF; ++second) {
      for (const std::uint8_t third : kLater) {
        for (const std::uint8_t fourth : kLater) {
          const std::uint8_t bytes[] = {static_cast<std::uint8_t>(lead),
                                        static_cast<std::uint8_t>(second), third, fourth, 0x41};
          // Fewer than four bytes take the byte-wise fallback; on a little-endian machine four and
          // five take the single load, and the fifth byte must not change the result.
          for (std::size_t available = 1; available <= std::size(bytes); ++available) {
            const Utf8Char got = decode_utf8(bytes, available);
            const std::size_t len = whole_utf8_char(bytes, available);
            ASSERT_EQ(got.len, len) << lead << " " << second << " " << available;
            // There is nothing to compare without a character, and decode_whole_utf8 would treat a
            // length of 0 as four bytes.
            if (len == 0) continue;
            ASSERT_EQ(got.value, decode_whole_utf8(bytes, len)) << lead << " " << second;
            // The first byte is the lowest: C3 A9 has the value 0xE9 and packs to 0xA9C3, with the
            // bytes read beyond the character masked out.
            ASSERT_EQ(got.packed, packed_utf8(bytes, len, available)) << lead << " " << second;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillmox::terminal_screen
