/*
 * Runs one relay session for the desktop bridge, from raw argument strings to the session's final
 * status. run_gui_bridge_session prepares the process, has read_relay_command turn the strings
 * into a command, and goes on only when the command's target names a relay. The runtime is built
 * last, so a bad argument returns before it exists; block_on then holds the calling thread until
 * the caller's runner has finished.
 */
#include "cli/gui_bridge/session_startup.hpp"

#include <optional>

#include "cli/argparse/parser.hpp"
#include "cli/command_line/cli_command.hpp"
#include "cli/command_line/locale.hpp"
#include "cli/command_line/localize.hpp"
#include "cli/command_line/reader.hpp"
#include "cli/command_line/target_command.hpp"
#include "cli/gui_bridge/bridge_mode.hpp"
#include "cli/gui_bridge/relay_state_reporter.hpp"
#include "cli/gui_bridge/workspace_terminal_bridge.hpp"
#include "platform/runtime.hpp"
#include "platform/tls.hpp"

namespace quillmox::cli::gui_bridge {
namespace {

base::Result<CliCommand> read_relay_command(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  // The parser expects a whole command line, so args must come without a program name: {"a", "b"}
  // is parsed as {"quillmox", "a", "b"}.
  words.emplace_back("quillmox");
  words.insert(words.end(), args.begin(), args.end());

  std::optional<argparse::ArgMatches> parsed;
  {
    argparse::Command definition = build_cli_command(locale_is_chinese());
    auto result = argparse::parse(definition, words);
    if (!result) return base::fail("failed to parse relay arguments", result.error().to_error());
    // Moved out of the block because the matches are still needed after the definition has been
    // destroyed.
    parsed = std::move(*result);
  }
  const argparse::SubcommandMatch* subcommand = parsed->subcommand();
  // A name that parses but is not a CLI subcommand gets the same error as no subcommand.
  if (subcommand == nullptr || !is_cli_subcommand(subcommand->name)) {
    return base::fail("no subcommand provided");
  }
  argparse::ArgMatches copy = *parsed;
  auto command = read_cli_command(copy);
  if (!command) return base::fail("failed to build relay command", command.error().to_error());
  return std::move(*command);
}

}  // namespace

base::Status run_gui_bridge_session(const std::vector<std::string>& args,
                                    const relay_session::RelaySessionRunner& run_session) {
  platform::init_tls_client();
  init_gui_relay_state_reporter();
  init_gui_workspace_terminal_bridge();
  set_gui_bridge_mode();

  QM_TRY_ASSIGN(CliCommand command, read_relay_command(args));
  QM_TRY_ASSIGN(TargetCommand target, subcommand_target(command));
  if (!target.relay) return base::fail("relay session requires --relay <url>");
  // Copied before the call below: the order in which arguments are evaluated is unspecified, so
  // reading the relay from target there could find it already moved from.
  std::string relay = *target.relay;

  QM_TRY_ASSIGN(std::unique_ptr<platform::Runtime> runtime, platform::Runtime::build());
  base::Status outcome =
      runtime->block_on(run_session(*runtime, std::move(target), std::move(relay)));
  runtime.reset();
  return outcome;
}

}  // namespace quillmox::cli::gui_bridge
