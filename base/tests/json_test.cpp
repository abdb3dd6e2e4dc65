/*
 * Exercises the JSON reader, the writer and the helpers that turn a parsed document into typed
 * values, checking exact output bytes and exact error texts with their line and column. Small
 * outcome functions fold success and failure into one string, so a table row needs just an input
 * and an expected text. Documents made by random_value must survive writing and reading back, and
 * a second batch is compared with what Python's json module prints. The record and enum tests pass
 * reader callbacks to read_text or read_value, and these callbacks hand errors up unchanged.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/tests/python_reference.hpp"

namespace quillmox::base::json {
namespace {

// Success becomes "ok", which equals no expected error text, so a document that is wrongly
// accepted shows up as a plain mismatch.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  return r ? std::string("ok") : r.error().message();
}

TEST(JsonReader, RejectsWhatRfc8259Refuses) {
  const std::pair<std::string, std::string> cases[] = {
      {"01", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 3"},
      {"NaN", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "invalid unicode code point at line 1 column 14"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {" \n\t\r", "EOF while parsing a value at line 2 column 3"},
      {"\v1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"trux", "expected ident at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xE4\xBD\"", "invalid unicode code point at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 1"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_error(text), expected) << text;
}

TEST(JsonReader, DepthIsLimitedTo128) {
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(parse(ok).has_value());
  // The 129th opening bracket is the one refused, at column 129, before any closing bracket is
  // reached.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  // A long line of brackets fails at the limit, not by exhausting the stack.
  EXPECT_NE(parse_error(std::string(512 * 1024, '[')), "ok");
}

// The kind depends on spelling as well as size. Plain non-negative integers up to
// 18446744073709551615 are unsigned, negative ones down to INT64_MIN are signed, and a fraction,
// an exponent or an integer beyond those limits gives a double. "-0" is a double because no
// integer can hold the sign of zero. 1e-400 shrinks to 0.0, whereas 1e400 is an error in the table
// above.
TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    Number expected;
  };
  const Case cases[] = {
      {"0", Number::from_u64(0)},
      {"18446744073709551615", Number::from_u64(18446744073709551615ull)},
      {"18446744073709551616", Number::from_f64(18446744073709551616.0)},
      {"-1", Number::from_i64(-1)},
      {"-9223372036854775808", Number::from_i64(INT64_MIN)},
      {"-9223372036854775809", Number::from_f64(-9223372036854775809.0)},
      {"-0", Number::from_f64(-0.0)},
      {"1.0", Number::from_f64(1.0)},
      {"1e3", Number::from_f64(1000.0)},
      {"-2.5E-1", Number::from_f64(-0.25)},
      {"1e-400", Number::from_f64(0.0)},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->as_number(), c.expected) << c.text;
  }
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogatePairs) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000z")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), std::string("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80", 15) +
                                std::string(1, '\0') + "z");
}

TEST(JsonReader, MembersKeepOrderDuplicatesAndPositions) {
  auto v = parse("{\"b\": 1,\n \"a\": [true, null],\n \"b\": \"x\"\n}");
  ASSERT_TRUE(v);
  const auto& m = v->members();
  // Both "b" members survive parsing; it is the record helpers tested below that refuse a repeated
  // key.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[1].value.position, (Position{2, 7}));
  EXPECT_EQ(m[1].value.close_position, (Position{2, 18}));
  EXPECT_EQ(m[1].value.items()[1].position, (Position{2, 14}));
  // A key's position is that of its closing quote, column 4 here, not of its opening quote at
  // column 2. The duplicate field errors further down report the same spot.
  EXPECT_EQ(m[2].key_position, (Position{3, 4}));
  EXPECT_EQ(v->close_position, (Position{4, 1}));
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  auto v = parse(R"({"a":[],"b":{},"c":[1,-2,{"d":null}],"e":true})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*to_string(*v), R"({"a":[],"b":{},"c":[1,-2,{"d":null}],"e":true})");
  // Pretty output indents by two spaces per level, keeps empty arrays and objects as [] and {},
  // and ends without a newline.
  EXPECT_EQ(*to_string(*v, Style::kPretty),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    -2,\n    {\n      \"d\": null\n"
            "    }\n  ],\n  \"e\": true\n}");
}

TEST(JsonWriter, MinimalEscapes) {
  std::string out;
  append_escaped(out, std::string("\"\\\b\t\n\f\r\x01\x1f\x7f/\xC3\xA9", 13));
  EXPECT_EQ(out, "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xC3\xA9\"");
}

TEST(JsonWriter, InvalidUtf8IsAnErrorNotOutput) {
  Writer w;
  w.begin_array();
  w.string("ok");
  // Nothing is reported at this call. The writer goes on taking calls and the failure comes out of
  // finish(), so that result has to be checked.
  w.string("\xFF");
  w.end_array();
  auto r = std::move(w).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "string contains invalid UTF-8 characters");
}

TEST(JsonWriter, RawValuesGoInAsTheyStandAndTextKeepsBytesThatAreNotUtf8) {
  // Raw pieces are not reformatted, so { "x" : 1 } keeps its spaces even in pretty output, and the
  // byte 0xFF inside one gets through finish(). Commas and indentation around them still come from
  // the writer.
  const auto write = [](Style style) {
    Writer w(style);
    w.begin_object();
    w.key("a");
    w.raw("{ \"x\" : 1 }");
    w.key("b");
    w.begin_array();
    w.raw("\"\xFF\"");
    w.raw("2");
    w.end_array();
    w.end_object();
    return w;
  };
  EXPECT_EQ(*write(Style::kCompact).finish(), "{\"a\":{ \"x\" : 1 },\"b\":[\"\xFF\",2]}");
  EXPECT_EQ(*write(Style::kPretty).finish(),
            "{\n  \"a\": { \"x\" : 1 },\n  \"b\": [\n    \"\xFF\",\n    2\n  ]\n}");
  Writer w;
  w.begin_array();
  w.string("a\xFF");
  w.end_array();
  EXPECT_EQ(std::move(w).text(), "[\"a\xFF\"]");
}

// Random documents: what the writer writes, the reader reads back unchanged, in both styles.
Value random_value(std::mt19937& rng, int depth, bool unique_keys) {
  // Arrays and objects are kinds 5 and 6, so values deeper than 3 can only be scalars. This ends
  // the recursion and keeps documents far below the reader's depth limit of 128.
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 4 : 6);
  auto random_text = [&] {
    static const std::string pieces[] = {"a",
                                         "Z",
                                         "\"",
                                         "\\",
                                         "/",
                                         "\n",
                                         "\x01",
                                         "\x7f",
                                         "\xC3\xA9",
                                         "\xE4\xBB\xA3",
                                         "\xF0\x9F\x98\x80",
                                         " "};
    std::string s;
    const int n = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  switch (kind(rng)) {
    case 0: return Value::null();
    case 1: return Value::boolean(rng() % 2 == 0);
    case 2:
      // One time in three the value comes from the top of the unsigned range: rng() yields 32
      // bits, so the result is at least 2^64 - 2^32, too large for a signed 64-bit integer.
      return Value::number(Number::from_u64(rng() % 3 == 0 ? ~std::uint64_t{0} - rng() : rng()));
    // Gives -1 down to -1000000 and so never zero, which the reader would return as an unsigned
    // number.
    case 3: return Value::number(Number::from_i64(-static_cast<std::int64_t>(rng() % 1000000) - 1));
    case 4: return Value::string(random_text());
    case 5: {
      std::vector<Value> items;
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) items.push_back(random_value(rng, depth + 1, unique_keys));
      return Value::array(std::move(items));
    }
    default: {
      std::vector<Member> members;
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        std::string key = random_text();
        // The pieces contain neither # nor digits, so the index suffix makes keys unique even when
        // two random texts are equal, as in "a#0" and "a#1".
        if (unique_keys) key += "#" + std::to_string(i);
        members.push_back(Member{key, {}, true, random_value(rng, depth + 1, unique_keys)});
      }
      return Value::object(std::move(members));
    }
  }
}

TEST(JsonRoundTrip, RandomDocumentsReadBackUnchanged) {
  std::mt19937 rng(20261215);
  for (int i = 0; i < 2000; ++i) {
    const Value v = random_value(rng, 0, false);
    for (Style style : {Style::kCompact, Style::kPretty}) {
      auto text = to_string(v, style);
      ASSERT_TRUE(text);
      auto back = parse(*text);
      ASSERT_TRUE(back) << *text << ": " << back.error().message();
      // The generated value comes from no text while the parsed one has source positions; the two
      // are expected to be equal all the same.
      EXPECT_EQ(*back, v) << *text;
    }
  }
}

// Python's json module writes the same bytes for both styles (records separated by 0x1e).
TEST(JsonReference, MatchesPythonDumps) {
  std::mt19937 rng(7);
  std::string input, expected;
  for (int i = 0; i < 300; ++i) {
    // Keys must be unique here, because json.loads builds a dict and keeps only the last of
    // several equal keys.
    const Value v = random_value(rng, 0, true);
    // The separator cannot turn up inside a document, since the writer escapes control bytes in
    // strings.
    input += *to_string(v) + "\x1e";
    expected += *to_string(v, Style::kPretty) + "\n\x1e" + *to_string(v) + "\x1e";
  }
  // The last element of split() is the empty text after the final separator, hence [:-1]. With
  // ensure_ascii=False Python leaves non-ASCII characters as UTF-8, as the writer does.
  const std::string script = R"(import json, sys
data = open(sys.argv[1], encoding="utf-8").read().split("\x1e")[:-1]
out = []
for d in data:
    v = json.loads(d)
    out.append(json.dumps(v, indent=2, ensure_ascii=False) + "\n")
    out.append(json.dumps(v, separators=(",", ":"), ensure_ascii=False))
sys.stdout.buffer.write("\x1e".join(out).encode("utf-8") + b"\x1e")
)";
  EXPECT_EQ(testing_support::run_python(script, input), expected);
}

// A small record of three fields exercising the helpers' rules.
struct Sample {
  std::string name;
  std::optional<std::string> label;
  std::uint16_t size = 7;
};
// Each entry joins a key, a required flag and a function that reads the value into the struct. The
// order counts too, since the array form fills fields by position: ["n","l",9] sets name, label
// and size.
constexpr Field<Sample> kSampleFields[] = {
    {"name", true,
     [](const Value& v, const Context& c, Sample& s) -> ReadStatus {
       auto r = read_string(v, c);
       if (!r) return tl::unexpected(r.error());
       s.name = *r;
       return {};
     }},
    {"label", false,
     [](const Value& v, const Context& c, Sample& s) -> ReadStatus {
       // A null leaves label empty, just as leaving the field out does.
       auto r = read_optional(v, c, read_string);
       if (!r) return tl::unexpected(r.error());
       s.label = *r;
       return {};
     }},
    {"size", false,
     [](const Value& v, const Context& c, Sample& s) -> ReadStatus {
       auto r = read_u16(v, c);
       if (!r) return tl::unexpected(r.error());
       s.size = *r;
       return {};
     }},
};
constexpr RecordShape kSampleShape{"struct Sample", 1};

// The record is filled in place, but a failed read returns just the error, so a partly filled
// Sample does not reach the caller.
Read<Sample> read_sample(const Value& v, const Context& c) {
  Sample s;
  if (auto r = read_record<Sample>(v, c, kSampleShape, kSampleFields, s); !r) {
    return tl::unexpected(r.error());
  }
  return s;
}

// Joins the fields with bars and shows an empty label as -, so {"name":"n"} gives n|-|7 with the
// default size.
std::string sample_outcome(std::string_view text) {
  auto r = read_text<Sample>(text, read_sample);
  if (!r) return r.error().message();
  return r->name + "|" + r->label.value_or("-") + "|" + std::to_string(r->size);
}

TEST(JsonRecord, ObjectAndArrayForms) {
  // Type and range errors point at the start of the value, duplicates at the closing quote of the
  // second key, and missing fields at the closing brace. In {"name":"a","name":"b"} the second key
  // fills columns 13 to 18, so the error is at 18. Unknown members are skipped, but their syntax
  // still counts, as the last row shows.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"n"})", "n|-|7"},
      {R"({"size":3,"x":{"deep":[1,{"y":null}]},"name":"n","label":null})", "n|-|3"},
      {R"(["n","l",9])", "n|l|9"},
      {R"(["n"])", "n|-|7"},
      {R"([])", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
      {R"(["n",null,1,2])", "trailing characters at line 1 column 13"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"label":null,"label":"x","name":"n"})", "duplicate field `label` at line 1 column 21"},
      {R"({"label":"x"})", "missing field `name` at line 1 column 13"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 9"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 9"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"name":[]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"name":{}})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"name":"n","size":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 20"},
      {R"({"name":"n","size":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 20"},
      {R"({"name":"n","size":1e3})",
       "invalid type: floating point `1000.0`, expected u16 at line 1 column 20"},
      {R"("x\"y")", "invalid type: string \"x\\\"y\", expected struct Sample at line 1 column 1"},
      // The first violation a streaming reader meets wins over a later syntax error...
      {R"({"name":5,"size":})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      // ... and a syntax error wins over what only the end of the object would show.
      {R"({"size":1,)", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"n"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"n","other":[1,})", "expected value at line 1 column 24"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sample_outcome(text), expected) << text;
}

TEST(JsonRecord, OverlongArrayDependsOnOrigin) {
  const Value v = *parse(R"(["n",null,1,2])");
  // read_text reports the first surplus element of this array as trailing characters, while
  // read_value reports the whole length, 4. Messages from read_value carry no line or column,
  // although the parsed value has positions.
  auto r = read_value<Sample>(v, read_sample);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid length 4, expected fewer elements in array");
  auto missing = read_value<Sample>(*parse("{}"), read_sample);
  EXPECT_EQ(missing.error().message(), "missing field `name`");
}

// A name's index in its list is the number the enum readers give back.
constexpr std::string_view kTwo[] = {"a", "b"};
constexpr std::string_view kThree[] = {"a", "b", "c"};

TEST(JsonEnum, UnitVariantForms) {
  auto outcome = [](std::string_view text, std::span<const std::string_view> names) {
    auto r = read_text<std::size_t>(text, [&](const Value& v, const Context& c) {
      return read_unit_variant(v, c, names, "enum E");
    });
    return r ? std::to_string(*r) : r.error().message();
  };
  EXPECT_EQ(outcome(R"("b")", kTwo), "1");
  EXPECT_EQ(outcome(R"({"b":null})", kTwo), "1");
  // Names are case-sensitive. Two allowed names are joined by "or", while three are listed after
  // "one of".
  EXPECT_EQ(outcome(R"("B")", kTwo), "unknown variant `B`, expected `a` or `b` at line 1 column 1");
  EXPECT_EQ(outcome(R"("d")", kThree),
            "unknown variant `d`, expected one of `a`, `b`, `c` at line 1 column 1");
  // The object form takes a single member, so the error is at the second key, whose closing quote
  // is at column 13.
  EXPECT_EQ(outcome(R"({"a":null,"b":null})", kTwo), "expected value at line 1 column 13");
  EXPECT_EQ(outcome(R"({"a":1})", kTwo),
            "invalid type: integer `1`, expected unit variant at line 1 column 6");
  EXPECT_EQ(outcome("3", kTwo), "invalid type: integer `3`, expected enum E at line 1 column 1");
}

TEST(JsonEnum, AdjacentPayloadBeforeTagIsReadOnceTheTagIsKnown) {
  const AdjacentShape shape{"direction", "payload", kTwo, "adjacently tagged enum M", "enum D"};
  auto outcome = [&](std::string_view text) {
    auto r =
        read_text<std::string>(text, [&](const Value& v, const Context& c) -> Read<std::string> {
          std::string seen;
          // The callback needs the tag's index as well as the payload, so a payload that comes
          // first has to wait for the tag. An error in it still points at the payload: -1 is
          // reported at column 12, before the tag.
          auto s =
              read_adjacent(v, c, shape, [&](std::size_t variant, const Value& p) -> ReadStatus {
                auto n = read_u16(p, c);
                if (!n) return tl::unexpected(n.error());
                seen = std::string(kTwo[variant]) + std::to_string(*n);
                return {};
              });
          if (!s) return tl::unexpected(s.error());
          return seen;
        });
    return r ? *r : r.error().message();
  };
  EXPECT_EQ(outcome(R"({"direction":"a","payload":5})"), "a5");
  EXPECT_EQ(outcome(R"({"payload":6,"x":[],"direction":{"b":null}})"), "b6");
  EXPECT_EQ(outcome(R"(["b",7])"), "b7");
  EXPECT_EQ(outcome(R"({"payload":-1,"direction":"a"})"),
            "invalid value: integer `-1`, expected u16 at line 1 column 12");
  EXPECT_EQ(outcome(R"({"payload":1})"), "missing field `direction` at line 1 column 13");
  EXPECT_EQ(outcome(R"({"direction":"a"})"), "missing field `payload` at line 1 column 17");
  EXPECT_EQ(outcome(R"({"direction":"a","payload":1,"direction":"a"})"),
            "duplicate field `direction` at line 1 column 40");
  EXPECT_EQ(outcome(R"({"payload":1,"payload":2})"),
            "duplicate field `payload` at line 1 column 22");
  // The array form takes exactly two elements: too few is reported at the closing bracket, too
  // many at the first surplus element.
  EXPECT_EQ(outcome(R"(["a"])"),
            "invalid length 1, expected adjacently tagged enum M at line 1 column 5");
  EXPECT_EQ(outcome(R"(["a",1,2])"), "trailing characters at line 1 column 8");
  EXPECT_EQ(outcome("true"),
            "invalid type: boolean `true`, expected adjacently tagged enum M at line 1 column 1");
}

TEST(JsonEnum, InternalTag) {
  auto outcome = [](std::string_view text) {
    // Just the tag is looked up and its index returned. In the array form the tag is the first
    // element, and further elements are not refused; an empty array counts as a missing tag, not
    // as a wrong length.
    auto r = read_text<std::size_t>(text, [](const Value& v, const Context& c) {
      return read_internal_tag(v, c, "kind", kThree, "internally tagged enum T");
    });
    return r ? std::to_string(*r) : r.error().message();
  };
  EXPECT_EQ(outcome(R"({"x":1,"kind":"c"})"), "2");
  EXPECT_EQ(outcome(R"(["b",1])"), "1");
  EXPECT_EQ(outcome(R"([])"), "missing field `kind` at line 1 column 2");
  EXPECT_EQ(outcome(R"({"x":1})"), "missing field `kind` at line 1 column 7");
  EXPECT_EQ(outcome(R"({"kind":"a","kind":"a"})"), "duplicate field `kind` at line 1 column 18");
  EXPECT_EQ(outcome(R"({"kind":"A"})"),
            "unknown variant `A`, expected one of `a`, `b`, `c` at line 1 column 9");
  EXPECT_EQ(outcome("null"),
            "invalid type: null, expected internally tagged enum T at line 1 column 1");
}

}  // namespace
}  // namespace quillmox::base::json
