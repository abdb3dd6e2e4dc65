// Snapshot, patch and transcript records: the worked encodings, decode tables (bytes -> value or
// exact text) per type, and a round-trip property over random records with exact counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol/input_stream.hpp"
#include "protocol/patch.hpp"
#include "protocol/snapshot.hpp"
#include "protocol/transcript.hpp"
#include "wire_builder.hpp"

namespace quillmox::protocol {
namespace {

using testing::Bytes;
using testing::decode_error;
using testing::decode_ok;
using testing::from_hex;
using testing::to_hex;
using testing::Wire;

// Runs the writer callback and returns its bytes. It also asks for the counted size of the same
// callback and compares the two, so each test that encodes through here checks the counter as
// well. The callback is handed out twice, so it must write the same thing on each run and must not
// change what it captures.
template <class Fn>
Bytes encode(Fn&& fn) {
  // Passed as an lvalue rather than forwarded, because the size check below needs the same
  // callable again.
  auto out = msgpack::encode_with(fn);
  // A fatal assertion cannot be used in a function that returns a value, so a failed write is
  // recorded here and the next line returns empty bytes before the result is dereferenced.
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  EXPECT_EQ(out->size(), msgpack::encoded_size_with(fn))
      << "counted size differs from encoded length";
  return *out;
}

// Goes through `encode`, so an op compared here has its counted size checked too.
Bytes op_bytes(const PatchOp& op) {
  return encode([&](Writer& w) { write_patch_op(w, op); });
}

// Lets single-op tables run against the list decoder. It copies the unread input behind a
// one-element array header and decodes that, so the bytes `09` become `91 09`. The reader passed
// in only supplies input and position and is not advanced.
Result<PatchOp> decode_one_op(Reader& r) {
  // An element of the ops list, read through the list reader.
  Bytes list{0x91};
  // Starts at the reader's current position, not at the start of the input, so bytes that were
  // already consumed are not decoded again.
  auto rest = r.input().subspan(r.position());
  list.insert(list.end(), rest.begin(), rest.end());
  Reader inner(list);
  QM_TRY_ASSIGN(std::vector<PatchOp> ops, decode_patch_op_list(inner));
  // The 0x91 header announces exactly one element, so a successful decode has an element 0 to
  // return.
  return ops.at(0);
}

PatchOp decode_op(const Bytes& bytes) { return decode_ok(bytes, &decode_one_op); }

// Checks both directions against fixed bytes. A round trip alone would still pass if writer and
// reader changed in the same way, while these literals pin the format itself.
TEST(PatchOp, WorkedEncodings) {
  struct Golden {
    PatchOp op;
    const char* hex;
  };
  // The values are chosen to hit different integer forms: 23 is the single byte `17`, -1 is the
  // negative fixint `ff`, 200 needs `cc c8`, and 300 needs `cd 01 2c`. `BellOp` has no payload, so
  // it is a bare string rather than a map of one.
  const Golden goldens[] = {
      {SetModeOp{TerminalMode::kBracketedPaste, true},
       "81 a8 73 65 74 5f 6d 6f 64 65 82 a4 6d 6f 64 65 af 62 72 61 63 6b 65 74 65 64 5f 70 61 73 "
       "74 65 a7 65 6e 61 "
       "62 6c 65 64 c3"},
      {ScrollRegionOp{0, 23, -1},
       "81 ad 73 63 72 6f 6c 6c 5f 72 65 67 69 6f 6e 83 a3 74 6f 70 00 a6 62 6f 74 74 6f 6d 17 a5 "
       "64 65 6c 74 61 ff"},
      {ClearRangeOp{5, 0, 200, 300},
       "81 ab 63 6c 65 61 72 5f 72 61 6e 67 65 84 a3 72 6f 77 05 a9 63 6f 6c 5f 73 74 61 72 74 00 "
       "a7 63 6f 6c 5f 65 "
       "6e 64 cc c8 a7 61 74 74 72 5f 69 64 cd 01 2c"},
      {SwitchAltScreenOp{true}, "81 b1 73 77 69 74 63 68 5f 61 6c 74 5f 73 63 72 65 65 6e c3"},
      {BellOp{}, "a4 62 65 6c 6c"},
  };
  for (const Golden& g : goldens) {
    // The literal passes through bytes and back to hex, so its line breaks and spacing do not
    // matter, and a mismatch prints as readable hex.
    EXPECT_EQ(to_hex(op_bytes(g.op)), to_hex(from_hex(g.hex)));
    EXPECT_TRUE(decode_op(from_hex(g.hex)) == g.op) << g.hex;
  }
  // 41 is 1 for the outer map, 9 for `set_mode`, 1 for the inner map, 5 for `mode`, 16 for
  // `bracketed_paste`, 8 for `enabled` and 1 for the boolean.
  EXPECT_EQ(op_bytes(SetModeOp{TerminalMode::kBracketedPaste, true}).size(), 41u);
  // `application_cursor` has 18 characters against 15 for `bracketed_paste`, hence 3 bytes more.
  // Both fit a string with a one-byte header.
  EXPECT_EQ(op_bytes(SetModeOp{TerminalMode::kApplicationCursor, false}).size(), 44u);
}

TEST(PatchOp, DecodeTable) {
  // A row with `op` set must decode to that value; a row without one must fail with exactly
  // `error`.
  struct Case {
    const char* name;
    Bytes input;
    std::optional<PatchOp> op;
    std::string error;
  };
  // The names stand in variant index order, counted from 0, which is why index 9 selects `bell`
  // and 11 is the first index out of range.
  const std::string eleven =
      "one of `put_cells`, `clear_range`, `replace_row`, `scroll_region`, `set_cursor`, "
      "`set_title`, "
      "`set_palette`, `set_mode`, `switch_alt_screen`, `bell`, `append_scrollback`";
  // A variant may be given by name or by index, and its fields as a map, an array or a bin whose
  // bytes are read as integers. Keys may be field indexes too: in "clear by field index" keys 0 to
  // 3 fill the four fields, and key 7 is skipped with its value. The decoder limits values to
  // their integer type only, so a scroll region with top 20 and bottom 5 is accepted, while 40000
  // fails as i16, whose maximum is 32767. A mode index works in an array but not in a bin.
  const Case cases[] = {
      {"bell by index", Wire().u(9), BellOp{}, ""},
      {"bell to nil", Wire().map(1).s("bell").nil(), BellOp{}, ""},
      {"bell to 0", Wire().map(1).s("bell").u(0), std::nullopt, "wrong msgpack marker FixPos(0)"},
      {"bare put_cells", Wire().s("put_cells"), std::nullopt,
       "invalid type: unit variant, expected struct variant"},
      {"bare set_title", Wire().s("set_title"), std::nullopt,
       "invalid type: unit variant, expected newtype variant"},
      {"map of two", Wire().map(2).s("set_title").s("t").s("bell").nil(), std::nullopt,
       "array had incorrect length, expected 2"},
      {"scroll positional", Wire().map(1).s("scroll_region").arr(3).u(0).u(23).i(-1),
       ScrollRegionOp{0, 23, -1}, ""},
      {"scroll as bin", Wire().map(1).s("scroll_region").bin({1, 2, 3}), ScrollRegionOp{1, 2, 3},
       ""},
      {"clear as short bin", Wire().map(1).s("clear_range").bin({1, 2}), std::nullopt,
       "invalid length 2, expected struct variant PatchOp::ClearRange with 4 elements"},
      {"scroll missing delta",
       Wire().map(1).s("scroll_region").map(2).s("top").u(0).s("bottom").u(23), std::nullopt,
       "missing field `delta`"},
      {"clear by field index",
       Wire()
           .map(1)
           .s("clear_range")
           .map(5)
           .u(0)
           .u(5)
           .u(1)
           .u(0)
           .u(2)
           .u(200)
           .u(3)
           .u(300)
           .u(7)
           .arr(1)
           .nil(),
       ClearRangeOp{5, 0, 200, 300}, ""},
      {"extra named key",
       Wire()
           .map(1)
           .s("scroll_region")
           .map(4)
           .s("extra")
           .map(1)
           .s("x")
           .nil()
           .s("top")
           .u(20)
           .s("bottom")
           .u(5)
           .s("delta")
           .u(0),
       ScrollRegionOp{20, 5, 0}, ""},
      {"delta 40000", Wire().map(1).s("scroll_region").map(1).s("delta").u(40000), std::nullopt,
       "invalid value: integer `40000`, expected i16"},
      {"row -1", Wire().map(1).s("clear_range").map(1).s("row").i(-1), std::nullopt,
       "invalid value: integer `-1`, expected u16"},
      {"row as string", Wire().map(1).s("clear_range").map(1).s("row").s("1"), std::nullopt,
       "wrong msgpack marker FixStr(1)"},
      {"row nil", Wire().map(1).s("clear_range").map(1).s("row").nil(), std::nullopt,
       "invalid type: unit value, expected u16"},
      {"attr_id max", Wire().map(1).s("clear_range").arr(4).u(10).u(10).u(2).u(4294967295u),
       ClearRangeOp{10, 10, 2, 4294967295u}, ""},
      {"index 11", Wire().u(11), std::nullopt,
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"capital Bell", Wire().s("Bell"), std::nullopt,
       "unknown variant `Bell`, expected " + eleven},
      {"payload of wrong type", Wire().map(1).s("set_mode").s("x"), std::nullopt,
       "invalid type: string \"x\", expected struct variant PatchOp::SetMode"},
      {"short append", Wire().map(1).s("append_scrollback").arr(0), std::nullopt,
       "invalid length 0, expected struct variant PatchOp::AppendScrollback with 1 element"},
      {"long replace", Wire().map(1).s("replace_row").arr(3).u(0).arr(3).u(1).b(false).arr(0).nil(),
       std::nullopt, "array had incorrect length, expected 2"},
      {"mode by index", Wire().map(1).s("set_mode").arr(2).u(1).b(true),
       SetModeOp{TerminalMode::kApplicationCursor, true}, ""},
      {"mode as map",
       Wire().map(1).s("set_mode").arr(2).map(1).s("application_cursor").nil().b(false),
       SetModeOp{TerminalMode::kApplicationCursor, false}, ""},
      {"unknown mode", Wire().map(1).s("set_mode").arr(2).s("insert").b(false), std::nullopt,
       "unknown variant `insert`, expected `bracketed_paste` or `application_cursor`"},
      {"mode index 2", Wire().map(1).s("set_mode").arr(2).u(2).b(false), std::nullopt,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"mode in bin", Wire().map(1).s("set_mode").bin({0, 1}), std::nullopt,
       "invalid type: integer `0`, expected enum TerminalMode"},
      {"enabled as integer", Wire().map(1).s("set_mode").arr(2).u(0).u(1), std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {"title from bin", Wire().map(1).s("set_title").bin({'h', 'i'}), SetTitleOp{"hi"}, ""},
      {"title as integer", Wire().map(1).s("set_title").u(3), std::nullopt,
       "invalid type: integer `3`, expected a string"},
      {"alt flag as string", Wire().map(1).s("switch_alt_screen").s("y"), std::nullopt,
       "wrong msgpack marker FixStr(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional decides the branch, not the error text, so a row expecting failure must leave
    // `op` empty.
    if (c.op) {
      EXPECT_TRUE(decode_op(c.input) == *c.op) << to_hex(c.input);
    } else {
      EXPECT_EQ(decode_error(c.input, &decode_one_op), c.error) << to_hex(c.input);
    }
  }
  // The list itself.
  EXPECT_TRUE(decode_ok(Wire().arr(0), &decode_patch_op_list).empty());
  // A bin stands in for a sequence here as well, and one with no bytes is an empty list.
  EXPECT_TRUE(decode_ok(Wire().bin({}), &decode_patch_op_list).empty());
  // Bytes of a bin arrive as plain integers, and an enum cannot be read from one. The same 9 as an
  // element of a real array decodes to a bell, as the table above shows.
  EXPECT_EQ(decode_error(Wire().bin({9}), &decode_patch_op_list),
            "invalid type: integer `9`, expected enum PatchOp");
  // A nil is not taken as an empty list.
  EXPECT_EQ(decode_error(Wire().nil(), &decode_patch_op_list),
            "invalid type: unit value, expected a sequence");
}

// Pins the patch layout, with special attention to `attrs_base_len`: when absent its key is left
// out, and when present, even as 0, it is written.
TEST(TerminalPatch, LayoutAndDecodeTable) {
  // The common value for this test: `attrs_base_len` is unset, and the accepted rows below decode
  // either to this or to `zero`.
  const TerminalPatchV2 plain{"r", 1, 2, 2, {}, std::nullopt, {}};
  const Bytes body = encode([&](Writer& w) { write_terminal_patch_body(w, plain); });
  EXPECT_EQ(to_hex(body), to_hex(Wire()
                                     .map(6)
                                     .s("terminal_run_id")
                                     .s("r")
                                     .s("base_snapshot_id")
                                     .u(1)
                                     .s("from_state_seq")
                                     .u(2)
                                     .s("to_state_seq")
                                     .u(2)
                                     .s("attrs")
                                     .arr(0)
                                     .s("ops")
                                     .arr(0)));
  // 0x86 is a map of 6 keys; the seventh field is unset and so not counted in the header.
  EXPECT_EQ(body[0], 0x86);
  // 0xaf is the header of a 15-byte string, the length of `terminal_run_id`.
  EXPECT_EQ(body[1], 0xaf);
  TerminalPatchV2 zero = plain;
  // Zero is a real value, distinct from unset. The header must then say 7, and the key goes
  // between `attrs` and `ops`.
  zero.attrs_base_len = 0;
  const Bytes zero_body = encode([&](Writer& w) { write_terminal_patch_body(w, zero); });
  EXPECT_EQ(to_hex(zero_body), to_hex(Wire()
                                          .map(7)
                                          .s("terminal_run_id")
                                          .s("r")
                                          .s("base_snapshot_id")
                                          .u(1)
                                          .s("from_state_seq")
                                          .u(2)
                                          .s("to_state_seq")
                                          .u(2)
                                          .s("attrs")
                                          .arr(0)
                                          .s("attrs_base_len")
                                          .u(0)
                                          .s("ops")
                                          .arr(0)));
  const Bytes message =
      encode([&](Writer& w) { write_terminal_patch_variant(w, "terminal_patch_v2", plain); });
  // The first 19 bytes are the wrapper: 1 for the map of one, 1 for the string header and 17 for
  // `terminal_patch_v2`. What follows must equal the body written alone.
  EXPECT_EQ(to_hex(Bytes(message.begin() + 19, message.end())), to_hex(body));
  TerminalPatchV2 bell = {"r1", 1, 2, 2, {}, std::nullopt, {BellOp{}}};
  // 104 is the 19-byte wrapper plus an 85-byte body. The body's last 10 bytes are 4 for the `ops`
  // key, 1 for the array header and 5 for the bare `bell` string.
  EXPECT_EQ(
      encode([&](Writer& w) { write_terminal_patch_variant(w, "terminal_patch_v2", bell); }).size(),
      104u);

  // Starts a patch map with its first five fields. `n` is the total key count for the header, so
  // the caller must append exactly `n - 5` more pairs: with 7 that is two, with 8 three. It
  // returns the wire it was given so that the calls can be chained.
  auto with_fields = [](Wire& w, std::size_t n) -> Wire& {
    return w.map(n)
        .s("terminal_run_id")
        .s("r")
        .s("base_snapshot_id")
        .u(1)
        .s("from_state_seq")
        .u(2)
        .s("to_state_seq")
        .u(2)
        .s("attrs")
        .arr(0);
  };
  // As in the op table, a set `patch` means success and an empty one means the exact error text.
  struct Case {
    const char* name;
    Bytes input;
    std::optional<TerminalPatchV2> patch;
    std::string error;
  };
  // One wire per row that uses the helper. The builder appends, so sharing a wire would put one
  // row's bytes in front of the next row's.
  Wire w1, w2, w3, w4;
  // Nil for `attrs_base_len` reads as unset, and 0 stays 0. The field may also be missing from an
  // array, which explains "positional of 5": index 5 is passed over as unset, then `ops` at index
  // 6 is missing, so the error says length 6. With 3 elements a required field is missing at once
  // and the error says 3. Index keys past 6 and unknown names are skipped with their values, but a
  // key 0 encoded as a signed int 8 (`d0 00`) is refused.
  const Case cases[] = {
      {"base_len nil", with_fields(w1, 7).s("attrs_base_len").nil().s("ops").arr(0), plain, ""},
      {"base_len 0", with_fields(w2, 7).s("attrs_base_len").u(0).s("ops").arr(0), zero, ""},
      {"missing attrs",
       Wire()
           .map(5)
           .s("terminal_run_id")
           .s("r")
           .s("base_snapshot_id")
           .u(1)
           .s("from_state_seq")
           .u(2)
           .s("to_state_seq")
           .u(2)
           .s("ops")
           .arr(0),
       std::nullopt, "missing field `attrs`"},
      {"two ops", with_fields(w3, 7).s("ops").arr(0).s("ops").arr(0), std::nullopt,
       "duplicate field `ops`"},
      {"unknown and key 7", with_fields(w4, 8).u(7).arr(1).u(1).s("zz").nil().s("ops").arr(0),
       plain, ""},
      {"key 0 as int 8", Wire().map(1).raw("d0 00").s("r"), std::nullopt,
       "invalid type: integer `0`, expected field identifier"},
      {"negative key", Wire().map(1).i(-1).s("r"), std::nullopt,
       "invalid type: integer `-1`, expected field identifier"},
      {"positional of 7", Wire().arr(7).s("r").u(1).u(2).u(2).arr(0).nil().arr(0), plain, ""},
      {"positional of 5", Wire().arr(5).s("r").u(1).u(2).u(2).arr(0), std::nullopt,
       "invalid length 6, expected struct TerminalPatchV2 with 7 elements"},
      {"positional of 3", Wire().arr(3).s("r").u(1).u(2), std::nullopt,
       "invalid length 3, expected struct TerminalPatchV2 with 7 elements"},
      {"positional of 8", Wire().arr(8).s("r").u(1).u(2).u(2).arr(0).nil().arr(0).nil(),
       std::nullopt, "array had incorrect length, expected 7"},
      {"string", Wire().s("p"), std::nullopt,
       "invalid type: string \"p\", expected struct TerminalPatchV2"},
      {"empty bin", Wire().bin({}), std::nullopt,
       "invalid length 0, expected struct TerminalPatchV2 with 7 elements"},
      {"bin", Wire().bin({4}), std::nullopt, "invalid type: integer `4`, expected a string"},
      {"base_len too large", Wire().map(1).s("attrs_base_len").u(4294967296u), std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {"seq as bin", Wire().map(1).s("from_state_seq").bin({1}), std::nullopt,
       "wrong msgpack marker Bin8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The patch is compared as a whole, so a field put in the wrong place fails even when decoding
    // itself succeeds.
    if (c.patch) {
      EXPECT_TRUE(decode_ok(c.input, &decode_terminal_patch_payload) == *c.patch)
          << to_hex(c.input);
    } else {
      EXPECT_EQ(decode_error(c.input, &decode_terminal_patch_payload), c.error) << to_hex(c.input);
    }
  }
}

// The reference snapshot for the table below. `snapshot_elements` repeats several of its values as
// literals, among them ids 3 and 9, size 80 by 24 and title `sh`, so a change here must be made
// there too or the accepted rows stop matching.
TerminalSnapshotV2 small_snapshot() {
  TerminalSnapshotV2 s;
  s.terminal_run_id = "run-0123456789a";
  s.snapshot_id = 3;
  s.state_seq = 9;
  s.cols = 80;
  s.rows = 24;
  s.title = "sh";
  s.attrs = {CellAttr{}};
  // One row with one run that uses attribute 0, the only entry in `attrs`.
  s.screen_rows = {TerminalRow{1, false, {CellRun{0, {{"$", 1}}}}}};
  return s;
}

// The snapshot's 13 values, positionally, for arrays of any length.
Wire& snapshot_elements(Wire& w, std::size_t count) {
  // The header takes the requested count as it is, and the loop at the end writes exactly that
  // many values, so a too short or too long array is still well-formed msgpack and fails only on
  // its length.
  w.arr(count);
  const TerminalSnapshotV2 s = small_snapshot();
  // Writes the value for one position. The case numbers are the positional field order: 10 is
  // `reset_app_cache` and 12 is `screen_rows`.
  auto value = [&](std::size_t i) {
    switch (i) {
      case 0: w.s(s.terminal_run_id); break;
      case 1: w.u(3); break;
      case 2: w.u(9); break;
      case 3: w.u(80); break;
      case 4: w.u(24); break;
      case 5: w.s("sh"); break;
      // Nested records come from their own writers and are spliced in as hex, because `raw` takes
      // hex text. Their layout is therefore not restated here.
      case 6: w.raw(to_hex(encode([&](Writer& x) { write_cursor_state(x, s.cursor); }))); break;
      case 7: w.arr(3).b(false).b(false).b(false); break;
      case 8: w.raw(to_hex(encode([&](Writer& x) { write_palette_state(x, s.palette); }))); break;
      case 9:
        // The attribute list is built by hand: an array header of 1, then one default attribute,
        // matching `small_snapshot`.
        w.raw(to_hex(encode([&](Writer& x) {
          x.array_header(1);
          write_cell_attr(x, CellAttr{});
        })));
        break;
      case 10: w.b(false); break;
      case 11: w.arr(0); break;
      case 12:
        w.raw(to_hex(encode([&](Writer& x) { write_terminal_row_list(x, s.screen_rows); })));
        break;
      // Positions from 13 on have no field. A nil fills them so that the array of 14 is complete.
      default: w.nil(); break;
    }
  };
  for (std::size_t i = 0; i < count; ++i) value(i);
  return w;
}

// Covers the two wrapper keys, then the same record as a map with names, a map with index keys,
// and an array.
TEST(TerminalSnapshot, PrefixesAndDecodeTable) {
  const TerminalSnapshotV2 s = small_snapshot();
  const Bytes message =
      encode([&](Writer& w) { write_terminal_snapshot_variant(w, "terminal_snapshot_v2", s); });
  const Bytes stream =
      encode([&](Writer& w) { write_terminal_snapshot_variant(w, "snapshot", s); });
  // 22 bytes are 1 for the map header, 1 for the string header and 20 for `terminal_snapshot_v2`.
  EXPECT_EQ(to_hex(Bytes(message.begin(), message.begin() + 22)),
            to_hex(Wire().map(1).s("terminal_snapshot_v2")));
  // 10 bytes are 1 for the map header, 1 for the string header and 8 for `snapshot`.
  EXPECT_EQ(to_hex(Bytes(stream.begin(), stream.begin() + 10)),
            to_hex(Wire().map(1).s("snapshot")));
  const Bytes record(message.begin() + 22, message.end());
  // Only the wrapper key may differ between the two forms; the record after it must be byte for
  // byte the same.
  EXPECT_EQ(to_hex(Bytes(stream.begin() + 10, stream.end())), to_hex(record));
  // `8d` is a map of 13 and `af` the header of the 15-byte key `terminal_run_id`. The 13 includes
  // `reset_app_cache`, which is written even though it is false here.
  EXPECT_EQ(to_hex(Bytes(record.begin(), record.begin() + 2)), "8d af");
  EXPECT_TRUE(decode_ok(record, &decode_terminal_snapshot_payload) == s);

  // Expected result of the index-keyed map. It differs from `s` in one flag, so that decoding must
  // really take the value stored under key 10.
  TerminalSnapshotV2 reset = s;
  reset.reset_app_cache = true;
  const std::size_t keyed = 13;
  Wire by_index;
  // Room for the 13 fields and one extra key that the decoder has to skip.
  by_index.map(keyed + 1);
  {
    Wire values;
    snapshot_elements(values, 13);
    // Re-key the positional values by index: element i under key i.
    const Bytes vb = values.bytes();
    // The reader walks `vb`, and the slices below are cut from the same buffer, so `vb` has to
    // stay alive and unchanged through the loop.
    Reader r(vb);
    // Consumes the array header, which leaves the position at the first element.
    auto head = r.read_head();
    ASSERT_TRUE(head.has_value());
    for (std::size_t i = 0; i < 13; ++i) {
      const std::size_t start = r.position();
      // Skipping a value is used to find where it ends: the bytes from `start` to the new position
      // are one complete element, nested content included.
      ASSERT_TRUE(msgpack::skip_msgpack_value(r).has_value());
      by_index.u(i);
      // The true here replaces the false from `snapshot_elements`; `reset` expects it.
      if (i == 10) {
        by_index.b(true);
      } else {
        by_index.raw(to_hex(Bytes(vb.begin() + static_cast<std::ptrdiff_t>(start),
                                  vb.begin() + static_cast<std::ptrdiff_t>(r.position()))));
      }
    }
    // 13 is the first index past the last field. Its value is nested on purpose: a skip that
    // stopped short would leave the rest to be read as further keys.
    by_index.u(13).map(1).s("nested").arr(2).nil().nil();
  }
  EXPECT_TRUE(decode_ok(by_index, &decode_terminal_snapshot_payload) == reset);

  // A separate wire per array row, since the builder appends to what it already holds.
  Wire a10, a11, a12, a13, a14;
  struct Case {
    const char* name;
    Bytes input;
    std::string error;  // empty: decodes to `s`
  };
  // `reset_app_cache` at index 10 may be left out, so an array of 10 gets past it and fails at
  // index 11, giving the same "length 11" as the array of 11. With 12 elements only index 12 is
  // missing. When several map fields are missing, the error names the first in field order: the
  // "missing title" row reports `snapshot_id`. A repeated key fails even if both values are equal,
  // and `a1 c3` is a one-byte string holding only the start of a two-byte UTF-8 character.
  const Case cases[] = {
      {"array of 13", snapshot_elements(a13, 13), ""},
      {"array of 10", snapshot_elements(a10, 10),
       "invalid length 11, expected struct TerminalSnapshotV2 with 13 elements"},
      {"array of 11", snapshot_elements(a11, 11),
       "invalid length 11, expected struct TerminalSnapshotV2 with 13 elements"},
      {"array of 12", snapshot_elements(a12, 12),
       "invalid length 12, expected struct TerminalSnapshotV2 with 13 elements"},
      {"array of 14", snapshot_elements(a14, 14), "array had incorrect length, expected 13"},
      {"missing title", Wire().map(1).s("terminal_run_id").s("r"), "missing field `snapshot_id`"},
      {"missing cols and attrs",
       Wire().map(3).s("terminal_run_id").s("r").s("snapshot_id").u(1).s("state_seq").u(1),
       "missing field `cols`"},
      {"state_seq twice", Wire().map(2).s("state_seq").u(1).s("state_seq").u(1),
       "duplicate field `state_seq`"},
      {"title nil", Wire().map(1).s("title").nil(), "invalid type: unit value, expected a string"},
      {"reset as integer", Wire().map(1).s("reset_app_cache").u(1),
       "invalid type: integer `1`, expected a boolean"},
      {"cols 70000", Wire().map(1).s("cols").u(70000),
       "invalid value: integer `70000`, expected u16"},
      {"snapshot_id as string", Wire().map(1).s("snapshot_id").s("1"),
       "wrong msgpack marker FixStr(1)"},
      {"bin", Wire().bin({5}), "invalid type: integer `5`, expected a string"},
      {"empty bin", Wire().bin({}),
       "invalid length 0, expected struct TerminalSnapshotV2 with 13 elements"},
      {"string", Wire().s("s"), "invalid type: string \"s\", expected struct TerminalSnapshotV2"},
      {"run id not UTF-8", Wire().map(1).s("terminal_run_id").raw("a1 c3"),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text can serve as the success mark because each failing row has a message.
    if (c.error.empty()) {
      EXPECT_TRUE(decode_ok(c.input, &decode_terminal_snapshot_payload) == s);
    } else {
      EXPECT_EQ(decode_error(c.input, &decode_terminal_snapshot_payload), c.error);
    }
  }
  // A map without reset_app_cache reads false; cols 0 and no screen rows are fine.
  TerminalSnapshotV2 empty;
  Bytes empty_bytes = encode([&](Writer& w) { write_terminal_snapshot_body(w, empty); });
  EXPECT_TRUE(decode_ok(empty_bytes, &decode_terminal_snapshot_payload) == empty);
}

// Shows how unset optionals are written. `before_entry_id` keeps its key with a nil value, while
// `frame_fragment` loses its key altogether.
TEST(Transcript, WorkedEncodings) {
  const Bytes fragment = encode([](Writer& w) {
    write_wire_fragment_field(w, WireFragment{42, 0, 2});
  });
  // The field writer puts the key first; the fragment map itself is the 43 bytes.
  const Bytes fragment_map(fragment.begin() + 15, fragment.end());
  EXPECT_EQ(to_hex(fragment_map),
            "83 a8 66 72 61 6d 65 5f 69 64 2a ae 66 72 61 67 6d 65 6e 74 5f 69 6e 64 65 78 00 ae "
            "66 72 61 67 6d 65 6e "
            "74 5f 63 6f 75 6e 74 02");
  // 43 is 1 for the map header, 10 for `frame_id` with its value, and 16 each for `fragment_index`
  // and `fragment_count` with theirs.
  EXPECT_EQ(fragment_map.size(), 43u);
  EXPECT_TRUE(decode_ok(fragment_map, &decode_wire_fragment_option) ==
              std::optional<WireFragment>(WireFragment{42, 0, 2}));

  // In the bytes below, the unset `before_entry_id` shows as `c0` after its key, and the header
  // stays at `85` for 5 keys.
  const TranscriptChunkV2 empty_chunk{"r1", std::nullopt, {}, {}, false};
  const Bytes chunk = encode([&](Writer& w) { write_transcript_chunk_body(w, empty_chunk); });
  EXPECT_EQ(to_hex(chunk),
            "85 af 74 65 72 6d 69 6e 61 6c 5f 72 75 6e 5f 69 64 a2 72 31 af 62 65 66 6f 72 65 5f "
            "65 6e 74 72 79 5f 69 "
            "64 c0 a7 65 6e 74 72 69 65 73 90 a5 61 74 74 72 73 90 a8 68 61 73 5f 6d 6f 72 65 c2");
  // 63 is 1 for the header, 19 for the run id pair, 17 for `before_entry_id`, 9 for `entries`, 7
  // for `attrs` and 10 for `has_more`.
  EXPECT_EQ(chunk.size(), 63u);
  EXPECT_TRUE(decode_ok(chunk, &decode_transcript_chunk_payload) == empty_chunk);

  const RequestTranscriptV2 request{"a", std::nullopt, 50};
  // The body writer does not write the wrapper, so the map of one and its key are added by hand.
  const Bytes request_bytes = encode([&](Writer& w) {
    w.map_header(1);
    w.str("request_transcript_v2");
    write_request_transcript_body(w, request);
  });
  EXPECT_EQ(to_hex(request_bytes), to_hex(Wire()
                                              .map(1)
                                              .s("request_transcript_v2")
                                              .map(3)
                                              .s("terminal_run_id")
                                              .s("a")
                                              .s("before_entry_id")
                                              .nil()
                                              .s("max_entries")
                                              .u(50)));
  // 0xb5 is the header of a 21-byte string, the length of `request_transcript_v2`. With the map
  // header that makes the 23 bytes dropped before decoding the body.
  EXPECT_EQ(request_bytes[1], 0xb5);
  EXPECT_TRUE(decode_ok(Bytes(request_bytes.begin() + 23, request_bytes.end()),
                        &decode_request_transcript_payload) == request);

  // An entry without a fragment is a map of 7 with no "frame_fragment" key; with one, 58 bytes
  // more.
  TerminalTranscriptEntryV2 entry{1,  "r", 2, TerminalTranscriptEntryKind::kScreenFrame,
                                  80, {},  5, std::nullopt};
  const Bytes seven = encode([&](Writer& w) { write_transcript_entry(w, entry); });
  EXPECT_EQ(seven[0], 0x87);
  // The map count alone would not show which key is absent, so the encoded key is searched for as
  // well.
  EXPECT_EQ(to_hex(seven).find(to_hex(Wire().s("frame_fragment"))), std::string::npos);
  // 0, 0 and 1 take one byte each, so this fragment map has the same 43 bytes as the one above,
  // and the 15-byte key brings the difference to 58.
  entry.frame_fragment = WireFragment{0, 0, 1};
  const Bytes eight = encode([&](Writer& w) { write_transcript_entry(w, entry); });
  EXPECT_EQ(eight[0], 0x88);
  EXPECT_EQ(eight.size(), seven.size() + 58);
}

// Writes a transcript entry as an array. At most 9 values are written, whatever the header says,
// so `count` must not exceed 9 or the array would be incomplete. Positions 7 and 8 get nil: the
// first is the fragment's slot, the second is one element too many.
Wire& entry_elements(Wire& w, std::size_t count) {
  w.arr(count);
  const std::size_t n = std::min<std::size_t>(count, 9);
  for (std::size_t i = 0; i < n; ++i) {
    switch (i) {
      case 0: w.u(1); break;
      case 1: w.s("r"); break;
      case 2: w.u(2); break;
      case 3: w.s("normal_scrollback"); break;
      case 4: w.u(80); break;
      case 5: w.arr(0); break;
      case 6: w.u(5); break;
      default: w.nil(); break;
    }
  }
  return w;
}

TEST(Transcript, DecodeTables) {
  using FragmentResult = std::optional<WireFragment>;
  // `fragment` is empty both for a nil that decodes well and for a failing row, so here the error
  // text, not the optional, tells the two apart.
  struct FragmentCase {
    Bytes input;
    FragmentResult fragment;
    std::string error;
  };
  // The index must be below the count: 1 of 2 passes, while 2 of 2 and 0 of 0 are refused. Bins
  // and arrays differ on length. The bin `5, 0, 3, 9` is accepted and its fourth byte ignored, but
  // an array of 4 fails. 4294967296 is one past the largest u32.
  const FragmentCase fragments[] = {
      {Wire().nil(), std::nullopt, ""},
      {Wire().arr(3).u(7).u(1).u(2), WireFragment{7, 1, 2}, ""},
      {Wire().arr(3).u(7).u(2).u(2), std::nullopt, "invalid transcript fragment coordinates"},
      {Wire().arr(3).u(7).u(0).u(0), std::nullopt, "invalid transcript fragment coordinates"},
      {Wire().bin({5, 0, 3}), WireFragment{5, 0, 3}, ""},
      {Wire().bin({5, 0, 3, 9}), WireFragment{5, 0, 3}, ""},
      {Wire().bin({5, 0}), std::nullopt,
       "invalid length 2, expected struct WireFragment with 3 elements"},
      {Wire().map(2).s("frame_id").u(1).s("fragment_count").u(2), std::nullopt,
       "missing field `fragment_index`"},
      {Wire().arr(4).u(1).u(0).u(2).u(0), std::nullopt, "array had incorrect length, expected 3"},
      {Wire().arr(3).u(1).u(0).u(4294967296u), std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {Wire().s("f"), std::nullopt, "invalid type: string \"f\", expected struct WireFragment"},
  };
  for (const FragmentCase& c : fragments) {
    SCOPED_TRACE(to_hex(c.input));
    if (c.error.empty()) {
      EXPECT_TRUE(decode_ok(c.input, &decode_wire_fragment_option) == c.fragment);
    } else {
      EXPECT_EQ(decode_error(c.input, &decode_wire_fragment_option), c.error);
    }
  }

  // The values match what `entry_map` and `entry_elements` write; change them together.
  const TerminalTranscriptEntryV2 entry{1,  "r", 2, TerminalTranscriptEntryKind::kNormalScrollback,
                                        80, {},  5, std::nullopt};
  // Writes the seven required fields. `extra` raises the count in the header, and the caller must
  // append that many pairs.
  auto entry_map = [](Wire& w, std::size_t extra) -> Wire& {
    return w.map(7 + extra)
        .s("entry_id")
        .u(1)
        .s("terminal_run_id")
        .s("r")
        .s("state_seq")
        .u(2)
        .s("kind")
        .s("normal_scrollback")
        .s("cols")
        .u(80)
        .s("rows")
        .arr(0)
        .s("captured_at_unix_ms")
        .u(5);
  };
  // The entry decoder reads a list, so a single element gets the header 0x91, an array of one, in
  // front.
  auto in_list = [](const Bytes& element) {
    Bytes out{0x91};
    out.insert(out.end(), element.begin(), element.end());
    return out;
  };
  Wire e1, e2, e3, e4, e5, e6, e7;
  TerminalTranscriptEntryV2 fragmented = entry;
  fragmented.frame_fragment = WireFragment{1, 1, 2};
  // Expected value for the entry further down whose kind is given as an index.
  TerminalTranscriptEntryV2 screen = entry;
  screen.kind = TerminalTranscriptEntryKind::kScreenFrame;
  struct EntryCase {
    const char* name;
    Bytes element;
    std::optional<TerminalTranscriptEntryV2> entry;
    std::string error;
  };
  // The fragment comes last and may be absent, so an array of 7 is a full entry, while one of 6
  // lacks a required field and reports its own length. In "bin entry" byte 1 is taken as the entry
  // id and byte 2 then stands where the run id string belongs. The bin with one byte runs out at
  // that same field and gives a length error instead.
  const EntryCase entries[] = {
      {"map of 7", entry_map(e1, 0), entry, ""},
      {"fragment nil", entry_map(e2, 1).s("frame_fragment").nil(), entry, ""},
      {"fragment present", entry_map(e3, 1).s("frame_fragment").arr(3).u(1).u(1).u(2), fragmented,
       ""},
      {"bad fragment", entry_map(e4, 1).s("frame_fragment").arr(3).u(1).u(2).u(2), std::nullopt,
       "invalid transcript fragment coordinates"},
      {"array of 7", entry_elements(e5, 7), entry, ""},
      {"array of 6", entry_elements(e6, 6), std::nullopt,
       "invalid length 6, expected struct TerminalTranscriptEntryV2 with 8 elements"},
      {"array of 9", entry_elements(e7, 9), std::nullopt, "array had incorrect length, expected 8"},
      {"missing state_seq and rows", Wire().map(2).s("entry_id").u(1).s("terminal_run_id").s("r"),
       std::nullopt, "missing field `state_seq`"},
      {"cols 70000", Wire().map(1).s("cols").u(70000), std::nullopt,
       "invalid value: integer `70000`, expected u16"},
      {"kind by index", Wire().map(1).s("kind").u(3), std::nullopt,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"kind unknown", Wire().map(1).s("kind").s("frame"), std::nullopt,
       "unknown variant `frame`, expected one of `normal_scrollback`, `alt_screen_frame`, "
       "`screen_frame`"},
      {"kind as bool", Wire().map(1).s("kind").b(true), std::nullopt,
       "invalid type: boolean `true`, expected variant identifier"},
      {"bin entry", Wire().bin({1, 2}), std::nullopt,
       "invalid type: integer `2`, expected a string"},
      {"short bin entry", Wire().bin({1}), std::nullopt,
       "invalid length 1, expected struct TerminalTranscriptEntryV2 with 8 elements"},
  };
  for (const EntryCase& c : entries) {
    SCOPED_TRACE(c.name);
    const Bytes list = in_list(c.element);
    if (c.entry) {
      const auto got = decode_ok(list, &decode_transcript_entry);
      // Fatal, because the next line indexes the first element.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0] == *c.entry);
    } else {
      EXPECT_EQ(decode_error(list, &decode_transcript_entry), c.error);
    }
  }
  // Built in full because `entry_map` fixes the kind to `normal_scrollback`. Index 2 must give the
  // screen frame, the last of the three kinds.
  Wire kind_two;
  kind_two.map(7)
      .s("entry_id")
      .u(1)
      .s("terminal_run_id")
      .s("r")
      .s("state_seq")
      .u(2)
      .s("kind")
      .u(2)
      .s("cols")
      .u(80)
      .s("rows")
      .arr(0)
      .s("captured_at_unix_ms")
      .u(5);
  EXPECT_TRUE(decode_ok(in_list(kind_two), &decode_transcript_entry).at(0) == screen);

  struct ChunkCase {
    const char* name;
    Bytes input;
    std::string error;
  };
  // Leaving out `before_entry_id` is the same as sending nil, but `has_more` has no default and
  // must be present. An empty map is not accepted as an empty list of entries.
  const ChunkCase chunks[] = {
      {"no before_entry_id",
       Wire()
           .map(4)
           .s("terminal_run_id")
           .s("r")
           .s("entries")
           .arr(0)
           .s("attrs")
           .arr(0)
           .s("has_more")
           .b(true),
       ""},
      {"no has_more",
       Wire().map(3).s("terminal_run_id").s("r").s("entries").arr(0).s("attrs").arr(0),
       "missing field `has_more`"},
      {"array of 4", Wire().arr(4).s("r").nil().arr(0).arr(0),
       "invalid length 4, expected struct TranscriptChunkV2 with 5 elements"},
      {"array of 6", Wire().arr(6).s("r").nil().arr(0).arr(0).b(false).nil(),
       "array had incorrect length, expected 5"},
      {"entries as map", Wire().map(1).s("entries").map(0),
       "invalid type: map, expected a sequence"},
      {"nil", Wire().nil(), "invalid type: unit value, expected struct TranscriptChunkV2"},
  };
  for (const ChunkCase& c : chunks) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      // `has_more` is true here because the one accepted row sends true, which also shows that the
      // value is read.
      EXPECT_TRUE(decode_ok(c.input, &decode_transcript_chunk_payload) ==
                  (TranscriptChunkV2{"r", std::nullopt, {}, {}, true}));
    } else {
      EXPECT_EQ(decode_error(c.input, &decode_transcript_chunk_payload), c.error);
    }
  }

  struct RequestCase {
    const char* name;
    Bytes input;
    std::optional<RequestTranscriptV2> request;
    std::string error;
  };
  // Index keys run from 0 to 2 in this record, so key 3 is skipped along with its array. With two
  // positional elements the nil fills `before_entry_id`, and the missing third one, `max_entries`,
  // gives the error with length 2.
  const RequestCase requests[] = {
      {"no key", Wire().map(2).s("terminal_run_id").s("r").s("max_entries").u(5),
       RequestTranscriptV2{"r", std::nullopt, 5}, ""},
      {"before 9, key 3 skipped",
       Wire()
           .map(4)
           .s("terminal_run_id")
           .s("r")
           .s("before_entry_id")
           .u(9)
           .u(3)
           .arr(0)
           .s("max_entries")
           .u(5),
       RequestTranscriptV2{"r", 9, 5}, ""},
      {"positional of 2", Wire().arr(2).s("r").nil(), std::nullopt,
       "invalid length 2, expected struct RequestTranscriptV2 with 3 elements"},
      {"no max_entries", Wire().map(1).s("terminal_run_id").s("r"), std::nullopt,
       "missing field `max_entries`"},
      {"max_entries twice", Wire().map(2).s("max_entries").u(1).s("max_entries").u(1), std::nullopt,
       "duplicate field `max_entries`"},
      {"nil", Wire().nil(), std::nullopt,
       "invalid type: unit value, expected struct RequestTranscriptV2"},
      {"before as string", Wire().map(1).s("before_entry_id").s("9"), std::nullopt,
       "wrong msgpack marker FixStr(1)"},
  };
  for (const RequestCase& c : requests) {
    SCOPED_TRACE(c.name);
    if (c.request) {
      EXPECT_TRUE(decode_ok(c.input, &decode_request_transcript_payload) == *c.request);
    } else {
      EXPECT_EQ(decode_error(c.input, &decode_request_transcript_payload), c.error);
    }
  }
}

// ---- Round-trip property over random records ----

class RandomRecords {
 public:
  // A fixed seed makes a failing run repeatable with the same build. Some draws are arguments of
  // one function call, whose order C++ leaves open, so another compiler may produce other records.
  explicit RandomRecords(unsigned seed) : rng_(seed) {}

  // The random shift of 0 to 63 spreads values over all magnitudes. Unshifted, nearly all of them
  // would need the longest integer form; a shift of 60 leaves 0 to 15, which fits in one byte. The
  // modulo keeps the shift below the type's width.
  std::uint64_t any_u64() { return rng_() >> (rng_() % 64); }
  // Keeps the low 16 bits, so small values stay as they are and larger ones wrap.
  std::uint16_t any_u16() { return static_cast<std::uint16_t>(any_u64()); }
  std::uint32_t any_u32() { return static_cast<std::uint32_t>(any_u64()); }
  bool coin() { return rng_() % 2 == 0; }
  // Returns 0 to `n - 1`; `n` must not be 0, since it is used as a divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  // Joins whole characters, so a multi-byte sequence is never cut. The pieces include an empty
  // string and an escape character.
  std::string text() {
    static const char* pieces[] = {"a", " ", "é", "世", "", "\x1b", "~"};
    std::string out;
    // About one text in four has 40 pieces, which usually takes it past 31 bytes, the longest
    // string with a one-byte header. The others have 0 to 5 pieces, so empty texts occur too.
    const std::size_t n = below(4) == 0 ? 40 : below(6);
    // The bound must stay equal to the number of entries in `pieces`.
    for (std::size_t i = 0; i < n; ++i) out += pieces[below(7)];
    return out;
  }
  TerminalColor color() {
    switch (below(3)) {
      case 0: return TerminalColor::default_color();
      case 1: return TerminalColor::indexed(any_u16());
      default:
        return TerminalColor::rgb(static_cast<std::uint8_t>(rng_()),
                                  static_cast<std::uint8_t>(rng_()),
                                  static_cast<std::uint8_t>(rng_()));
    }
  }
  CellAttr attr() { return {color(), color(), coin(), coin(), coin(), coin(), coin(), coin()}; }
  // 17 entries are more than the 15 a one-byte array header can count, so the longer header form
  // is exercised as well as lists of 0 to 2.
  std::vector<CellAttr> attrs() {
    std::vector<CellAttr> out(below(4) == 0 ? 17 : below(3));
    for (auto& a : out) a = attr();
    return out;
  }
  // Runs may be empty, and attribute ids are drawn without regard to any attribute list. The round
  // trip needs the values to survive, not to make sense together.
  TerminalRow row() {
    TerminalRow r{any_u64(), coin(), {}};
    std::vector<CellRun> runs(below(3));
    for (auto& run : runs) {
      run.attr_id = any_u32();
      const std::size_t cells = below(4);
      for (std::size_t i = 0; i < cells; ++i)
        run.cells.push_back(TerminalCell{text(), static_cast<std::uint8_t>(below(3))});
    }
    // Runs are collected in a plain vector and assigned once complete.
    r.cells = runs;
    return r;
  }
  // 16 is the smallest length that no longer fits the one-byte array header.
  std::vector<TerminalRow> rows() {
    std::vector<TerminalRow> out(below(4) == 0 ? 16 : below(3));
    for (auto& r : out) r = row();
    return out;
  }
  CursorState cursor() {
    return {any_u16(), any_u16(), coin(), static_cast<CursorStyle>(below(3))};
  }
  // The `ansi` list is either empty or has 16 colors; other lengths are not generated.
  PaletteState palette() {
    PaletteState p{color(), color(), color(), {}};
    p.ansi.resize(below(2) ? 16 : 0);
    for (auto& c : p.ansi) c = color();
    return p;
  }
  // Values are listed by position and, inside braces, are evaluated left to right, so the draws
  // follow the field order. The two `rows()` calls fill two separate lists.
  TerminalSnapshotV2 snapshot() {
    return {text(),    any_u64(), any_u64(), any_u16(),
            any_u16(), text(),    cursor(),  {coin(), coin(), coin()},
            palette(), attrs(),   coin(),    rows(),
            rows()};
  }
  // The bound and the cases cover the eleven op kinds. A new kind needs both a case and a higher
  // bound, or it is never drawn.
  PatchOp op() {
    switch (below(11)) {
      case 0: return PutCellsOp{any_u16(), any_u16(), row().cells.to_vector()};
      case 1: return ClearRangeOp{any_u16(), any_u16(), any_u16(), any_u32()};
      case 2: return ReplaceRowOp{any_u16(), row()};
      // The narrowing cast also yields negative deltas, so both scroll directions are covered.
      case 3: return ScrollRegionOp{any_u16(), any_u16(), static_cast<std::int16_t>(any_u64())};
      case 4: return SetCursorOp{cursor()};
      case 5: return SetTitleOp{text()};
      case 6: return SetPaletteOp{palette()};
      case 7: return SetModeOp{static_cast<TerminalMode>(below(2)), coin()};
      case 8: return SwitchAltScreenOp{coin()};
      case 9: return BellOp{};
      default: return AppendScrollbackOp{rows()};
    }
  }
  TerminalPatchV2 patch() {
    TerminalPatchV2 p{text(), any_u64(), any_u64(), any_u64(), attrs(), std::nullopt, {}};
    // Unset, zero and arbitrary each get about a third of the draws. Zero has its own case because
    // it must not come back as unset, and random draws would seldom hit it.
    switch (below(3)) {
      case 0: break;
      case 1: p.attrs_base_len = 0; break;
      default: p.attrs_base_len = any_u32(); break;
    }
    // 20 ops force the longer array header in about a quarter of the patches.
    p.ops.resize(below(4) == 0 ? 20 : below(4));
    for (auto& o : p.ops) o = op();
    return p;
  }
  TerminalTranscriptEntryV2 entry() {
    TerminalTranscriptEntryV2 e{
        any_u64(), text(), any_u64(), static_cast<TerminalTranscriptEntryKind>(below(3)),
        any_u16(), rows(), any_u64(), std::nullopt};
    if (coin()) {
      // At least 1, because the count is a divisor on the next line and a fragment with count 0
      // does not decode.
      const std::uint32_t count = std::max<std::uint32_t>(1, any_u32());
      // The modulo keeps the index below the count, as the decoder demands: with count 3, a draw
      // of 7 gives index 1.
      e.frame_fragment =
          WireFragment{any_u64(), static_cast<std::uint32_t>(any_u64() % count), count};
    }
    return e;
  }
  TranscriptChunkV2 chunk() {
    TranscriptChunkV2 c{text(), std::nullopt, {}, attrs(), coin()};
    if (coin()) c.before_entry_id = any_u64();
    // As with rows, 16 entries need the longer array header.
    c.entries.resize(below(4) == 0 ? 16 : below(3));
    for (auto& e : c.entries) e = entry();
    return c;
  }

 private:
  // The methods share this one generator, so adding or removing a draw anywhere changes the
  // records that come after it.
  std::mt19937_64 rng_;
};

TEST(TerminalRecords, RoundTripWithExactCount) {
  RandomRecords gen(20261215);
  // Each round checks four kinds of record. The exact count in the test's name is checked inside
  // `encode`, which compares the counted size with the bytes written.
  for (int i = 0; i < 150; ++i) {
    const TerminalSnapshotV2 s = gen.snapshot();
    const Bytes sb = encode([&](Writer& w) { write_terminal_snapshot_body(w, s); });
    EXPECT_TRUE(decode_ok(sb, &decode_terminal_snapshot_payload) == s);

    const TerminalPatchV2 p = gen.patch();
    const Bytes pb = encode([&](Writer& w) { write_terminal_patch_body(w, p); });
    EXPECT_TRUE(decode_ok(pb, &decode_terminal_patch_payload) == p);

    const TranscriptChunkV2 c = gen.chunk();
    const Bytes cb = encode([&](Writer& w) { write_transcript_chunk_body(w, c); });
    EXPECT_TRUE(decode_ok(cb, &decode_transcript_chunk_payload) == c);

    // The fields are drawn in order, and a number for the optional id is drawn only if the coin
    // says so.
    const RequestTranscriptV2 q{
        gen.text(), gen.coin() ? std::optional<std::uint64_t>(gen.any_u64()) : std::nullopt,
        gen.any_u32()};
    const Bytes qb = encode([&](Writer& w) { write_request_transcript_body(w, q); });
    EXPECT_TRUE(decode_ok(qb, &decode_request_transcript_payload) == q);
  }
}

TEST(InputStream, TrackerAdoptsOnlyANewIdentifier) {
  EXPECT_EQ(default_input_stream_id(), "legacy");
  InputTracker tracker;
  // A new tracker reports the default name although no stream has been adopted yet.
  EXPECT_EQ(tracker.reported_stream_id(), "legacy");
  tracker.highest_contiguous_seq = 4;
  // Naming the default explicitly still counts as a change, because nothing was adopted before:
  // `stream_id` becomes set and the position drops from 4 to 0.
  replace_string_if_changed(tracker, "legacy");
  ASSERT_TRUE(tracker.stream_id.has_value());
  EXPECT_EQ(*tracker.stream_id, "legacy");
  EXPECT_EQ(tracker.highest_contiguous_seq, 0u);

  tracker.stream_id = "a";
  tracker.highest_contiguous_seq = 7;
  // The identifier is already the followed one, so the position 7 must survive. A reset here would
  // start a running stream over.
  replace_string_if_changed(tracker, "a");
  EXPECT_EQ(*tracker.stream_id, "a");
  EXPECT_EQ(tracker.highest_contiguous_seq, 7u);
  replace_string_if_changed(tracker, "b");
  EXPECT_EQ(*tracker.stream_id, "b");
  EXPECT_EQ(tracker.highest_contiguous_seq, 0u);
  tracker.highest_contiguous_seq = 3;
  // The explicit length keeps the trailing zero byte in the view. A comparison that stopped at
  // that byte would take this for "b" and keep position 3.
  replace_string_if_changed(tracker, std::string_view("b\0", 2));  // same prefix, other length
  EXPECT_EQ(tracker.stream_id->size(), 2u);
  EXPECT_EQ(tracker.highest_contiguous_seq, 0u);
}

// Each step adopts a stream (by input, or by a resume naming `ack`) and sets the position
// reached on it; `expected` is the position the stream is adopted at.
TEST(InputStream, EachStreamKeepsItsPositionUntilItIsTheOldestForgotten) {
  // One move in the story. A set `resume_ack` selects `raise_acknowledged`; otherwise the stream
  // is adopted through `replace_string_if_changed`.
  struct Step {
    const char* what;
    std::string id;
    std::optional<std::uint64_t> resume_ack;  // adopted by a resume, else by an input
    std::uint64_t expected;
    std::uint64_t reached;
  };
  // The rows depend on each other. "a" reaches 5, is left for "b" and comes back at 5, then
  // reaches 9. "b" was left at 3, so an acknowledgement of 1 does not pull it back. For the known
  // "a", acknowledgements of 20 and 30 do not lift it above 9. Only "c", not seen before, starts
  // at the acknowledged 12.
  const Step steps[] = {
      {"a fresh stream starts at 0", "a", std::nullopt, 0, 5},
      {"another phone's fresh stream", "b", std::nullopt, 0, 3},
      {"back to the first: its own position", "a", std::nullopt, 5, 9},
      {"a return announced by a behind resume keeps what was taken", "b", 1, 3, 4},
      {"a resume ahead of what was taken on a known stream is not believed", "a", 20, 9, 9},
      {"a resume ahead on the followed stream neither", "a", 30, 9, 9},
      {"a resume on an unknown stream takes the phone's acknowledgement", "c", 12, 12, 12},
  };
  // One tracker serves the whole table, since each row relies on the positions left by those
  // before it.
  InputTracker tracker;
  for (const Step& step : steps) {
    if (step.resume_ack) {
      raise_acknowledged(tracker, step.id, *step.resume_ack);
    } else {
      replace_string_if_changed(tracker, step.id);
    }
    EXPECT_EQ(tracker.reported_stream_id(), step.id) << step.what;
    EXPECT_EQ(tracker.highest_contiguous_seq, step.expected) << step.what;
    // Set after the checks, so it stands for input taken on this stream and becomes what a later
    // return to it should find.
    tracker.highest_contiguous_seq = step.reached;
  }
  // The streams left are listed oldest first: "b" was last left before "a". The followed "c" is
  // not among them, and "a" appears once although it was left more than once.
  EXPECT_EQ(tracker.earlier, (std::vector<InputStreamPosition>{{"b", 4}, {"a", 9}}));

  // Streams s0, s1, ...: with the tracker full, each new one forgets the one left longest ago.
  for (std::uint64_t n = 0; n < kKnownInputStreams; ++n) {
    replace_string_if_changed(tracker, "s" + std::to_string(n));
    // Distinct positions, 100 for "s0" and 101 for "s1", show that each stream gets its own one
    // back.
    tracker.highest_contiguous_seq = 100 + n;
  }
  // The followed stream counts toward the limit, so one fewer is kept in `earlier`. Fatal, because
  // `front()` on an empty list is undefined.
  ASSERT_EQ(tracker.earlier.size(), kKnownInputStreams - 1);
  EXPECT_EQ(tracker.earlier.front(), (InputStreamPosition{"s0", 100}));
  for (const std::string forgotten : {"a", "b", "c"}) {
    EXPECT_EQ(std::find_if(tracker.earlier.begin(), tracker.earlier.end(),
                           [&](const auto& known) { return known.stream_id == forgotten; }),
              tracker.earlier.end())
        << forgotten;
  }
  // Returning to "s0" takes it out of the list while the stream just left goes in, so nothing has
  // to be forgotten.
  replace_string_if_changed(tracker, "s0");  // still known
  EXPECT_EQ(tracker.highest_contiguous_seq, 100u);
  replace_string_if_changed(tracker, "a");  // forgotten: a fresh start
  EXPECT_EQ(tracker.highest_contiguous_seq, 0u);
  // The 4 comes from the acknowledgement, not from the position "b" once reached. Adopted without
  // one, a forgotten stream starts at 0, as "a" just did.
  raise_acknowledged(tracker, "b", 4);  // forgotten, back with its acknowledgement
  EXPECT_EQ(tracker.highest_contiguous_seq, 4u);
  // Returns and new streams alike must leave the list at its limit, neither growing nor shrinking
  // it.
  EXPECT_EQ(tracker.earlier.size(), kKnownInputStreams - 1);
}

}  // namespace
}  // namespace quillmox::protocol
