#pragma once
// A configuration directory and a shell of the test's own, with the session commands and the
// output they bring, for the session command tests.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop/commands/tests/command_fixture.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::desktop::commands::test_support {

namespace fs = std::filesystem;
using shell::CallAnswer;

inline std::chrono::steady_clock::time_point soon() {
  return std::chrono::steady_clock::now() + 10s;
}

// A configuration directory and the shell of the test's own.
class SessionCommands : public ::testing::Test {
 protected:
  SessionCommands() {
    ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
  }

  fs::path config_dir() const { return config_home.path() / "quillmox"; }
  void write_config(std::string_view text) const {
    fs::create_directories(config_dir());
    std::ofstream(config_dir() / "config.json") << text;
  }

  CallAnswer create(std::string_view opts) {
    return desktop.call("create_session", "{\"opts\":" + std::string(opts) + "}").answer;
  }
  CallAnswer call(std::string_view name, std::string_view body) {
    return desktop.call(name, body).answer;
  }
  // The session's output so far, as text.
  std::string output_of(std::string_view id) {
    std::string text;
    for (const shell::HostEvent& e : desktop.host().events()) {
      if (e.name != "session://output") continue;
      auto v = test_support::json(e.payload);
      if (v.members().at(0).value.as_string() != id) continue;
      for (const auto& b : v.members().at(1).value.items())
        text.push_back(static_cast<char>(b.as_number().u));
    }
    return text;
  }
  // Waits until the session's output holds `text`.
  bool wait_output(std::string_view id, std::string_view text) {
    const auto deadline = soon();
    while (std::chrono::steady_clock::now() < deadline) {
      if (output_of(id).find(text) != std::string::npos) return true;
      desktop.host().wait_events("session://output", desktop.host().events().size() + 1,
                                 std::chrono::steady_clock::now() + 50ms);
    }
    return false;
  }
  platform::testing::TempDir config_home{"qm-sessions-config"};
  Desktop desktop;
};

}  // namespace quillmox::desktop::commands::test_support
