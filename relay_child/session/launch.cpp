#include "relay_child/session/launch.hpp"

#include <optional>

#include "cli/argparse/parser.hpp"
#include "cli/command_line/cli_command.hpp"
#include "cli/command_line/locale.hpp"
#include "cli/command_line/localize.hpp"
#include "cli/command_line/reader.hpp"
#include "cli/command_line/target_command.hpp"
#include "base/env.hpp"
#include "gui_bridge/bridge_channels.hpp"
#include "platform/runtime.hpp"
#include "platform/runtime_tasks.hpp"
#include "platform/tls.hpp"

namespace quillmox::relay_child {
namespace {

base::Result<cli::CliCommand> read_relay_command(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back("quillmox");
  words.insert(words.end(), args.begin(), args.end());

  std::optional<cli::argparse::ArgMatches> parsed;
  {
    cli::argparse::Command definition = cli::build_cli_command(cli::locale_is_chinese());
    auto result = cli::argparse::parse(definition, words);
    if (!result) return base::fail("failed to parse relay arguments", result.error().to_error());
    parsed = std::move(*result);
  }
  const cli::argparse::SubcommandMatch* subcommand = parsed->subcommand();
  if (subcommand == nullptr || !cli::is_cli_subcommand(subcommand->name)) {
    return base::fail("no subcommand provided");
  }
  cli::argparse::ArgMatches copy = *parsed;
  auto command = cli::read_cli_command(copy);
  if (!command) return base::fail("failed to build relay command", command.error().to_error());
  return std::move(*command);
}

}  // namespace

base::Status run_gui_bridge_session(const std::vector<std::string>& args,
                                    const RelaySessionRunner& run_session) {
  platform::init_tls_client();
  // Owned here for the whole session, which hands each channel to its users.
  gui_bridge::GuiBridgeChannels bridge = gui_bridge::open_gui_bridge_channels(base::process_env);

  QM_TRY_ASSIGN(cli::CliCommand command, read_relay_command(args));
  QM_TRY_ASSIGN(cli::TargetCommand target, subcommand_target(command));
  if (!target.relay) return base::fail("relay session requires --relay <url>");
  std::string relay = *target.relay;

  // One session's tasks are one ordered writer loop, the reader and a few short waits, all
  // waiting on sockets and queues; slow work runs on the blocking pool and the agent's wait on a
  // thread of its own. One worker carries them on any machine, and the thread count with it.
  QM_TRY_ASSIGN(std::unique_ptr<platform::Runtime> runtime,
                platform::Runtime::build({.workers = kRelaySessionWorkers}));
  base::Status outcome =
      runtime->block_on(run_session(*runtime, std::move(target), std::move(relay), bridge));
  runtime.reset();
  return outcome;
}

}  // namespace quillmox::relay_child
