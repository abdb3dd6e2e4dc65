/*
 * Tests the console's handling of typed bytes: the filter that strips terminal replies and counts
 * Ctrl-G, the tracker that learns mouse modes from the program's output, and the rewriting of
 * wheel reports into the encoding those modes ask for. The filter and the tracker keep an
 * unfinished sequence in a carry between calls, so several tests feed the same bytes whole, one by
 * one and at random cuts, and require equal results.
 */
#include <gtest/gtest.h>

#include "relay_child/console/input_filter.hpp"
#include "relay_child/console/mouse_wheel.hpp"
#include "relay_child/tests/stream_cuts.hpp"

namespace quillmox::relay_child {
namespace {

struct Typed {
  std::string keys, carry;
  std::size_t ctrl_g = 0;
  friend bool operator==(const Typed&, const Typed&) = default;
};

// Runs the chunks through one filter and adds up what comes out. The carry is read after the last
// chunk, so bytes still held back show up in the comparison.
Typed type(std::size_t bound, const std::vector<std::string_view>& chunks) {
  InputFilter f(bound);
  Typed t;
  for (auto chunk : chunks) {
    FilteredInput out = filter_local_input(f, chunk);
    t.keys += out.keys;
    t.ctrl_g += out.ctrl_g_count;
  }
  t.carry = f.carry;
  return t;
}

using test_support::random_cuts;

std::vector<std::string_view> bytes_of(std::string_view data) {
  return test_support::byte_cuts(data);
}

TEST(InputFilter, Table) {
  struct Case {
    std::string in, keys;
    std::size_t ctrl_g;
  };
  // Replies such as colours, focus and device attributes vanish, while near misses stay: ESC[0c
  // lacks the ? or >, and ESC[t has no parameters. The cursor report ESC[12;40R also stays;
  // terminals send that form for a modified F3 key. A BEL that ends a string is not counted as
  // Ctrl-G.
  const Case cases[] = {
      {"\x1b]11;rgb:1e1e/1e1e/1e1e\x07", "", 0},
      {"\x1bP1$r0m\x1b\\\x1b^x\x1b\\\x1b_y\x07", "", 0},
      {"\x1b[I\x1b[O", "", 0},
      {"\x1b[12;40R", "\x1b[12;40R", 0},
      {"\x1b[?1;2c\x1b[>0;276;0c", "", 0},
      {"\x1b[0c", "\x1b[0c", 0},
      {"\x1b[8;24;80t\x1b[t", "\x1b[t", 0},
      {"\x1b[2;1;1;112;112;1;0x", "", 0},
      {"\x1b[?2004;1$y", "", 0},
      {"\x1b[<64;10;5M\x1b[A", "\x1b[<64;10;5M\x1b[A", 0},
      {"\x07l\x07s", "ls", 2},
      {"\x1bx\x1b\x1b[B", "\x1bx\x1b\x1b[B", 0},
  };
  for (const Case& c : cases) {
    const Typed t = type(kMaxHeldSequence, {c.in});
    // Drops the first byte, a control character in these cases, to keep the message readable; the
    // input must not be empty.
    EXPECT_EQ(t.keys, c.keys) << c.in.substr(1);
    EXPECT_EQ(t.ctrl_g, c.ctrl_g) << c.in.substr(1);
    EXPECT_EQ(t.carry, "");
  }
}

TEST(InputFilter, HeldUntilCompleted) {
  InputFilter f;
  EXPECT_EQ(filter_local_input(f, "\x1b[1;2").keys, "");
  EXPECT_EQ(filter_local_input(f, "R").keys, "\x1b[1;2R");
  EXPECT_EQ(filter_local_input(f, "\x1b").keys, "");  // the Escape key waits for the next chunk
  EXPECT_EQ(f.carry, "\x1b");
  EXPECT_EQ(filter_local_input(f, "a").keys,
            "\x1b"
            "a");
}

TEST(InputFilter, SplitInvarianceAndBound) {
  const std::string osc = "\x1b]11;" + std::string(100 * 1024, 'x') + "\x07";
  const std::string data =
      "a\x1b[I\x07\x1b]0;t\x1b\\b\x1b[8;1tq\x1b"
      "1" +
      osc + "z\x1b[2;3";
  for (std::size_t bound : {std::size_t{16}, kMaxHeldSequence}) {
    const Typed whole = type(bound, {data});
    EXPECT_EQ(whole.carry, "\x1b[2;3");
    // The stream holds three BEL-like spots for error but one real Ctrl-G, the byte after ESC[I.
    // The BEL ending the long colour reply is passed on as part of it and not counted.
    EXPECT_EQ(whole.ctrl_g, 1u);
    EXPECT_NE(whole.keys.find(osc), std::string::npos);  // longer than the bound: passed on
    EXPECT_EQ(type(bound, bytes_of(data)), whole);
    for (unsigned seed = 1; seed <= 4; ++seed)
      EXPECT_EQ(type(bound, random_cuts(data, seed)), whole);
  }
  InputFilter f;
  std::size_t keys = 0;
  filter_local_input(f, "\x1b]0;open");
  for (int i = 0; i < 70; ++i) {
    keys += filter_local_input(f, std::string(1024, 'k')).keys.size();
    EXPECT_LT(f.carry.size(), kMaxHeldSequence);
  }
  // The string never ends, so once the bound is reached the held bytes are released as keys: the 8
  // of ESC]0;open and the 70 KiB after them, with none lost.
  EXPECT_EQ(keys, 70u * 1024 + 8);
}

TEST(MouseModes, Tracking) {
  MouseModes m;
  EXPECT_EQ(mouse_report_encoding(m), MouseReportEncoding::kDisabled);
  // An encoding alone reports nothing; a tracking mode must be on as well.
  track_mouse_modes(m, "\x1b[?1015h");
  EXPECT_EQ(mouse_report_encoding(m), MouseReportEncoding::kDisabled);
  track_mouse_modes(m, "x\x1b[?1000;1006h");
  EXPECT_EQ(mouse_report_encoding(m), MouseReportEncoding::kSgr);
  track_mouse_modes(m, "\x1b[?1006l");
  // 1015 was set at the start and still holds, so it takes over once 1006, which outranks it, is
  // reset.
  EXPECT_EQ(mouse_report_encoding(m), MouseReportEncoding::kUrxvt);
  track_mouse_modes(m, "\x1b[?1015l");
  EXPECT_EQ(mouse_report_encoding(m), MouseReportEncoding::kX10);
  track_mouse_modes(m, "\x1b[?1000l");
  EXPECT_EQ(mouse_report_encoding(m), MouseReportEncoding::kDisabled);
  EXPECT_EQ(to_string(MouseReportEncoding::kX10), "X10");
}

TEST(MouseModes, SplitAndCarryLimit) {
  MouseModes m;
  track_mouse_modes(m, "ab\x1b[?10");
  EXPECT_FALSE(m.tracking);
  track_mouse_modes(m, "00h");
  EXPECT_TRUE(m.tracking);
  MouseModes long_carry;
  track_mouse_modes(long_carry, "\x1b[?" + std::string(70, '1'));
  // An unfinished sequence of 73 bytes is over the carry limit and is dropped, not kept in part.
  EXPECT_EQ(long_carry.carry, "");
  const std::string stream = "\x1b[?1003h..\x1b[?1016h\x1b[?9l\x1b[?1002;1015h";
  MouseModes whole;
  track_mouse_modes(whole, stream);
  MouseModes bytewise;
  for (char c : stream) track_mouse_modes(bytewise, std::string_view(&c, 1));
  EXPECT_EQ(mouse_report_encoding(bytewise), mouse_report_encoding(whole));
  EXPECT_EQ(bytewise.carry, whole.carry);
}

TEST(MouseModes, PoisonedCellGivesSgr) {
  MouseModeCell cell;
  EXPECT_EQ(mouse_report_encoding(cell), MouseReportEncoding::kDisabled);
  try {
    auto guard = cell.lock();
    // Unwinding destroys the guard while the exception is in flight, which poisons the cell.
    throw 1;
  } catch (int) {}
  EXPECT_EQ(mouse_report_encoding(cell), MouseReportEncoding::kSgr);
}

TEST(MouseWheel, Rewrite) {
  using E = MouseReportEncoding;
  struct Case {
    std::string in;
    E encoding;
    std::string out;
    std::size_t count;
  };
  // X10 adds 32 to button, column and row: 64;10;5 becomes 0x60 0x2a 0x25, and sums over 255 are
  // cut to 0xff. Urxvt adds 32 to the button alone, giving 96. Coordinates of 0 rise to 1.
  // kDisabled removes the report but still counts it. Other buttons and malformed reports pass
  // unchanged and uncounted, even under kDisabled.
  const Case cases[] = {
      {"plain \x1b[A", E::kSgr, "plain \x1b[A", 0},
      {"\x1b[<64;10;5M", E::kX10, std::string("\x1b[M\x60\x2a\x25"), 1},
      {"\x1b[<65;300;5M", E::kX10, std::string("\x1b[M\x61\xff\x25"), 1},
      {"\x1b[<64;222;65535M", E::kX10, std::string("\x1b[M\x60\xfe\xff"), 1},
      {"\x1b[<64;0;0M", E::kSgr, "\x1b[<64;1;1M", 1},
      {"\x1b[<+64;+10;5M", E::kSgr, "\x1b[<64;10;5M", 1},
      {"\x1b[<64;10;5M", E::kUrxvt, "\x1b[96;10;5M", 1},
      {"\x1b[<64;1;1Mx\x1b[<65;2;2M", E::kDisabled, "x", 2},
      {"\x1b[<0;10;5M\x1b[<68;10;5M", E::kX10, "\x1b[<0;10;5M\x1b[<68;10;5M", 0},
      {"\x1b[<64;10;5", E::kX10, "\x1b[<64;10;5", 0},
      {"\x1b[<64;10;65536M", E::kX10, "\x1b[<64;10;65536M", 0},
      {"\x1b[<64;10M\x1b[<64;1;2;3M\x1b[<64;;1M\x1b[<64;-1;1M", E::kDisabled,
       "\x1b[<64;10M\x1b[<64;1;2;3M\x1b[<64;;1M\x1b[<64;-1;1M", 0},
      {"\x1b[<64;10;0000000000005M", E::kDisabled, "\x1b[<64;10;0000000000005M", 0},  // 17 bytes
  };
  for (const Case& c : cases) {
    const RewrittenInput r = rewrite_app_wheel_reports(c.in, c.encoding);
    EXPECT_EQ(r.bytes, c.out) << c.in.substr(1);
    EXPECT_EQ(r.count, c.count) << c.in.substr(1);
  }
}

}  // namespace
}  // namespace quillmox::relay_child
