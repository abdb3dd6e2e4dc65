// The codec core: writer forms, reader failures and their exact texts, the nesting limit,
// buffered values, identifiers and the table-driven record decoder with its policies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "protocol/msgpack/buffered_value.hpp"
#include "protocol/msgpack/enum_table.hpp"
#include "protocol/msgpack/reader.hpp"
#include "protocol/msgpack/record.hpp"
#include "protocol/msgpack/writer.hpp"
#include "wire_builder.hpp"

namespace quillmox::protocol::msgpack {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::to_hex;
using testing::Wire;

// Calls the writer callback twice, once into a buffer and once to count, so the callback must
// write the same thing both times. In this way the tests that encode through it also check the
// counted size.
template <class Fn>
Bytes encode(Fn&& fn) {
  auto out = encode_with(fn);
  EXPECT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), encoded_size_with(fn)) << "counted size differs from encoded length";
  return *out;
}

// Gives the message of a failed result. A success becomes a fixed marker text, so a read that
// should have failed shows up as an ordinary mismatch.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().message();
}

// ---- Writer ----

TEST(MsgpackWriter, IntegersTakeTheShortestFormAtEveryBoundary) {
  struct Row {
    std::uint64_t value;
    const char* hex;
  };
  // The last value of each form is followed by the first value of the next. Multi-byte numbers are
  // big-endian: 256 is cd 01 00.
  const Row rows[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {4294967295u, "ce ff ff ff ff"},
      {4294967296ull, "cf 00 00 00 01 00 00 00 00"},
      {std::numeric_limits<std::uint64_t>::max(), "cf ff ff ff ff ff ff ff ff"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(to_hex(encode([&](Writer& w) { w.uint(row.value); })), row.hex) << row.value;
  }
  struct SRow {
    std::int64_t value;
    const char* hex;
  };
  // Non-negative values take the unsigned forms even through sint, so 200 is cc c8 and not a
  // 16-bit signed value. On the negative side -32 still fits in the marker byte, and -33 needs d0
  // and one more byte.
  const SRow srows[] = {
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {200, "cc c8"},
      {0, "00"},
      {std::numeric_limits<std::int32_t>::min(), "d2 80 00 00 00"},
  };
  for (const SRow& row : srows) {
    EXPECT_EQ(to_hex(encode([&](Writer& w) { w.sint(row.value); })), row.hex) << row.value;
  }
}

TEST(MsgpackWriter, StringsBytesAndFixedArrays) {
  // 31 bytes is the longest string whose length fits in the marker: 0xa0 + 31 = 0xbf.
  EXPECT_EQ(encode([](Writer& w) { w.str(std::string(31, 'a')); })[0], 0xbf);
  // One byte longer, and the length moves to a byte of its own: d9, 20, then 32 bytes of text, 34
  // in all.
  const Bytes s32 = encode([](Writer& w) { w.str(std::string(32, 'a')); });
  EXPECT_EQ(to_hex(Bytes(s32.begin(), s32.begin() + 2)), "d9 20");
  EXPECT_EQ(s32.size(), 34u);
  const Bytes s256 = encode([](Writer& w) { w.str(std::string(256, 'a')); });
  EXPECT_EQ(to_hex(Bytes(s256.begin(), s256.begin() + 3)), "da 01 00");

  // Empty bytes are written as an empty array, not as a bin of length zero. As soon as there is
  // one byte, the bin form is used.
  EXPECT_EQ(to_hex(encode([](Writer& w) { write_bytes(w, {}); })), "90");
  EXPECT_EQ(to_hex(encode([](Writer& w) { write_bytes(w, Bytes{0x41}); })), "c4 01 41");
  const Bytes bin256 = encode([](Writer& w) { write_bytes(w, Bytes(256, 7)); });
  EXPECT_EQ(to_hex(Bytes(bin256.begin(), bin256.begin() + 3)), "c5 01 00");

  // byte_array writes an array of integers and not a bin: a header for twelve elements, then one
  // integer per byte.
  EXPECT_EQ(to_hex(encode([](Writer& w) { w.byte_array(Bytes(12, 0)); })),
            "9c 00 00 00 00 00 00 00 00 00 00 00 00");
  std::array<std::uint8_t, 32> ff{};
  ff.fill(0xff);
  const Bytes key = encode([&](Writer& w) { write_bytes32(w, ff); });
  // Each byte of 0xff needs the two-byte integer form, so the size is 3 + 32 * 2 = 67. With bytes
  // below 0x80 it would be 35.
  EXPECT_EQ(key.size(), 67u);
  EXPECT_EQ(to_hex(Bytes(key.begin(), key.begin() + 5)), "dc 00 20 cc ff");

  // Arrays and maps have no 8-bit count, so 16 goes straight to the 16-bit form. The headers
  // follow one another without elements, which is enough to compare their bytes.
  EXPECT_EQ(to_hex(encode([](Writer& w) {
              w.array_header(15);
              w.array_header(16);
              w.map_header(15);
              w.map_header(16);
            })),
            "9f dc 00 10 8f de 00 10");
}

// The field writers emit the key and then the value. The expected bytes come from the separate
// Wire builder, so a mistake in Writer is not repeated in the expectation.
TEST(MsgpackWriter, FieldWritersAndVariantHead) {
  EXPECT_EQ(encode([](Writer& w) { write_u64_field(w, "a", 300); }), Wire().s("a").u(300).bytes());
  EXPECT_EQ(encode([](Writer& w) { write_bool_field(w, "ok", true); }),
            Wire().s("ok").b(true).bytes());
  EXPECT_EQ(encode([](Writer& w) { write_string_field(w, "k", "v"); }),
            Wire().s("k").s("v").bytes());
  // The empty value takes the empty array form in a field as well.
  EXPECT_EQ(encode([](Writer& w) { write_bytes_field(w, {}); }),
            Wire().s("bytes").raw("90").bytes());
  const std::uint16_t versions[] = {1, 2, 300};
  EXPECT_EQ(encode([&](Writer& w) { write_u16_list_field(w, "protocol_versions", versions); }),
            Wire().s("protocol_versions").arr(3).u(1).u(2).u(300).bytes());
  // An absent value keeps its key and is written as nil, so the number of entries in the enclosing
  // map does not change.
  EXPECT_EQ(encode([](Writer& w) { write_success_field(w, std::nullopt); }),
            Wire().s("success").nil().bytes());
  // Opens a one-entry map and writes the name as its key. The content must be written right after
  // it by the caller.
  EXPECT_EQ(encode([](Writer& w) { w.variant_tag("process_exit"); }),
            Wire().map(1).s("process_exit").bytes());
  // Without a content key the map has one entry and is complete after the tag.
  EXPECT_EQ(encode([](Writer& w) { w.adjacent_tag("kind", "ack", std::nullopt); }),
            Wire().map(1).s("kind").s("ack").bytes());
  // With a content key the map has two entries and the second key is already written, so the
  // caller must write the value next.
  EXPECT_EQ(encode([](Writer& w) { w.adjacent_tag("kind", "file", "value"); }),
            Wire().map(2).s("kind").s("file").s("value").bytes());
}

// The counting writer goes through the same calls as a real one. The text needs a 5-byte header in
// front of 70000 bytes, and 2 to the power of 20 takes 5 bytes, 70010 in total.
TEST(MsgpackWriter, CountingSinkAllocatesNothingAndCountsExactly) {
  Writer w = Writer::counter();
  EXPECT_TRUE(w.sink().counting());
  w.str(std::string(70000, 'x'));
  w.uint(1u << 20);
  EXPECT_EQ(w.bytes_written(), 5u + 70000u + 5u);
  EXPECT_TRUE(w.status());
}

// ---- Reader: value failures ----

struct ErrorRow {
  const char* what;
  Bytes input;
  std::string text;
};

TEST(MsgpackReader, EndOfInputAndReservedMarker) {
  // The text tells where the input ended. A missing first byte is an error while reading the
  // marker. A cut number or length is a failure to fill the buffer while reading data, and a
  // payload shorter than its announced length is an unexpected end of file.
  const ErrorRow rows[] = {
      {"empty input", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"uint16 cut inside number", from_hex("cd 01"),
       "IO error while reading data: failed to fill whole buffer"},
      {"str8 without length", from_hex("d9"),
       "IO error while reading data: failed to fill whole buffer"},
      {"str shorter than length", from_hex("a3 61 62"),
       "IO error while reading data: unexpected end of file"},
      {"bin shorter than length", from_hex("c4 05 00"),
       "IO error while reading data: unexpected end of file"},
      {"reserved", from_hex("c1"), "wrong msgpack marker Reserved"},
  };
  for (const ErrorRow& row : rows) {
    Reader r(row.input);
    EXPECT_EQ(error_text(read_msgpack_string(r)), row.text) << row.what;
  }
  // A map of three entries whose first key is missing.
  const Bytes r_input = from_hex("83");
  Reader r(r_input);
  EXPECT_EQ(error_text(skip_msgpack_value(r)),
            "IO error while reading marker: failed to fill whole buffer");
}

TEST(MsgpackReader, IntegersAcceptEveryFormThatFits) {
  // The same 5 in the nine forms that can carry it. The value decides whether a number fits and
  // not the width of its form, so even a 64-bit or signed form is read into one byte.
  const char* accepted_as_5[] = {"05",
                                 "cc 05",
                                 "cd 00 05",
                                 "ce 00 00 00 05",
                                 "cf 00 00 00 00 00 00 00 05",
                                 "d0 05",
                                 "d1 00 05",
                                 "d2 00 00 00 05",
                                 "d3 00 00 00 00 00 00 00 05"};
  for (const char* hex : accepted_as_5) {
    const Bytes r_input = from_hex(hex);
    Reader r(r_input);
    EXPECT_EQ(read_int<std::uint8_t>(r).value(), 5) << hex;
  }
  struct Row {
    const char* hex;
    std::string text;
  };
  // An integer outside the range is an invalid value, while another kind of value is an invalid
  // type. Both float widths are described by their number alone.
  const Row u16_rows[] = {
      {"ce 00 01 11 70", "invalid value: integer `70000`, expected u16"},
      {"ff", "invalid value: integer `-1`, expected u16"},
      {"c0", "invalid type: unit value, expected u16"},
      {"c3", "invalid type: boolean `true`, expected u16"},
      {"cb 3f f8 00 00 00 00 00 00", "invalid type: floating point `1.5`, expected u16"},
      {"ca 3f c0 00 00", "invalid type: floating point `1.5`, expected u16"},
      {"a1 78", "invalid type: string \"x\", expected u16"},
      {"c4 00", "invalid type: byte array, expected u16"},
      {"90", "invalid type: sequence, expected u16"},
      {"80", "invalid type: map, expected u16"},
      {"d4 01 00", "invalid type: newtype struct, expected u16"},
  };
  for (const Row& row : u16_rows) {
    const Bytes r_input = from_hex(row.hex);
    Reader r(r_input);
    EXPECT_EQ(error_text(read_int<std::uint16_t>(r, Mismatch::kWrongType)), row.text) << row.hex;
  }
  // The marker switch: non-scalars name their marker, scalars stay wrong-type errors.
  const Row marker_rows[] = {
      {"a1 78", "wrong msgpack marker FixStr(1)"},
      {"c4 00", "wrong msgpack marker Bin8"},
      {"92 01 02", "wrong msgpack marker FixArray(2)"},
      {"80", "wrong msgpack marker FixMap(0)"},
      {"c7 00 01", "wrong msgpack marker Ext8"},
      {"c0", "invalid type: unit value, expected u16"},
  };
  for (const Row& row : marker_rows) {
    const Bytes r_input = from_hex(row.hex);
    Reader r(r_input);
    EXPECT_EQ(error_text(read_msgpack_u16(r)), row.text) << row.hex;
  }
  // The lowest value of the type, in its own 16-bit form.
  const Bytes i16_input = from_hex("d1 80 00");
  Reader i16(i16_input);
  EXPECT_EQ(read_int<std::int16_t>(i16).value(), -32768);
  // 32768 in an unsigned form is one above the largest int16, and it must be refused instead of
  // wrapping to a negative number.
  const Bytes i16_big_input = from_hex("cd 80 00");
  Reader i16_big(i16_big_input);
  EXPECT_EQ(error_text(read_int<std::int16_t>(i16_big)),
            "invalid value: integer `32768`, expected i16");
}

TEST(MsgpackReader, BooleansStringsAndBytes) {
  struct Row {
    const char* hex;
    std::string text;
  };
  // The integer 1 does not count as true. With the marker setting a string is reported by its
  // marker, while integers and nil keep the wrong-type text.
  const Row bools[] = {
      {"01", "invalid type: integer `1`, expected a boolean"},
      {"c0", "invalid type: unit value, expected a boolean"},
      {"a3 79 65 73", "wrong msgpack marker FixStr(3)"},
  };
  for (const Row& row : bools) {
    const Bytes r_input = from_hex(row.hex);
    Reader r(r_input);
    EXPECT_EQ(error_text(read_bool(r, Mismatch::kMarker)), row.text) << row.hex;
  }
  // A bin that is not valid UTF-8 is reported as a byte array. A str gives the index where the bad
  // sequence starts: in 61 e2 the letter is accepted and the cut sequence begins at index 1.
  const Row strings[] = {
      {"c4 01 ff", "invalid value: byte array, expected a string"},
      {"a2 c3 28",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a2 61 e2", "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"05", "invalid type: integer `5`, expected a string"},
  };
  for (const Row& row : strings) {
    const Bytes r_input = from_hex(row.hex);
    Reader r(r_input);
    EXPECT_EQ(error_text(read_msgpack_string(r)), row.text) << row.hex;
  }
  // A bin that holds valid UTF-8 is accepted as a string.
  const Bytes bin_text_input = from_hex("c4 02 68 69");
  Reader bin_text(bin_text_input);
  EXPECT_EQ(read_msgpack_string(bin_text).value(), "hi");

  struct BytesRow {
    const char* hex;
    Bytes value;
  };
  // Bytes may come as a bin or as an array of integers, whose elements may take forms of different
  // widths: 93 00 cc ff d0 05 gives 0, 255 and 5.
  const BytesRow good[] = {
      {"c4 00", {}}, {"90", {}}, {"c4 02 01 02", {1, 2}}, {"93 00 cc ff d0 05", {0, 255, 5}}};
  for (const BytesRow& row : good) {
    const Bytes r_input = from_hex(row.hex);
    Reader r(r_input);
    EXPECT_EQ(decode_bytes_from_stream(r).value(), row.value) << row.hex;
  }
  // A string is refused as bytes, and invalid UTF-8 in it is reported before its type. Elements
  // must fit in a byte. A string among them is named by its marker, while nil gives a wrong-type
  // error.
  const Row bad[] = {
      {"a2 68 69", "invalid type: string \"hi\", expected a sequence"},
      {"a1 ff", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"91 cd 01 00", "invalid value: integer `256`, expected u8"},
      {"91 ff", "invalid value: integer `-1`, expected u8"},
      {"91 c0", "invalid type: unit value, expected u8"},
      {"91 a1 61", "wrong msgpack marker FixStr(1)"},
      {"80", "invalid type: map, expected a sequence"},
      {"07", "invalid type: integer `7`, expected a sequence"},
      {"c0", "invalid type: unit value, expected a sequence"},
  };
  for (const Row& row : bad) {
    const Bytes r_input = from_hex(row.hex);
    Reader r(r_input);
    EXPECT_EQ(error_text(decode_bytes_from_stream(r)), row.text) << row.hex;
  }
}

// An announced count is not evidence of content. Reserving memory for it unchecked would let a few
// bytes of input ask for gigabytes.
TEST(MsgpackReader, HugeAnnouncedCountsReserveNothingLarge) {
  // An array header announcing 4e9 elements over a 10-byte input fails at once.
  const Bytes r_input = from_hex("dd ee 6b 28 00 01 02 03 04 05");
  Reader r(r_input);
  EXPECT_EQ(error_text(decode_bytes_from_stream(r)),
            "IO error while reading marker: failed to fill whole buffer");
  // With one-byte elements the reservation is limited to the number of bytes left in the input.
  EXPECT_EQ(r.reserve_count(4000000000u, 1), r.remaining());
  const Bytes capped_input = Bytes(3u << 20, 0);
  Reader capped(capped_input);
  // With 3 MiB of input the other limit applies: 1 MiB of memory divided by the element size, here
  // 32768 elements of 32 bytes.
  EXPECT_EQ(capped.reserve_count(4000000000u, 32), (1u << 20) / 32);
}

TEST(MsgpackReader, FoundValueDescriptions) {
  // Numbers are written out in full, without an exponent, and whole numbers keep a .0 so that they
  // still read as floating point.
  EXPECT_EQ(format_float(1.0), "1.0");
  EXPECT_EQ(format_float(2.5), "2.5");
  EXPECT_EQ(format_float(-0.125), "-0.125");
  EXPECT_EQ(format_float(1e20), "100000000000000000000.0");
  EXPECT_EQ(format_float(1e-7), "0.0000001");
  EXPECT_EQ(format_float(0.1), "0.1");
  EXPECT_EQ(format_float(std::nan("")), "NaN");
  EXPECT_EQ(format_float(INFINITY), "inf");
  EXPECT_EQ(format_float(-INFINITY), "-inf");
  // A 32-bit float is shown with the digits of its value as a double, so 1.1f does not print as
  // 1.1.
  EXPECT_EQ(format_float(static_cast<double>(1.1f)), "1.100000023841858");

  // The double quote and the backslash are escaped. The single quote in the next line is not.
  EXPECT_EQ(quote_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The length of 9 is given because the text contains a zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(quote_text(std::string_view("t\tr\rn\n0\0'", 9)), "\"t\\tr\\rn\\n0\\0'\"");
  // Control characters without a short escape appear as their code point in lower-case hex.
  EXPECT_EQ(quote_text("\x1b[m\x7f"), "\"\\u{1b}[m\\u{7f}\"");
  EXPECT_EQ(quote_text("h\xc3\xa9 \xe4\xb8\xad"),
            "\"h\xc3\xa9 \xe4\xb8\xad\"");              // printable non-ASCII as is
  EXPECT_EQ(quote_text("e\xcc\x81"), "\"e\\u{301}\"");  // combining acute
  EXPECT_EQ(quote_text("\xc2\xa0\xe2\x80\x8b"), "\"\\u{a0}\\u{200b}\"");  // NBSP, zero-width space

  // Lists of one, two and three names, because the wording changes with the count: a bare name,
  // then "or", then "one of" with commas.
  std::string_view one[] = {"cli"};
  std::string_view two[] = {"cli", "app"};
  std::string_view three[] = {"fetch", "pull", "push"};
  EXPECT_EQ(variant_list_text(one), "`cli`");
  EXPECT_EQ(unknown_variant("x", two).message(), "unknown variant `x`, expected `cli` or `app`");
  EXPECT_EQ(unknown_variant("fetch_all", three).message(),
            "unknown variant `fetch_all`, expected one of `fetch`, `pull`, `push`");
  // A name with invalid UTF-8 still yields a valid message: the byte ff is replaced by U+FFFD,
  // which is ef bf bd.
  EXPECT_EQ(unknown_variant("a\xff", two).message(),
            "unknown variant `a\xef\xbf\xbd`, expected `cli` or `app`");
  // Markers that carry a value show it decoded. 0xff is read as a signed byte and gives -1, and
  // the low bits of 0x83 give a count of 3.
  EXPECT_EQ(marker_name(0x05), "FixPos(5)");
  EXPECT_EQ(marker_name(0xff), "FixNeg(-1)");
  EXPECT_EQ(marker_name(0x83), "FixMap(3)");
  EXPECT_EQ(marker_name(0xd9), "Str8");
  EXPECT_EQ(marker_name(0xc0), "Null");
  // A count of one takes the singular word.
  EXPECT_EQ(with_elements_text("struct variant PlainMsg::ProcessExit", 1),
            "struct variant PlainMsg::ProcessExit with 1 element");
  EXPECT_EQ(elements_in_sequence_text(5), "5 elements in sequence");
}

// ---- Nesting, skipping, trailing bytes ----

Bytes nested_arrays(int depth) {
  // Each 0x91 is an array of one element that holds the next one, so depth + 1 bytes are enough
  // for the whole nest.
  Bytes b(static_cast<std::size_t>(depth), 0x91);
  b.push_back(0x00);
  return b;
}

TEST(MsgpackReader, NestingLimitAllows1023Containers) {
  // The plus sign turns each lambda into a plain function pointer, so the two share one type and
  // the loop can run over them. The second drops the buffered value and keeps the status, which
  // puts skipping and buffering under the same checks.
  for (auto reader_fn : {+[](Reader& r) { return skip_msgpack_value(r); },
                         +[](Reader& r) -> Status {
                           QM_TRY(buffer_msgpack_value(r));
                           return {};
                         }}) {
    // 1023 levels are the most that fit, and the whole input is consumed. One level more is
    // refused by both functions.
    const Bytes ok = nested_arrays(1023);
    Reader r(ok);
    EXPECT_TRUE(reader_fn(r));
    EXPECT_EQ(r.remaining(), 0u);
    const Bytes too_deep = nested_arrays(1024);
    Reader r2(too_deep);
    EXPECT_EQ(error_text(reader_fn(r2)), "depth limit exceeded");
  }
}

TEST(MsgpackReader, RefusedContainersTakeANestingLevelFirst) {
  // 1022 arrays are entered by hand below. The last byte becomes an empty array, which makes it
  // container number 1023.
  Bytes input = nested_arrays(1022);
  input.back() = 0x90;  // 1023rd container refused as a string: takes its level, fits
  Reader r(input);
  // Reads an array header and then takes a nesting level for it, as a decoder does on its way into
  // a container.
  for (int i = 0; i < 1022; ++i) {
    ASSERT_TRUE(r.read_head());
    ASSERT_TRUE(r.enter());
  }
  // The level still fits, so the error is about the type.
  EXPECT_EQ(error_text(read_msgpack_string(r)), "invalid type: sequence, expected a string");
  // Here the refused map would be container number 1024. The depth error takes the place of the
  // type error, which shows that the level is taken before the type is judged.
  Bytes deeper = nested_arrays(1023);
  deeper.back() = 0x80;
  Reader r2(deeper);
  for (int i = 0; i < 1023; ++i) {
    ASSERT_TRUE(r2.read_head());
    ASSERT_TRUE(r2.enter());
  }
  EXPECT_EQ(error_text(read_msgpack_string(r2)), "depth limit exceeded");
}

TEST(MsgpackReader, BytesAfterAValueAreLeftUnread) {
  // The string ends after two bytes. The reserved markers that follow would be an error if the
  // reader looked at them.
  const Bytes input = from_hex("a1 78 c1 c1");
  Reader r(input);
  EXPECT_EQ(read_msgpack_string(r).value(), "x");
  EXPECT_EQ(r.position(), 2u);
}

TEST(MsgpackReader, BufferedValueKeepsWidthsAndKinds) {
  using Kind = BufferedValue::Kind;
  struct Row {
    const char* hex;
    Kind kind;
    std::uint8_t width;
  };
  // The width is that of the form on the wire and not what the value needs: 5 in a 16-bit form
  // keeps width 16. Other kinds have width 0. A str with invalid UTF-8 is kept as bytes and causes
  // no error at this stage.
  const Row rows[] = {
      {"05", Kind::kUnsigned, 8},
      {"cc 05", Kind::kUnsigned, 8},
      {"cd 00 05", Kind::kUnsigned, 16},
      {"ce 00 00 00 05", Kind::kUnsigned, 32},
      {"cf 00 00 00 00 00 00 00 05", Kind::kUnsigned, 64},
      {"ff", Kind::kSigned, 8},
      {"d1 ff ff", Kind::kSigned, 16},
      {"ca 3f c0 00 00", Kind::kFloat32, 0},
      {"a1 ff", Kind::kBytes, 0},
      {"a1 41", Kind::kString, 0},
      {"c4 01 41", Kind::kBytes, 0},
      {"d4 07 00", Kind::kExtension, 0},
  };
  for (const Row& row : rows) {
    const Bytes r_input = from_hex(row.hex);
    Reader r(r_input);
    auto v = buffer_msgpack_value(r);
    ASSERT_TRUE(v) << row.hex;
    EXPECT_EQ(v->kind, row.kind) << row.hex;
    EXPECT_EQ(v->width, row.width) << row.hex;
  }
  // A map with two entries: "a" holding the array of 1 and nil, and the integer key 3 holding
  // true. Keys can be of another kind than string.
  const Bytes r_input = Wire().map(2).s("a").arr(2).u(1).nil().u(3).b(true);
  Reader r(r_input);
  auto v = buffer_msgpack_value(r).value();
  ASSERT_EQ(v.map_size(), 2u);
  EXPECT_EQ(v.map_key(0).data, "a");
  EXPECT_EQ(v.map_value(0).items.size(), 2u);
  EXPECT_TRUE(v.map_value(1).boolean);
  // Once buffered, a container is described by its kind.
  EXPECT_EQ(error_text(decode_u16_from_buffered(v)), "invalid type: map, expected u16");
  EXPECT_EQ(error_text(decode_string_from_buffered(v.map_key(1))),
            "invalid type: integer `3`, expected a string");
}

// Unlike the stream reader, the buffered one refuses a bin here. A byte vector must have come as
// an array of integers.
TEST(MsgpackReader, BufferedByteVectorTakesIntegerArraysOnly) {
  struct Row {
    Bytes input;
    std::string expect;
  };
  // The expectation is the decoded bytes in hex when the read succeeds and the error message
  // otherwise.
  const Row rows[] = {
      {Wire().arr(3).u(0).u(255).raw("d0 05"), "00 ff 05"},
      {Wire().arr(0), ""},
      {Wire().bin({1}), "invalid type: byte array, expected a sequence"},
      {from_hex("a1 ff"), "invalid type: byte array, expected a sequence"},
      {Wire().s("hi"), "invalid type: string \"hi\", expected a sequence"},
      {Wire().arr(1).u(256), "invalid value: integer `256`, expected u8"},
      {Wire().arr(1).nil(), "invalid type: unit value, expected u8"},
  };
  for (const Row& row : rows) {
    Reader r(row.input);
    auto v = buffer_msgpack_value(r).value();
    auto got = decode_bytes_from_buffered(v);
    EXPECT_EQ(got ? to_hex(*got) : got.error().message(), row.expect) << to_hex(row.input);
  }
}

// ---- Enumerations ----

constexpr std::string_view kRoleNames[] = {"cli", "app"};
// A name's position in its list is the number the decoder returns, so reordering the names changes
// both the results and the index form on the wire.
constexpr EnumTable kRole{"Role", kRoleNames, "enum Role"};
constexpr std::string_view kColorNames[] = {"default", "indexed", "rgb"};
constexpr EnumTable kColor{"TerminalColor", kColorNames, "enum TerminalColor"};

TEST(MsgpackEnum, UnitEnumerationFormsAndFailures) {
  struct Row {
    Bytes input;
    std::string expect;
  };
  // A variant may be named by a str or a bin, given by its index in an unsigned form, or be the
  // key of a one-entry map holding nil. Names are case-sensitive. A signed form is refused even
  // when its value is 0, while the 64-bit unsigned zero is accepted.
  const Row rows[] = {
      {Wire().s("app"), "1"},
      {Wire().bin({'a', 'p', 'p'}), "1"},
      {Wire().u(1), "1"},
      {from_hex("cf 00 00 00 00 00 00 00 00"), "0"},
      {Wire().map(1).s("app").nil(), "1"},
      {Wire().map(1).u(0).nil(), "0"},
      {Wire().s("App"), "unknown variant `App`, expected `cli` or `app`"},
      {Wire().u(2), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {from_hex("d0 00"), "invalid type: integer `0`, expected variant identifier"},
      {Wire().nil(), "invalid type: unit value, expected variant identifier"},
      {Wire().arr(0), "invalid type: sequence, expected variant identifier"},
      {Wire().map(1).s("app").b(true), "wrong msgpack marker True"},
      {Wire().map(1).s("cli").u(0), "wrong msgpack marker FixPos(0)"},
      {Wire().map(2).s("cli").nil().s("app").nil(), "array had incorrect length, expected 2"},
      {Wire().map(0), "array had incorrect length, expected 0"},
      {Wire().map(1).s("cli"), "IO error while reading marker: failed to fill whole buffer"},
      {from_hex("a1 ff"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {from_hex("c4 02 61 ff"), "unknown variant `a\xef\xbf\xbd`, expected `cli` or `app`"},
  };
  for (const Row& row : rows) {
    Reader r(row.input);
    auto got = read_unit_enum(r, kRole);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message(), row.expect) << to_hex(row.input);
  }
}

TEST(MsgpackEnum, BufferedForms) {
  struct Row {
    Bytes input;
    std::string expect;
  };
  // The buffered rules are stricter. At the top only a string or a map is accepted, so an index or
  // a bin works just as the key of a map. An index key must also have come in an 8-bit form: cc 01
  // is accepted and cd 00 01 is not.
  const Row rows[] = {
      {Wire().s("app"), "1"},
      {Wire().map(1).s("app").nil(), "1"},
      {Wire().map(1).bin({'c', 'l', 'i'}).nil(), "0"},
      {Wire().map(1).raw("cc 01").nil(), "1"},
      {Wire().map(1).raw("cd 00 01").nil(),
       "invalid type: integer `1`, expected variant identifier"},
      {Wire().map(1).u(5).nil(), "invalid value: integer `5`, expected variant index 0 <= i < 2"},
      {Wire().u(1), "invalid type: integer `1`, expected string or map"},
      {Wire().bin({'a', 'p', 'p'}), "invalid type: byte array, expected string or map"},
      {Wire().map(2).s("cli").nil().s("app").nil(),
       "invalid value: map, expected map with a single key"},
      {Wire().map(1).s("app").u(0), "invalid type: integer `0`, expected unit"},
      {Wire().s("x"), "unknown variant `x`, expected `cli` or `app`"},
  };
  for (const Row& row : rows) {
    Reader r(row.input);
    auto v = buffer_msgpack_value(r).value();
    // Decodes from the buffered tree, so the same variants are tested without going back to the
    // input bytes.
    auto got = read_unit_enum_buffered(v, kRole);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message(), row.expect) << to_hex(row.input);
  }
}

TEST(MsgpackEnum, TagsWithContentAndTheTaggedUnitRule) {
  // Reading the tag stops in front of its content. The 7 stays unread, and has_content tells the
  // caller to decode it.
  const Bytes r_input = Wire().map(1).s("indexed").u(7);
  Reader r(r_input);
  auto tag = read_variant_tag(r, kColor).value();
  EXPECT_EQ(tag.index, 1u);
  EXPECT_TRUE(tag.has_content);
  // The flag selects the wording: false for a variant that wraps a single value, true for one with
  // named fields.
  EXPECT_EQ(bare_data_variant(false).message(),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(bare_data_variant(true).message(),
            "invalid type: unit variant, expected struct variant");

  struct Row {
    Bytes input;
    std::string expect;
  };
  // Nil is the one content accepted here. Even an empty array or map is refused, and the message
  // names both the enumeration and the variant.
  const Row rows[] = {
      {Wire().nil(), ""},
      {Wire().arr(0), "invalid type: sequence, expected unit variant WorkspaceResponse::Ack"},
      {Wire().map(0), "invalid type: map, expected unit variant WorkspaceResponse::Ack"},
      {Wire().u(5), "invalid type: integer `5`, expected unit variant WorkspaceResponse::Ack"},
      {Wire().s("x"), "invalid type: string \"x\", expected unit variant WorkspaceResponse::Ack"},
  };
  for (const Row& row : rows) {
    Reader rr(row.input);
    auto got = read_tagged_unit_variant(rr, "WorkspaceResponse", "Ack");
    EXPECT_EQ(got ? std::string() : got.error().message(), row.expect);
    // A second reader starts at the beginning of the same input, so the stream path and the
    // buffered path are held to the same text.
    Reader rb(row.input);
    auto buffered = buffer_msgpack_value(rb).value();
    auto got_b = read_tagged_unit_variant_from_buffered(buffered, "WorkspaceResponse", "Ack");
    EXPECT_EQ(got_b ? std::string() : got_b.error().message(), row.expect);
  }
}

// ---- Records ----

// A small record exercising every table feature: required, defaulted and optional fields.
struct Sample {
  std::string name;
  std::uint16_t count = 0;
  bool flag = false;
  std::string mode;
  std::optional<std::uint32_t> limit;
};

// Fixes the mismatch setting, so that the function has the plain signature the optional field
// below needs as a template argument.
Result<std::uint32_t> u32_from_head(Reader& r, const Head& h) {
  return int_from_head<std::uint32_t>(r, h, Mismatch::kWrongType);
}

// The order of this table matters. It is the order of positional elements, gives the integer keys
// their meaning and decides which missing field is reported first. The optional field names two
// decoders, one for the stream and one for buffered values.
constexpr Field<Sample> kSampleFields[] = {
    string_field<&Sample::name>("name"),
    int_field<&Sample::count>("count"),
    bool_field<&Sample::flag>("flag"),
    with_default(
        string_field<&Sample::mode>("mode"), +[](Sample& s) { s.mode = "legacy"; }),
    optional_field<&Sample::limit, &u32_from_head, &decode_u32_from_buffered>("limit"),
};
// The second text appears in length errors and spells out the number of fields, so it has to
// change with the table.
constexpr RecordSpec<Sample> kSample{"struct Sample", "struct Sample with 5 elements",
                                     kSampleFields};

// Flattens a record into one line that can be compared with the expected text, such as
// a/2/T/legacy/-. The dash stands for a limit without a value, and a failed decode gives its
// message.
std::string show(const Result<Sample>& s) {
  if (!s) return s.error().message();
  return s->name + "/" + std::to_string(s->count) + "/" + (s->flag ? "T" : "F") + "/" + s->mode +
         "/" + (s->limit ? std::to_string(*s->limit) : "-");
}

struct RecordRow {
  const char* what;
  Bytes input;
  std::string stream;    // decode from the stream
  std::string buffered;  // decode from a buffered value ("same" when equal)
};

TEST(MsgpackRecord, MapPositionalBinAndBufferedForms) {
  const std::string deep = [] {
    std::string s;
    return s;
  }();
  // An unknown key followed by 200 maps nested in one another, 81 00 for each level, and a nil at
  // the core. This stays below the nesting limit, so the value must be skipped and the record must
  // still decode.
  Bytes deep_unknown = Wire().map(4).s("x");
  for (int i = 0; i < 200; ++i) deep_unknown.push_back(0x81), deep_unknown.push_back(0x00);
  deep_unknown.push_back(0xc0);
  // The three fields that have no default. With the unknown key they make up the four entries
  // announced above.
  const Bytes rest = Wire().s("name").s("a").s("count").u(2).s("flag").b(true);
  deep_unknown.insert(deep_unknown.end(), rest.begin(), rest.end());

  // In the positional rows an array of three takes the default for mode and then fails at limit,
  // hence length 4. With two elements it fails at flag, hence length 2. A repeated key is refused
  // before its value is read, so the bad second count goes unnoticed. On the stream a bin acts as
  // a sequence of its bytes, so 0x41 arrives as the integer 65 where the name is due.
  const RecordRow rows[] = {
      {"named map", Wire().map(3).s("name").s("a").s("count").u(2).s("flag").b(true),
       "a/2/T/legacy/-", "same"},
      {"keys by position, any order", Wire().map(4).u(2).b(false).u(0).s("b").u(1).u(9).u(4).u(7),
       "b/9/F/legacy/7", "same"},
      {"bin key", Wire().map(3).bin({'n', 'a', 'm', 'e'}).s("a").s("count").u(2).s("flag").b(true),
       "a/2/T/legacy/-", "same"},
      {"unknown keys skipped",
       Wire()
           .map(5)
           .s("zzz")
           .arr(2)
           .u(1)
           .map(0)
           .u(9)
           .s("v")
           .s("name")
           .s("a")
           .s("count")
           .u(2)
           .s("flag")
           .b(true),
       "a/2/T/legacy/-", "same"},
      {"unknown key holding a deep map", deep_unknown, "a/2/T/legacy/-", "same"},
      {"uint16 key", Wire().map(3).raw("cd 00 00").s("a").s("count").u(2).s("flag").b(true),
       "a/2/T/legacy/-", "invalid type: integer `0`, expected field identifier"},
      {"int8 key", Wire().map(1).raw("d0 01").u(1),
       "invalid type: integer `1`, expected field identifier", "same"},
      {"nil key", Wire().map(1).nil().u(1), "invalid type: unit value, expected field identifier",
       "same"},
      {"duplicate before reading its value",
       Wire().map(3).s("count").u(1).s("name").s("a").s("count").s("bad"),
       "duplicate field `count`", "same"},
      {"duplicate after nil", Wire().map(2).s("limit").nil().s("limit").u(1),
       "duplicate field `limit`", "same"},
      {"missing in declaration order", Wire().map(1).s("flag").b(true), "missing field `name`",
       "same"},
      {"empty map", Wire().map(0), "missing field `name`", "same"},
      {"optional nil",
       Wire().map(4).s("name").s("a").s("count").u(2).s("flag").b(true).s("limit").nil(),
       "a/2/T/legacy/-", "same"},
      {"positional", Wire().arr(5).s("a").u(2).b(true).s("m").u(3), "a/2/T/m/3", "same"},
      {"positional, default taken", Wire().arr(3).s("a").u(2).b(true),
       "invalid length 4, expected struct Sample with 5 elements", "same"},
      {"positional one short", Wire().arr(2).s("a").u(2),
       "invalid length 2, expected struct Sample with 5 elements", "same"},
      {"positional one long", Wire().arr(6).s("a").u(2).b(true).s("m").nil().u(0),
       "array had incorrect length, expected 5",
       "invalid length 6, expected 5 elements in sequence"},
      {"positional long, element error first",
       Wire().arr(6).s("a").s("x").b(true).s("m").nil().u(0), "wrong msgpack marker FixStr(1)",
       "invalid type: string \"x\", expected u16"},
      {"bin", Wire().bin({0x41}), "invalid type: integer `65`, expected a string",
       "invalid type: byte array, expected struct Sample"},
      {"empty bin", Wire().bin({}), "invalid length 0, expected struct Sample with 5 elements",
       "invalid type: byte array, expected struct Sample"},
      {"string", Wire().s("a\nb\""), "invalid type: string \"a\\nb\\\"\", expected struct Sample",
       "same"},
      {"invalid utf-8 str", from_hex("a1 ff"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0",
       "invalid type: byte array, expected struct Sample"},
      {"float", from_hex("ca 3f c0 00 00"),
       "invalid type: floating point `1.5`, expected struct Sample", "same"},
      {"ext", from_hex("d4 01 00"), "invalid type: newtype struct, expected struct Sample", "same"},
      {"bool field given an integer", Wire().map(1).s("flag").u(1),
       "invalid type: integer `1`, expected a boolean", "same"},
      {"bool field given a string", Wire().map(1).s("flag").s("yes"),
       "wrong msgpack marker FixStr(3)", "invalid type: string \"yes\", expected a boolean"},
      {"int field given a string", Wire().map(1).s("count").s("1"),
       "wrong msgpack marker FixStr(1)", "invalid type: string \"1\", expected u16"},
      {"int field out of range", Wire().map(1).s("count").u(70000),
       "invalid value: integer `70000`, expected u16", "same"},
  };
  for (const RecordRow& row : rows) {
    Reader r(row.input);
    EXPECT_EQ(show(decode_record(r, kSample)), row.stream) << row.what;
    // Decoding moves a reader forward, so the buffered pass needs its own from the start of the
    // input.
    Reader rb(row.input);
    auto buffered = buffer_msgpack_value(rb);
    // A value that cannot be buffered leaves nothing to decode. The buffering error is then
    // expected to match the stream error.
    if (!buffered) {
      EXPECT_EQ(buffered.error().message(), row.stream) << row.what;
      continue;
    }
    EXPECT_EQ(show(decode_record_buffered(*buffered, kSample)),
              row.buffered == "same" ? row.stream : row.buffered)
        << row.what << " (buffered)";
  }
}

TEST(MsgpackRecord, PolicyVariants) {
  // A copy of the spec keeps the shared table and changes the policy alone, so the differences
  // below come from the policy.
  RecordSpec<Sample> keyed_only = kSample;
  // Without positional decoding an array is a type error, even with the right number of elements.
  keyed_only.policy.positional = false;
  // Without byte sequences a bin is refused by its type, so the empty one no longer gives a length
  // error.
  keyed_only.policy.byte_sequence = false;
  const Bytes r_input = Wire().arr(5).s("a").u(2).b(true).s("m").u(3);
  Reader r(r_input);
  EXPECT_EQ(show(decode_record(r, keyed_only)), "invalid type: sequence, expected struct Sample");
  const Bytes r2_input = Wire().bin({});
  Reader r2(r2_input);
  EXPECT_EQ(show(decode_record(r2, keyed_only)),
            "invalid type: byte array, expected struct Sample");

  // This policy changes the report for a string in an integer field: the stream now describes the
  // string, where the default policy names its marker.
  RecordSpec<Sample> workspace = kSample;
  workspace.policy = kWorkspaceRecordPolicy;
  const Bytes r3_input = Wire().map(1).s("count").s("1");
  Reader r3(r3_input);
  EXPECT_EQ(show(decode_record(r3, workspace)), "invalid type: string \"1\", expected u16");

  // Reports how many elements the input had. The same three elements give length 4 under the
  // default policy, which counts on past the defaulted mode.
  RecordSpec<Sample> present = kSample;
  present.policy.short_count = ShortCount::kElementsPresent;
  const Bytes r4_input = Wire().arr(3).s("a").u(2).b(true);
  Reader r4(r4_input);
  EXPECT_EQ(show(decode_record(r4, present)),
            "invalid length 3, expected struct Sample with 5 elements");
}

TEST(MsgpackRecord, ListsFromArraysAndBins) {
  auto read_sample = [](Reader& rr) { return decode_record(rr, kSample); };
  // A bin is read as a list of its bytes, so an empty one is an empty list whatever the element
  // type.
  const Bytes empty_bin_input = Wire().bin({});
  Reader empty_bin(empty_bin_input);
  EXPECT_TRUE(decode_list<Sample>(empty_bin, read_sample, "struct Sample").value().empty());
  // With one byte in the bin there is an element to decode, and the integer 0 is not a record.
  const Bytes one_byte_input = Wire().bin({0});
  Reader one_byte(one_byte_input);
  EXPECT_EQ(error_text(decode_list<Sample>(one_byte, read_sample, "struct Sample")),
            "invalid type: integer `0`, expected struct Sample");
  const Bytes map_input = Wire().map(0);
  Reader map(map_input);
  EXPECT_EQ(error_text(decode_list<Sample>(map, read_sample, "struct Sample")),
            "invalid type: map, expected a sequence");
  // For a list of integers the bytes of a bin are valid elements and are widened to 16 bits.
  const Bytes ints_input = Wire().bin({1, 2});
  Reader ints(ints_input);
  EXPECT_EQ(decode_int_list<std::uint16_t>(ints, Mismatch::kMarker).value(),
            (std::vector<std::uint16_t>{1, 2}));
  // The header announces more than four billion elements and one follows. The list is read element
  // by element, so it fails at the first missing marker.
  const Bytes huge_input = from_hex("dd ff ff ff ff 01");
  Reader huge(huge_input);
  EXPECT_EQ(error_text(decode_int_list<std::uint16_t>(huge, Mismatch::kMarker)),
            "IO error while reading marker: failed to fill whole buffer");
}

}  // namespace
}  // namespace quillmox::protocol::msgpack
