/*
 * Checks how a parsed subcommand, a built-in kind or a custom tool becomes a target command:
 * session kind, program, arguments, project directory and relay URL. The tables compare whole
 * targets, so a change in one field shows up. A target without a project takes the current
 * directory, and the last test proves in a child process that a failure to read that directory is
 * reported before other errors.
 */
#include "cli/command_line/target_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/default_shell.hpp"

namespace quillmox::cli {
namespace {

using std::filesystem::path;

// For literals known to be valid; the result is taken without a check.
SessionKind kind(const char* text) { return parse_session_kind(text).value(); }

// The command is a fixed filler, so that the name alone decides whether the target can be built.
ToolArgs named_tool(std::string name) {
  ToolArgs tool;
  tool.name = std::move(name);
  tool.cmd = "x";
  return tool;
}

TEST(TargetCommand, DataOfTheDefaults) {
  EXPECT_EQ(codex_default_args(), std::vector<std::string>{"--no-alt-screen"});
  ProgramAndArgs windows = default_windows_shell();
  EXPECT_EQ(windows.program, "cmd.exe");
  EXPECT_EQ(windows.args, (std::vector<std::string>{"/D", "/Q", "/K", "chcp 65001>nul"}));
}

TEST(TargetCommand, SubcommandTargets) {
  const path project = "/work/proj";
  // The expected program is asked of the platform, since the default shell depends on the machine
  // running the test.
  const std::string shell = platform::default_shell();
  struct Case {
    CliCommand command;
    TargetCommand expected;
  };
  // A shell command is kept whole: "pwsh -NoLogo -X" becomes the program and the argument list
  // stays empty. An empty shell text is kept too, and only an absent one selects the default
  // shell. Likewise an empty relay URL stays distinct from none.
  const Case cases[] = {
      {{CliCommand::Shell{{std::nullopt, project, "ws://r"}}},
       {kind("shell"), shell, {}, project, "ws://r"}},
      {{CliCommand::Shell{{"pwsh -NoLogo -X", project, std::nullopt}}},
       {kind("shell"), "pwsh -NoLogo -X", {}, project, std::nullopt}},
      {{CliCommand::Shell{{"", project, std::nullopt}}},
       {kind("shell"), "", {}, project, std::nullopt}},
      {{CliCommand::Claude{{project, std::nullopt}}},
       {kind("claude"), "claude", {}, project, std::nullopt}},
      {{CliCommand::Codex{{project, "wss://r"}}},
       {kind("codex"), "codex", {"--no-alt-screen"}, project, "wss://r"}},
      {{CliCommand::Opencode{{project, std::nullopt}}},
       {kind("opencode"), "opencode", {}, project, std::nullopt}},
      {{CliCommand::Gemini{{project, std::nullopt}}},
       {kind("gemini"), "gemini", {}, project, std::nullopt}},
      {{CliCommand::Aider{{path("."), ""}}}, {kind("aider"), "aider", {}, path("."), ""}},
      {{CliCommand::Tool{{"my-agent", "my agent", project, "ws://r", {"--model", "flash"}}}},
       {kind("my-agent"), "my agent", {"--model", "flash"}, project, "ws://r"}},
  };
  for (const Case& c : cases) {
    base::Result<TargetCommand> target = subcommand_target(c.command);
    ASSERT_TRUE(target) << c.command.name() << ": " << target.error().full_text();
    EXPECT_EQ(*target, c.expected) << c.command.name();
  }
}

TEST(TargetCommand, MissingProjectIsTheCurrentDirectory) {
  // Read once up front; the comparisons hold because nothing in this test changes the directory.
  const path cwd = std::filesystem::current_path();
  EXPECT_EQ(subcommand_target({CliCommand::Claude{}})->project, cwd);
  EXPECT_EQ(builtin_tool_target("gemini", std::nullopt, std::nullopt)->project, cwd);
  EXPECT_EQ(custom_tool_target("x", "x", {}, std::nullopt, std::nullopt)->project, cwd);
}

TEST(TargetCommand, BadToolNameAndUnmappedSubcommands) {
  for (const char* name : {"My-Agent", "my agent", ""}) {
    base::Result<TargetCommand> target = subcommand_target({CliCommand::Tool{named_tool(name)}});
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().message(), std::string("invalid session kind `") + name + "`");
    EXPECT_NE(target.error().cause(), nullptr);
  }
  // These subcommands name no tool to start by themselves, so each must fail with the same text
  // rather than yield a partial target.
  const CliCommand unmapped[] = {
      {CliCommand::Tui{}},
      {CliCommand::Qr{{std::nullopt, "codex", true}}},
      {CliCommand::Recent{}},
      {CliCommand::Run{{"2"}}},
      {CliCommand::Forget{{"2"}}},
      {CliCommand::Config{{true}}},
      {CliCommand::Update{{"u", false}}},
  };
  for (const CliCommand& command : unmapped) {
    base::Result<TargetCommand> target = subcommand_target(command);
    ASSERT_FALSE(target) << command.name();
    EXPECT_EQ(target.error().full_text(),
              "recent commands do not map directly to a target command");
  }
}

TEST(TargetCommand, BuiltinKinds) {
  const path project = "/p";
  struct Case {
    const char* kind;
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"shell", platform::default_shell(), {}},
      {"claude", "claude", {}},
      {"codex", "codex", {"--no-alt-screen"}},
      {"opencode", "opencode", {}},
      {"gemini", "gemini", {}},
      {"aider", "aider", {}},
  };
  for (const Case& c : cases) {
    base::Result<TargetCommand> target = builtin_tool_target(c.kind, project, "ws://r");
    ASSERT_TRUE(target) << c.kind;
    EXPECT_EQ(*target, (TargetCommand{kind(c.kind), c.program, c.args, project, "ws://r"}));
  }
  // Kinds are matched exactly, with no trimming or case folding, and the message quotes the text
  // as given.
  for (const char* unknown : {"Claude", " shell", "shell ", "cmd", ""}) {
    base::Result<TargetCommand> target = builtin_tool_target(unknown, project, std::nullopt);
    ASSERT_FALSE(target) << unknown;
    EXPECT_EQ(target.error().full_text(),
              std::string("unknown tool kind `") + unknown +
                  "`; use shell, claude, codex, opencode, gemini or aider");
  }
}

// The default shell is reachable by two paths, and both must give equal targets, or the same
// session would start differently depending on its origin.
TEST(TargetCommand, ShellThroughBothConstructorsAgrees) {
  TargetCommand from_subcommand =
      subcommand_target({CliCommand::Shell{{std::nullopt, "/p", {}}}}).value();
  TargetCommand from_kind = builtin_tool_target("shell", path("/p"), std::nullopt).value();
  EXPECT_EQ(from_subcommand, from_kind);
  EXPECT_TRUE(from_kind.args.empty());
}

TEST(TargetCommand, CustomTools) {
  // Spaces in the program and in an argument do not split them, and the relative project is not
  // made absolute.
  base::Result<TargetCommand> target =
      custom_tool_target("my-tool", "/opt/my tool", {"-a", "b c"}, path("rel"), std::nullopt);
  ASSERT_TRUE(target);
  EXPECT_EQ(
      *target,
      (TargetCommand{kind("my-tool"), "/opt/my tool", {"-a", "b c"}, path("rel"), std::nullopt}));

  base::Result<TargetCommand> bad =
      custom_tool_target("My Tool", "x", {}, path("/p"), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().full_text(),
      "invalid session kind `My Tool`: session kind must start with a lowercase letter or digit");
}

// In a child process: enter a fresh directory, remove it, then build targets without a project.
void build_targets_in_removed_directory() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/quillmox-cwd-XXXXXX";
  // The order matters: the process must be inside the directory when it is removed, so that asking
  // for the current path then fails with ENOENT. Status 2 separates a failed setup from a wrong
  // result, which exits with 1.
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0 || rmdir(dir) != 0) std::exit(2);
  const std::string expected = base::Error::from_errno(ENOENT).full_text();
  // Two calls carry a bad name and one an unknown kind, so they would fail anyway; getting the OS
  // error shows that the directory is resolved first.
  const base::Result<TargetCommand> results[] = {
      subcommand_target({CliCommand::Codex{}}),
      subcommand_target({CliCommand::Tool{named_tool("Bad Name")}}),  // the OS error wins
      builtin_tool_target("unknown", std::nullopt, std::nullopt),
      custom_tool_target("Bad Name", "x", {}, std::nullopt, std::nullopt),
  };
  for (const base::Result<TargetCommand>& result : results) {
    // Success is tested first, because the error may be read only from a failed result.
    if (result || result.error().full_text() != expected || result.error().os_code() != ENOENT) {
      std::fprintf(stderr, "unexpected: %s\n",
                   result ? "success" : result.error().full_text().c_str());
      std::exit(1);
    }
  }
  std::exit(0);
}

TEST(TargetCommandDeathTest, RemovedCurrentDirectoryKeepsItsOsError) {
  // This style runs the test binary afresh for the child instead of continuing in a bare fork,
  // which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The directory change and the exits stay in the child. The empty pattern accepts whatever is on
  // stderr, so the exit status decides.
  EXPECT_EXIT(build_targets_in_removed_directory(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmox::cli
