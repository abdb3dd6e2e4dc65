#include "cli/command_line/session_kind.hpp"

#include <gtest/gtest.h>

namespace quillmox::cli {
namespace {

constexpr const char* kEmpty = "session kind cannot be empty";
constexpr const char* kFirst = "session kind must start with a lowercase letter or digit";
constexpr const char* kLength = "session kind must be at most 32 bytes";
constexpr const char* kChars = "session kind contains unsupported characters";

struct KindCase {
  std::string text;
  const char* rule;  // nullptr: accepted
};

const KindCase kKindCases[] = {
    {"", kEmpty},
    {"a", nullptr},
    {"0", nullptr},
    {"-x", kFirst},
    {".x", kFirst},
    {"_x", kFirst},
    {"Claude", kFirst},
    {"Shell", kFirst},
    {"cLaude", kChars},
    {"\xc3\xa9tude", kFirst},  // accented first letter
    {"a\xc3\xa9", kChars},
    {std::string(32, 'a'), nullptr},
    {std::string(33, 'a'), kLength},
    {"A" + std::string(39, 'a'), kFirst},
    {"a" + std::string(39, 'B'), kLength},  // length is checked before the characters
    {"a b", kChars},
    {"a/b", kChars},
    {"a:b", kChars},
    {"ab ", kChars},
    {"a-b.c_d", nullptr},
    {"my-agent2", nullptr},
};

TEST(SessionKind, RuleTable) {
  for (const KindCase& c : kKindCases) {
    base::Status status = validate_session_kind(c.text);
    if (c.rule == nullptr) {
      EXPECT_TRUE(status) << c.text;
    } else {
      ASSERT_FALSE(status) << c.text;
      EXPECT_EQ(status.error().message(), c.rule) << c.text;
      EXPECT_EQ(status.error().cause(), nullptr) << c.text;
    }
  }
}

TEST(SessionKind, ParseWrapsTheRuleMessageAsCause) {
  for (const KindCase& c : kKindCases) {
    base::Result<SessionKind> kind = parse_session_kind(c.text);
    if (c.rule == nullptr) {
      ASSERT_TRUE(kind) << c.text;
      EXPECT_EQ(kind->str(), c.text);
    } else {
      ASSERT_FALSE(kind) << c.text;
      EXPECT_EQ(kind.error().message(), "invalid session kind `" + c.text + "`");
      ASSERT_NE(kind.error().cause(), nullptr);
      EXPECT_EQ(kind.error().cause()->message(), c.rule);
      EXPECT_EQ(kind.error().cause()->cause(), nullptr);
    }
  }
}

}  // namespace
}  // namespace quillmox::cli
