// Built-in tools, session targets and the recording of started sessions.
#include "desktop/sessions/builtin_tools.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/default_shell.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::desktop::sessions {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::TempDir;

// A configuration directory of the test's own.
class ConfigHome {
 public:
  // The variable belongs to the whole process, so only one ConfigHome may be alive at a time: the
  // first to be destroyed unsets it for the other as well.
  ConfigHome() { ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }
  ~ConfigHome() { ::unsetenv("XDG_CONFIG_HOME"); }
  fs::path file(std::string_view name) const { return dir_.path() / "quillmox" / name; }
  // Creates the directory first, since opening the stream would fail without it. An existing file
  // is replaced, and binary mode keeps the text byte for byte.
  void write(std::string_view name, std::string_view text) const {
    fs::create_directories(file(name).parent_path());
    std::ofstream(file(name), std::ios::binary) << text;
  }

 private:
  // As a member it is built before the constructor body reads its path, and destroyed after the
  // destructor body has unset the variable.
  TempDir dir_{"qm-config-home"};
};

TEST(BuiltinTools, TheTableAndItsByteForByteTest) {
  // Stops on another size, as the loop below indexes `expected` with the table's length.
  ASSERT_EQ(kBuiltinTools.size(), 5u);
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"shell", "Shell"},       {"codex", "Codex"},   {"claude", "Claude Code"},
      {"opencode", "OpenCode"}, {"gemini", "Gemini"},
  };
  for (std::size_t i = 0; i < kBuiltinTools.size(); ++i) {
    EXPECT_EQ(kBuiltinTools[i].name, expected[i].first);
    EXPECT_EQ(kBuiltinTools[i].label, expected[i].second);
    EXPECT_TRUE(is_builtin_tool(expected[i].first));
  }
  // Near misses in case, a trailing space and the empty name: the match is exact, with no trimming
  // or folding.
  for (std::string_view other : {"Claude", "aider", "shell ", "", "SHELL"}) {
    EXPECT_FALSE(is_builtin_tool(other)) << other;
  }
}

stores::CustomTool tool(std::string name, std::string cmd) {
  return {std::move(name), {}, cmd, {"-x"}};
}

TEST(ResolveSessionRecord, BuiltInsWinThenTheFirstCustomToolOfTheExactName) {
  // The custom "claude" must lose to the built-in one, and the first of the two "aider" entries
  // must win over the second.
  const std::vector<stores::CustomTool> tools = {
      tool("claude", "/opt/not-claude"), tool("aider", "/opt/aider-1"),
      tool("aider", "/opt/aider-2"),     tool("My Tool", "/opt/mine"),
      tool("shell2", "/opt/shell2"),
  };
  struct Case {
    std::string tool;
    // One column serves both outcomes. "Claude" is not in the list and is unknown, while "My Tool"
    // is found but its name is refused as a session kind, so the lookup comes before the check of
    // the name.
    std::string program_or_error;
  } cases[] = {
      {"shell", platform::default_shell()},
      {"codex", "codex"},
      {"claude", "claude"},
      {"opencode", "opencode"},
      {"gemini", "gemini"},
      {"aider", "/opt/aider-1"},
      {"shell2", "/opt/shell2"},
      {"Claude", "unknown tool `Claude`"},
      {"My Tool", "invalid session kind `My Tool`"},
  };
  for (const Case& c : cases) {
    auto target = resolve_session_record({c.tool, "/p", std::nullopt}, tools);
    EXPECT_EQ(target ? target->program : target.error().message(), c.program_or_error) << c.tool;
    if (target) {
      EXPECT_EQ(target->kind.str(), c.tool);
    }
  }
  auto aider = resolve_session_record({"aider", "/p", std::nullopt}, {});
  ASSERT_FALSE(aider);
  EXPECT_EQ(aider.error().message(), "unknown tool `aider`");
  // A single capital letter is enough to make a defined tool's name invalid as a kind.
  auto capital = resolve_session_record({"Tool", "/p", std::nullopt}, {{tool("Tool", "/x")}});
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().message(), "invalid session kind `Tool`");
}

TEST(ResolveSessionRecord, TheProjectStaysAsGivenAndABlankRelayIsNone) {
  // The project keeps its surrounding spaces, as they can be part of a path, while the relay loses
  // its blanks, tab and newline.
  auto given = resolve_session_record({"codex", " /p ", " \twss://r.example/ws \n"}, {});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->project, fs::path(" /p "));
  EXPECT_EQ(given->relay, "wss://r.example/ws");
  EXPECT_EQ(given->args, std::vector<std::string>{"--no-alt-screen"});

  // Without a project the current directory is used; a relay of two spaces is empty after trimming
  // and becomes none.
  auto defaults = resolve_session_record({"codex", std::nullopt, "  "}, {});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->project, fs::current_path());
  EXPECT_EQ(defaults->relay, std::nullopt);
}

TEST(LoadLauncherConfig, AMissingFileGivesTheDefaultsAndAFailureOnlyItsOwnMessage) {
  ConfigHome home;
  auto defaults = load_launcher_config();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, stores::Config{});
  home.write("config.json", "{ not json");
  auto broken = load_launcher_config();
  ASSERT_FALSE(broken);
  // The message names the file and nothing else. The parser's own error is not attached as a cause
  // either, as the next line checks.
  EXPECT_EQ(broken.error().message(), "failed to parse " + home.file("config.json").string());
  EXPECT_EQ(broken.error().cause(), nullptr);
}

TEST(RememberRecentSession, OnlyATargetWithProjectAndRelayIsRecordedAndACorruptStoreIsLeftAlone) {
  ConfigHome home;
  auto local = resolve_session_record({"shell", "/p", std::nullopt}, {});
  ASSERT_TRUE(local);
  // There is no relay in this target, so not even an empty store may be created.
  remember_recent_session(*local);
  EXPECT_FALSE(fs::exists(home.file("recent.json")));

  auto mirrored = resolve_session_record({"codex", "/work/app", "wss://r.example"}, {});
  ASSERT_TRUE(mirrored);
  remember_recent_session(*mirrored);
  // Recording the same target again raises the count of its entry to 2.
  remember_recent_session(*mirrored);
  const std::string stored = read_file(home.file("recent.json"));
  EXPECT_NE(stored.find("\"id\": \"codex-app\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"use_count\": 2"), std::string::npos) << stored;

  // A store that cannot be parsed must come through byte for byte; writing a fresh one over it
  // would lose whatever it still holds.
  home.write("recent.json", "{ corrupt");
  remember_recent_session(*mirrored);
  EXPECT_EQ(read_file(home.file("recent.json")), "{ corrupt");
}

}  // namespace
}  // namespace quillmox::desktop::sessions
