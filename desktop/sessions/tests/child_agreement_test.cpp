// The relay child's own bridge code against the desktop's listeners: its relay-state reporter and
// its project-terminal channel, started from the environment exactly as in the child. Each channel
// starts once per process, so this file holds one test per channel.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/sessions/tests/bridge_fixtures.hpp"
#include "gui_bridge/relay_state_reporter.hpp"
#include "gui_bridge/workspace_terminal_bridge.hpp"

namespace quillmox::desktop::sessions {
namespace {

using namespace testing;

const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

void point_channel_at(const char* address_variable, const char* token_variable,
                      const std::string& address) {
  ASSERT_EQ(::setenv(address_variable, address.c_str(), 1), 0);
  ASSERT_EQ(::setenv(token_variable, kToken.c_str(), 1), 0);
}

std::string last_payload(const std::vector<HostEvent>& events) {
  return events.empty() ? std::string() : events.back().payload;
}

TEST(ChildAgreement, TheChildsRelayStatesBecomeEvents) {
  RelayStateListener l;
  point_channel_at("QUILLMOX_GUI_STATE_ADDR", "QUILLMOX_GUI_STATE_TOKEN", l.address);
  // One report at a time: the child's writer keeps only the newest of those waiting.
  struct Step {
    bridge::GuiRelayState state;
    std::string payload;
  } steps[] = {
      {bridge::GuiRelayState::kWait, R"({"id":"s1","revision":1,"state":"wait"})"},
      {bridge::GuiRelayState::kSyncing, R"({"id":"s1","revision":2,"state":"syncing"})"},
      {bridge::GuiRelayState::kPaired, R"({"id":"s1","revision":3,"state":"paired"})"},
  };
  std::size_t seen = 0;
  for (const Step& step : steps) {
    bridge::report_gui_relay_state(step.state);
    EXPECT_EQ(last_payload(l.events("session://relay", ++seen)), step.payload);
  }
  bridge::report_gui_relay_error("server_at_capacity", false, "the relay is full");
  EXPECT_EQ(
      last_payload(l.events("session://relay", ++seen)),
      R"({"id":"s1","revision":4,"state":"error","code":"server_at_capacity","retryable":false,"message":"the relay is full"})");
}

// The commands the child's reader has queued, once there are `count`, or what came by `deadline`.
std::vector<bridge::GuiWorkspaceTerminalCommand> child_commands(std::size_t count) {
  std::vector<bridge::GuiWorkspaceTerminalCommand> commands;
  const auto deadline = soon();
  while (commands.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (auto command = bridge::try_recv_gui_workspace_terminal_command()) {
      commands.push_back(std::move(*command));
    } else {
      std::this_thread::yield();
    }
  }
  return commands;
}

TEST(ChildAgreement, TheChildsTerminalChannelCarriesEventsAndCommands) {
  TerminalListener l;
  point_channel_at("QUILLMOX_GUI_WORKSPACE_TERMINAL_ADDR", "QUILLMOX_GUI_WORKSPACE_TERMINAL_TOKEN",
                   l.address);
  bridge::init_gui_workspace_terminal_bridge();
  const char* kEvent = "session://workspace-terminal";
  EXPECT_EQ(last_payload(l.events(kEvent, 1)), R"({"id":"s2","kind":"ready"})");

  std::vector<std::uint8_t> every_byte(256);
  std::string every_byte_text = "[";
  for (int b = 0; b < 256; ++b) {
    every_byte[b] = static_cast<std::uint8_t>(b);
    every_byte_text += (b == 0 ? "" : ",") + std::to_string(b);
  }
  every_byte_text += "]";
  bridge::send_gui_workspace_terminal_event(bridge::TerminalStarted{"shell-1"});
  bridge::send_gui_workspace_terminal_event(bridge::TerminalOutput{"shell-1", every_byte});
  bridge::send_gui_workspace_terminal_event(bridge::TerminalExit{"shell-1", 7});
  const auto events = l.events(kEvent, 4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].payload, R"({"id":"s2","kind":"started","shell_id":"shell-1"})");
  EXPECT_EQ(events[2].payload, R"({"id":"s2","kind":"output","shell_id":"shell-1","data":)" +
                                   every_byte_text + R"(,"output_seq":1})");
  EXPECT_EQ(events[3].payload, R"({"id":"s2","kind":"exit","shell_id":"shell-1","code":7})");

  const std::vector<bridge::GuiWorkspaceTerminalCommand> sent = {
      bridge::TerminalAttach{}, bridge::TerminalInput{every_byte}, bridge::TerminalResize{120, 40},
      bridge::TerminalDetach{}, bridge::TerminalClose{},
  };
  for (const auto& command : sent) EXPECT_TRUE(l.send(command));
  EXPECT_EQ(child_commands(sent.size()), sent);
}

}  // namespace
}  // namespace quillmox::desktop::sessions
