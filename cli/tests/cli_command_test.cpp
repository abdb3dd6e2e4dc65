/*
 * Checks that the command alternatives built here report their subcommand names, and that the name
 * test accepts exact spellings only.
 */
#include "cli/command_line/cli_command.hpp"

#include <gtest/gtest.h>

namespace quillmox::cli {
namespace {

TEST(CliCommand, VariantsFollowTheSubcommandOrder) {
  EXPECT_EQ(CliCommand{CliCommand::Shell{}}.name(), "shell");
  EXPECT_EQ(CliCommand{CliCommand::Aider{}}.name(), "aider");
  EXPECT_EQ(CliCommand{CliCommand::Tool{}}.name(), "tool");
  EXPECT_EQ(CliCommand{CliCommand::Update{}}.name(), "update");
  // An alternative added without an entry in the name table, or an entry without an alternative,
  // fails on this size check.
  EXPECT_EQ(std::variant_size_v<decltype(CliCommand::value)>, kCliSubcommandNames.size());
}

TEST(CliCommand, IsCliSubcommandComparesBytes) {
  for (std::string_view name : kCliSubcommandNames) EXPECT_TRUE(is_cli_subcommand(name)) << name;
  for (const char* name : {"Shell", "SHELL", "shell ", " shell", "shells", "sh", "", "help"}) {
    EXPECT_FALSE(is_cli_subcommand(name)) << name;
  }
}

}  // namespace
}  // namespace quillmox::cli
