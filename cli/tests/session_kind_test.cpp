/*
 * Checks the rules for session kind names and the traits attached to each kind. One table of names
 * drives both the bare validator and the parser, which must agree on what is accepted and differ
 * only in how they wrap the error. A second table fixes the profile of each built-in tool and
 * shows that near misses of those names get the plain one.
 */
#include "cli/command_line/session_kind.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "cli/command_line/agent_profile.hpp"

#include <gtest/gtest.h>

namespace quillmox::cli {
namespace {

constexpr const char* kEmpty = "session kind cannot be empty";
constexpr const char* kFirst = "session kind must start with a lowercase letter or digit";
constexpr const char* kLength = "session kind must be at most 32 bytes";
constexpr const char* kChars = "session kind contains unsupported characters";

// One name with the rule it breaks; when a name breaks several, the rule is the one reported
// first.
struct KindCase {
  std::string text;
  const char* rule;  // nullptr: accepted
};

// The rows fix the order of the checks: empty, first character, length, then the remaining
// characters. A capital A followed by 39 letters is also too long, but reports the first
// character. The limit is inclusive, so 32 bytes pass and 33 fail.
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
      // The validator's error stands alone; the parser relies on that to make it the single cause
      // of its own error.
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
      // The outer message quotes the rejected text unchanged, and the broken rule is found only in
      // the cause.
      EXPECT_EQ(kind.error().message(), "invalid session kind `" + c.text + "`");
      // Fatal, because the next lines dereference the cause.
      ASSERT_NE(kind.error().cause(), nullptr);
      EXPECT_EQ(kind.error().cause()->message(), c.rule);
      EXPECT_EQ(kind.error().cause()->cause(), nullptr);
    }
  }
}

// Each kind's traits, and the widened width of a 40-column app grid. Only exact built-in names
// have traits; the spellings a custom tool may use get the plain profile.
struct ProfileCase {
  const char* kind;
  bool builtin, shell, ctrl_c_ends_at_once, light_theme, welcome_card, screen_switching,
      tracks_mouse;
  std::uint16_t cols_for_40;
  std::vector<std::string> default_args;
};

// Codex and "codex " differ from the built-in name only by case or a space and still lose all its
// traits, including the widening and the default argument.
const ProfileCase kProfileCases[] = {
    {"shell", true, true, false, false, false, false, false, 40, {}},
    {"claude", true, false, true, false, false, false, false, 40, {}},
    {"codex", true, false, false, true, true, true, false, 53, {"--no-alt-screen"}},
    {"opencode", true, false, false, false, false, true, true, 40, {}},
    {"gemini", true, false, false, false, false, false, false, 40, {}},
    {"aider", true, false, false, false, false, false, false, 40, {}},
    {"Codex", false, false, false, false, false, false, false, 40, {}},
    {"codex ", false, false, false, false, false, false, false, 40, {}},
    {"Shell", false, false, false, false, false, false, false, 40, {}},
    {"my-tool", false, false, false, false, false, false, false, 40, {}},
    {"", false, false, false, false, false, false, false, 40, {}},
};

TEST(AgentProfiles, TraitsOfEachKind) {
  for (const ProfileCase& c : kProfileCases) {
    const AgentProfile& p = agent_profile(c.kind);
    EXPECT_EQ(p.builtin, c.builtin) << c.kind;
    EXPECT_EQ(p.shell, c.shell) << c.kind;
    EXPECT_EQ(p.ctrl_c_ends_at_once, c.ctrl_c_ends_at_once) << c.kind;
    EXPECT_EQ(p.light_theme, c.light_theme) << c.kind;
    EXPECT_EQ(p.welcome_card, c.welcome_card) << c.kind;
    EXPECT_EQ(p.screen_switching, c.screen_switching) << c.kind;
    EXPECT_EQ(p.tracks_mouse, c.tracks_mouse) << c.kind;
    EXPECT_EQ(widen_app_cols(p, 40), c.cols_for_40) << c.kind;
    EXPECT_EQ(p.default_args, c.default_args) << c.kind;
  }
  // Widening applies to narrow grids: codex turns 40 columns into 53 but leaves 120 as it is.
  EXPECT_EQ(widen_app_cols(agent_profile("codex"), 120), 120);
}

}  // namespace
}  // namespace quillmox::cli
