// The relay child's own bridge code against the desktop's listeners: its relay-state reporter and
// its project-terminal channel, opened from the variables exactly as the child's start-up does.
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/sessions/tests/bridge_fixtures.hpp"
#include "gui_bridge/bridge_channels.hpp"

namespace quillmox::desktop::sessions {
namespace {

using namespace testing;

// The child's channels write from this same process, so a write to a closed connection must return
// an error and not end the test run through SIGPIPE.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// The child's channels with only the one named by the two variables pointed at `address`.
bridge::GuiBridgeChannels channels_pointed_at(const std::string& address_variable,
                                              const std::string& token_variable,
                                              const std::string& address) {
  // The lookup below captures this local map by reference, so it is valid only while this function
  // runs. Names not in the map give nullopt, as an unset variable would.
  const std::map<std::string, std::string> variables = {{address_variable, address},
                                                        {token_variable, kToken}};
  return bridge::open_gui_bridge_channels(
      [&](const std::string& name) -> std::optional<std::string> {
        auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
      });
}

// Without events the result is an empty string, so the comparison fails with a readable message;
// `back()` on an empty vector would be undefined.
std::string last_payload(const std::vector<HostEvent>& events) {
  return events.empty() ? std::string() : events.back().payload;
}

TEST(ChildAgreement, TheChildsRelayStatesBecomeEvents) {
  RelayStateListener l;
  bridge::GuiBridgeChannels child =
      channels_pointed_at("QUILLMOX_GUI_STATE_ADDR", "QUILLMOX_GUI_STATE_TOKEN", l.address);
  // One report at a time: the child's writer keeps only the newest of those waiting.
  struct Step {
    bridge::GuiRelayState state;
    // The revisions in these texts are counted by the child's reporter, starting at 1; the test
    // never passes one in.
    std::string payload;
  } steps[] = {
      {bridge::GuiRelayState::kWait, R"({"id":"s1","revision":1,"state":"wait"})"},
      {bridge::GuiRelayState::kSyncing, R"({"id":"s1","revision":2,"state":"syncing"})"},
      {bridge::GuiRelayState::kPaired, R"({"id":"s1","revision":3,"state":"paired"})"},
  };
  std::size_t seen = 0;
  for (const Step& step : steps) {
    // The event is awaited before the next report is made. `seen` is raised first, so the rounds
    // ask for 1, 2 and 3 events.
    child.relay_state->report_state(step.state);
    EXPECT_EQ(last_payload(l.events("session://relay", ++seen)), step.payload);
  }
  // Errors share the revision counter with the states, so this one is number 4.
  child.relay_state->report_error("server_at_capacity", false, "the relay is full");
  EXPECT_EQ(
      last_payload(l.events("session://relay", ++seen)),
      R"({"id":"s1","revision":4,"state":"error","code":"server_at_capacity","retryable":false,"message":"the relay is full"})");
}

// The commands the child's reader has queued, once there are `count`, or what came by `deadline`.
std::vector<bridge::GuiWorkspaceTerminalCommand> child_commands(
    bridge::WorkspaceTerminalBridge& child, std::size_t count) {
  std::vector<bridge::GuiWorkspaceTerminalCommand> commands;
  const auto deadline = soon();
  // `try_recv_command` returns at once when nothing is queued, so the loop polls and yields in
  // between. A list cut short by the deadline then fails the caller's comparison.
  while (commands.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (auto command = child.try_recv_command()) {
      commands.push_back(std::move(*command));
    } else {
      std::this_thread::yield();
    }
  }
  return commands;
}

TEST(ChildAgreement, TheChildsTerminalChannelCarriesEventsAndCommands) {
  TerminalListener l;
  bridge::GuiBridgeChannels child = channels_pointed_at(
      "QUILLMOX_GUI_WORKSPACE_TERMINAL_ADDR", "QUILLMOX_GUI_WORKSPACE_TERMINAL_TOKEN", l.address);
  const char* kEvent = "session://workspace-terminal";
  // The test sends nothing here: opening the channel is enough for the child to say ready. Having
  // waited for this event, the test can send commands further down without being refused.
  EXPECT_EQ(last_payload(l.events(kEvent, 1)), R"({"id":"s2","kind":"ready"})");

  // All 256 byte values are used, since shell output and input need not be valid UTF-8 and zero
  // and control bytes have to survive too. The text beside it is the JSON array expected in the
  // event, "[0,1,2" and so on up to "255]".
  std::vector<std::uint8_t> every_byte(256);
  std::string every_byte_text = "[";
  for (int b = 0; b < 256; ++b) {
    every_byte[b] = static_cast<std::uint8_t>(b);
    every_byte_text += (b == 0 ? "" : ",") + std::to_string(b);
  }
  every_byte_text += "]";
  child.workspace_terminal->send_event(bridge::TerminalStarted{"shell-1"});
  child.workspace_terminal->send_event(bridge::TerminalOutput{"shell-1", every_byte});
  child.workspace_terminal->send_event(bridge::TerminalExit{"shell-1", 7});
  // Four events counting the ready one, so the child's three are at indexes 1 to 3.
  const auto events = l.events(kEvent, 4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].payload, R"({"id":"s2","kind":"started","shell_id":"shell-1"})");
  EXPECT_EQ(events[2].payload, R"({"id":"s2","kind":"output","shell_id":"shell-1","data":)" +
                                   every_byte_text + R"(,"output_seq":1})");
  EXPECT_EQ(events[3].payload, R"({"id":"s2","kind":"exit","shell_id":"shell-1","code":7})");

  // One command of each kind, in a fixed order. The input carries the same 256 bytes, so the way
  // to the child is checked as strictly as the way from it.
  const std::vector<bridge::GuiWorkspaceTerminalCommand> sent = {
      bridge::TerminalAttach{}, bridge::TerminalInput{every_byte}, bridge::TerminalResize{120, 40},
      bridge::TerminalDetach{}, bridge::TerminalClose{},
  };
  for (const auto& command : sent) EXPECT_TRUE(l.send(command));
  // Compares the whole list, so a command that is lost, changed or out of order fails the test.
  EXPECT_EQ(child_commands(*child.workspace_terminal, sent.size()), sent);
}

}  // namespace
}  // namespace quillmox::desktop::sessions
