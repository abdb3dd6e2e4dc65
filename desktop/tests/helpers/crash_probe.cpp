// Panics the way it is told, with the desktop's crash hook installed, so that the crash-log
// tests can read what a real process leaves behind.
//
//   desktop_crash_probe SCENARIO
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/panic.hpp"
#include "desktop/crash_log/crash_log.hpp"
#include "desktop/app_shell/run_desktop_app.hpp"
#include "desktop/commands/command_runner.hpp"
#include "desktop/shell/headless_host.hpp"
#include "platform/panic.hpp"
#include "platform/runtime.hpp"
#include "platform/threads.hpp"

namespace quillmox::desktop::commands {
// Bodies with linkage: coroutine frames of their tasks need it.
CommandResult throwing_sync(CommandContext&) { throw std::runtime_error("sync boom"); }
AsyncCommandResult throwing_async(CommandContext&) {
  throw std::runtime_error("async boom");
  // Not reached, but it makes the function a coroutine: the exception then goes to the coroutine's
  // promise rather than straight to the caller.
  co_return json_null();
}
}  // namespace quillmox::desktop::commands

namespace {

using namespace quillmox;
using desktop::commands::Mode;

// Counts the panics the hook has seen, so that the probe can wait for them.
class PanicCounter {
 public:
  // Wraps whatever hook is in place, so it has to run after the crash hook is installed. The new
  // hook keeps a pointer to this counter, which must live as long as a panic can occur.
  void install() {
    platform::wrap_panic_hook([this](platform::PanicHook previous) -> platform::PanicHook {
      return [this, previous = std::move(previous)](const platform::PanicInfo& info) {
        // The earlier hooks run first and outside the lock. Once wait_for sees the count, they
        // have finished and the record has been handled.
        previous(info);
        std::lock_guard lock(mutex_);
        ++seen_;
        changed_.notify_all();
      };
    });
  }
  void wait_for(int count) {
    std::unique_lock lock(mutex_);
    // At least count, not exactly, so a panic that came before the wait began lets it return at
    // once.
    changed_.wait(lock, [&] { return seen_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int seen_ = 0;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // A process ended by a panic may never flush its stdio buffers, so each line is pushed out as it
  // is printed.
  std::fflush(stdout);
}

// The panic ends this thread but not the process. The join keeps records in order: "thread boom"
// is complete before the blocking job starts.
void panic_on_a_thread(const char* message) {
  auto thread = platform::spawn_thread([message] { base::panic(message); });
  if (thread) thread->join();
}

int thread_and_blocking_job() {
  panic_on_a_thread("thread boom");
  auto runtime = platform::Runtime::build({.workers = 1, .blocking_threads = 1});
  if (!runtime) return 2;
  const bool reported =
      (*runtime)->block_on([](platform::Runtime& rt) -> boost::asio::awaitable<bool> {
        // The job's panic arrives at the co_await as base::Panic, and its reported flag is carried
        // out of block_on as the result.
        try {
          co_await rt.spawn_blocking([]() -> int { base::panic("job boom"); });
        } catch (const base::Panic& panic) {
          co_return panic.reported();
        }
        co_return false;
      }(**runtime));
  say(reported ? "the waiting task saw the reported panic" : "the waiting task saw nothing");
  return 0;
}

// The member order matters: ctx is built from state, host and *runtime, so these must be
// initialised before it.
struct Commands {
  std::unique_ptr<platform::Runtime> runtime = std::move(*platform::Runtime::build({.workers = 1}));
  desktop::shell::HeadlessHost host;
  desktop::commands::AppState state;
  desktop::commands::CommandContext ctx{state, host, *runtime};

  template <const desktop::commands::CommandRow& Row>
  desktop::shell::CallAnswer call() {
    // Runs Row whatever name is invoked. Row is a template argument, so the lambda needs no
    // capture for it.
    host.set_call_handler([this](desktop::shell::PageCall& page_call) {
      Row.run(ctx, Row, page_call);
      return true;
    });
    return host.invoke(std::string(Row.name), base::json::Value::object()).get();
  }
};

// Rows are passed to call as reference template arguments, which requires static storage; a local
// constant would not do.
constexpr desktop::commands::CommandRow kSyncRow =
    desktop::commands::command<Mode::kSync, &desktop::commands::throwing_sync>("throwing_sync", {});
constexpr desktop::commands::CommandRow kAsyncRow =
    desktop::commands::command<Mode::kAsync, &desktop::commands::throwing_async>("throwing_async",
                                                                                 {});

// A hook installed before the crash hook: it must find the record already written.
void install_reading_hook() {
  // The count lives in the mutable lambda and survives from call to call, so a repeated call would
  // print a 2.
  platform::set_panic_hook([calls = 0](const platform::PanicInfo& info) mutable {
    const auto path = desktop::crash_log::crash_log_path();
    std::string text;
    if (path) {
      const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[4096];
      // If the open failed, the loop reads nothing, text stays empty and the hook reports "no
      // record".
      for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
      if (fd >= 0) ::close(fd);
    }
    const bool found = text.find(": " + info.message + "\n") != std::string::npos;
    say("previous hook call " + std::to_string(++calls) +
        (found ? ": record on disk" : ": no record"));
  });
}

int run(std::string_view scenario) {
  PanicCounter counter;
  // Handled before the probe installs any hook, so the record expected from this scenario has to
  // come from run_desktop_app itself.
  if (scenario == "startup") {
    desktop::DesktopHosts hosts;
    hosts.window = [](const desktop::config::AppContext&)
        -> base::Result<std::unique_ptr<desktop::shell::ShellHost>> {
      say("a window was made");
      return std::make_unique<desktop::shell::HeadlessHost>();
    };
    desktop::run_desktop_app(hosts,
                             [](desktop::page_assets::PageAssets&&) -> desktop::config::AppContext {
                               throw std::runtime_error("context boom");
                             });
  }
  // The order decides who runs when: the crash hook wraps the reading hook and writes before
  // calling it, and the counter wraps both.
  if (scenario == "previous-hook") install_reading_hook();
  desktop::crash_log::install_crash_hook();
  counter.install();
  if (scenario == "main-panic") base::panic("boom");
  if (scenario == "main-int") throw 7;
  if (scenario == "thread-and-blocking-job") return thread_and_blocking_job();
  if (scenario == "previous-hook") {
    panic_on_a_thread("hooked boom");
    return 0;
  }
  if (scenario == "sync-command") {
    Commands commands;
    commands.call<kSyncRow>();
    // Printed only if the sync command's panic failed to end the process; the test expects status
    // 101 instead.
    say("the process went on");
    return 0;
  }
  if (scenario == "async-command") {
    Commands commands;
    desktop::shell::CallAnswer answer = commands.call<kAsyncRow>();
    // The answer may arrive before the hook is done, and returning then could end the process with
    // the record unwritten.
    counter.wait_for(1);
    say("answer: " + answer.text);
    return 0;
  }
  say("unknown scenario");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any scenario, so that an exception nobody catches, such as the thrown int,
  // already meets this handler.
  platform::install_terminate_handler();
  return run(argc > 1 ? argv[1] : "");
}
