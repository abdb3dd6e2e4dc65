// Reading parse results into typed records.
#include <gtest/gtest.h>

#include "cli/argparse/parser.hpp"
#include "cli/command_line/localize.hpp"
#include "cli/command_line/reader.hpp"

namespace quillmox::cli {
namespace {

using argparse::ArgMatches;
using argparse::ErrorKind;
using argparse::MatchedArg;
using argparse::SubcommandMatch;
using argparse::ValueType;

// For valid command lines only: value() throws when the parse was refused.
ArgMatches parsed(std::vector<std::string> words) {
  words.insert(words.begin(), "quillmox");
  return argparse::parse(build_cli_command(false), words).value();
}

// Options given after a subcommand are stored in that subcommand's own table, not in the root, so
// the table is taken out for the reader under test.
ArgMatches subcommand_table(std::vector<std::string> words) {
  return parsed(std::move(words)).remove_subcommand().value().matches;
}

// Builds a single entry by hand, which lets a test set up tables that the parser would not
// produce.
MatchedArg text(std::string value) { return MatchedArg{ValueType::kText, {std::move(value)}}; }
MatchedArg flag(bool value) { return MatchedArg{ValueType::kBoolean, {value}}; }

// A second take of the same name gives nullopt and no error, the same answer as for cmd, which was
// never given. The final size shows that nothing stays behind.
TEST(Reader, TakersRemoveTheirEntry) {
  ArgMatches table = subcommand_table({"shell", "--relay", "a", "--project", "p"});
  EXPECT_EQ(take_string_arg(table, "relay").value(), "a");
  EXPECT_EQ(take_string_arg(table, "relay").value(), std::nullopt);
  EXPECT_EQ(take_path_arg(table, "project").value(), std::filesystem::path("p"));
  EXPECT_EQ(take_path_arg(table, "project").value(), std::nullopt);
  EXPECT_EQ(take_string_arg(table, "cmd").value(), std::nullopt);
  EXPECT_EQ(table.size(), 0u);
}

// Record readers use up the table they are given, so a repeated read yields an empty record. For
// the whole command the subcommand itself is gone, and the second read reports it as missing.
TEST(Reader, ASecondReadGivesAbsentValues) {
  ArgMatches table = subcommand_table({"shell", "--cmd", "zsh", "--relay", "r"});
  ShellArgs first = read_shell_args(table).value();
  EXPECT_EQ(first, (ShellArgs{"zsh", std::nullopt, "r"}));
  EXPECT_EQ(read_shell_args(table).value(), ShellArgs{});

  ArgMatches root = parsed({"codex"});
  EXPECT_TRUE(read_cli_command(root));
  auto again = read_cli_command(root);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::kMissingSubcommand);
  EXPECT_EQ(again.error().text, "a subcommand is required but one was not provided");
}

// The type is checked before anything is removed. After two takes of the wrong type the last line
// still gets "a", so a failed take loses no data.
TEST(Reader, AMismatchingTakerKeepsItsEntry) {
  ArgMatches table = subcommand_table({"shell", "--relay", "a"});
  Taken<std::filesystem::path> wrong = take_path_arg(table, "relay");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().id, "relay");
  EXPECT_EQ(wrong.error().description, "Stored as text, requested as path.");
  EXPECT_FALSE(take_flag_arg(table, "relay"));
  EXPECT_TRUE(take_string_list_arg(table, "project").has_value());  // absent: no mismatch
  EXPECT_EQ(take_string_arg(table, "relay").value(), "a");
}

// Neither sorted nor freed of duplicates, since the words are handed to a program as its
// arguments. Without any words the taker gives nullopt and not an empty list.
TEST(Reader, ListsKeepTheirOrder) {
  ArgMatches table = subcommand_table({"tool", "n", "--cmd", "c", "--", "b", "a", "--x", "b"});
  EXPECT_EQ(read_tool_args(table).value().args, (std::vector<std::string>{"b", "a", "--x", "b"}));
  ArgMatches none = subcommand_table({"tool", "n", "--cmd", "c"});
  EXPECT_EQ(take_string_list_arg(none, "args").value(), std::nullopt);
}

// The parser already refuses lines without required arguments and fills in defaults, so these
// tables are made by hand to reach the readers' own checks. Fields are checked in a fixed order:
// an empty tool table reports name, and cmd is reported only once name is present.
TEST(Reader, RequiredFieldsAreCheckedAgain) {
  struct Case {
    const char* subcommand;
    std::vector<std::pair<std::string, MatchedArg>> entries;
    const char* missing;
  };
  const Case cases[] = {
      {"tool", {}, "name"},
      {"tool", {{"cmd", text("c")}}, "name"},
      {"tool", {{"name", text("n")}}, "cmd"},
      {"qr", {{"png", flag(true)}}, "kind"},
      {"qr", {{"kind", text("shell")}}, "png"},
      {"run", {}, "selector"},
      {"forget", {}, "selector"},
      {"config", {}, "path"},
      {"update", {{"download_only", flag(false)}}, "manifest_url"},
      {"update", {{"manifest_url", text("u")}}, "download_only"},
  };
  for (const Case& c : cases) {
    ArgMatches table;
    for (const auto& [id, entry] : c.entries) table.insert(id, entry);
    ArgMatches root;
    root.set_subcommand(SubcommandMatch{c.subcommand, table});
    auto command = read_cli_command(root);
    ASSERT_FALSE(command) << c.subcommand << " " << c.missing;
    EXPECT_EQ(command.error().kind, ErrorKind::kMissingRequiredArgument);
    // These messages come from the reader, so they have neither the "error:" prefix nor the usage
    // lines of a parser error.
    EXPECT_EQ(command.error().text,
              std::string("the following required argument was not provided: ") + c.missing);
  }
}

// The two readers differ on an unknown name: read_cli_command refuses it, while read_cli returns a
// Cli without a command, just as it does when no subcommand was given.
TEST(Reader, SubcommandNames) {
  ArgMatches root;
  root.set_subcommand(SubcommandMatch{"help", {}});
  auto command = read_cli_command(root);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().kind, ErrorKind::kInvalidSubcommand);
  EXPECT_EQ(command.error().text, "the subcommand 'help' wasn't recognized");

  // Set again so that this check does not depend on what the refused read left in root.
  root.set_subcommand(SubcommandMatch{"help", {}});
  EXPECT_EQ(read_cli(root).value(), Cli{});  // not a known name: no command
  EXPECT_EQ(read_cli(ArgMatches{}).value(), Cli{});

  ArgMatches codex = parsed({"codex", "--relay", "r"});
  const ArgMatches before = codex;
  EXPECT_EQ(read_cli(codex).value(), (Cli{CliCommand{CliCommand::Codex{{std::nullopt, "r"}}}}));
  EXPECT_EQ(codex, before);  // read from a copy
}

// The takers return a mismatch to their caller, but a record reader treats it as a disagreement
// between definition and reader and ends the process.
TEST(ReaderDeathTest, AMismatchInARecordReaderAborts) {
  ArgMatches table;
  // The definition declares project as a path, so storing it as text creates the mismatch.
  table.insert("project", text("p"));
  // The death is what is checked.
  EXPECT_DEATH((void)read_shell_args(table),
               "Mismatch between definition and access of `project`\\. "
               "Stored as text, requested as path\\.");
}

}  // namespace
}  // namespace quillmox::cli
