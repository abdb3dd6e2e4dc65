#pragma once
// The desktop's dispatcher on the headless host with the panel's git runs inheriting a test
// environment, and small helpers to build JSON bodies and read answers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop/commands/command_context.hpp"
#include "desktop/commands/tests/command_fixture.hpp"
#include "desktop/panel/panel_git.hpp"
#include "platform/environment.hpp"
#include "workspace/git/tests/git_fixture.hpp"

namespace quillmox::desktop::panel::testing {

using shell::CallAnswer;

// The git setup of a test: git under `environment`, commit message files in `temp_dir`.
inline GitSetup setup_with(platform::Environment environment,
                           std::optional<std::string> temp_dir = std::nullopt) {
  GitSetup setup;
  setup.environment = std::move(environment);
  setup.temp_dir = std::move(temp_dir);
  return setup;
}

// A text as a JSON string.
inline std::string js(std::string_view text) { return commands::json_string(text); }

// Line ends and spaces removed from the end, as git's one-line answers are compared.
inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A repository whose project is repo/proj, with a sibling project repo/sib beside it; both have
// committed files.
struct Projects : workspace::testing::GitFixture {
  Projects() {
    write("proj/tracked.txt", "one\n");
    write("proj/moved.txt", "m\n");
    write("sib/other.txt", "s\n");
    commit_all("first");
  }
  std::filesystem::path proj() const { return repo() / "proj"; }
  std::string p() const { return js(proj().string()); }
  std::string head() const { return trimmed(git({"rev-parse", "HEAD"})); }
  std::string staged() const { return git({"diff", "--cached", "--name-only"}); }
};

class PanelDesktop {
 public:
  explicit PanelDesktop(platform::Environment environment) {
    desktop_.ctx().state.git.environment = std::move(environment);
  }

  CallAnswer call(std::string_view name, std::string_view body) {
    return desktop_.call(name, body).answer;
  }
  CallAnswer call(std::string_view name, shell::CallBody body) {
    return desktop_.call(name, std::move(body)).answer;
  }
  // The JSON text of a success; the test fails on an error.
  std::string ok(std::string_view name, std::string_view body) {
    const CallAnswer answer = call(name, body);
    EXPECT_TRUE(answer.ok) << name << " " << body << ": " << answer.text;
    return answer.text;
  }
  std::string error(std::string_view name, std::string_view body) {
    const CallAnswer answer = call(name, body);
    EXPECT_FALSE(answer.ok) << name << " " << body << ": " << answer.text;
    return answer.text;
  }

 private:
  commands::test_support::Desktop desktop_;
};

}  // namespace quillmox::desktop::panel::testing
