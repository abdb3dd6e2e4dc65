/*
 * Turns the base definition into the command tree that is parsed, in one language.
 * build_cli_command makes the root, adds flags and headings, then visits the subcommands by name
 * and overwrites their about and help texts, for English too. In a subcommand the general pass
 * runs first and the specific texts second, since the general pass puts every argument under the
 * options heading and the specific step moves positionals out again. An argument added to the
 * definition needs a matching edit here, or it keeps its base English text.
 */
#include "cli/command_line/localize.hpp"

#include "cli/command_line/definition.hpp"

namespace quillmox::cli {
namespace {

using argparse::Arg;
using argparse::ArgAction;
using argparse::Command;

// Both texts are kept as pointers to literals, which lets the tables below be constexpr; in()
// makes a std::string of the chosen one.
struct Bilingual {
  const char* english;
  const char* chinese;
  std::string in(bool chinese_text) const { return chinese_text ? chinese : english; }
};

constexpr Bilingual kRootAbout = {"Remote AI coding agent controller",
                                  "远程 AI Coding Agent 控制器"};
constexpr Bilingual kHelpFlag = {"Print help", "打印帮助"};
constexpr Bilingual kVersionFlag = {"Print version", "打印版本"};
constexpr Bilingual kOptionsHeading = {"Options", "选项"};
constexpr Bilingual kCommandsHeading = {"Commands", "命令"};
constexpr Bilingual kArgumentsHeading = {"Arguments", "参数"};
// From here on the texts replace those of definition.cpp in both languages, so a wording change
// made only there does not show in the tree from build_cli_command.
constexpr Bilingual kShellAbout = {"Start a local shell in a PTY.", "在 PTY 中启动本地 shell。"};
constexpr Bilingual kShellCmd = {
    "Shell program to run. Defaults to PowerShell on Windows, or $SHELL/zsh/sh elsewhere.",
    "要运行的 shell 程序。Windows 默认 PowerShell，其他平台默认 $SHELL/zsh/sh。"};
constexpr Bilingual kProjectHelp = {"Working directory for the child process.",
                                    "子进程的项目目录。"};
constexpr Bilingual kRelayHelp = {"Relay websocket URL for secure app pairing.",
                                  "用于安全 app 配对的中继 WebSocket URL。"};
constexpr Bilingual kClaudeAbout = {"Start Claude Code in a PTY.", "在 PTY 中启动 Claude Code。"};
constexpr Bilingual kCodexAbout = {"Start Codex in a PTY.", "在 PTY 中启动 Codex。"};
constexpr Bilingual kOpencodeAbout = {"Start OpenCode in a PTY.", "在 PTY 中启动 OpenCode。"};
constexpr Bilingual kGeminiAbout = {"Start Gemini CLI in a PTY.", "在 PTY 中启动 Gemini CLI。"};
constexpr Bilingual kAiderAbout = {"Start Aider in a PTY.", "在 PTY 中启动 Aider。"};
constexpr Bilingual kToolAbout = {"Start any command as a named tool session in a PTY.",
                                  "启动任意命令作为具名工具会话。"};
constexpr Bilingual kToolName = {
    "Stable tool id shown in the app and recent list, for tools without a built-in subcommand.",
    "显示在 app 和最近列表中的稳定工具 ID，用于没有内置子命令的工具。"};
constexpr Bilingual kToolCmd = {"Program to run for this tool session.",
                                "这个工具会话要运行的程序。"};
constexpr Bilingual kToolArgs = {"Arguments passed to the tool program after `--`.",
                                 "`--` 后传递给工具程序的参数。"};
constexpr Bilingual kTuiAbout = {"Launch the interactive TUI to pick and start a tool.",
                                 "启动交互式 TUI，用于选择并启动工具。"};
constexpr Bilingual kQrAbout = {"Re-display the pairing QR/URL for an existing session.",
                                "重新显示已有会话的配对二维码/URL。"};
constexpr Bilingual kQrProject = {
    "Project directory whose pairing session should be shown. Defaults to the current directory.",
    "要显示配对会话的项目目录。默认使用当前目录。"};
constexpr Bilingual kQrKind = {
    "Session kind to show, for example codex, claude, opencode, gemini, aider or shell.",
    "要显示的会话类型，例如 codex、claude、opencode、gemini、aider 或 shell。"};
constexpr Bilingual kQrPng = {"Also write the QR to a room-scoped PNG under `.quillmox/pairing/`.",
                              "同时把二维码写入 `.quillmox/pairing/` 下按房间区分的 PNG。"};
constexpr Bilingual kRecentAbout = {"List previously used relay sessions.",
                                    "列出之前使用过的 relay 会话。"};
constexpr Bilingual kRunAbout = {"Run a previously used relay session by number or id.",
                                 "按编号或 ID 运行之前使用过的 relay 会话。"};
constexpr Bilingual kSelectorHelp = {"Recent session number or id.", "最近会话编号或 ID。"};
constexpr Bilingual kForgetAbout = {"Remove a previously used relay session by number or id.",
                                    "按编号或 ID 删除之前使用过的 relay 会话。"};
constexpr Bilingual kConfigAbout = {"Show the launcher config file path and its current contents.",
                                    "显示启动器配置文件路径及当前内容。"};
constexpr Bilingual kConfigPath = {
    "Print only the config file path (useful for scripting/editing).",
    "只打印配置文件路径（便于脚本或编辑）。"};
constexpr Bilingual kUpdateAbout = {"Check for a QuillMox CLI update and download it.",
                                    "检查并下载 QuillMox CLI 升级。"};
constexpr Bilingual kManifestUrlHelp = {"CLI update manifest URL.", "CLI 升级清单 URL。"};
constexpr Bilingual kDownloadOnlyHelp = {
    "Download and verify the update without replacing the current executable.",
    "只下载并校验升级文件，不替换当前可执行文件。"};

// These pieces carry their own line breaks, because localized_after_help joins them as they are.
constexpr Bilingual kExamplesHeading = {"Examples:\n", "示例:\n"};
constexpr Bilingual kRelayModeLine = {
    "  --relay starts relay mode and prints a pairing QR/code for the app.\n",
    "  --relay 会启动 relay 模式，并为 app 打印配对二维码/链接。\n"};
constexpr Bilingual kCommandHelpLine = {
    "  Run `quillmox <command> --help` for command-specific options.\n",
    "  运行 `quillmox <command> --help` 查看具体命令选项。\n"};

struct AgentAbout {
  std::string_view name;
  Bilingual about;
};

// build_cli_command treats these five alike, so a further agent with the same arguments needs a
// row here besides its entries in the name, definition and reader tables.
constexpr AgentAbout kAgentAbouts[] = {
    {"claude", kClaudeAbout}, {"codex", kCodexAbout}, {"opencode", kOpencodeAbout},
    {"gemini", kGeminiAbout}, {"aider", kAiderAbout},
};

// Returns an edit for mut_arg. The closure owns its text, so it does not depend on the temporary
// string from in(); it copies the text into the argument instead of moving it out, so it can run
// more than once.
std::function<void(Arg&)> set_help(std::string text) {
  return [text = std::move(text)](Arg& arg) { arg.help = text; };
}

// Positionals are listed under their own heading.
std::function<void(Arg&)> set_positional_help(std::string text, bool chinese) {
  // This edit must run after localize_help_and_options, which sets the heading of every argument
  // present to the options heading and would undo this one.
  return [text = std::move(text), heading = kArgumentsHeading.in(chinese)](Arg& arg) {
    arg.help = text;
    arg.heading = heading;
  };
}

// Applies the standard localization, then `texts`, to one subcommand.
void change_subcommand(Command& root, std::string_view name, bool chinese, const Bilingual& about,
                       const std::function<void(Command&)>& texts = {}) {
  // The subcommand is edited in place: it is moved through the by-value helper and assigned back
  // before its own texts are set.
  root.mut_subcommand(name, [&](Command& sub) {
    sub = localize_help_and_options(std::move(sub), chinese);
    sub.about(about.in(chinese));
    // `tui` and `recent` pass no edits, and calling an empty std::function would throw
    // std::bad_function_call.
    if (texts) texts(sub);
  });
}

}  // namespace

// A const at namespace scope has internal linkage unless it is declared extern; the declaration in
// the header is what lets other files link to this one.
const std::string_view kChineseHelpTemplate =
    "{before-help}{name} {version}\n{about}\n\n用法: {usage}\n\n{all-args}{after-help}";

// The `Relay:` heading is the same in both languages. One heading, nine examples including
// `update`, a blank line, that heading and two more lines make the fourteen.
std::string localized_after_help(bool chinese) {
  return kExamplesHeading.in(chinese) + example_command_lines(true) + "\nRelay:\n" +
         kRelayModeLine.in(chinese) + kCommandHelpLine.in(chinese);
}

// Our parser adds no help flag, help subcommand or version flag by itself, so there is nothing
// automatic to switch off before the explicit flags are added.
Command localize_help_and_options(Command command, bool chinese) {
  const std::string options = kOptionsHeading.in(chinese);
  command.next_help_heading(options);
  // Covers only the arguments present at this point: the root has none yet, and the help flag is
  // added afterwards.
  command.mut_args([&](Arg& arg) { arg.heading = options; });
  Arg help = Arg::action_flag("help", 'h', "help", ArgAction::kHelp);
  help.help = kHelpFlag.in(chinese);
  command.arg(std::move(help));
  // In English no template is set, so the command keeps the layout it already had.
  if (chinese) command.help_template(std::string(kChineseHelpTemplate));
  return command;
}

// Includes the general pass, so a caller must not run localize_help_and_options on the same
// command as well: the help flag would be added twice.
Command localize_project_relay_args(Command command, bool chinese, std::string english_about,
                                    std::string chinese_about) {
  command = localize_help_and_options(std::move(command), chinese);
  command.about(chinese ? std::move(chinese_about) : std::move(english_about));
  command.mut_arg("project", set_help(kProjectHelp.in(chinese)));
  command.mut_arg("relay", set_help(kRelayHelp.in(chinese)));
  return command;
}

Command build_cli_command(bool chinese) {
  Command root = cli_command(Command("quillmox"));
  root = localize_help_and_options(std::move(root), chinese);
  // Only the root gets a version flag; the subcommands get help alone.
  Arg version = Arg::action_flag("version", 'V', "version", ArgAction::kVersion);
  version.help = kVersionFlag.in(chinese);
  root.arg(std::move(version));
  root.about(kRootAbout.in(chinese));
  root.after_help(localized_after_help(chinese));
  root.subcommand_heading(kCommandsHeading.in(chinese));

  change_subcommand(root, "shell", chinese, kShellAbout, [&](Command& shell) {
    shell.mut_arg("cmd", set_help(kShellCmd.in(chinese)));
    shell.mut_arg("project", set_help(kProjectHelp.in(chinese)));
    shell.mut_arg("relay", set_help(kRelayHelp.in(chinese)));
  });
  for (const AgentAbout& agent : kAgentAbouts) {
    // Goes straight to mut_subcommand and not through change_subcommand, because
    // localize_project_relay_args already does the general pass.
    root.mut_subcommand(agent.name, [&](Command& sub) {
      sub = localize_project_relay_args(std::move(sub), chinese, agent.about.english,
                                        agent.about.chinese);
    });
  }
  change_subcommand(root, "tool", chinese, kToolAbout, [&](Command& tool) {
    // `name` and `args` are positionals and move to the arguments heading; the three options stay
    // under the options heading.
    tool.mut_arg("name", set_positional_help(kToolName.in(chinese), chinese));
    tool.mut_arg("cmd", set_help(kToolCmd.in(chinese)));
    tool.mut_arg("project", set_help(kProjectHelp.in(chinese)));
    tool.mut_arg("relay", set_help(kRelayHelp.in(chinese)));
    tool.mut_arg("args", set_positional_help(kToolArgs.in(chinese), chinese));
  });
  change_subcommand(root, "tui", chinese, kTuiAbout);
  change_subcommand(root, "qr", chinese, kQrAbout, [&](Command& qr) {
    qr.mut_arg("project", set_help(kQrProject.in(chinese)));
    qr.mut_arg("kind", set_help(kQrKind.in(chinese)));
    qr.mut_arg("png", set_help(kQrPng.in(chinese)));
  });
  change_subcommand(root, "recent", chinese, kRecentAbout);
  // std::pair's deduction turns both literals into const char*, so the two pairs have one type
  // despite the different lengths and can form one initializer list.
  for (auto [name, about] : {std::pair{"run", kRunAbout}, std::pair{"forget", kForgetAbout}}) {
    change_subcommand(root, name, chinese, about, [&](Command& sub) {
      sub.mut_arg("selector", set_positional_help(kSelectorHelp.in(chinese), chinese));
    });
  }
  change_subcommand(root, "config", chinese, kConfigAbout, [&](Command& config) {
    config.mut_arg("path", set_help(kConfigPath.in(chinese)));
  });
  change_subcommand(root, "update", chinese, kUpdateAbout, [&](Command& update) {
    // Looked up by id, with an underscore, not by the long option name.
    update.mut_arg("manifest_url", set_help(kManifestUrlHelp.in(chinese)));
    update.mut_arg("download_only", set_help(kDownloadOnlyHelp.in(chinese)));
  });
  return root;
}

}  // namespace quillmox::cli
