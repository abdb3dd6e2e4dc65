// Plays the relay child in a process of its own, so that its threads can be counted and its
// environment set. The channels are opened from the environment by "init" or the first action
// that uses them. Each argument is one action, run in order:
//   init | state:{wait,syncing,paired,error} | error:{code}:{message}
//   error-long:{code bytes}:{message bytes} | event:ready | event:heartbeat
//   event-output:{shell id}:{text} | poll-until:{n} (prints each polled command, one a line)
//   threads (prints the number of threads) | wait-stdin (blocks until standard input ends)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "gui_bridge/bridge_channels.hpp"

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

gb::GuiBridgeChannels& channels() {
  static gb::GuiBridgeChannels opened = gb::open_gui_bridge_channels(quillmox::base::process_env);
  return opened;
}
gb::RelayStateReporter& reporter() { return *channels().relay_state; }
gb::WorkspaceTerminalBridge& terminal() { return *channels().workspace_terminal; }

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
    (void)channels();
  } else if (action.rfind("state:", 0) == 0) {
    reporter().report_state(state_named(arg(6)));
  } else if (action.rfind("error-long:", 0) == 0) {
    std::string rest = arg(11);
    std::size_t colon = rest.find(':');
    reporter().report_error(text_of(std::stoul(rest.substr(0, colon)), 'c'), true,
                            text_of(std::stoul(rest.substr(colon + 1)), 'm'));
  } else if (action.rfind("error:", 0) == 0) {
    std::string rest = arg(6);
    std::size_t colon = rest.find(':');
    reporter().report_error(rest.substr(0, colon), false, rest.substr(colon + 1));
  } else if (action.rfind("event-output:", 0) == 0) {
    std::string rest = arg(13);
    std::size_t colon = rest.find(':');
    std::string text = rest.substr(colon + 1);
    terminal().send_event(gb::TerminalOutput{rest.substr(0, colon),
                                             std::vector<std::uint8_t>(text.begin(), text.end())});
  } else if (action.rfind("poll-until:", 0) == 0) {
    for (unsigned long left = std::stoul(arg(11)); left > 0;) {
      auto command = terminal().try_recv_command();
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
