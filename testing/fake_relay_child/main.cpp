// Stands in for the relay child when the desktop's launch is tested: started with the relay
// child's command line and environment, it records what it was given, announces a pairing link
// and writes the link file as the relay child does, connects the bridge channels with the relay
// child's own code (the project terminal's when told), and echoes its standard input.
//
// The record (the file QUILLMOX_FAKE_RELAY_RECORD names, written whole by a rename) has one item a
// line: "arg:{argument}" for each argument after the program, "cwd:{directory}",
// "env:{name}={value}" for each QUILLMOX_GUI_* variable in name order, and "file:{name}" for each
// file in .quillmox of the working directory at the start.
//
// Input lines it obeys (everything read is echoed first):
//   exit {n} | state {wait|syncing|paired} | started {shell} | output {shell} {text}
//   exited {shell} {code} | ready (connects the project terminal's channel, which says so)
// Commands from the desktop's project terminal are printed as lines: "command attach",
// "command detach", "command close", "command resize {cols} {rows}", "command input {bytes}".
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/command_line/session_kind.hpp"
#include "gui_bridge/relay_state_reporter.hpp"
#include "gui_bridge/workspace_terminal_bridge.hpp"
#include "pairing/pairing_link.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace gb = quillmox::gui_bridge;

std::mutex output_lock;

void print(std::string_view bytes) {
  const std::lock_guard lock(output_lock);
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<std::string> bridge_variables() {
  std::vector<std::string> found;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("QUILLMOX_GUI_")) found.emplace_back(*entry);
  }
  std::ranges::sort(found);
  return found;
}

std::vector<std::string> state_files() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(".quillmox", error)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

void write_record(const std::vector<std::string>& args) {
  const char* record = std::getenv("QUILLMOX_FAKE_RELAY_RECORD");
  if (record == nullptr) return;
  const std::string temporary = std::string(record) + ".tmp";
  {
    std::ofstream out(temporary);
    for (const std::string& arg : args) out << "arg:" << arg << "\n";
    out << "cwd:" << fs::current_path().string() << "\n";
    for (const std::string& variable : bridge_variables()) out << "env:" << variable << "\n";
    for (const std::string& name : state_files()) out << "file:" << name << "\n";
  }
  fs::rename(temporary, record);
}

// The session kind is the built-in tool's name, or the custom tool's after "tool".
std::string kind_of(const std::vector<std::string>& args) {
  if (args.size() > 2 && args[1] == "tool") return args[2];
  return args.size() > 1 ? args[1] : "shell";
}

std::string relay_of(const std::vector<std::string>& args) {
  const auto flag = std::ranges::find(args, "--relay");
  return flag != args.end() && flag + 1 != args.end() ? *(flag + 1) : "";
}

void announce_link(const std::vector<std::string>& args) {
  auto kind = quillmox::cli::parse_session_kind(kind_of(args));
  if (!kind) return;
  const std::string link =
      "quillmox://pair?relay=" + quillmox::pairing::percent_encode_component(relay_of(args)) +
      "&room=fake-room&pubkey=fake-key&token=fake-token&kind=" + kind->str();
  // A test that waits for the file fails without it.
  (void)quillmox::pairing::write_pairing_url_file(fs::current_path(), *kind, link);
  quillmox::pairing::announce_pairing_link(link);
}

std::string describe(const gb::GuiWorkspaceTerminalCommand& command) {
  if (std::holds_alternative<gb::TerminalAttach>(command)) return "attach";
  if (std::holds_alternative<gb::TerminalDetach>(command)) return "detach";
  if (std::holds_alternative<gb::TerminalClose>(command)) return "close";
  if (const auto* input = std::get_if<gb::TerminalInput>(&command)) {
    return "input " + std::to_string(input->bytes.size());
  }
  const auto& resize = std::get<gb::TerminalResize>(command);
  return "resize " + std::to_string(resize.cols) + " " + std::to_string(resize.rows);
}

[[noreturn]] void print_commands(std::shared_ptr<gb::WorkspaceTerminalBridge> terminal) {
  for (;;) {
    while (auto command = terminal->try_recv_command()) {
      print("command " + describe(*command) + "\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

gb::GuiRelayState state_named(std::string_view name) {
  if (name == "syncing") return gb::GuiRelayState::kSyncing;
  if (name == "paired") return gb::GuiRelayState::kPaired;
  return gb::GuiRelayState::kWait;
}

// The word before the first space, and what follows it.
std::pair<std::string, std::string> split_word(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, space)), std::string(text.substr(space + 1))};
}

// The channels as the child's start-up opens them, except that the workspace-terminal channel
// is opened by the first line that uses it (its connection announces "ready"). Used from the
// main thread only.
struct FakeChannels {
  std::shared_ptr<gb::RelayStateReporter> relay_state;
  std::shared_ptr<gb::WorkspaceTerminalBridge> workspace_terminal;

  gb::WorkspaceTerminalBridge& terminal() {
    if (!workspace_terminal) {
      workspace_terminal =
          std::make_shared<gb::WorkspaceTerminalBridge>(gb::workspace_terminal_channel_settings());
      std::thread(print_commands, workspace_terminal).detach();
    }
    return *workspace_terminal;
  }
};

void obey(FakeChannels& channels, std::string_view line) {
  const auto [verb, rest] = split_word(line);
  if (verb == "exit") {
    std::_Exit(std::atoi(rest.c_str()));
  } else if (verb == "state") {
    channels.relay_state->report_state(state_named(rest));
  } else if (verb == "ready") {
    // The channel announces itself as ready once connected.
    (void)channels.terminal();
  } else if (verb == "started") {
    channels.terminal().send_event(gb::TerminalStarted{rest});
  } else if (verb == "output") {
    const auto [shell, text] = split_word(rest);
    channels.terminal().send_event(gb::TerminalOutput{shell, bytes_of(text)});
  } else if (verb == "exited") {
    const auto [shell, code] = split_word(rest);
    channels.terminal().send_event(gb::TerminalExit{shell, std::atoi(code.c_str())});
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  write_record(args);
  announce_link(args);
  FakeChannels channels{
      std::make_shared<gb::RelayStateReporter>(gb::relay_state_channel_settings()), nullptr};

  std::string line;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    print(chunk);
    for (char c : chunk) {
      if (c == '\n') {
        obey(channels, line);
        line.clear();
      } else if (c != '\r') {
        line.push_back(c);
      }
    }
  }
}
