#pragma once
// The desktop's two bridge listeners on threads of their own, on loopback ports, with short
// waits, for the tests that play or run the relay child against them.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/sessions/relay_state_listener.hpp"
#include "desktop/sessions/session_manager.hpp"
#include "desktop/sessions/workspace_terminal_bridge.hpp"
#include "desktop/shell/headless_host.hpp"

namespace quillmox::desktop::sessions::testing {

using namespace std::chrono_literals;
namespace bridge = quillmox::gui_bridge;
using shell::HostEvent;

inline const std::string kToken(64, 'a');

inline std::chrono::steady_clock::time_point soon(std::chrono::milliseconds d = 10s) {
  return std::chrono::steady_clock::now() + d;
}

inline SessionThreadSettings fast_settings() {
  SessionThreadSettings s;
  s.accept_pause = 5ms;
  s.receive_timeout = 30ms;
  s.command_send_timeout = 300ms;
  return s;
}

// A listener thread of either kind, joined at the end.
struct Listener {
  shell::HeadlessHost host;
  const shell::HostLink link{host};
  RunningFlag running;
  std::string address;
  std::thread thread;
  platform::TcpListener take_listener() {
    auto listener = platform::TcpListener::bind_loopback();
    EXPECT_TRUE(listener);
    address = *listener->local_address();
    return std::move(*listener);
  }
  ~Listener() { stop(); }
  void stop() {
    running.stop();
    if (thread.joinable()) thread.join();
  }
  std::vector<HostEvent> events(std::string_view name, std::size_t count,
                                std::chrono::milliseconds within = 10s) {
    return host.wait_events(name, count, soon(within));
  }
};

struct RelayStateListener : Listener {
  RelayStateCell cell;
  explicit RelayStateListener(SessionThreadSettings settings = fast_settings()) {
    thread = std::thread([this, listener = take_listener(), settings]() mutable {
      serve_relay_state(link, "s1", std::move(listener), kToken, running, cell, settings);
    });
  }
  ~RelayStateListener() { stop(); }  // the thread uses the cell
};

struct TerminalListener : Listener {
  SessionManager sessions;
  std::shared_ptr<WorkspaceTerminalCell> cell;
  explicit TerminalListener(SessionThreadSettings settings = fast_settings()) {
    struct NoChild final : SessionChild {
      base::Status resize(std::uint16_t, std::uint16_t) override { return {}; }
      base::Status kill() override { return {}; }
      std::optional<std::uint32_t> try_wait() override { return std::nullopt; }
    };
    ManagedSession entry = relay_session(std::make_shared<NoChild>(), nullptr);
    cell = entry.workspace_terminal;
    (*cell->lock())->bridge_token = kToken;
    EXPECT_TRUE(sessions.insert("s2", std::move(entry)));
    // The thread outlives this object's own members (the base joins it), so it holds the cell.
    thread = std::thread([this, listener = take_listener(), settings, cell = cell]() mutable {
      serve_workspace_terminal(link, "s2", std::move(listener), kToken, running, *cell, settings);
    });
  }
  base::Status send(const bridge::GuiWorkspaceTerminalCommand& command) {
    return send_workspace_terminal_command(sessions, "s2", command);
  }
  std::string error_of(const bridge::GuiWorkspaceTerminalCommand& command) {
    auto r = send(command);
    return r ? "ok" : r.error().message();
  }
};

}  // namespace quillmox::desktop::sessions::testing
