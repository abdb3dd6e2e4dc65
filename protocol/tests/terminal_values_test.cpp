// Terminal value types and enumerations: the worked encodings, the decode tables (bytes -> value
// or exact text), the lenient capability list, and a round-trip property with exact counting.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "protocol/enums.hpp"
#include "protocol/message_sizes.hpp"
#include "protocol/terminal_values.hpp"
#include "wire_builder.hpp"

namespace quillmox::protocol {
namespace {

using testing::Bytes;
using testing::decode_error;
using testing::decode_ok;
using testing::encode;
using testing::from_hex;
using testing::to_hex;
using testing::Wire;

// Encodes one colour into a fresh buffer and renders it as spaced hex. WorkedEncodings holds this
// output to literal bytes, and that is what lets ColorDecoding use it on both sides of a
// comparison: there a decoded colour is written again and matched as text, so a slip in the writer
// has to be caught by the literals.
std::string hex_of_color(const TerminalColor& c) {
  return to_hex(encode([&](Writer& w) { write_terminal_color(w, c); }));
}

// Literal bytes pin the writer by itself. A round trip alone would still pass if the writer and
// the decoder changed together.
TEST(TerminalValues, WorkedEncodings) {
  // The variant without a payload is a bare string: a7 is the fixstr header 0xa0 plus length 7,
  // followed by the letters of "default". The variants with a payload are a one-entry map (81)
  // from the name to the payload.
  EXPECT_EQ(hex_of_color(TerminalColor::default_color()), "a7 64 65 66 61 75 6c 74");
  // Integers take their shortest form. Here 5 fits a positive fixint and is the single byte 05,
  // while 300 in the next check is above 255 and becomes cd 01 2c, since 0x012c is 300.
  EXPECT_EQ(hex_of_color(TerminalColor::indexed(5)), "81 a7 69 6e 64 65 78 65 64 05");
  EXPECT_EQ(hex_of_color(TerminalColor::indexed(300)), "81 a7 69 6e 64 65 78 65 64 cd 01 2c");
  // The payload is a map of three (83) keyed r, g, b. 255 is above the fixint limit of 127 and
  // needs cc ff, but 0 and 16 stay one byte each, so the size of an rgb colour depends on its
  // components.
  EXPECT_EQ(hex_of_color(TerminalColor::rgb(255, 0, 16)),
            "81 a3 72 67 62 83 a1 72 cc ff a1 67 00 a1 62 10");
  EXPECT_EQ(
      to_hex(encode([](Writer& w) {
        // The values land in the order row 3, column 10 (0a), visible (c3 is true), style. The
        // style is written by its name, not by its number.
        write_cursor_state(w, {3, 10, true, CursorStyle::kBar});
      })),
      "84 a3 72 6f 77 03 a3 63 6f 6c 0a a7 76 69 73 69 62 6c 65 c3 a5 73 74 79 6c 65 a3 62 61 72");
  EXPECT_EQ(to_hex(encode([](Writer& w) {
              write_terminal_cell(w, {"A", 1});
            })),
            "82 a4 74 65 78 74 a1 41 a5 77 69 64 74 68 01");
  EXPECT_EQ(to_hex(encode([](Writer& w) {
              write_terminal_cell(w, {" ", 1});
            })),
            "82 a4 74 65 78 74 a1 20 a5 77 69 64 74 68 01");
  EXPECT_EQ(to_hex(encode([](Writer& w) {
              write_terminal_cell(w, {"", 0});
            })),
            "82 a4 74 65 78 74 a0 a5 77 69 64 74 68 00");

  // The 32 bytes add up as 1 for the map header, 8 for the key attr_id, 1 for the id 0, 6 for the
  // key cells, 1 for the array header and 15 for the blank cell.
  const CellRun blank_run{0, {{" ", 1}}};
  const Bytes run = encode([&](Writer& w) { write_cell_run(w, blank_run); });
  EXPECT_EQ(run.size(), 32u);
  EXPECT_EQ(run, Wire()
                     .map(2)
                     .s("attr_id")
                     .u(0)
                     .s("cells")
                     .arr(1)
                     .raw("82 a4 74 65 78 74 a1 20 a5 77 69 64 74 68 01")
                     .bytes());
  // The id starts at offset 9, after the one-byte map header and the eight bytes of the key
  // attr_id. 300 fills three bytes there, so everything behind it moves by two compared with an id
  // below 128.
  const Bytes run300 = encode([](Writer& w) { write_cell_run(w, {300, {}}); });
  EXPECT_EQ(to_hex(Bytes(run300.begin() + 9, run300.begin() + 12)), "cd 01 2c");

  // The 77 bytes are 1 for the map header, 54 for the eight keys with their length bytes, 16 for
  // two colours written as "default" and 6 for the flags. Renaming a field or adding one changes
  // this total.
  EXPECT_EQ(encode([](Writer& w) { write_cell_attr(w, CellAttr{}); }).size(), 77u);
  // A row spends 24 bytes besides its line id and its runs.
  EXPECT_EQ(encode([](Writer& w) { write_terminal_row(w, {5, false, {}}); }).size(), 24u + 1u + 1u);

  // This writer emits the key together with its value, so the output is a fragment of an enclosing
  // map and not a complete value. The round-trip test has to cut the key off before it can decode
  // the rest.
  EXPECT_EQ(encode([](Writer& w) {
              write_terminal_modes_field(w, {false, true, false});
            }),
            Wire()
                .s("modes")
                .map(3)
                .s("alt_screen")
                .b(false)
                .s("bracketed_paste")
                .b(true)
                .s("application_cursor")
                .b(false)
                .bytes());
  // The list keeps the order of the array it is given, and the names go out as strings. As with
  // the modes, the key is part of the output.
  const Capability ack_caps[] = {Capability::kTerminalState, Capability::kSnapshotRecovery};
  EXPECT_EQ(encode([&](Writer& w) { write_capabilities_field(w, ack_caps); }),
            Wire().s("capabilities").arr(2).s("terminal_state").s("snapshot_recovery").bytes());
}

// One column serves both outcomes because a success and a failure are both reduced to a string. An
// input that decodes when it should fail then shows its hex in the failure output, in place of the
// expected message.
struct ColorRow {
  const char* what;
  Bytes input;
  std::string expect;  // the colour's encoding in hex, or the error text
};

TEST(TerminalValues, ColorDecoding) {
  // The decoder takes more forms than the writer produces: a variant by name or index, nil as the
  // payload of default, and rgb as array, bin or map. The index-keyed map reads 2:3, 0:1, 1:2 and
  // gives r=1, g=2, b=3. A bin of four bytes yields its first three, while an array of four is
  // refused. The number in the length message differs too: for a variant map it is the length
  // found (2 or 0), for an rgb array the length wanted (3).
  const ColorRow rows[] = {
      {"bare default", Wire().s("default"), hex_of_color(TerminalColor::default_color())},
      {"default map to nil", Wire().map(1).s("default").nil(),
       hex_of_color(TerminalColor::default_color())},
      {"bare index 0", Wire().u(0), hex_of_color(TerminalColor::default_color())},
      {"indexed 300", Wire().map(1).s("indexed").u(300), hex_of_color(TerminalColor::indexed(300))},
      {"index key 1", Wire().map(1).u(1).u(5), hex_of_color(TerminalColor::indexed(5))},
      {"rgb array", Wire().map(1).s("rgb").arr(3).u(1).u(2).u(3),
       hex_of_color(TerminalColor::rgb(1, 2, 3))},
      {"rgb bin of four", Wire().map(1).s("rgb").bin({1, 2, 3, 4}),
       hex_of_color(TerminalColor::rgb(1, 2, 3))},
      {"rgb keys by index", Wire().map(1).s("rgb").map(3).u(2).u(3).u(0).u(1).u(1).u(2),
       hex_of_color(TerminalColor::rgb(1, 2, 3))},
      {"default map to 0", Wire().map(1).s("default").u(0), "wrong msgpack marker FixPos(0)"},
      {"indexed 70000", Wire().map(1).s("indexed").u(70000),
       "invalid value: integer `70000`, expected u16"},
      {"indexed -1", Wire().map(1).s("indexed").i(-1), "invalid value: integer `-1`, expected u16"},
      {"indexed nil", Wire().map(1).s("indexed").nil(), "invalid type: unit value, expected u16"},
      {"bare indexed", Wire().s("indexed"), "invalid type: unit variant, expected newtype variant"},
      {"bare rgb", Wire().s("rgb"), "invalid type: unit variant, expected struct variant"},
      {"two entries", Wire().map(2).s("default").nil().s("rgb").nil(),
       "array had incorrect length, expected 2"},
      {"empty map", Wire().map(0), "array had incorrect length, expected 0"},
      {"unknown name", Wire().s("blue"),
       "unknown variant `blue`, expected one of `default`, `indexed`, `rgb`"},
      {"index 3", Wire().u(3), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"rgb short array", Wire().map(1).s("rgb").arr(2).u(1).u(2),
       "invalid length 2, expected struct variant TerminalColor::Rgb with 3 elements"},
      {"rgb long array", Wire().map(1).s("rgb").arr(4).u(1).u(2).u(3).u(4),
       "array had incorrect length, expected 3"},
      {"rgb short bin", Wire().map(1).s("rgb").bin({1, 2}),
       "invalid length 2, expected struct variant TerminalColor::Rgb with 3 elements"},
      {"rgb missing b", Wire().map(1).s("rgb").map(2).s("r").u(1).s("g").u(2), "missing field `b`"},
      {"nil", Wire().nil(), "invalid type: unit value, expected variant identifier"},
  };
  // Each row gets its own reader, so a row that stops halfway through its input cannot shift the
  // next one. The label is streamed so that a mismatch names its row.
  for (const ColorRow& row : rows) {
    Reader r(row.input);
    auto got = decode_terminal_color(r);
    EXPECT_EQ(got ? hex_of_color(*got) : got.error().message(), row.expect) << row.what;
  }
}

TEST(TerminalValues, RecordDecodingTables) {
  // The record types decode to different C++ types, so each row carries a function that turns its
  // result into text. That lets one table and one loop cover them all.
  struct Row {
    const char* what;
    Bytes input;
    // A plain function pointer is enough because the lambdas below capture nothing. The unary plus
    // in front of them forces the conversion, which gives them all this one type.
    std::string (*decode)(const Bytes&);
    std::string expect;
  };
  // The decoder reads a sequence of cells, not a single one, which is why the inputs wrap their
  // cells in an array header. Cells print as [text/width]; an empty sequence prints as an empty
  // string.
  auto cells = +[](const Bytes& b) {
    Reader r(b);
    auto v = decode_terminal_cell(r);
    if (!v) return v.error().message();
    std::string out;
    for (auto& c : *v) out += "[" + c.text + "/" + std::to_string(c.width) + "]";
    return out;
  };
  // Only the number of attributes is reported, so these rows show acceptance or the error. That
  // the field values survive is checked by the round-trip test.
  auto attrs = +[](const Bytes& b) {
    Reader r(b);
    auto v = decode_cell_attr(r);
    return v ? std::to_string(v->size()) + " attrs" : v.error().message();
  };
  auto row = +[](const Bytes& b) {
    Reader r(b);
    auto v = decode_terminal_row(r);
    return v ? std::to_string(v->line_id) + (v->wrapped ? " wrapped " : " ") +
                   std::to_string(v->cells.size()) + " runs"
             : v.error().message();
  };
  // The id of the first run is printed to show that the full 32-bit range arrives intact. The
  // empty check must come first, because front() on an empty container is undefined.
  auto runs = +[](const Bytes& b) {
    Reader r(b);
    auto v = decode_cell_run(r);
    return v ? std::to_string(v->size()) + " runs" +
                   (v->empty() ? "" : " id " + std::to_string(v->front().attr_id))
             : v.error().message();
  };
  // A capital letter stands for a mode that is on. The row sent as 2:true, 0:false, 1:true
  // therefore reads aBC, which shows that index keys reach the right field in any order.
  auto modes = +[](const Bytes& b) {
    Reader r(b);
    auto v = decode_terminal_modes(r);
    return v ? std::string(v->alt_screen ? "A" : "a") + (v->bracketed_paste ? "B" : "b") +
                   (v->application_cursor ? "C" : "c")
             : v.error().message();
  };
  // The visible flag is left out of the text, so a wrong value there would pass these rows; the
  // round-trip test compares it.
  auto cursor = +[](const Bytes& b) {
    Reader r(b);
    auto v = decode_cursor_state(r);
    return v ? std::to_string(v->row) + "," + std::to_string(v->col) + " " +
                   std::string(wire_name(v->style))
             : v.error().message();
  };
  auto palette = +[](const Bytes& b) {
    Reader r(b);
    auto v = decode_palette_state(r);
    return v ? std::to_string(v->ansi.size()) + " ansi" : v.error().message();
  };
  // A valid encoding to build inputs from. The row with an extra key drops the first three
  // characters of its hex, the map header 88 and a space, and puts a header for nine entries and
  // the unknown key in front of the remaining eight fields.
  const Bytes attr = encode([](Writer& w) { write_cell_attr(w, CellAttr{}); });
  Bytes attr_without_dim = Wire()
                               .map(7)
                               .s("fg")
                               .s("default")
                               .s("bg")
                               .s("default")
                               .s("bold")
                               .b(false)
                               .s("italic")
                               .b(false)
                               .s("underline")
                               .b(false)
                               .s("inverse")
                               .b(false)
                               .s("strikethrough")
                               .b(false);
  // Keys 0 to 7 are the positions of the fields in their declared order, from fg to dim. Moving a
  // field changes what these numbers mean to the decoder.
  Bytes attr_by_index = Wire()
                            .map(8)
                            .u(0)
                            .s("default")
                            .u(1)
                            .s("default")
                            .u(2)
                            .b(false)
                            .u(3)
                            .b(false)
                            .u(4)
                            .b(false)
                            .u(5)
                            .b(false)
                            .u(6)
                            .b(false)
                            .u(7)
                            .b(true);
  // With two fields absent the expected error names bold, the earlier of them in field order. The
  // reported field is thus fixed by the declaration and not by the input.
  Bytes attr_without_bold_and_dim = Wire()
                                        .map(6)
                                        .s("fg")
                                        .s("default")
                                        .s("bg")
                                        .s("default")
                                        .s("italic")
                                        .b(false)
                                        .s("underline")
                                        .b(false)
                                        .s("inverse")
                                        .b(false)
                                        .s("strikethrough")
                                        .b(false);
  // The header announces 300 colours and the loop below must append exactly that many, or the
  // decoder would run out of input or leave bytes unread. A count above 15 also needs the longer
  // array header.
  Bytes ansi300 = Wire()
                      .map(4)
                      .s("default_fg")
                      .s("default")
                      .s("default_bg")
                      .s("default")
                      .s("cursor")
                      .s("default")
                      .s("ansi")
                      .arr(300);
  for (int i = 0; i < 300; ++i) {
    // The indexes run through the one-byte (0 to 127), two-byte (128 to 255) and three-byte (256
    // to 299) integer forms.
    const Bytes c = encode([&](Writer& w) {
      write_terminal_color(w, TerminalColor::indexed(static_cast<std::uint16_t>(i)));
    });
    ansi300.insert(ansi300.end(), c.begin(), c.end());
  }
  // A record may be a map or a positional array. In a map, keys may come in any order, by name or
  // index; an unknown key is skipped with its whole nested value, and a repeated one is an error.
  // A wrongly typed value is reported before missing fields: wrapped set to 0 fails as an integer
  // although line_id is absent too. A bin is read as a sequence of integers, so bin {1, 2} for a
  // row takes 1 as line_id and then fails on 2, where a boolean is due.
  const Row rows[] = {
      {"cells: other key order, index keys, extra key",
       Wire()
           .arr(3)
           .map(2)
           .s("width")
           .u(1)
           .s("text")
           .s("a")
           .map(2)
           .u(0)
           .s("b")
           .u(1)
           .u(2)
           .map(3)
           .s("x")
           .arr(1)
           .map(1)
           .s("y")
           .arr(0)
           .s("text")
           .s("c")
           .s("width")
           .u(0),
       cells, "[a/1][b/2][c/0]"},
      {"cell with only text", Wire().arr(1).map(1).s("text").s("a"), cells,
       "missing field `width`"},
      {"cell empty map", Wire().arr(1).map(0), cells, "missing field `text`"},
      {"cell width twice", Wire().arr(1).map(2).s("width").u(1).s("width").u(1), cells,
       "duplicate field `width`"},
      {"cell positional", Wire().arr(1).arr(2).s("a").u(1), cells, "[a/1]"},
      {"cell positional short", Wire().arr(1).arr(1).s("a"), cells,
       "invalid length 1, expected struct TerminalCell with 2 elements"},
      {"cell positional long", Wire().arr(1).arr(3).s("a").u(1).u(2), cells,
       "array had incorrect length, expected 2"},
      {"cell width 255", Wire().arr(1).arr(2).s("a").u(255), cells, "[a/255]"},
      {"cell width 256", Wire().arr(1).arr(2).s("a").u(256), cells,
       "invalid value: integer `256`, expected u8"},
      {"cell text invalid utf-8", Wire().arr(1).arr(2).raw("a1 ff").u(1), cells,
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"cell as bin", Wire().arr(1).bin({0x41, 1}), cells,
       "invalid type: integer `65`, expected a string"},
      {"cells empty bin", Wire().bin({}), cells, ""},
      {"cells one-byte bin", Wire().bin({1}), cells,
       "invalid type: integer `1`, expected struct TerminalCell"},
      {"cells as map", Wire().map(0), cells, "invalid type: map, expected a sequence"},
      {"cell as integer", Wire().arr(1).u(4), cells,
       "invalid type: integer `4`, expected struct TerminalCell"},
      {"run attr 4294967295", Wire().arr(1).map(2).s("attr_id").u(4294967295u).s("cells").arr(0),
       runs, "1 runs id 4294967295"},
      {"run attr 4294967296", Wire().arr(1).map(2).s("attr_id").u(4294967296ull).s("cells").arr(0),
       runs, "invalid value: integer `4294967296`, expected u32"},
      {"run as bin", Wire().arr(1).bin({1, 2}), runs,
       "invalid type: integer `2`, expected a sequence"},
      {"attrs: default attribute", Wire().arr(1).raw(to_hex(attr)), attrs, "1 attrs"},
      {"attrs: index keys", Wire().arr(1).raw(to_hex(attr_by_index)), attrs, "1 attrs"},
      {"attr without dim", Wire().arr(1).raw(to_hex(attr_without_dim)), attrs,
       "missing field `dim`"},
      {"attr without bold and dim", Wire().arr(1).raw(to_hex(attr_without_bold_and_dim)), attrs,
       "missing field `bold`"},
      {"attr fg twice", Wire().arr(1).map(2).s("fg").s("default").s("fg").s("default"), attrs,
       "duplicate field `fg`"},
      {"attr extra key",
       Wire().arr(1).map(9).s("zz").map(1).s("q").arr(1).u(1).raw(to_hex(attr).substr(3)), attrs,
       "1 attrs"},
      {"attr positional 7",
       Wire().arr(1).arr(7).s("default").s("default").b(false).b(false).b(false).b(false).b(false),
       attrs, "invalid length 7, expected struct CellAttr with 8 elements"},
      {"attr positional 9",
       Wire()
           .arr(1)
           .arr(9)
           .s("default")
           .s("default")
           .b(false)
           .b(false)
           .b(false)
           .b(false)
           .b(false)
           .b(false)
           .b(false),
       attrs, "array had incorrect length, expected 8"},
      {"attr bold integer", Wire().arr(1).map(1).s("bold").u(1), attrs,
       "invalid type: integer `1`, expected a boolean"},
      {"attr as bin", Wire().arr(1).bin({0}), attrs,
       "invalid type: integer `0`, expected enum TerminalColor"},
      {"attrs as map", Wire().map(0), attrs, "invalid type: map, expected a sequence"},
      {"attrs empty bin", Wire().bin({}), attrs, "0 attrs"},
      {"attrs bin 00", Wire().bin({0}), attrs,
       "invalid type: integer `0`, expected struct CellAttr"},
      {"attrs empty array", Wire().arr(0), attrs, "0 attrs"},
      {"row max line id",
       Wire().map(3).s("line_id").u(18446744073709551615ull).s("wrapped").b(true).s("cells").arr(0),
       row, "18446744073709551615 wrapped 0 runs"},
      {"row without cells", Wire().map(2).s("line_id").u(1).s("wrapped").b(true), row,
       "missing field `cells`"},
      {"row without line id and wrapped", Wire().map(1).s("cells").arr(0), row,
       "missing field `line_id`"},
      {"row wrapped 0", Wire().map(1).s("wrapped").u(0), row,
       "invalid type: integer `0`, expected a boolean"},
      {"row as bin", Wire().bin({1, 2}), row, "invalid type: integer `2`, expected a boolean"},
      {"row as short bin", Wire().bin({1}), row,
       "invalid length 1, expected struct TerminalRow with 3 elements"},
      {"row as string", Wire().s("r"), row,
       "invalid type: string \"r\", expected struct TerminalRow"},
      {"row line id string", Wire().map(1).s("line_id").s("1"), row,
       "wrong msgpack marker FixStr(1)"},
      {"modes by index with extras",
       Wire().map(5).u(2).b(true).u(0).b(false).s("mouse").map(1).u(1).u(2).u(3).nil().u(1).b(true),
       modes, "aBC"},
      {"modes without application_cursor",
       Wire().map(2).s("alt_screen").b(true).s("bracketed_paste").b(true), modes,
       "missing field `application_cursor`"},
      {"modes alt twice", Wire().map(2).s("alt_screen").b(true).s("alt_screen").b(true), modes,
       "duplicate field `alt_screen`"},
      {"modes alt integer", Wire().map(1).s("alt_screen").u(1), modes,
       "invalid type: integer `1`, expected a boolean"},
      {"modes short array", Wire().arr(2).b(false).b(true), modes,
       "invalid length 2, expected struct TerminalModes with 3 elements"},
      {"modes long array", Wire().arr(4).b(false).b(true).b(false).b(true), modes,
       "array had incorrect length, expected 3"},
      {"modes from bin", Wire().bin({}), modes,
       "invalid length 0, expected struct TerminalModes with 3 elements"},
      {"cursor style bar", Wire().arr(4).u(1).u(2).b(true).s("bar"), cursor, "1,2 bar"},
      {"cursor style 1", Wire().arr(4).u(1).u(2).b(true).u(1), cursor, "1,2 bar"},
      {"cursor style map", Wire().arr(4).u(1).u(2).b(true).map(1).s("bar").nil(), cursor,
       "1,2 bar"},
      {"cursor style map to 0", Wire().arr(4).u(1).u(2).b(true).map(1).s("bar").u(0), cursor,
       "wrong msgpack marker FixPos(0)"},
      {"cursor style map of two",
       Wire().arr(4).u(1).u(2).b(true).map(2).s("bar").nil().s("block").nil(), cursor,
       "array had incorrect length, expected 2"},
      {"cursor style beam", Wire().arr(4).u(1).u(2).b(true).s("beam"), cursor,
       "unknown variant `beam`, expected one of `block`, `bar`, `underline`"},
      {"cursor style 3", Wire().arr(4).u(1).u(2).b(true).u(3), cursor,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"cursor row 65535", Wire().arr(4).u(65535).u(0).b(true).s("block"), cursor, "65535,0 block"},
      {"cursor row 65536", Wire().arr(4).u(65536).u(0).b(true).s("block"), cursor,
       "invalid value: integer `65536`, expected u16"},
      {"cursor from bin", Wire().bin({1, 2, 3}), cursor,
       "invalid type: integer `3`, expected a boolean"},
      {"palette empty ansi", Wire().arr(4).s("default").s("default").s("default").arr(0), palette,
       "0 ansi"},
      {"palette 300 ansi", ansi300, palette, "300 ansi"},
      {"palette without cursor",
       Wire().map(3).s("default_fg").s("default").s("default_bg").s("default").s("ansi").arr(0),
       palette, "missing field `cursor`"},
      {"palette ansi bin", Wire().arr(4).s("default").s("default").s("default").bin({1}), palette,
       "invalid type: integer `1`, expected enum TerminalColor"},
      {"palette from bin", Wire().bin({1}), palette,
       "invalid type: integer `1`, expected enum TerminalColor"},
  };
  // The error texts are compared in full, so a change of wording in the decoder breaks these rows
  // just as a change of behaviour does.
  for (const Row& r : rows) EXPECT_EQ(r.decode(r.input), r.expect) << r.what;
}

// ---- Enumerations and capabilities ----

TEST(Enumerations, RelayEnvelopeEnumerations) {
  EXPECT_EQ(decode_ok(Wire().s("cli_to_app"), decode_direction_field), Direction::kCliToApp);
  // A variant name is also accepted as a bin holding the same letters.
  EXPECT_EQ(decode_ok(Wire().bin({'c', 'l', 'i', '_', 't', 'o', '_', 'a', 'p', 'p'}),
                      decode_direction_field),
            Direction::kCliToApp);
  // The marker counts as well as the value. Zero in the nine-byte unsigned form is a valid index,
  // whereas the next check sends zero as a signed int8 (d0 00) and is refused.
  EXPECT_EQ(decode_ok(from_hex("cf 00 00 00 00 00 00 00 00"), decode_direction_field),
            Direction::kCliToApp);
  EXPECT_EQ(decode_error<Direction>(from_hex("d0 00"), decode_direction_field),
            "invalid type: integer `0`, expected variant identifier");
  EXPECT_EQ(decode_error<Direction>(Wire().u(2), decode_direction_field),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(decode_ok(Wire().map(1).s("app").nil(), decode_role_field), Role::kApp);
  // Names are case-sensitive. With two variants the message joins them with "or"; the
  // three-variant enumerations above use "one of".
  EXPECT_EQ(decode_error<Role>(Wire().s("CLI"), decode_role_field),
            "unknown variant `CLI`, expected `cli` or `app`");
  EXPECT_EQ(decode_error<Role>(Wire().nil(), decode_role_field),
            "invalid type: unit value, expected variant identifier");
  // A variant in map form needs nil as its payload, so true is rejected at its marker even though
  // the name is known.
  EXPECT_EQ(decode_error<AppJoinIntent>(Wire().map(1).s("takeover").b(true),
                                        decode_app_join_intent_field),
            "wrong msgpack marker True");
  EXPECT_EQ(decode_error<AppJoinIntent>(Wire().map(2).s("resume").nil().s("takeover").nil(),
                                        decode_app_join_intent_field),
            "array had incorrect length, expected 2");
  // The count and the last name together pin the end of the table: with 11 entries,
  // append_scrollback has index 10. Since an index is a valid wire form, adding an entry anywhere
  // but at the end would renumber the ones behind it.
  EXPECT_EQ(enum_tables::kPatchOp.count(), 11u);
  EXPECT_EQ(enum_names::kPatchOp[10], "append_scrollback");
  // This is the spelling of the C++ enumerator, as opposed to the wire name snapshot_recovery.
  EXPECT_EQ(capability_enumerator_name(Capability::kSnapshotRecovery), "SnapshotRecovery");
  // These tables are walked in full: each name must decode to its own position, so a duplicate or
  // misplaced name shows up here.
  for (const auto* table :
       {&enum_tables::kTerminalMode, &enum_tables::kSnapshotRequestReason,
        &enum_tables::kTerminalTranscriptEntryKind, &enum_tables::kResumeAcceptMode}) {
    for (std::size_t i = 0; i < table->count(); ++i) {
      const Bytes by_name = Wire().s(table->names[i]);
      Reader r(by_name);
      EXPECT_EQ(msgpack::read_unit_enum(r, *table).value(), i);
    }
    // The count itself is the first index out of range, which tests the bound at its edge. For a
    // table of four names this sends 4 and expects the range 0 <= i < 4.
    const Bytes past = Wire().u(table->count());
    Reader r(past);
    EXPECT_EQ(msgpack::read_unit_enum(r, *table).error().message(),
              "invalid value: integer `" + std::to_string(table->count()) +
                  "`, expected variant index 0 <= i < " + std::to_string(table->count()));
  }
}

// Joins the accepted capabilities with commas in the order they were decoded, or returns the error
// text. A list whose elements were all dropped gives an empty string, just like an empty list, so
// rows expecting "" mean success with nothing kept.
std::string caps_text(const Bytes& input) {
  Reader r(input);
  auto caps = decode_capabilities_lenient(r);
  if (!caps) return caps.error().message();
  std::string out;
  for (Capability c : *caps) out += (out.empty() ? "" : ",") + std::string(wire_name(c));
  return out;
}

TEST(Enumerations, LenientCapabilityList) {
  struct Row {
    const char* what;
    Bytes input;
    std::string expect;
  };
  // Elements that do not name a capability are dropped without failing the list, and repeats are
  // kept. In "mixed", the bare 5 and the map keyed by 5 add a single cli_metadata between them. In
  // "index forms" five keys all have the value 3 but three count, so the integer's marker matters.
  // A bare bin holding a name is dropped here, although the direction field accepts one. Leniency
  // ends where the bytes stop being readable: a truncated element or the reserved marker c1 fails
  // the whole list. The huge header must fail on the first absent element, not on an attempt to
  // reserve room for 4294967295.
  const Row rows[] = {
      {"mixed",
       Wire().arr(5).s("terminal_state").s("no_such").u(5).map(1).u(5).nil().s("compression"),
       "terminal_state,cli_metadata,compression"},
      {"duplicates kept",
       Wire().arr(5).s("terminal_state").s("zzz").s("snapshot_recovery").u(7).s("terminal_state"),
       "terminal_state,snapshot_recovery,terminal_state"},
      {"bin", Wire().bin({0, 6}), ""},
      {"index forms",
       Wire()
           .arr(5)
           .map(1)
           .u(3)
           .nil()
           .map(1)
           .raw("cc 03")
           .nil()
           .map(1)
           .raw("cf 00 00 00 00 00 00 00 03")
           .nil()
           .map(1)
           .raw("cd 00 03")
           .nil()
           .map(1)
           .raw("ce 00 00 00 03")
           .nil(),
       "incremental_scrollback,incremental_scrollback,incremental_scrollback"},
      {"map forms",
       Wire()
           .arr(5)
           .map(1)
           .s("compression")
           .nil()
           .map(1)
           .s("compression")
           .arr(0)
           .map(1)
           .s("compression")
           .b(true)
           .map(1)
           .u(12)
           .nil()
           .map(1)
           .bin({'c', 'o', 'm', 'p', 'r', 'e', 's', 's', 'i', 'o', 'n'})
           .nil(),
       "compression,compression"},
      {"junk elements",
       Wire()
           .arr(8)
           .nil()
           .b(true)
           .raw("cb 3f f0 00 00 00 00 00 00")
           .arr(1)
           .s("compression")
           .map(0)
           .map(2)
           .s("compression")
           .nil()
           .s("cli_metadata")
           .nil()
           .raw("a1 ff")
           .bin({'c', 'o', 'm', 'p', 'r', 'e', 's', 's', 'i', 'o', 'n'}),
       ""},
      {"truncated element", Wire().arr(2).s("compression").raw("a5 61"),
       "IO error while reading data: unexpected end of file"},
      {"reserved element", Wire().arr(1).raw("c1"), "wrong msgpack marker Reserved"},
      {"empty", Wire().arr(0), ""},
      {"map", Wire().map(0), "invalid type: map, expected a sequence"},
      {"nil", Wire().nil(), "invalid type: unit value, expected a sequence"},
      {"huge header", from_hex("dd ff ff ff ff"),
       "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const Row& row : rows) EXPECT_EQ(caps_text(row.input), row.expect) << row.what;
}

// ---- Round trip ----

struct RandomValues {
  // The fixed seed makes a failing value come up again on the next run. All the generators below
  // draw from this one engine, so adding or removing a draw changes every value after it.
  std::mt19937_64 rng{20261215};
  // Draws the bit width first, so that small numbers come up as often as large ones; plain 64-bit
  // draws would nearly always need the longest integer form. A width of 7 shifts right by 57 and
  // gives 0 to 127. Width 0 is answered separately because shifting a 64-bit value by 64 is
  // undefined.
  std::uint64_t any_u64() {
    const int bits = static_cast<int>(rng() % 65);
    return bits == 0 ? 0 : rng() >> (64 - bits);
  }
  // Joins up to 39 pieces of at most four bytes, so lengths run from 0 to 156 and cross the
  // 31-byte limit of the short string header. Each piece is complete UTF-8, which keeps any mix of
  // them valid; the reader refuses invalid text.
  std::string text() {
    static const char* pieces[] = {"a",         " ",  "",   "\xe4\xb8\xad",
                                   "e\xcc\x81", "\"", "\n", "\xf0\x9f\x98\x80"};
    std::string s;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) s += pieces[rng() % 8];
    return s;
  }
  // The index is cut to its low 16 bits, so small widths still give short encodings and large ones
  // fill the whole range.
  TerminalColor color() {
    switch (rng() % 3) {
      case 0: return TerminalColor::default_color();
      case 1: return TerminalColor::indexed(static_cast<std::uint16_t>(any_u64()));
      default:
        return TerminalColor::rgb(static_cast<std::uint8_t>(rng()),
                                  static_cast<std::uint8_t>(rng()),
                                  static_cast<std::uint8_t>(rng()));
    }
  }
  CellAttr attr() {
    // A single draw supplies all six flags from separate bits, so any combination can occur.
    const auto f = rng();
    return {color(),      color(),      (f & 1) != 0,  (f & 2) != 0,
            (f & 4) != 0, (f & 8) != 0, (f & 16) != 0, (f & 32) != 0};
  }
  TerminalRow row() {
    TerminalRow r{any_u64(), (rng() & 1) != 0, {}};
    // Between 0 and 4 runs, each with 0 to 19 cells, so empty rows, empty runs and cell arrays on
    // both sides of the 15-element header limit all come up.
    const int runs = static_cast<int>(rng() % 5);
    std::vector<CellRun> built;
    for (int i = 0; i < runs; ++i) {
      CellRun run{static_cast<std::uint32_t>(any_u64()), {}};
      const int cells = static_cast<int>(rng() % 20);
      for (int c = 0; c < cells; ++c)
        run.cells.push_back({text(), static_cast<std::uint8_t>(rng())});
      built.push_back(std::move(run));
    }
    r.cells = built;
    return r;
  }
};

TEST(TerminalValues, RoundTripAndExactCount) {
  // The generator lives outside the loop. Creating it inside would restart the seed and repeat the
  // same values 300 times.
  RandomValues gen;
  for (int iteration = 0; iteration < 300; ++iteration) {
    std::vector<TerminalRow> rows;
    // The count is drawn once, in the loop's initializer. In the condition it would be redrawn on
    // each pass.
    for (int i = static_cast<int>(gen.rng() % 20); i > 0; --i) rows.push_back(gen.row());
    const Bytes rows_bytes = encode([&](Writer& w) { write_terminal_row_list(w, rows); });
    EXPECT_EQ(decode_ok(rows_bytes, decode_terminal_row_list), rows);

    std::vector<CellAttr> attrs;
    for (int i = static_cast<int>(gen.rng() % 20); i > 0; --i) attrs.push_back(gen.attr());
    // The array header is written by hand because write_cell_attr emits one attribute while
    // decode_cell_attr reads a sequence of them.
    const Bytes attrs_bytes = encode([&](Writer& w) {
      w.array_header(attrs.size());
      for (auto& a : attrs) write_cell_attr(w, a);
    });
    EXPECT_EQ(decode_ok(attrs_bytes, decode_cell_attr), attrs);

    PaletteState palette{gen.color(), gen.color(), gen.color(), {}};
    // Up to 299 colours, far beyond the 15 that fit the short array header.
    for (int i = static_cast<int>(gen.rng() % 300); i > 0; --i) palette.ansi.push_back(gen.color());
    EXPECT_EQ(decode_ok(encode([&](Writer& w) { write_palette_state(w, palette); }),
                        decode_palette_state),
              palette);

    // The remainder by 3 keeps the style within the three enumerators, which is required because
    // it is written by name.
    const CursorState cursor{static_cast<std::uint16_t>(gen.rng()),
                             static_cast<std::uint16_t>(gen.rng()), (gen.rng() & 1) != 0,
                             static_cast<CursorStyle>(gen.rng() % 3)};
    EXPECT_EQ(
        decode_ok(encode([&](Writer& w) { write_cursor_state(w, cursor); }), decode_cursor_state),
        cursor);

    const TerminalModes modes{(gen.rng() & 1) != 0, (gen.rng() & 1) != 0, (gen.rng() & 1) != 0};
    // The decoder expects the bare map, so the key has to go: one header byte plus five letters
    // make the six bytes erased below.
    Bytes modes_bytes = encode([&](Writer& w) { write_terminal_modes_field(w, modes); });
    modes_bytes.erase(modes_bytes.begin(), modes_bytes.begin() + 6);  // the key "modes"
    EXPECT_EQ(decode_ok(modes_bytes, decode_terminal_modes), modes);
  }
}

// A row whose runs hold only one-byte cells is written, counted and read back alike in
// the one-byte form and the general form, at every length around the array headers' and the
// writer's batch bounds, beside runs of other cells.
TEST(TerminalValues, OneByteRunsWriteAsTheirGeneralForm) {
  std::mt19937 rng(50);
  // 15 and 16 lie on either side of the one-byte array header, 65535 and 65536 on either side of
  // the 16-bit one. Length 0 covers the case where the two forms cannot be told apart.
  const std::size_t lengths[] = {0, 1, 2, 15, 16, 17, 63, 64, 65, 128, 129, 4096, 65535, 65536};
  for (const std::size_t n : lengths) {
    std::string texts(n, '\0');
    for (char& c : texts) c = static_cast<char>(1 + rng() % 0x7f);  // UTF-8, for the reader
    // Holds the end offset of each cell's text within the joined string. With one byte per cell
    // these are 1, 2, 3 and so on up to n. Building them in a lambda that is called at once lets
    // the vector be const.
    const std::vector<std::uint32_t> ends = [&] {
      std::vector<std::uint32_t> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(i + 1);
      return out;
    }();
    // The parentheses matter: they ask for n widths of 1, where braces would make a list of the
    // two values n and 1.
    const std::vector<std::uint8_t> widths(n, 1);
    // This form is given a count and the texts, with no widths or offsets; its cells must come out
    // with width 1 to match the general form below.
    const RunCells one_byte = RunCells::from_one_byte(n, texts.data());
    const RunCells general =
        RunCells::from_flat(n, ends.data(), widths.data(), texts.data(), texts.size());
    // These guards make sure that two representations really are compared. A run built from flat
    // arrays stays general even if its cells would fit the one-byte form, except when it is empty.
    ASSERT_TRUE(one_byte.one_byte_cells());
    ASSERT_EQ(general.one_byte_cells(), n == 0);
    // One three-byte character of width 2 and one cell of width 0, neither of which the one-byte
    // form can express.
    const RunCells other{{"\xe4\xb8\xad", 2}, {"a", 0}};
    // The one-byte runs stand before and after a general one, so the writer has to switch forms
    // within a row. The ids 3 and 300 differ in encoded length, which the size calculation has to
    // follow.
    const TerminalRow a{7, false, {{3, one_byte}, {1, other}, {300, one_byte}}};
    const TerminalRow b{7, false, {{3, general}, {1, other}, {300, general}}};
    const Bytes a_bytes = encode([&](Writer& w) { write_terminal_row(w, a); });
    const Bytes b_bytes = encode([&](Writer& w) { write_terminal_row(w, b); });
    EXPECT_EQ(a_bytes, b_bytes) << n << " cells";
    // The computed size must equal the bytes really written, for both forms and without going
    // through the writer.
    EXPECT_EQ(terminal_row_encoded_size(a), a_bytes.size());
    EXPECT_EQ(terminal_row_encoded_size(b), b_bytes.size());
    // The same bytes must equal both rows after decoding, so equality has to look at the cells and
    // not at the way a run stores them.
    EXPECT_EQ(decode_ok(a_bytes, decode_terminal_row), b);
    EXPECT_EQ(decode_ok(a_bytes, decode_terminal_row), a);
    // Each cell written on its own, as the general form does.
    const Bytes cells_bytes = encode([&](Writer& w) {
      w.array_header(n);
      for (const char c : texts) write_terminal_cell(w, {std::string_view(&c, 1), 1});
    });
    // Puts the run's frame together by hand around cells written one at a time. This ties the
    // one-byte path to write_terminal_cell, and not merely to the general run path, which could
    // share a mistake with it.
    EXPECT_EQ(encode([&](Writer& w) {
                write_cell_run(w, {3, one_byte});
              }),
              encode([&](Writer& w) {
                w.map_header(2);
                w.key("attr_id");
                w.uint(3);
                w.key("cells");
                w.raw(cells_bytes);
              }));
  }
}

// A general run writes the bytes of its cells written one by one by the field table, whether its
// texts and widths fit the short frames (fixstr, fixint) or one of them does not.
TEST(TerminalValues, GeneralRunsWriteAsTheirCellsOneByOne) {
  // One byte more than the 31 that a fixstr header can hold, so its header takes two bytes.
  const std::string long_text(32, 'l');
  // The cases sit at the edges of the short frames. A text of 31 bytes still fits and one of 32
  // does not; width 127 is a single byte and 128 becomes cc 80. In the failing cases with two
  // cells the first one fits, so the long form is needed partway through a run.
  const std::vector<std::vector<TerminalCell>> runs = {
      {{"\xe4\xb8\xad", 2}, {"", 0}, {"a", 1}},
      {{"e\xcc\x81", 1}, {std::string(31, 's'), 1}, {"\xf0\x9f\x98\x80", 2}},
      {{"a", 1}, {long_text, 1}},
      {{"a", 1}, {"b", 127}},
      {{"a", 1}, {"b", 128}},
      {{"x", 255}},
  };
  for (const std::vector<TerminalCell>& cells : runs) {
    // The run is built by appending, which covers another way in than the flat arrays used in the
    // test before.
    RunCells run;
    for (const TerminalCell& cell : cells) run.push_back(cell);
    // Each run has at least one cell that is not a one-byte text of width 1, so it must be held in
    // the general form. Without this guard a case could slip onto the other path and the test
    // would prove nothing about this one.
    ASSERT_FALSE(run.one_byte_cells());
    // Reference bytes for the list of cells: its header, then each cell through the single-cell
    // writer. They are spliced in raw below, behind the keys of the run.
    const Bytes one_by_one = encode([&](Writer& w) {
      w.array_header(cells.size());
      for (const TerminalCell& cell : cells) write_terminal_cell(w, cell);
    });
    const Bytes written = encode([&](Writer& w) { write_cell_run(w, {2, run}); });
    const Bytes expected = encode([&](Writer& w) {
      w.map_header(2);
      w.key("attr_id");
      w.uint(2);
      w.key("cells");
      w.raw(one_by_one);
    });
    EXPECT_EQ(written, expected) << cells.size() << " cells";
    const TerminalRow row{1, false, {{2, run}}};
    const Bytes row_bytes = encode([&](Writer& w) { write_terminal_row(w, row); });
    // The predicted size has to follow the longer frames too: a width of 128 costs one byte more
    // than 127, and a text of 32 bytes costs two more than one of 31.
    EXPECT_EQ(terminal_row_encoded_size(row), row_bytes.size());
    EXPECT_EQ(decode_ok(row_bytes, decode_terminal_row), row);
  }
}

TEST(TerminalValues, AttributesHashAndCompareByEveryField) {
  std::unordered_set<CellAttr> table;
  // The second insert of an equal value must find the first one. That needs equal attributes to
  // hash alike as well as to compare equal.
  table.insert(CellAttr{});
  table.insert(CellAttr{});
  CellAttr bold;
  bold.bold = true;
  table.insert(bold);
  CellAttr red;
  red.fg = TerminalColor::rgb(255, 0, 0);
  table.insert(red);
  // The empty braces leave the background at its default, so this entry differs from the plain one
  // in its foreground alone.
  table.insert(CellAttr{TerminalColor::indexed(1), {}, false, false, false, false, false, false});
  // Five inserts leave four entries: the plain attribute once, then the bold one, the red one and
  // the one with indexed colour 1.
  EXPECT_EQ(table.size(), 4u);
  // A palette index of 0 is a colour of its own, so comparing colours has to include their kind as
  // well as their number.
  EXPECT_NE(TerminalColor::indexed(0), TerminalColor::default_color());
}

}  // namespace
}  // namespace quillmox::protocol
