// The command-line definition, its localized texts and the rendered help.
#include <gtest/gtest.h>

#include "cli/argparse/parser.hpp"
#include "cli/argparse/render.hpp"
#include "cli/command_line/cli_command.hpp"
#include "cli/command_line/definition.hpp"
#include "cli/command_line/localize.hpp"

namespace quillmox::cli {
namespace {

using argparse::Arg;
using argparse::ArgAction;
using argparse::Command;
using argparse::ValueType;

// The block as it appears in the localized English help. The base definition carries the same text
// without the update line, which BaseDefinitionTexts derives from this constant.
const char* const kEnglishExamples =
    "Examples:\n"
    "  quillmox shell --relay ws://192.168.1.10:8787\n"
    "  quillmox codex --relay ws://192.168.1.10:8787\n"
    "  quillmox claude --project /path/to/project --relay wss://relay.example.com\n"
    "  quillmox opencode --relay ws://127.0.0.1:8787\n"
    "  quillmox gemini --relay ws://127.0.0.1:8787\n"
    "  quillmox aider --project /path/to/project --relay wss://relay.example.com\n"
    "  quillmox tool my-agent --cmd my-agent --relay wss://relay.example.com -- --model flash\n"
    "  quillmox qr --project /path/to/project --kind codex\n"
    "  quillmox update\n"
    "\n"
    "Relay:\n"
    "  --relay starts relay mode and prints a pairing QR/code for the app.\n"
    "  Run `quillmox <command> --help` for command-specific options.\n";

// The sample commands and the "Relay:" heading are the same as in the English block; the first
// heading and the last two lines are translated. A changed sample command therefore has to be
// edited in both blocks.
const char* const kChineseExamples =
    "示例:\n"
    "  quillmox shell --relay ws://192.168.1.10:8787\n"
    "  quillmox codex --relay ws://192.168.1.10:8787\n"
    "  quillmox claude --project /path/to/project --relay wss://relay.example.com\n"
    "  quillmox opencode --relay ws://127.0.0.1:8787\n"
    "  quillmox gemini --relay ws://127.0.0.1:8787\n"
    "  quillmox aider --project /path/to/project --relay wss://relay.example.com\n"
    "  quillmox tool my-agent --cmd my-agent --relay wss://relay.example.com -- --model flash\n"
    "  quillmox qr --project /path/to/project --kind codex\n"
    "  quillmox update\n"
    "\n"
    "Relay:\n"
    "  --relay 会启动 relay 模式，并为 app 打印配对二维码/链接。\n"
    "  运行 `quillmox <command> --help` 查看具体命令选项。\n";

// Renders help by the same route a user takes: --help is added after the given words, so an empty
// list gives the root help and {"tool"} the help of that subcommand. The text arrives as the error
// of the parse, which means that a successful parse is the failure case here.
std::string help_of(const std::vector<std::string>& words, bool chinese) {
  std::vector<std::string> all{"quillmox"};
  all.insert(all.end(), words.begin(), words.end());
  all.push_back("--help");
  auto parsed = argparse::parse(build_cli_command(chinese), all);
  EXPECT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, argparse::ErrorKind::kDisplayHelp);
  return parsed.error().text;
}

// Each search resumes one byte after the previous match, so overlapping matches count as well:
// "aa" is found twice in "aaa". The needles in these tests cannot overlap themselves, so their
// counts are plain occurrences.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// Checks the blocks alone and then at the end of the rendered root help, where nothing may follow
// them.
TEST(Help, ExampleBlocksAreExact) {
  EXPECT_EQ(localized_after_help(false), kEnglishExamples);
  EXPECT_EQ(localized_after_help(true), kChineseExamples);
  // One heading, nine commands, one empty line and three relay lines make 14. The base definition
  // test relies on this when it expects 13.
  EXPECT_EQ(count(kEnglishExamples, "\n"), 14u);
  // English help separates the block from the options with an empty line.
  EXPECT_TRUE(help_of({}, false).ends_with(std::string("\n\n") + kEnglishExamples));
  // In Chinese help the block follows the version option's line directly, with no empty line
  // between them.
  EXPECT_TRUE(help_of({}, true).ends_with(std::string("打印版本\n") + kChineseExamples));
}

// Covers the definition before build_cli_command localizes it. Its texts differ from the ones
// users see: several help texts lack the final full stop, and the agents' project text says "agent
// process" where the localized one says "child process".
TEST(Help, BaseDefinitionTexts) {
  Command root = cli_command(Command("quillmox"));
  EXPECT_EQ(root.about(), "Remote AI coding agent controller");
  EXPECT_EQ(root.version(), "0.1.4");
  std::string expected_after = kEnglishExamples;
  // Cuts the update sample out of the full block, since the base text does not have it. Should the
  // line be missing from the constant, find returns npos and erase throws std::out_of_range, so
  // the test cannot go on with a wrong expectation.
  expected_after.erase(expected_after.find("  quillmox update\n"),
                       std::string("  quillmox update\n").size());
  EXPECT_EQ(root.after_help(), expected_after);
  // One line fewer than the 14 of the full block.
  EXPECT_EQ(count(root.after_help(), "\n"), 13u);
  EXPECT_EQ(root.find_subcommand("shell")->find_arg("cmd")->help,
            "Shell program to run. Defaults to PowerShell on Windows, or $SHELL/zsh/sh elsewhere");
  EXPECT_EQ(root.find_subcommand("codex")->find_arg("project")->help,
            "Working directory for the agent process");
  EXPECT_EQ(root.find_subcommand("tool")->find_arg("project")->help,
            "Working directory for the tool process");
  EXPECT_EQ(root.find_subcommand("qr")->find_arg("kind")->help,
            "Session kind to show, for example codex, claude, opencode or shell");
  EXPECT_EQ(root.find_subcommand("update")->about(),
            "Check for a QuillMox CLI update and download it");
  // Subcommands have neither a version nor a help flag at this stage; the help flag is expected
  // only on the result of build_cli_command.
  for (const Command& sub : root.subcommands()) {
    EXPECT_EQ(sub.version(), "") << sub.name();
    EXPECT_EQ(sub.find_arg("help"), nullptr) << sub.name();  // the base adds no flags of its own
  }
  // Checks only the scheme and the end of the path, which leaves the host free to change without
  // touching this test.
  EXPECT_TRUE(kCliUpdateManifestUrl.starts_with("https://"));
  EXPECT_TRUE(kCliUpdateManifestUrl.ends_with("/update/cli.json"));
}

// One expected argument of the base definition. The position within the command is not stored; it
// follows from the order of the rows.
struct ArgRow {
  const char* command;
  const char* id;
  const char* long_name;  // "" for positionals
  // Empty for flags, and not compared for them.
  const char* value_name;
  ValueType type;
  ArgAction action;
  bool required;
  // Without a value when the definition sets no default, which is different from a default of
  // empty text.
  std::optional<std::string> default_value;
};

TEST(Help, ArgumentRowsOfTheDefinition) {
  const std::string manifest(kCliUpdateManifestUrl);
  // Rows of one command must stand together and in definition order, because the loop below
  // derives each argument's index from them. The codex, opencode, gemini and aider commands have
  // no rows and are checked by their argument count alone.
  const ArgRow rows[] = {
      {"shell", "cmd", "cmd", "CMD", ValueType::kText, ArgAction::kSet, false, {}},
      {"shell", "project", "project", "PROJECT", ValueType::kPath, ArgAction::kSet, false, {}},
      {"shell", "relay", "relay", "RELAY", ValueType::kText, ArgAction::kSet, false, {}},
      {"claude", "project", "project", "PROJECT", ValueType::kPath, ArgAction::kSet, false, {}},
      {"claude", "relay", "relay", "RELAY", ValueType::kText, ArgAction::kSet, false, {}},
      {"tool", "name", "", "NAME", ValueType::kText, ArgAction::kSet, true, {}},
      {"tool", "cmd", "cmd", "CMD", ValueType::kText, ArgAction::kSet, true, {}},
      {"tool", "project", "project", "PROJECT", ValueType::kPath, ArgAction::kSet, false, {}},
      {"tool", "relay", "relay", "RELAY", ValueType::kText, ArgAction::kSet, false, {}},
      {"tool", "args", "", "ARGS", ValueType::kText, ArgAction::kAppend, false, {}},
      {"qr", "project", "project", "PROJECT", ValueType::kPath, ArgAction::kSet, false, {}},
      {"qr", "kind", "kind", "KIND", ValueType::kText, ArgAction::kSet, false, "shell"},
      {"qr", "png", "png", "", ValueType::kBoolean, ArgAction::kSetTrue, false, {}},
      {"run", "selector", "", "SELECTOR", ValueType::kText, ArgAction::kSet, true, {}},
      {"forget", "selector", "", "SELECTOR", ValueType::kText, ArgAction::kSet, true, {}},
      {"config", "path", "path", "", ValueType::kBoolean, ArgAction::kSetTrue, false, {}},
      {"update", "manifest_url", "manifest-url", "MANIFEST_URL", ValueType::kText, ArgAction::kSet,
       false, manifest},
      {"update",
       "download_only",
       "download-only",
       "",
       ValueType::kBoolean,
       ArgAction::kSetTrue,
       false,
       {}},
  };
  const Command root = cli_command(Command("quillmox"));
  // Equal sizes are required before the loop, which uses one index for both lists.
  ASSERT_EQ(root.subcommands().size(), kCliSubcommandNames.size());
  // Sums the arguments of the commands that have rows: shell 3, claude 2, tool 5, qr 3, run 1,
  // forget 1, config 1 and update 2 make 18, while tui and recent add none.
  std::size_t defined = 0;
  for (std::size_t i = 0; i < kCliSubcommandNames.size(); ++i) {
    const Command& sub = root.subcommands()[i];
    EXPECT_EQ(sub.name(), kCliSubcommandNames[i]);
    if (sub.name() != "codex" && sub.name() != "opencode" && sub.name() != "gemini" &&
        sub.name() != "aider") {
      defined += sub.args().size();
    } else {
      EXPECT_EQ(sub.args().size(), 2u) << sub.name();  // the agents share one record
    }
  }
  // The row loop visits only what the table lists, so this total is what catches an argument added
  // to the definition without a row.
  EXPECT_EQ(defined, std::size(rows));
  std::string previous;
  std::size_t position = 0;
  for (const ArgRow& row : rows) {
    // Counts up while the command stays the same and restarts at 0 when it changes: the shell rows
    // get 0, 1 and 2, and the first claude row gets 0 again. The very first row also gets 0, since
    // previous starts empty. Splitting a command's rows into two groups would restart the count
    // and compare the wrong arguments.
    position = previous == row.command ? position + 1 : 0;
    previous = row.command;
    const Command* sub = root.find_subcommand(row.command);
    ASSERT_NE(sub, nullptr);
    // Keeps the index below in range when the table has more rows for a command than the
    // definition has arguments.
    ASSERT_LT(position, sub->args().size()) << row.command;
    const Arg& arg = sub->args()[position];  // definition order
    EXPECT_EQ(arg.id, row.id) << row.command;
    EXPECT_EQ(arg.long_name, row.long_name) << row.id;
    // Zero means that there is no short form. The base definition has none; -h and -V are present
    // only after build_cli_command.
    EXPECT_EQ(arg.short_name, 0) << row.id;
    if (arg.takes_value()) {
      EXPECT_EQ(arg.value_name, row.value_name) << row.id;
    }
    EXPECT_EQ(arg.type, row.type) << row.id;
    EXPECT_EQ(arg.action, row.action) << row.id;
    EXPECT_EQ(arg.required, row.required) << row.id;
    // Flags have no default here, yet reading a command line without them gives false, as the
    // plain config row of the parse test shows.
    EXPECT_EQ(arg.default_value, row.default_value) << row.id;
  }
}

TEST(Help, ChineseRootHelpUsesTheTemplate) {
  // A plain length check, so that an added or lost character in the template is noticed here.
  EXPECT_EQ(kChineseHelpTemplate.size(), 78u);
  // The Chinese root help opens with a line of name and version. The English one starts with the
  // about text and must not show the version anywhere, which the last check covers.
  EXPECT_TRUE(
      help_of({}, true).starts_with("quillmox 0.1.4\n远程 AI Coding Agent 控制器\n\n用法: "));
  EXPECT_TRUE(help_of({}, false).starts_with(
      "Remote AI coding agent controller\n\nUsage: quillmox [OPTIONS] [COMMAND]\n"));
  EXPECT_EQ(help_of({}, false).find("0.1.4"), std::string::npos);
}

// Counts lines instead of just finding them, so a help or version flag added twice, or left in the
// wrong language, fails.
TEST(Help, EveryCommandHasOneHelpFlagAndOnlyTheRootAVersion) {
  for (bool chinese : {false, true}) {
    // The spaces belong to the check: "-V, --version" is 13 characters wide and "-h, --help" is
    // 10, so with a gap of two the help line needs five spaces to reach the shared column.
    const std::string help_line =
        chinese ? "-h, --help     打印帮助\n" : "-h, --help     Print help\n";
    const std::string root = help_of({}, chinese);
    // This count is free of language and finds a second help flag; the next one shows that the
    // single flag has the translated text.
    EXPECT_EQ(count(root, "-h, --help"), 1u);
    EXPECT_EQ(count(root, help_line), 1u) << root;
    EXPECT_EQ(count(root, chinese ? "-V, --version  打印版本\n" : "-V, --version  Print version\n"),
              1u);
    // The newline in front ties the heading to the start of a line, and the text behind it makes
    // shell the first command listed.
    EXPECT_NE(root.find(chinese ? "\n命令:\n  shell " : "\nCommands:\n  shell "),
              std::string::npos);
    EXPECT_NE(root.find(chinese ? "\n选项:\n  -h, --help" : "\nOptions:\n  -h, --help"),
              std::string::npos);
    for (std::string_view name : kCliSubcommandNames) {
      const std::string sub = help_of({std::string(name)}, chinese);
      EXPECT_EQ(count(sub, "-h, --help"), 1u) << name;
      // Leaves out the spacing, because the column width depends on the longest option of each
      // subcommand.
      EXPECT_EQ(count(sub, chinese ? "打印帮助" : "Print help"), 1u) << name;
      EXPECT_EQ(count(sub, "--version"), 0u) << name;
      if (chinese) {
        // The first line is the name, a space and an empty version, so the help of run starts with
        // "run " and a newline.
        EXPECT_TRUE(sub.starts_with(std::string(name) + " \n")) << sub;
      }
    }
  }
  // The same rules are checked on the definition itself, where short names and argument order can
  // be read directly.
  const Command root = build_cli_command(false);
  EXPECT_EQ(root.find_arg("version")->short_name, 'V');
  for (const Command& sub : root.subcommands()) {
    // The line below dereferences the found argument.
    ASSERT_NE(sub.find_arg("help"), nullptr);
    EXPECT_EQ(sub.find_arg("help")->short_name, 'h');
    EXPECT_EQ(sub.find_arg("version"), nullptr);
    EXPECT_EQ(sub.args().back().id, "help");  // listed after the existing options
    EXPECT_FALSE(sub.help_template().has_value());
  }
}

// Both sections share one description column, set by the widest entry: six spaces and "--project
// <PROJECT>" take 25 characters, and a gap of two puts the text at column 27. Options without a
// short form are indented by the width of "-h, ". The trailing list is written [-- <ARGS>...] in
// the usage line and [ARGS]... in the list of arguments.
TEST(Help, EnglishToolHelpLayout) {
  EXPECT_EQ(help_of({"tool"}, false),
            "Start any command as a named tool session in a PTY.\n"
            "\n"
            "Usage: quillmox tool [OPTIONS] --cmd <CMD> <NAME> [-- <ARGS>...]\n"
            "\n"
            "Arguments:\n"
            "  <NAME>                   Stable tool id shown in the app and recent list, for tools "
            "without a built-in subcommand.\n"
            "  [ARGS]...                Arguments passed to the tool program after `--`.\n"
            "\n"
            "Options:\n"
            "      --cmd <CMD>          Program to run for this tool session.\n"
            "      --project <PROJECT>  Working directory for the child process.\n"
            "      --relay <RELAY>      Relay websocket URL for secure app pairing.\n"
            "  -h, --help               Print help\n");
}

// Headings and descriptions are translated, while placeholders such as [OPTIONS] stay English. The
// text ends with the options: the examples block does not appear in a subcommand's help.
TEST(Help, ChineseRunHelpLayout) {
  EXPECT_EQ(help_of({"run"}, true),
            "run \n"
            "按编号或 ID 运行之前使用过的 relay 会话。\n"
            "\n"
            "用法: quillmox run [OPTIONS] <SELECTOR>\n"
            "\n"
            "参数:\n"
            "  <SELECTOR>  最近会话编号或 ID。\n"
            "\n"
            "选项:\n"
            "  -h, --help  打印帮助\n");
}

TEST(Help, LocalizedTexts) {
  struct Case {
    const char* command;
    const char* id;  // nullptr: the about text
    const char* english;
    const char* chinese;
  };
  // Samples from the table of texts, with both languages in one row so that each pair stays
  // together. The defaults and lists named in the texts, such as the shell fallback order, have to
  // match across the pair.
  const Case cases[] = {
      {"shell", nullptr, "Start a local shell in a PTY.", "在 PTY 中启动本地 shell。"},
      {"shell", "cmd",
       "Shell program to run. Defaults to PowerShell on Windows, or $SHELL/zsh/sh elsewhere.",
       "要运行的 shell 程序。Windows 默认 PowerShell，其他平台默认 $SHELL/zsh/sh。"},
      {"gemini", "project", "Working directory for the child process.", "子进程的项目目录。"},
      {"aider", "relay", "Relay websocket URL for secure app pairing.",
       "用于安全 app 配对的中继 WebSocket URL。"},
      {"aider", nullptr, "Start Aider in a PTY.", "在 PTY 中启动 Aider。"},
      {"tool", "args", "Arguments passed to the tool program after `--`.",
       "`--` 后传递给工具程序的参数。"},
      {"qr", "kind",
       "Session kind to show, for example codex, claude, opencode, gemini, aider or shell.",
       "要显示的会话类型，例如 codex、claude、opencode、gemini、aider 或 shell。"},
      {"qr", "png", "Also write the QR to a room-scoped PNG under `.quillmox/pairing/`.",
       "同时把二维码写入 `.quillmox/pairing/` 下按房间区分的 PNG。"},
      {"forget", "selector", "Recent session number or id.", "最近会话编号或 ID。"},
      {"config", "path", "Print only the config file path (useful for scripting/editing).",
       "只打印配置文件路径（便于脚本或编辑）。"},
      {"update", "download_only",
       "Download and verify the update without replacing the current executable.",
       "只下载并校验升级文件，不替换当前可执行文件。"},
      {"update", nullptr, "Check for a QuillMox CLI update and download it.",
       "检查并下载 QuillMox CLI 升级。"},
  };
  for (bool chinese : {false, true}) {
    const Command root = build_cli_command(chinese);
    for (const Case& c : cases) {
      const Command* sub = root.find_subcommand(c.command);
      // A row without an id checks the about text of the command itself.
      const std::string& text = c.id ? sub->find_arg(c.id)->help : sub->about();
      EXPECT_EQ(text, chinese ? c.chinese : c.english)
          << c.command << " " << (c.id ? c.id : "about");
    }
    // Positionals under the arguments heading, everything else under options.
    for (const Command& sub : root.subcommands()) {
      for (const Arg& arg : sub.args()) {
        // The heading is stored in every argument and is itself translated, so an argument that
        // was skipped during localization shows up here, including the added help flag.
        const char* heading =
            arg.is_positional() ? (chinese ? "参数" : "Arguments") : (chinese ? "选项" : "Options");
        EXPECT_EQ(arg.heading, heading) << sub.name() << " " << arg.id;
      }
    }
    // Localizing must leave the definition order alone: the name stays first and the trailing list
    // stays fifth, ahead of the added help flag.
    const Command* tool = root.find_subcommand("tool");
    EXPECT_EQ(tool->args()[0].id, "name");
    EXPECT_EQ(tool->args()[4].id, "args");
  }
}

// Changing a name that is not defined ends the process with a message instead of being ignored.
// EXPECT_DEATH runs its statement in a child process and matches what that writes to stderr, so
// the definition is built inside the statement.
TEST(HelpDeathTest, FindAndChangeOfAnUndefinedNameAborts) {
  EXPECT_DEATH(build_cli_command(false).mut_subcommand("nope", [](Command&) {}),
               "Command `nope` is undefined");
  // The shell command exists and png is an argument of qr, so the abort comes from the inner
  // lookup, which searches just the one command.
  EXPECT_DEATH(build_cli_command(false).mut_subcommand(
                   "shell", [](Command& shell) { shell.mut_arg("png", [](Arg&) {}); }),
               "Argument `png` is undefined");
}

}  // namespace
}  // namespace quillmox::cli
