/*
 * Checks the tables that drive both the writing and the reading of records as JSON. An enum, a
 * small record and a larger record that holds both are described in constant tables, and the tests
 * pass values through these to text and back. The rest pins the wording and position of refusals,
 * and how text written for a file differs from text written for a page.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/table.hpp"

namespace quillmox::base::json {
namespace {

enum class Colour : std::uint8_t { kRed, kGreen };
// The names stand in the order of the enumerators, the only thing here that pairs them; reordering
// one list alone would swap the texts.
constexpr std::string_view kColourNames[] = {"red", "green"};
constexpr EnumNames<Colour> kColourEnum{kColourNames, "enum Colour"};

struct Part {
  std::string name;
  std::uint16_t count = 0;
  friend bool operator==(const Part&, const Part&) = default;
};

struct Sheet {
  std::string title;
  std::optional<std::string> note;
  Colour colour = Colour::kRed;
  std::vector<Part> parts;
  std::vector<std::string> tags;
  bool open = true;
  friend bool operator==(const Sheet&, const Sheet&) = default;
};

using enum Presence;
constexpr Field<Part> kPartFields[] = {field<&Part::name>("name"), field<&Part::count>("count")};
// Must stand before kSheetFields, which takes this table itself as a template argument for the
// items of parts.
constexpr Table<Part> kPartTable{"struct Part", kPartFields};

// The order sets both the order of the written keys and the places in the array form. Title and
// colour are required. Note and tags are left out of a file when empty, while parts and open may
// be missing on reading but are still written.
constexpr Field<Sheet> kSheetFields[] = {
    field<&Sheet::title>("title"),
    field<&Sheet::note>("note", kOmittedWhenEmpty),
    field<&Sheet::colour, EnumOf<kColourEnum>>("colour"),
    field<&Sheet::parts, ListOf<RecordOf<kPartTable>>>("parts", kMayBeAbsent),
    field<&Sheet::tags>("tags", kOmittedWhenEmpty),
    field<&Sheet::open>("open", kMayBeAbsent),
};
constexpr Table<Sheet> kSheetTable{"struct Sheet", kSheetFields, 3};

std::string read_outcome(std::string_view text) {
  auto r = read_table_text(text, kSheetTable);
  return r ? std::string("ok") : r.error().message();
}

TEST(JsonTable, WritesTheKeysInTableOrderAndReadsThemBack) {
  // Each member differs from its default, so one that was lost in either direction would make the
  // comparison fail.
  const Sheet sheet{"t", "n", Colour::kGreen, {{"a", 1}, {"b", 2}}, {"x"}, false};
  const std::string text =
      R"({"title":"t","note":"n","colour":"green","parts":[{"name":"a","count":1},)"
      R"({"name":"b","count":2}],"tags":["x"],"open":false})";
  EXPECT_EQ(table_text(kSheetTable, sheet).value(), text);
  EXPECT_EQ(read_table_text(text, kSheetTable).value(), sheet);
}

TEST(JsonTable, EmptyMembersAreLeftOutOfAFileAndWrittenForAPage) {
  const Sheet sheet{"t", std::nullopt, Colour::kRed, {}, {}, true};
  // The page form writes the empty note as null and the empty tags as a list, where the file form
  // leaves both keys out. Both texts must read back to the same sheet, so for note a null and a
  // missing key mean the same.
  const std::pair<WriteForm, std::string> cases[] = {
      {WriteForm{}, R"({"title":"t","colour":"red","parts":[],"open":true})"},
      {kPageForm, R"({"title":"t","note":null,"colour":"red","parts":[],"tags":[],"open":true})"},
  };
  for (const auto& [form, text] : cases) {
    EXPECT_EQ(table_text(kSheetTable, sheet, Style::kCompact, form).value(), text);
    EXPECT_EQ(read_table_text(text, kSheetTable).value(), sheet) << text;
  }
}

TEST(JsonTable, ReadsByTheRecordRules) {
  // Unknown keys are passed over with whatever they hold, and in array form null fills the place
  // of note. A missing field is reported at the closing brace, column 16 for the colour-only text,
  // and a duplicate at the end of its second key, column 20.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"title":"t","colour":"red"})", "ok"},
      {R"({"colour":"red","title":"t","other":{"deep":[1,null]},"x":2})", "ok"},
      {R"(["t",null,"red"])", "ok"},
      {R"({"colour":"red"})", "missing field `title` at line 1 column 16"},
      {R"({"title":"t"})", "missing field `colour` at line 1 column 13"},
      {R"({"title":"t","title":"u","colour":"red"})",
       "duplicate field `title` at line 1 column 20"},
      {R"({"title":5,"colour":"red"})",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"title":"t","colour":"blue"})",
       "unknown variant `blue`, expected `red` or `green` at line 1 column 23"},
      {R"({"title":"t","colour":3})",
       "invalid type: integer `3`, expected enum Colour at line 1 column 23"},
      {R"({"title":"t","colour":"red","parts":[{"name":"a"}]})",
       "missing field `count` at line 1 column 49"},
      {R"({"title":"t","colour":"red","parts":[{"name":"a","count":70000}]})",
       "invalid value: integer `70000`, expected u16 at line 1 column 58"},
      {R"({"title":"t","colour":"red","parts":{}})",
       "invalid type: map, expected a sequence at line 1 column 37"},
      {R"({"title":"t","colour":"red","parts":[7]})",
       "invalid type: integer `7`, expected struct Part at line 1 column 38"},
      {R"({"title":"t","colour":"red","note":1})",
       "invalid type: integer `1`, expected a string at line 1 column 36"},
      {R"({"title":"t","colour":"red","open":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 36"},
      {R"(["t"])", "invalid length 1, expected struct Sheet with 6 elements at line 1 column 5"},
      {R"(7)", "invalid type: integer `7`, expected struct Sheet at line 1 column 1"},
  };
  for (const auto& [text, outcome] : cases) EXPECT_EQ(read_outcome(text), outcome) << text;
}

// What a custom codec refuses stops the writing, and nothing half-written is returned.
Error not_utf8() { return Error("path is not UTF-8"); }
struct Place {
  std::filesystem::path path;
};
// PathText is given the function that makes its error, so the table decides how the refusal is
// worded.
constexpr Field<Place> kPlaceFields[] = {field<&Place::path, PathText<not_utf8>>("path")};
constexpr Table<Place> kPlaceTable{"struct Place", kPlaceFields};

TEST(JsonTable, APathThatIsNotUtf8FailsAFileAndIsShownOnAPage) {
  // The byte ff occurs in no UTF-8 text. A file must refuse it, because a replaced character would
  // name another path when read back; a page only shows the path, so there it becomes U+FFFD, the
  // bytes ef bf bd.
  const Place place{std::filesystem::path("a\xff")};
  EXPECT_EQ(table_text(kPlaceTable, place).error().message(), "path is not UTF-8");
  EXPECT_EQ(table_text(kPlaceTable, place, Style::kCompact, kPageForm).value(),
            "{\"path\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace quillmox::base::json
