// The session command line end to end: words in, a typed Cli or a refusal out.
#include <gtest/gtest.h>

#include "cli/argparse/parser.hpp"
#include "cli/command_line/definition.hpp"
#include "cli/command_line/localize.hpp"
#include "cli/command_line/reader.hpp"

namespace quillmox::cli {
namespace {

using argparse::ErrorKind;
using argparse::ParseResult;
using std::filesystem::path;
using Words = std::vector<std::string>;

// Runs both stages in order: the parser turns the words into matches, and read_cli turns the
// matches into typed records. The program name goes in front because the parser expects it as word
// 0, which is why error messages number the first real word as argument 1. A parser refusal is
// passed on as it is, so callers handle one result type whichever stage failed.
ParseResult<Cli> parse_cli(Words words, bool chinese = false) {
  words.insert(words.begin(), "quillmox");
  auto matches = argparse::parse(build_cli_command(chinese), words);
  if (!matches) return tl::unexpected(matches.error());
  return read_cli(*matches);
}

// Puts each word in brackets so that empty words and words with spaces stay visible in a failure
// message: shell, --relay and an empty word give [shell][--relay][].
std::string joined(const Words& words) {
  std::string out;
  for (const std::string& word : words) out += "[" + word + "]";
  return out;
}

// Sets fields by name and leaves project and relay unset. Rows that need those two spell out the
// whole record instead, in the order name, cmd, project, relay, args.
ToolArgs tool(std::string name, std::string cmd, std::vector<std::string> args = {}) {
  ToolArgs tool;
  tool.name = std::move(name);
  tool.cmd = std::move(cmd);
  tool.args = std::move(args);
  return tool;
}

// The value an Update record must hold when --manifest-url is not given.
const std::string kManifest(kCliUpdateManifestUrl);

// The words leave out the program name, which parse_cli adds.
struct Accepted {
  Words words;
  Cli expected;
};

// Whole Cli values are compared, so fields that a row does not mention are checked too. An absent
// option must stay nullopt while --relay= gives a present, empty string; a reader that merged the
// two would fail here. Flags and defaulted options always have a value: plain qr yields kind
// "shell" and png false.
TEST(CliParse, AcceptedCommandLines) {
  // The first "--" is dropped and the words after it are plain values, so "-- -- -x" yields the
  // tool arguments "--" and "-x". A lone "-" may follow an option as its value, but a value like
  // -x has to be attached, as in --cmd=-x. Only the first "=" splits a word: --relay=a=b gives
  // "a=b". Paths keep bytes that are not UTF-8, as the /p\xff row shows, whereas text values with
  // such bytes are refused.
  const Accepted cases[] = {
      {{}, Cli{}},
      {{"tool", "my-agent", "--cmd", "my-agent", "--", "--model", "flash"},
       {CliCommand{CliCommand::Tool{tool("my-agent", "my-agent", {"--model", "flash"})}}}},
      {{"tool", "my-agent", "--cmd", "my-agent"},
       {CliCommand{CliCommand::Tool{tool("my-agent", "my-agent")}}}},
      {{"tool", "my-agent", "--cmd=my-agent", "--"},
       {CliCommand{CliCommand::Tool{tool("my-agent", "my-agent")}}}},
      {{"tool", "--cmd", "c", "n", "--", "--", "-x", "-", ""},
       {CliCommand{CliCommand::Tool{tool("n", "c", {"--", "-x", "-", ""})}}}},
      {{"tool", "n", "--cmd", "", "--relay", "r", "--project", "p"},
       {CliCommand{CliCommand::Tool{{"n", "", path("p"), "r", {}}}}}},
      {{"shell"}, {CliCommand{CliCommand::Shell{}}}},
      {{"shell", "--relay=a"}, {CliCommand{CliCommand::Shell{{std::nullopt, std::nullopt, "a"}}}}},
      {{"shell", "--relay", "a"},
       {CliCommand{CliCommand::Shell{{std::nullopt, std::nullopt, "a"}}}}},
      {{"shell", "--relay", ""}, {CliCommand{CliCommand::Shell{{std::nullopt, std::nullopt, ""}}}}},
      {{"shell", "--relay="}, {CliCommand{CliCommand::Shell{{std::nullopt, std::nullopt, ""}}}}},
      {{"shell", "--relay=a=b"},
       {CliCommand{CliCommand::Shell{{std::nullopt, std::nullopt, "a=b"}}}}},
      {{"shell", "--cmd=-x"}, {CliCommand{CliCommand::Shell{{"-x", std::nullopt, std::nullopt}}}}},
      {{"shell", "--cmd", "-"}, {CliCommand{CliCommand::Shell{{"-", std::nullopt, std::nullopt}}}}},
      {{"shell", "--project", ".", "--cmd", "pwsh -NoLogo"},
       {CliCommand{CliCommand::Shell{{"pwsh -NoLogo", path("."), std::nullopt}}}}},
      {{"claude", "--relay", "wss://r", "--project=/p q"},
       {CliCommand{CliCommand::Claude{{path("/p q"), "wss://r"}}}}},
      {{"codex", "--project", "/p\xff"},
       {CliCommand{CliCommand::Codex{{path("/p\xff"), std::nullopt}}}}},
      {{"opencode"}, {CliCommand{CliCommand::Opencode{}}}},
      {{"gemini"}, {CliCommand{CliCommand::Gemini{}}}},
      {{"aider"}, {CliCommand{CliCommand::Aider{}}}},
      {{"tui"}, {CliCommand{CliCommand::Tui{}}}},
      {{"qr"}, {CliCommand{CliCommand::Qr{{std::nullopt, "shell", false}}}}},
      {{"qr", "--kind", "codex", "--png"},
       {CliCommand{CliCommand::Qr{{std::nullopt, "codex", true}}}}},
      {{"qr", "--png", "--project", "x"}, {CliCommand{CliCommand::Qr{{path("x"), "shell", true}}}}},
      {{"recent"}, {CliCommand{CliCommand::Recent{}}}},
      {{"run", "2"}, {CliCommand{CliCommand::Run{{"2"}}}}},
      {{"run", "codex-demo"}, {CliCommand{CliCommand::Run{{"codex-demo"}}}}},
      {{"forget", "-"}, {CliCommand{CliCommand::Forget{{"-"}}}}},
      {{"config"}, {CliCommand{CliCommand::Config{{false}}}}},
      {{"config", "--path"}, {CliCommand{CliCommand::Config{{true}}}}},
      {{"update"}, {CliCommand{CliCommand::Update{{kManifest, false}}}}},
      {{"update", "--download-only", "--manifest-url=https://m/x.json"},
       {CliCommand{CliCommand::Update{{"https://m/x.json", true}}}}},
  };
  for (const Accepted& c : cases) {
    ParseResult<Cli> cli = parse_cli(c.words);
    // Stops the test here on a refusal, because the comparison below dereferences the result and
    // needs a value in it. The error text is read only when the assertion fails.
    ASSERT_TRUE(cli) << joined(c.words) << "\n" << cli.error().text;
    EXPECT_EQ(*cli, c.expected) << joined(c.words);
  }
}

// Holds just the first line of the message, since the usage line after it differs from command to
// command; the loop checks the remaining parts by their shape.
struct Refused {
  Words words;
  ErrorKind kind;
  std::string first_line;  // of the rendered error
};

// Words are judged from left to right, so --bogus before --help is an error and not a help
// request. Missing arguments are a separate matter: in "tool --cmd c -- a b" the words after "--"
// go to the trailing list and never fill <NAME>. A command without such a list refuses "--"
// itself. An empty path is refused although empty text is accepted.
TEST(CliParse, RefusedCommandLines) {
  // In the UTF-8 rows the argument number counts words after the program name, and the index
  // counts bytes within the faulty part. For --cmd=\xff the value starts after "=", so the index
  // is 0; for --pr\xffject the option name itself is faulty and the index is 4, after the four
  // bytes "--pr". In a\xc3 the last byte opens a sequence that never ends, which is reported as
  // incomplete from index 1.
  const Refused cases[] = {
      {{"tool", "my-agent", "--cmd", "my-agent", "--model", "flash"},
       ErrorKind::kUnknownArgument,
       "error: unexpected argument '--model' found"},
      {{"tool", "my-agent", "--cmd", "my-agent", "extra"},
       ErrorKind::kUnknownArgument,
       "error: unexpected argument 'extra' found"},
      {{"tool", "--cmd", "c", "--", "a", "b"},
       ErrorKind::kMissingRequiredArgument,
       "error: the following required arguments were not provided:"},
      {{"tool", "my-agent"},
       ErrorKind::kMissingRequiredArgument,
       "error: the following required arguments were not provided:"},
      {{"shell", "--relay", "a", "--relay", "b"},
       ErrorKind::kArgumentRepeated,
       "error: the argument '--relay <RELAY>' cannot be used multiple times"},
      {{"shell", "--relay=a", "--relay=a"},
       ErrorKind::kArgumentRepeated,
       "error: the argument '--relay <RELAY>' cannot be used multiple times"},
      {{"qr", "--png", "--png"},
       ErrorKind::kArgumentRepeated,
       "error: the argument '--png' cannot be used multiple times"},
      {{"qr", "--png=1"},
       ErrorKind::kUnexpectedValue,
       "error: unexpected value '1' for '--png' found; no more were expected"},
      {{"qr", "--png="},
       ErrorKind::kUnexpectedValue,
       "error: unexpected value '' for '--png' found; no more were expected"},
      {{"shell", "-p", "x"}, ErrorKind::kUnknownArgument, "error: unexpected argument '-p' found"},
      {{"shell", "--rel", "x"},
       ErrorKind::kUnknownArgument,
       "error: unexpected argument '--rel' found"},
      {{"shell", "--cmd", "-x"},
       ErrorKind::kMissingValue,
       "error: a value is required for '--cmd <CMD>' but none was supplied"},
      {{"shell", "--cmd", "--"},
       ErrorKind::kMissingValue,
       "error: a value is required for '--cmd <CMD>' but none was supplied"},
      {{"shell", "--relay"},
       ErrorKind::kMissingValue,
       "error: a value is required for '--relay <RELAY>' but none was supplied"},
      {{"shell", "--project", ""},
       ErrorKind::kInvalidValue,
       "error: invalid value '' for '--project <PROJECT>': a path cannot be empty"},
      {{"qr", "--project="},
       ErrorKind::kInvalidValue,
       "error: invalid value '' for '--project <PROJECT>': a path cannot be empty"},
      {{"Shell"}, ErrorKind::kInvalidSubcommand, "error: unrecognized subcommand 'Shell'"},
      {{"sh"}, ErrorKind::kInvalidSubcommand, "error: unrecognized subcommand 'sh'"},
      {{"help"}, ErrorKind::kInvalidSubcommand, "error: unrecognized subcommand 'help'"},
      {{"tui", "extra"}, ErrorKind::kUnknownArgument, "error: unexpected argument 'extra' found"},
      {{"recent", "extra"},
       ErrorKind::kUnknownArgument,
       "error: unexpected argument 'extra' found"},
      {{"claude", "--cmd", "x"},
       ErrorKind::kUnknownArgument,
       "error: unexpected argument '--cmd' found"},
      {{"run"},
       ErrorKind::kMissingRequiredArgument,
       "error: the following required arguments were not provided:"},
      {{"forget"},
       ErrorKind::kMissingRequiredArgument,
       "error: the following required arguments were not provided:"},
      {{"run", "1", "2"}, ErrorKind::kUnknownArgument, "error: unexpected argument '2' found"},
      {{"-hV"}, ErrorKind::kUnknownArgument, "error: unexpected argument '-hV' found"},
      {{"--verbose"}, ErrorKind::kUnknownArgument, "error: unexpected argument '--verbose' found"},
      {{"shell", "--", "x"}, ErrorKind::kUnknownArgument, "error: unexpected argument '--' found"},
      {{"--", "shell"}, ErrorKind::kUnknownArgument, "error: unexpected argument '--' found"},
      {{"shell", "-V"}, ErrorKind::kUnknownArgument, "error: unexpected argument '-V' found"},
      {{"--version=1"},
       ErrorKind::kUnexpectedValue,
       "error: unexpected value '1' for '--version' found; no more were expected"},
      {{"shell", "--bogus", "--help"},
       ErrorKind::kUnknownArgument,
       "error: unexpected argument '--bogus' found"},
      {{"\xff"},
       ErrorKind::kInvalidUtf8,
       "error: argument 1 is not valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 0)"},
      {{"shell", "--relay", "a\xc3"},
       ErrorKind::kInvalidUtf8,
       "error: invalid value for '--relay <RELAY>': argument 3 is not valid UTF-8 "
       "(incomplete utf-8 byte sequence from index 1)"},
      {{"shell", "--cmd=\xff"},
       ErrorKind::kInvalidUtf8,
       "error: invalid value for '--cmd <CMD>': argument 2 is not valid UTF-8 "
       "(invalid utf-8 sequence of 1 bytes from index 0)"},
      {{"tool", "n", "--cmd", "x", "--", "ok", "\xff"},
       ErrorKind::kInvalidUtf8,
       "error: invalid value for '[-- <ARGS>...]': argument 7 is not valid UTF-8 "
       "(invalid utf-8 sequence of 1 bytes from index 0)"},
      {{"shell", "--pr\xffject", "x"},
       ErrorKind::kInvalidUtf8,
       "error: argument 2 is not valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 4)"},
  };
  for (const Refused& c : cases) {
    for (bool chinese : {false, true}) {  // the parser's own wording is English in both languages
      ParseResult<Cli> cli = parse_cli(c.words, chinese);
      // The lines below read error(), which exists only on a refusal.
      ASSERT_FALSE(cli) << joined(c.words);
      EXPECT_EQ(cli.error().kind, c.kind) << joined(c.words);
      const std::string& text = cli.error().text;
      // The position of the first newline serves as the length of the first line. In a text
      // without a newline find gives npos, and substr then returns the whole text.
      EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << joined(c.words);
      // The blank line before the usage is part of the layout, so it belongs to the searched text.
      EXPECT_NE(text.find("\n\nUsage: quillmox"), std::string::npos) << text;
      // Matching at the very end also shows that the error text carries no final newline; whoever
      // prints it has to add one.
      EXPECT_TRUE(text.ends_with("\n\nFor more information, try '--help'.")) << text;
    }
  }
}

// Compares one error in full, which fixes the blank lines and indentation that the table test
// leaves open.
TEST(CliParse, ErrorsNameTheMissingArgumentsAndTheUsage) {
  ParseResult<Cli> cli = parse_cli({"tool"});
  ASSERT_FALSE(cli);
  // Missing arguments are listed in definition order, with <NAME> ahead of --cmd, while the usage
  // line puts the required option before the positional.
  EXPECT_EQ(cli.error().text,
            "error: the following required arguments were not provided:\n"
            "  <NAME>\n"
            "  --cmd <CMD>\n"
            "\n"
            "Usage: quillmox tool [OPTIONS] --cmd <CMD> <NAME> [-- <ARGS>...]\n"
            "\n"
            "For more information, try '--help'.");

  cli = parse_cli({"run"});
  ASSERT_FALSE(cli);
  // The newline in front and the blank line behind show that <SELECTOR> has a line of its own and
  // ends the list of missing names.
  EXPECT_NE(cli.error().text.find("\n  <SELECTOR>\n\nUsage: quillmox run [OPTIONS] <SELECTOR>\n"),
            std::string::npos)
      << cli.error().text;

  // The unknown word never selects a subcommand, so the usage shown is that of the root command.
  cli = parse_cli({"bogus"});
  ASSERT_FALSE(cli);
  EXPECT_NE(cli.error().text.find("\n\nUsage: quillmox [OPTIONS] [COMMAND]\n"), std::string::npos);
}

// Help and version requests come back through the error side of the result, and their kind tells
// them apart from real refusals. They end the parse where they stand: "-h bogus" never judges the
// second word, "run -h" does not complain about the missing selector, and "shell --help --relay"
// does not ask for a relay value.
TEST(CliParse, HelpAndVersionEndTheParse) {
  struct Case {
    Words words;
    ErrorKind kind;
    std::string prefix;
  };
  // The last row uses kUnknownArgument merely as a marker for "accepted"; its kind and empty
  // prefix are not compared with anything.
  const Case cases[] = {
      {{"--help"},
       ErrorKind::kDisplayHelp,
       "Remote AI coding agent controller\n\nUsage: quillmox "},
      {{"-h", "bogus"}, ErrorKind::kDisplayHelp, "Remote AI coding agent controller\n"},
      {{"-V"}, ErrorKind::kDisplayVersion, "quillmox 0.1.4"},
      {{"--version", "shell"}, ErrorKind::kDisplayVersion, "quillmox 0.1.4"},
      {{"tool", "--help"},
       ErrorKind::kDisplayHelp,
       "Start any command as a named tool session in a PTY."},
      {{"run", "-h", "--bogus"}, ErrorKind::kDisplayHelp, "Run a previously used relay session"},
      {{"shell", "--help", "--relay"}, ErrorKind::kDisplayHelp, "Start a local shell in a PTY."},
      {{"tool", "n", "--cmd", "x", "--", "--help"}, ErrorKind::kUnknownArgument, ""},
  };
  for (const Case& c : cases) {
    ParseResult<Cli> cli = parse_cli(c.words);
    if (c.kind == ErrorKind::kUnknownArgument) {  // after "--" a help word is a plain value
      // The next line looks inside the result and its command, so a refusal has to stop the test
      // first.
      ASSERT_TRUE(cli) << joined(c.words);
      // The outer args is the record of the Tool alternative and the inner one is its trailing
      // word list.
      EXPECT_EQ(std::get<CliCommand::Tool>(cli->command->value).args.args, Words{"--help"});
      continue;
    }
    ASSERT_FALSE(cli) << joined(c.words);
    EXPECT_EQ(cli.error().kind, c.kind) << joined(c.words);
    // A prefix is enough here, because the full help layouts have tests of their own.
    EXPECT_TRUE(cli.error().text.starts_with(c.prefix)) << cli.error().text;
  }
  // Exact equality shows that the version text has no usage line, hint or final newline after it.
  EXPECT_EQ(parse_cli({"-V"}).error().text, "quillmox 0.1.4");
}

}  // namespace
}  // namespace quillmox::cli
