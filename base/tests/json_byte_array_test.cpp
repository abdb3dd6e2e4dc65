// Arrays of integers 0..255 written without spaces are held as bytes; every reader of the tree
// must see them exactly as the ordinary arrays they would otherwise be, and every other array
// must be read, and refused, as before.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace quillmox::base::json {
namespace {

// The compact text of a value with every array held as bytes marked by a leading "b".
std::string form(const Value& v) {
  if (v.type() == Type::kObject) {
    std::string out = "{";
    for (const Member& m : v.members()) {
      // A length above one means that a member already follows the opening brace.
      if (out.size() > 1) out += ',';
      out += m.key + ":" + form(m.value);
    }
    return out + "}";
  }
  // Scalars go through the real writer, which keeps floating-point numbers apart from integers:
  // 1e2 shows as 100.0, not 100.
  if (v.type() != Type::kArray) return *to_string(v);
  // The mark is settled before the items are asked for, so it tells how the array was held, while
  // items gives ordinary values for either form.
  std::string out = v.byte_items() ? "b[" : "[";
  const auto& items = v.items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += form(items[i]);
  }
  return out + "]";
}

// Gives the marked form or the refusal's message, so accepted and refused texts can share one
// table.
std::string outcome(std::string_view text) {
  auto v = parse(text);
  return v ? form(*v) : v.error().message();
}

// Counts from 0 to 255 over and over, so a long run mixes items of one, two and three digits.
// There is no trailing comma, and n = 0 gives an empty text.
std::string byte_run(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(i % 256);
  return text;
}

TEST(JsonByteArray, OnlyDenseArraysOfBytesAreHeldAsBytes) {
  // An item out of range, signed, with a fraction or exponent, or of another type makes the array
  // ordinary, and so does whitespace inside it. Nested arrays are judged on their own: "[0,1,[2]]"
  // is ordinary outside and bytes inside. The refusals pin message and column, which must not
  // depend on how far the attempt to read bytes had come.
  const std::pair<std::string, std::string> cases[] = {
      {"[0,1,9,10,99,100,255]", "b[0,1,9,10,99,100,255]"},
      {"[7]", "b[7]"},
      {"{\"a\":[1,2],\"a\":[3]}", "{a:b[1,2],a:b[3]}"},
      {"[[1],[2,3]]", "[b[1],b[2,3]]"},
      {"[0,1,[2]]", "[0,1,b[2]]"},
      {"[]", "[]"},
      {"[1,\"a\"]", "[1,\"a\"]"},
      {"[\"a\",1]", "[\"a\",1]"},
      {"[1,true,null]", "[1,true,null]"},
      {"[1,{}]", "[1,{}]"},
      {"[1,256]", "[1,256]"},
      {"[255,1000]", "[255,1000]"},
      {"[1,-1]", "[1,-1]"},
      {"[-0]", "[-0.0]"},
      {"[1.5]", "[1.5]"},
      {"[1,1.0]", "[1,1.0]"},
      {"[1e2]", "[100.0]"},
      {"[2,3E0]", "[2,3.0]"},
      {"[ 1,2]", "[1,2]"},
      {"[1 ,2]", "[1,2]"},
      {"[1, 2]", "[1,2]"},
      {"[1,2 ]", "[1,2]"},
      {"[1,\n2]", "[1,2]"},
      {"[1,\t2]", "[1,2]"},
      {"[1,\r\n2]", "[1,2]"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1,00]", "invalid number at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,2}", "expected `,` or `]` at line 1 column 5"},
      {"[1,2]x", "trailing characters at line 1 column 6"},
      {"[1,2]]", "trailing characters at line 1 column 6"},
      {"[1,+2]", "expected value at line 1 column 4"},
      {"[1,2.]", "invalid number at line 1 column 6"},
      {"[1,2e]", "invalid number at line 1 column 6"},
      {"[1,2,\n  x]", "expected value at line 2 column 3"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

TEST(JsonByteArray, TheDepthLimitHoldsForAByteArray) {
  // The form begins with 127 ordinary brackets, the last at offset 126, so six characters from
  // there show it around the innermost array. That array is level 128, the deepest allowed.
  EXPECT_EQ(outcome(std::string(127, '[') + "[1]" + std::string(127, ']')).substr(126, 6),
            "[b[1]]");
  // One level more is refused at the bracket that opens it: 128 brackets stand before it, hence
  // column 129.
  EXPECT_EQ(outcome(std::string(128, '[') + "[1]" + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 129");
}

// An array that stops being bytes far into it is read whole the ordinary way.
TEST(JsonByteArray, ALongRunOfBytesThenSomethingElse) {
  // The list is left open, so the tail decides how it ends.
  const std::string run = "[" + byte_run(100000);
  // A tail starts at column run.size() + 1. In ",01]" the digit after the zero is its third
  // character, hence + 3; when the input just ends, the error stands one past the last character.
  struct Case {
    std::string tail;
    std::string last;  // the last item's form, or the refusal
  } cases[] = {
      {",\"x\"]", "\"x\""},
      {",256]", "256"},
      {",\n7]", "7"},
      {",[7]]", "b[7]"},
      {",01]", "invalid number at line 1 column " + std::to_string(run.size() + 3)},
      {"", "EOF while parsing a list at line 1 column " + std::to_string(run.size() + 1)},
  };
  for (const Case& c : cases) {
    auto v = parse(run + c.tail);
    if (!v) {
      EXPECT_EQ(v.error().message(), c.last) << c.tail;
      continue;
    }
    EXPECT_EQ(v->byte_items(), nullptr) << c.tail;
    const auto& items = v->items();
    ASSERT_EQ(items.size(), 100001u) << c.tail;
    // Index 99999 is the last item of the run, with the value 159, and index 100000 is the item
    // from the tail. Together with the size they show that no item was lost or repeated when the
    // reading changed its way.
    EXPECT_EQ(items[99999].as_number(), Number::from_u64(99999 % 256));
    EXPECT_EQ(form(items[100000]), c.last) << c.tail;
  }
  // The same run closed at once stays bytes, so it is the tails above, not the length, that make
  // the arrays ordinary.
  auto bytes = parse(run + "]");
  ASSERT_TRUE(bytes);
  ASSERT_NE(bytes->byte_items(), nullptr);
  EXPECT_EQ(bytes->byte_items()->size(), 100000u);
}

// The items made from the bytes carry the values and positions the ordinary reading gives: the
// same text with one more item that is not a byte is read the ordinary way.
TEST(JsonByteArray, ItemsMadeFromBytesMatchTheOrdinaryReading) {
  // The fixed seed gives the same arrays in each run of the test.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 200; ++round) {
    // At least one byte, since an empty array is not held as bytes and the pop_back below needs a
    // comma to remove.
    std::vector<std::uint8_t> bytes(1 + rng() % 300);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // The first round holds each of the 256 values once, so their coverage does not hang on
    // chance.
    if (round == 0) {
      bytes.resize(256);
      for (std::size_t i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    }
    std::string list;
    for (std::uint8_t b : bytes) list += std::to_string(b) + ",";
    list.pop_back();
    const std::string head = "{\n\n   \"k\": [";
    auto held = parse(head + list + "]}");
    auto ordinary = parse(head + list + ",\"x\"]}");
    ASSERT_TRUE(held && ordinary);
    const Value& a = held->members().at(0).value;
    const Value& b = ordinary->members().at(0).value;
    ASSERT_NE(a.byte_items(), nullptr);
    EXPECT_EQ(*a.byte_items(), bytes);
    ASSERT_EQ(b.byte_items(), nullptr);
    EXPECT_EQ(a.position, b.position);
    const auto& made = a.items();
    const auto& read = b.items();
    // The longer list has exactly the "x" more, so one index serves both lists in the loop and
    // made.size() is the index of that "x".
    ASSERT_EQ(made.size() + 1, read.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(made[i], read[i]) << i;
      EXPECT_EQ(made[i].position, read[i].position) << i;
      EXPECT_EQ(made[i].close_position, read[i].close_position) << i;
      EXPECT_TRUE(made[i].complete);
    }
    // The held array's `]` stands where the longer one has its last comma.
    EXPECT_EQ(a.close_position, (Position{3, read[made.size()].position.column - 1}));
  }
}

TEST(JsonByteArray, EqualityWritingAndChangingInPlace) {
  const Value held = *parse("[0,10,255]");
  ASSERT_NE(held.byte_items(), nullptr);
  const Value ordinary =
      Value::array({Value::number(Number::from_u64(0)), Value::number(Number::from_u64(10)),
                    Value::number(Number::from_u64(255))});
  // Compared both ways round, because the bytes may stand on either side of the operator.
  EXPECT_EQ(held, ordinary);
  EXPECT_EQ(ordinary, held);
  EXPECT_EQ(held, Value::byte_array({0, 10, 255}));
  EXPECT_FALSE(held == *parse("[0,10]"));
  EXPECT_FALSE(held == *parse("[0,10,254]"));
  // Unlike the rows above, this differs only in the kind of number: 255.0 is floating point and
  // does not equal the integer 255.
  EXPECT_FALSE(held == *parse("[0,10,255.0]"));
  EXPECT_FALSE(held == Value::array());
  // An empty array is equal however it was made, although parsing "[]" does not give the byte
  // form.
  EXPECT_EQ(Value::byte_array({}), Value::array());
  for (Style style : {Style::kCompact, Style::kPretty}) {
    EXPECT_EQ(*to_string(held, style), *to_string(ordinary, style));
  }
  EXPECT_EQ(*to_string(held), "[0,10,255]");

  // Works on a copy so that the original can be checked afterwards. Asking for changeable items
  // must end the byte form, since the string added below could not be kept as a byte, and must
  // leave the value it was copied from as it was.
  Value changed = held;
  std::vector<Value>& items = changed.mutable_items();
  EXPECT_EQ(changed.byte_items(), nullptr);
  ASSERT_EQ(items.size(), 3u);
  // The positions survive the change of form: "[0,10," takes six columns, so 255 starts at column
  // 7.
  EXPECT_EQ(items[2].position, (Position{1, 7}));
  items.push_back(Value::string("x"));
  EXPECT_EQ(*to_string(changed), "[0,10,255,\"x\"]");
  EXPECT_EQ(*to_string(held), "[0,10,255]");
}

// Two fields of an array-form record, so that the record readers meet items made from bytes.
struct Pair {
  std::uint16_t a = 0;
  std::uint16_t b = 0;
};
constexpr Field<Pair> kPairFields[] = {
    {"a", true,
     [](const Value& v, const Context& c, Pair& p) { return assign(read_u16(v, c), p.a); }},
    {"b", true,
     [](const Value& v, const Context& c, Pair& p) { return assign(read_u16(v, c), p.b); }},
};
constexpr RecordShape kPairShape{"struct Pair", 2};

// Has the shape that read_text and read_value take as their reader: a value and its context go in,
// and the filled record or the error from read_record comes out.
Read<Pair> read_pair(const Value& v, const Context& c) {
  Pair p;
  if (auto r = read_record<Pair>(v, c, kPairShape, kPairFields, p); !r)
    return tl::unexpected(r.error());
  return p;
}

TEST(JsonByteArray, RecordReadersSeeAnOrdinaryArray) {
  auto pair = [](std::string_view text) {
    auto r = read_text<Pair>(text, read_pair);
    return r ? std::to_string(r->a) + "," + std::to_string(r->b) : r.error().message();
  };
  EXPECT_EQ(pair("[3,4]"), "3,4");
  EXPECT_EQ(pair("  [3,4,5]"), "trailing characters at line 1 column 8");
  // Too short an array is reported at its closing bracket, column 3 here, whereas the surplus item
  // above is reported at its own place, column 8.
  EXPECT_EQ(pair("[3]"),
            "invalid length 1, expected struct Pair with 2 elements at line 1 column 3");
  // Read from an already parsed value, a surplus item is reported as a wrong length and without a
  // position.
  EXPECT_EQ(read_value<Pair>(*parse("[3,4,5]"), read_pair).error().message(),
            "invalid length 3, expected fewer elements in array");
  auto strings = read_text<std::vector<std::string>>("\n [7,8]", read_string_list);
  EXPECT_EQ(strings.error().message(),
            "invalid type: integer `7`, expected a string at line 2 column 3");
  // In array form the first item is taken as the tag, so the integer 1 is refused as a variant
  // name, at its own column.
  auto tag = read_text<std::size_t>("[1,2]", [](const Value& v, const Context& c) {
    constexpr std::string_view kNames[] = {"a"};
    return read_internal_tag(v, c, "kind", kNames, "internally tagged enum T");
  });
  EXPECT_EQ(tag.error().message(),
            "invalid type: integer `1`, expected variant identifier at line 1 column 2");
}

TEST(JsonByteArray, ReadingBytesGivesTheSameFromEitherForm) {
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  std::string dense, spaced;
  for (std::uint8_t b : all) {
    dense += (dense.empty() ? "" : ",") + std::to_string(b);
    spaced += (spaced.empty() ? "" : ", ") + std::to_string(b);
  }
  std::vector<Value> numbers;
  for (std::uint8_t b : all) numbers.push_back(Value::number(Number::from_u64(b)));
  // The same 256 numbers in four forms: parsed without spaces, parsed with them, built from
  // numbers and built from bytes. The two asserts after this make sure that the parsed ones really
  // differ in form; otherwise the loop would test one way of reading twice.
  const Value forms[] = {*parse("[" + dense + "]"), *parse("[" + spaced + "]"),
                         Value::array(numbers), Value::byte_array(all)};
  ASSERT_NE(forms[0].byte_items(), nullptr);
  ASSERT_EQ(forms[1].byte_items(), nullptr);
  for (const Value& v : forms)
    EXPECT_EQ(read_value<std::vector<std::uint8_t>>(v, read_u8_list), all);
  // No items is a valid list of bytes and not a refusal.
  EXPECT_EQ(read_value<std::vector<std::uint8_t>>(*parse("[]"), read_u8_list),
            std::vector<std::uint8_t>{});

  // 256 and -1 are integers and are refused for their value, while 1.0 and 1e2 are refused for
  // their type although their values would fit. An error in an item points at that item, so in
  // "[1,256]" it is column 4.
  const std::pair<std::string, std::string> refused[] = {
      {"[1,256]", "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {"[1,-1]", "invalid value: integer `-1`, expected u8 at line 1 column 4"},
      {"[1.0]", "invalid type: floating point `1.0`, expected u8 at line 1 column 2"},
      {"[1e2]", "invalid type: floating point `100.0`, expected u8 at line 1 column 2"},
      {"[-0]", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
      {"[1,\"2\"]", "invalid type: string \"2\", expected u8 at line 1 column 4"},
      {"[1,[2]]", "invalid type: sequence, expected u8 at line 1 column 4"},
      {"\"ab\"", "invalid type: string \"ab\", expected a sequence at line 1 column 1"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 5"},
  };
  for (const auto& [text, expected] : refused) {
    auto r = read_text<std::vector<std::uint8_t>>(text, read_u8_list);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), expected) << text;
  }
}

}  // namespace
}  // namespace quillmox::base::json
