/*
 * Checks that a decimal text parses only when the whole of it is digits and the value fits the
 * target type. Each table row holds two results for its text, first with a leading plus refused
 * and then with it allowed; an empty optional means that it does not parse.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/decimal.hpp"

namespace quillmox::base {
namespace {

struct DecimalCase {
  std::string_view text;
  std::optional<std::uint16_t> refused_plus, allowed_plus;
};

TEST(ParseDecimal, TakesTheWholeTextAsDigitsWithinRange) {
  const DecimalCase cases[] = {
      {"0", 0, 0},    {"65535", 65535, 65535}, {"65536", {}, {}}, {"007", 7, 7},
      {"+7", {}, 7},  {"++7", {}, {}},         {"+-7", {}, {}},   {"-7", {}, {}},
      {"", {}, {}},   {"+", {}, {}},           {" 7", {}, {}},    {"7 ", {}, {}},
      {"7a", {}, {}}, {"0x10", {}, {}},        {"1e3", {}, {}},   {"99999999999", {}, {}},
  };
  for (const DecimalCase& c : cases) {
    EXPECT_EQ(parse_decimal<std::uint16_t>(c.text), c.refused_plus) << c.text;
    EXPECT_EQ(parse_decimal<std::uint16_t>(c.text, LeadingPlus::kAllowed), c.allowed_plus)
        << c.text;
  }
}

TEST(ParseDecimal, ASignedTypeTakesAMinusAsFromCharsDoes) {
  EXPECT_EQ(parse_decimal<int>("-12"), -12);
  EXPECT_EQ(parse_decimal<int>("+12", LeadingPlus::kAllowed), 12);
  // An allowed plus does not combine with a second sign, even where the type could take the minus
  // alone.
  EXPECT_EQ(parse_decimal<int>("+-12", LeadingPlus::kAllowed), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
}

}  // namespace
}  // namespace quillmox::base
