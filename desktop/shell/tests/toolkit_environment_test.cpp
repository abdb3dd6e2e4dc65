/*
 * Checks that prepare_toolkit_environment gives a default only to a variable that is absent. The
 * environment belongs to the whole process, so the fixture saves both variables when it is
 * constructed and restores them in TearDown. In between, each case puts one variable into a known
 * state, runs the function twice and reads the variable back after each run.
 */
#include "desktop/shell/toolkit_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quillmox::desktop::shell {
namespace {

// Unset gives nullopt and set-but-empty gives an empty string; the cases need that difference,
// since only the first may receive a default.
std::optional<std::string> variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// Each variable is left as it was found, for the other tests of this program.
class ToolkitEnvironment : public ::testing::Test {
 protected:
  void TearDown() override {
    put("WEBKIT_DISABLE_DMABUF_RENDERER", renderer_);
    put("DBUS_SESSION_BUS_ADDRESS", bus_);
  }

 private:
  std::optional<std::string> renderer_ = variable("WEBKIT_DISABLE_DMABUF_RENDERER");
  std::optional<std::string> bus_ = variable("DBUS_SESSION_BUS_ADDRESS");
};

// Each case looks at its own variable only, though every call may also fill in the other one.
TEST_F(ToolkitEnvironment, SetsWhatIsUnsetAndLeavesTheUsersValue) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt, "1"},
      // The user's choice wins, the renderer switched back on included.
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "0", "0"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "", ""},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt, "disabled:"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", "unix:path=/run/user/1000/bus"},
  };
  for (const Case& c : cases) {
    put(c.name, c.before);
    prepare_toolkit_environment();
    EXPECT_EQ(variable(c.name), c.after) << c.name << "=" << c.before.value_or("(unset)");
    // Again changes nothing.
    prepare_toolkit_environment();
    EXPECT_EQ(variable(c.name), c.after) << c.name;
  }
}

}  // namespace
}  // namespace quillmox::desktop::shell
