// Session main: start-up (start_stages.hpp), supervision and shutdown of one admitted session.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/descriptor_wait.hpp"
#include "platform/exit_watch.hpp"
#include "platform/task.hpp"
#include "platform/terminal_mode.hpp"
#include "platform/watchdog.hpp"
#include "relay_child/common/pty_cells.hpp"
#include "relay_child/console/console.hpp"
#include "relay_child/session/session_run.hpp"
#include "relay_child/session/start_stages.hpp"

namespace quillmox::relay_child {
namespace {

// The console mode the caller set up first, restored once: at the end, after a failed start-up, or
// when the session is abandoned before it finishes.
class LocalModeRestore {
 public:
  explicit LocalModeRestore(std::optional<platform::SavedTerminalMode> saved)
      : saved_(std::move(saved)) {}
  LocalModeRestore(const LocalModeRestore&) = delete;
  LocalModeRestore& operator=(const LocalModeRestore&) = delete;
  ~LocalModeRestore() { restore(); }
  void restore() {
    if (std::exchange(done_, true)) return;
    restore_local_terminal_mode(saved_);
  }

 private:
  std::optional<platform::SavedTerminalMode> saved_;
  bool done_ = false;
};

// The agent's exit, waited for on a thread of its own so no runtime worker is blocked.
boost::asio::awaitable<base::Result<platform::ExitStatus>> wait_on_thread(
    platform::PtyChild child) {
  auto done = platform::AsyncQueue<base::Result<platform::ExitStatus>>::bounded(1);
  base::Result<std::thread> waiter =
      spawn_session_thread([child = std::move(child), sender = std::move(done.sender)]() mutable {
        sender.try_send(child.wait());
      });
  if (!waiter) co_return base::fail("child process wait failed", std::move(waiter).error());
  waiter->detach();
  boost::asio::awaitable<std::optional<base::Result<platform::ExitStatus>>> exited =
      done.receiver.receive();
  std::optional<base::Result<platform::ExitStatus>> status = co_await std::move(exited);
  if (!status)
    co_return base::fail("child process wait failed", base::Error("the waiting thread ended"));
  if (!*status) co_return base::fail("child process wait failed", std::move(*status).error());
  co_return std::move(**status);
}

// The agent's exit: its pidfd turns readable on the runtime, so no thread waits for it; without
// pidfds, a thread does.
boost::asio::awaitable<base::Result<platform::ExitStatus>> wait_for_agent(
    platform::PtyChild child) {
  const platform::ExitWatch exit_watch(child.pid());
  bool exited = false;
  if (exit_watch.fd() >= 0) exited = co_await platform::until_readable(exit_watch.fd());
  if (!exited) {
    boost::asio::awaitable<base::Result<platform::ExitStatus>> waited =
        wait_on_thread(std::move(child));
    co_return co_await std::move(waited);
  }
  base::Result<platform::ExitStatus> status = child.wait();  // ended: reaps without blocking
  if (!status) co_return base::fail("child process wait failed", std::move(status).error());
  co_return std::move(*status);
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The session's result is the writer's: its error, an abnormal end, or success (also when it is
// still running).
base::Status session_result(const std::optional<platform::TaskOutcome<base::Status>>& writer) {
  if (!writer) return {};
  if (writer->value) return *writer->value;
  const std::string cause =
      writer->error ? exception_text(writer->error) : std::string("the task was cancelled");
  return base::fail("relay output task panicked", base::Error(cause));
}

// After the agent's exit: drain its output, tell the app, then shut down.
boost::asio::awaitable<base::Status> drain_and_shut_down(RunningSession& s,
                                                         const platform::ExitStatus& agent_exit,
                                                         const SessionMainSettings& settings) {
  log_line("INFO", "child process " + s.program + " exited: " + exit_status_display(agent_exit));
  // A poisoned cell keeps the master; the output thread's join below is bounded all the same.
  (void)release_pty_master(*s.pty_master_cell);
  join_pty_output_thread(*s.output_thread, log_line, settings.output_join);

  RelayOutbound process_exit = outbound::ProcessExit{agent_exit.code, agent_exit.termination};
  boost::asio::awaitable<platform::SendResult<RelayOutbound>> queued =
      s.outbound->send(std::move(process_exit));
  (void)co_await std::move(queued);  // a writer that has gone does not hear of the exit
  s.outbound.reset();
  boost::asio::awaitable<std::optional<platform::TaskOutcome<base::Status>>> writer_end =
      s.writer->wait_for(settings.writer_grace);
  std::optional<platform::TaskOutcome<base::Status>> writer = co_await std::move(writer_end);

  s.writer.reset();  // a writer still running goes on until the process ends
  s.reader->cancel();
  s.shell_pump->cancel();
  s.desktop_pump->cancel();
  if (s.resize_watch) s.resize_watch->cancel();
  // A shell that cannot be closed ends with the process.
  (void)s.service->close_all_shells();
  s.status_line->cancel();
  s.agent_input->close();  // the local input pump may still hold it
  restore_console_title(*s.console_title_state);
  reset_console_title();
  co_return session_result(writer);
}

}  // namespace

boost::asio::awaitable<base::Status> run_relay_session_main(platform::Runtime& runtime,
                                                            RelayHandover handover,
                                                            SessionMainSettings settings) {
  LocalModeRestore local_mode(enable_local_raw_mode());
  // A hang-up from the desktop ends the agent; the process stays until the phone has heard how.
  platform::FarewellHold farewell;
  base::Status result;
  {
    RunningSession session;
    result = start_session(runtime, handover, settings, session);
    if (result) {
      boost::asio::awaitable<base::Result<platform::ExitStatus>> waiting =
          wait_for_agent(*session.child);
      base::Result<platform::ExitStatus> agent_exit = co_await std::move(waiting);
      if (agent_exit) {
        boost::asio::awaitable<base::Status> shutdown =
            drain_and_shut_down(session, *agent_exit, settings);
        result = co_await std::move(shutdown);
      } else {
        result = tl::unexpected(std::move(agent_exit).error());
      }
    }
  }  // every remaining reference goes here, without cancelling or joining
  local_mode.restore();
  co_return result;
}

}  // namespace quillmox::relay_child
