/*
 * Checks how the bridge turns outside text into settings: a session id, an on/off switch, a
 * terminal size from a resize file, a 16-bit number, and freshly generated tokens. Environment
 * values come from a map wrapped as a lookup function, so the cases don't depend on the process
 * environment and can tell an absent name from an empty value. The table-driven cases print the
 * input that failed.
 */
#include <gtest/gtest.h>

#include <map>

#include "gui_bridge/bridge_settings.hpp"

namespace quillmox::gui_bridge {
namespace {

// The lambda holds its own copy of the map, so the lookup stays valid after the caller's temporary
// is gone.
base::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(BridgeSettings, SessionIds) {
  EXPECT_EQ(sanitize_gui_session_id("a/b.c d_-"), "abcd_-");
  // Only the 7 survives among the non-ASCII letters. The literal is split because a 7 straight
  // after \xB6 would be read as part of that hex escape.
  EXPECT_EQ(sanitize_gui_session_id("\xC3\xA4\xC3\xB6"
                                    "7\xC3\xA9"),
            "7");
  EXPECT_EQ(sanitize_gui_session_id(std::string(100, 'x')), std::string(64, 'x'));
  EXPECT_EQ(gui_session_id(env_of({{"QUILLMOX_GUI_SESSION_ID", "s-1"}})), "s-1");
  // An id with nothing left after cleaning counts as unset, not as an empty id.
  EXPECT_EQ(gui_session_id(env_of({{"QUILLMOX_GUI_SESSION_ID", "///"}})), std::nullopt);
  EXPECT_EQ(gui_session_id(env_of({{"QUILLMOX_GUI_SESSION_ID", "a\xFF"}})), std::nullopt);
  EXPECT_EQ(gui_session_id(env_of({})), std::nullopt);
}

TEST(BridgeSettings, BridgeSwitch) {
  // The word matches in either case, but nothing is trimmed, so one stray space or newline turns
  // the bridge off.
  const std::pair<std::string, bool> cases[] = {
      {"1", true},       {"pipe", true},   {"Pipe", true}, {"PIPE", true},
      {"pipe\n", false}, {"", false},      {"0", false},   {"true", false},
      {"yes", false},    {"pipes", false}, {" 1", false},  {"1 ", false},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(gui_bridge_enabled(env_of({{"QUILLMOX_GUI_BRIDGE", value}})), expected) << value;
  }
  EXPECT_FALSE(gui_bridge_enabled(env_of({})));
}

TEST(BridgeSettings, ResizeFile) {
  using Size = std::optional<base::TerminalGrid>;
  // The first two words count and later ones are ignored. U+3000 separates like a space, and each
  // number must lie in 1..65535.
  const std::pair<std::string, Size> cases[] = {
      {"120 40", Size({120, 40})},
      {"120 40\n", Size({120, 40})},
      {"120\xE3\x80\x80"
       "40",
       Size({120, 40})},
      {"120\n\n\n40", Size({120, 40})},
      {"+120 +40", Size({120, 40})},
      {"0120 040 junk x", Size({120, 40})},
      {"65535 1", Size({65535, 1})},
      {"120", std::nullopt},
      {"0 40", std::nullopt},
      {"120 0", std::nullopt},
      {"-1 40", std::nullopt},
      {"65536 40", std::nullopt},
      {"120x40", std::nullopt},
      {"+ 40", std::nullopt},
      {"1.0 40", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_resize_file_size(text), expected) << text;
}

TEST(BridgeSettings, EnvU16) {
  // Unlike a terminal size, 0 is valid here. Outer whitespace is trimmed, inner whitespace is
  // refused.
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"80", 80},
      {" +80\xE3\x80\x80", 80},
      {"65535", 65535},
      {"0", 0},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"8 0", std::nullopt},
      {"\xFF", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(env_u16("N", env_of({{"N", value}})), expected) << value;
  }
  EXPECT_EQ(env_u16("N", env_of({})), std::nullopt);
}

TEST(BridgeSettings, Tokens) {
  auto a = generate_bridge_token();
  auto b = generate_bridge_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace quillmox::gui_bridge
