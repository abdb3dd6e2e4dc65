// Plays the relay session engine in a process of its own, since the bridge cells are
// process-wide. Each argument is one action, run in order:
//   init | init-twice-concurrently | state:{wait,syncing,paired,error} | error:{code}:{message}
//   error-long:{code bytes}:{message bytes} | setenv:{name}={value} | event:ready | event:heartbeat
//   event-output:{shell id}:{text} | poll-until:{n} (prints each polled command, one a line)
//   threads (prints the number of threads) | wait-stdin (blocks until standard input ends)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "gui_bridge/relay_state_reporter.hpp"
#include "gui_bridge/workspace_terminal_bridge.hpp"

namespace gb = quillmox::gui_bridge;

namespace {

int thread_count() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// A joined thread can still be listed in /proc for a moment: join returns once the thread has
// left user space, before the kernel has finished its exit.
void wait_until_gone(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid);
  for (int tries = 0; tries < 5000 && ::access(path.c_str(), F_OK) == 0; ++tries) ::usleep(1000);
}

gb::GuiRelayState state_named(const std::string& name) {
  if (name == "syncing") return gb::GuiRelayState::kSyncing;
  if (name == "paired") return gb::GuiRelayState::kPaired;
  if (name == "error") return gb::GuiRelayState::kError;
  return gb::GuiRelayState::kWait;
}

// `count` bytes ending in a two-byte character that straddles `count`.
std::string text_of(std::size_t count, char fill) {
  std::string text(count - 1, fill);
  return text + "\xc3\xa9" + "tail";
}

std::string describe(const gb::GuiWorkspaceTerminalCommand& command) {
  if (std::holds_alternative<gb::TerminalAttach>(command)) return "attach";
  if (std::holds_alternative<gb::TerminalDetach>(command)) return "detach";
  if (std::holds_alternative<gb::TerminalClose>(command)) return "close";
  if (const auto* input = std::get_if<gb::TerminalInput>(&command)) {
    return "input " + std::string(input->bytes.begin(), input->bytes.end());
  }
  const auto& resize = std::get<gb::TerminalResize>(command);
  return "resize " + std::to_string(resize.cols) + " " + std::to_string(resize.rows);
}

void run(const std::string& action) {
  auto arg = [&](std::size_t prefix) { return action.substr(prefix); };
  if (action == "init") {
    gb::init_gui_relay_state_reporter();
    gb::init_gui_workspace_terminal_bridge();
  } else if (action == "init-twice-concurrently") {
    auto init_both = [](pid_t* tid) {
      *tid = ::gettid();
      gb::init_gui_relay_state_reporter();
      gb::init_gui_workspace_terminal_bridge();
    };
    pid_t tid_a = 0;
    pid_t tid_b = 0;
    std::thread a(init_both, &tid_a);
    std::thread b(init_both, &tid_b);
    a.join();
    b.join();
    wait_until_gone(tid_a);
    wait_until_gone(tid_b);
  } else if (action.rfind("state:", 0) == 0) {
    gb::report_gui_relay_state(state_named(arg(6)));
  } else if (action.rfind("error-long:", 0) == 0) {
    std::string rest = arg(11);
    std::size_t colon = rest.find(':');
    gb::report_gui_relay_error(text_of(std::stoul(rest.substr(0, colon)), 'c'), true,
                               text_of(std::stoul(rest.substr(colon + 1)), 'm'));
  } else if (action.rfind("error:", 0) == 0) {
    std::string rest = arg(6);
    std::size_t colon = rest.find(':');
    gb::report_gui_relay_error(rest.substr(0, colon), false, rest.substr(colon + 1));
  } else if (action.rfind("setenv:", 0) == 0) {
    std::string rest = arg(7);
    std::size_t eq = rest.find('=');
    ::setenv(rest.substr(0, eq).c_str(), rest.substr(eq + 1).c_str(), 1);
  } else if (action.rfind("event-output:", 0) == 0) {
    std::string rest = arg(13);
    std::size_t colon = rest.find(':');
    std::string text = rest.substr(colon + 1);
    gb::send_gui_workspace_terminal_event(gb::TerminalOutput{
        rest.substr(0, colon), std::vector<std::uint8_t>(text.begin(), text.end())});
  } else if (action.rfind("poll-until:", 0) == 0) {
    for (unsigned long left = std::stoul(arg(11)); left > 0;) {
      auto command = gb::try_recv_gui_workspace_terminal_command();
      if (!command) {
        std::this_thread::yield();
        continue;
      }
      --left;
      std::printf("%s\n", describe(*command).c_str());
      std::fflush(stdout);
    }
  } else if (action == "threads") {
    std::printf("%d\n", thread_count());
    std::fflush(stdout);
  } else if (action == "wait-stdin") {
    char byte;
    while (::read(0, &byte, 1) > 0) {}
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) run(argv[i]);
  std::fflush(stdout);
  ::_exit(0);
}
