// Shell numbers belong to the process: the first shell is shell-1, the next shell-2 (in a process
// of its own, so no other test has used a number), both titled "Shell 1".
#include <gtest/gtest.h>

#include "workspace/shells/shell_manager.hpp"
#include "workspace/shells/tests/fake_shell.hpp"

namespace quillmox::workspace {
namespace {

TEST(ShellNumbers, CountForTheWholeProcess) {
  testing::FakeLauncher fake;
  ShellManager first(ShellManagerOptions{"/a", "a", fake.launcher(), std::nullopt});
  ShellManager second(ShellManagerOptions{"/b", "b", fake.launcher(), std::nullopt});
  WorkspaceResult<ShellSnapshot> one = first.create_workspace_shell(80, 24);
  ASSERT_TRUE(one);
  ASSERT_TRUE(first.close_shell(one->descriptor.shell_id));
  WorkspaceResult<ShellSnapshot> two = second.create_workspace_shell(80, 24);
  ASSERT_TRUE(two);
  EXPECT_EQ(one->descriptor.shell_id, "shell-1");
  EXPECT_EQ(two->descriptor.shell_id, "shell-2");
  EXPECT_EQ(one->descriptor.title, "Shell 1");
  EXPECT_EQ(two->descriptor.title, "Shell 1");
}

}  // namespace
}  // namespace quillmox::workspace
