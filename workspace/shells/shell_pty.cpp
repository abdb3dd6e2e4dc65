/*
 * Starts an interpreter on a pseudo-terminal and wraps what comes of it in the four parts of a
 * StartedShell. A launch opens the terminal pair, builds the command from the launch's
 * environment, spawns it on the slave, then takes the reader and the writer from the master before
 * the master itself becomes the console. Keys do not go straight to the terminal: they pass
 * through an input queue started for each shell. A failure at any step comes back as a workspace
 * error, and one after the spawn first kills the interpreter.
 */
#include "workspace/shells/shell_pty.hpp"

#include <array>
#include <utility>

#include "platform/default_shell.hpp"
#include "platform/input_queue.hpp"

namespace quillmox::workspace {
namespace {

using platform::PtyChild;
using platform::PtyMaster;
using platform::PtyReader;
using platform::PtyWriter;

// Any one of these names a locale; only when none does is UTF-8 chosen for the interpreter.
constexpr std::array<std::string_view, 3> kLocaleVariables = {"LC_ALL", "LC_CTYPE", "LANG"};

// A variable that is set but empty counts as not set. With LC_ALL="" and LANG="de_DE.UTF-8" the
// answer is true because of LANG; with LANG="" alone it is false.
bool names_a_locale(const platform::Environment& environment) {
  for (std::string_view name : kLocaleVariables) {
    const std::optional<std::string_view> value = environment.get(name);
    if (value && !value->empty()) return true;
  }
  return false;
}

class PtyOutput final : public ShellOutputSource {
 public:
  explicit PtyOutput(PtyReader reader) : reader_(std::move(reader)) {}
  base::Result<std::size_t> read(std::span<char> buffer) override { return reader_.read(buffer); }

 private:
  PtyReader reader_;
};

// The shell's input through a queue of its own: the relay writer, which passes the app's and
// the desktop's keys here, never waits for an interpreter that is not reading.
class QueuedPtyInput final : public ShellInputWriter {
 public:
  explicit QueuedPtyInput(std::shared_ptr<platform::InputQueue> queue) : queue_(std::move(queue)) {}
  // Success means only that the bytes were queued, not that the interpreter has read them. A full
  // queue and a failed one are told apart in the error, so the caller can see whether the shell is
  // merely behind or its input is gone.
  base::Status write_all(std::string_view bytes) override {
    switch (queue_->push(std::string(bytes))) {
      case platform::InputPush::kQueued: return {};
      case platform::InputPush::kFull:
        return base::fail("the shell is not reading its input",
                          base::Error(std::to_string(platform::kInputQueueMaxPendingBytes) +
                                      " bytes are waiting"));
      case platform::InputPush::kFailed: break;
    }
    // Reached only from kFailed: the queue's own reason is given if it has one, otherwise a
    // general text.
    return base::fail(queue_->failure().value_or(base::Error("the shell's input has ended")));
  }
  // Nothing is buffered on this side of the queue, so there is nothing to push on.
  base::Status flush() override { return {}; }

 private:
  std::shared_ptr<platform::InputQueue> queue_;
};

// Ownership moves in a chain: the writer into the destination, the destination into the queue, and
// the queue into the returned input. An error from either step is passed on for start_on_pty to
// clean up after.
base::Result<std::unique_ptr<ShellInputWriter>> queued_input(PtyWriter writer) {
  QM_TRY_ASSIGN(std::unique_ptr<platform::InputDestination> destination,
                platform::pty_input_destination(std::move(writer)));
  platform::InputQueueOptions options;
  options.thread_name = "shell-input";
  QM_TRY_ASSIGN(std::shared_ptr<platform::InputQueue> queue,
                platform::InputQueue::start(std::move(destination), std::move(options)));
  return std::unique_ptr<ShellInputWriter>(std::make_unique<QueuedPtyInput>(std::move(queue)));
}

class PtyConsole final : public ShellConsole {
 public:
  explicit PtyConsole(PtyMaster master) : master_(std::move(master)) {}
  base::Status resize(base::TerminalGrid size) override { return master_.resize(size); }
  void release() noexcept override { master_.release(); }

 private:
  PtyMaster master_;
};

class PtyProcess final : public ShellProcess {
 public:
  explicit PtyProcess(PtyChild child) : child_(std::move(child)) {}
  base::Status terminate() override { return child_.kill(); }
  // The caller needs only the end; how the shell ended is not its concern.
  void wait_for_end() override { (void)child_.wait_and_end_session(); }

 private:
  PtyChild child_;
};

WorkspaceResult<StartedShell> start_on_pty(const ShellLaunch& launch) {
  base::Result<platform::PtyPair> pair = platform::open_pty(launch.size);
  if (!pair) return tl::unexpected(workspace_error_from_pty(pair.error()));
  // The slave goes with this scope whether or not the start succeeded.
  platform::PtySlave slave = std::move(pair->slave);
  PtyMaster master = std::move(pair->master);
  base::Result<PtyChild> child = slave.spawn(workspace_shell_command(launch));
  if (!child) return tl::unexpected(workspace_error_from_pty(child.error()));
  auto process = std::make_shared<PtyProcess>(*child);
  // From here on an interpreter is running and no StartedShell exists yet through which the caller
  // could end it, so every later failure has to go through this. It holds master by reference and
  // is therefore of use only until master is moved into the console below.
  auto give_up = [&](const base::Error& error) {
    (void)process->terminate();  // the start's error is the one returned
    master.release();
    return tl::unexpected(workspace_error_from_pty(error));
  };
  base::Result<PtyReader> reader = master.try_clone_reader();
  if (!reader) return give_up(reader.error());
  base::Result<PtyWriter> writer = master.take_writer();
  if (!writer) return give_up(writer.error());
  base::Result<std::unique_ptr<ShellInputWriter>> input = queued_input(std::move(*writer));
  if (!input) return give_up(input.error());
  // The master is moved last, after the reader and the writer have been taken from it.
  return StartedShell{std::make_unique<PtyOutput>(std::move(*reader)), std::move(*input),
                      std::make_unique<PtyConsole>(std::move(master)), std::move(process)};
}

}  // namespace

protocol::WorkspaceError workspace_error_from_pty(const base::Error& error) {
  return workspace_error(protocol::WorkspaceErrorCode::kInternal, error.full_text(), true);
}

platform::ChildCommand workspace_shell_command(const ShellLaunch& launch) {
  const platform::Environment base =
      launch.environment ? *launch.environment : platform::Environment::of_current_process();
  // Holds base by reference, so it must not outlive this function. The shell is thus looked up in
  // the launch's environment, which may differ from this process's.
  const base::EnvLookup lookup = [&base](const std::string& name) -> std::optional<std::string> {
    const std::optional<std::string_view> value = base.get(name);
    if (!value) return std::nullopt;
    return std::string(*value);
  };
  platform::ChildCommand command(platform::default_shell(lookup));
  command.base_environment(base)
      .cwd(launch.root)
      .env("TERM", "xterm-256color")
      .env("COLORTERM", "truecolor")
      .env_remove("COLUMNS")
      .env_remove("LINES");
  // Asks base, the environment before the changes above. A user's LANG="fr_FR.UTF-8" is left as it
  // is; with all three variables missing or empty, LANG becomes C.UTF-8.
  if (!names_a_locale(base)) command.env("LANG", "C.UTF-8");
  return command;
}

// start_on_pty keeps nothing between calls, so one launcher can start any number of shells.
ShellLauncher pty_shell_launcher() { return start_on_pty; }

}  // namespace quillmox::workspace
