/*
 * Checks the ordered list of environment variables, the removal of the GUI bridge variables from
 * it, and the signal that ties a child's life to its parent. The list cases build an environment,
 * change it and compare its strings in order. The parent-death cases fork real children and judge
 * them by their wait status.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/child_environment.hpp"
#include "platform/environment.hpp"
#include "platform/parent_death.hpp"

namespace quillmox::platform {
namespace {

TEST(Environment, FromEntriesKeepsOrderFirstOfRepeatsAndSkipsMalformed) {
  // The second B loses to the first, and an empty value still counts as set. The null pointer ends
  // the array.
  const char* entries[] = {"B=2", "A=1", "no-equals", "B=ignored", "EMPTY=", "X=a=b", nullptr};
  Environment env = Environment::from_entries(entries);
  EXPECT_EQ(env.to_strings(), (std::vector<std::string>{"B=2", "A=1", "EMPTY=", "X=a=b"}));
  EXPECT_EQ(env.get("EMPTY"), "");
  EXPECT_FALSE(env.get("no-equals"));
}

TEST(Environment, SetReplacesInPlaceAndRemoveDrops) {
  const char* entries[] = {"A=1", "B=2", nullptr};
  Environment env = Environment::from_entries(entries);
  // A keeps its place with the new value, C goes to the end, and removing an absent name changes
  // nothing.
  env.set("A", "x");
  env.set("C", "3");
  env.remove("B");
  env.remove("missing");
  EXPECT_EQ(env.to_strings(), (std::vector<std::string>{"A=x", "C=3"}));
}

TEST(Environment, CurrentProcessSeesSetenv) {
  ASSERT_EQ(setenv("QUILLMOX_ENV_TEST", "value 1", 1), 0);
  EXPECT_EQ(Environment::of_current_process().get("QUILLMOX_ENV_TEST"), "value 1");
  unsetenv("QUILLMOX_ENV_TEST");
}

TEST(ChildEnvironment, StripRemovesTheTenBridgeVariablesOnly) {
  Environment env;
  env.set("PATH", "/bin");
  for (auto name : kGuiBridgeVariableNames) env.set(name, "secret");
  // This name and the next must survive, so the removal cannot go by a shared prefix.
  env.set("QUILLMOX_GUI_OTHER", "kept");
  env.set("QUILLMOX_TERMINAL_THEME", "dark");
  strip_gui_bridge_variables(env);
  EXPECT_EQ(env.to_strings(), (std::vector<std::string>{"PATH=/bin", "QUILLMOX_GUI_OTHER=kept",
                                                        "QUILLMOX_TERMINAL_THEME=dark"}));
}

// Returns 0 if the hook let the child go on, the hook's own exit status if it ended the child, and
// -1 if a signal did.
int exit_status_of_forked_hook(pid_t expected_parent) {
  const pid_t child = fork();
  if (child == 0) {
    arm_parent_death_signal_in_child(expected_parent);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ParentDeath, ExitsAtOnceWhenTheParentIsNotTheExpectedOne) {
  EXPECT_EQ(exit_status_of_forked_hook(getpid()), 0);
  // The child's real parent is this process, so an id one higher is sure to mismatch.
  EXPECT_EQ(exit_status_of_forked_hook(getpid() + 1), 1);
}

// The signal follows the forking thread, which is why spawns go through a long-lived thread.
TEST(ParentDeath, ChildIsKilledWhenTheForkingThreadEnds) {
  const pid_t parent = getpid();
  pid_t child = -1;
  int armed[2];
  ASSERT_EQ(pipe2(armed, O_CLOEXEC), 0);
  std::thread([&] {
    child = fork();
    if (child == 0) {
      arm_parent_death_signal_in_child(parent);
      const char byte = 1;
      // A lost byte fails the parent's wait.
      (void)!write(armed[1], &byte, 1);
      // The child never ends by itself, so the wait below returns only once a signal has killed
      // it.
      for (;;) pause();
    }
    // The thread must outlive the arming, or the child is already re-parented when it arms.
    char byte = 0;
    // Only waits for the child; its byte or its end both do.
    (void)!read(armed[0], &byte, 1);
  }).join();
  close(armed[0]);
  close(armed[1]);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace quillmox::platform
