/*
 * Checks which shell path comes out for a given SHELL value, through a made-up environment lookup
 * so that the cases do not depend on the machine.
 */
#include "platform/default_shell.hpp"

#include <gtest/gtest.h>

namespace quillmox::platform {
namespace {

base::EnvLookup env_with_shell(std::optional<std::string> shell) {
  return [shell](const std::string& name) -> std::optional<std::string> {
    if (name == "SHELL") return shell;
    return std::nullopt;
  };
}

TEST(DefaultShell, TakesOnlyAnAbsoluteUtf8Shell) {
  struct Case {
    std::optional<std::string> shell;
    std::string expected;
  };
  // A relative, empty, unset or non-UTF-8 value gives /bin/sh. The bytes \xc3\xa9 form one valid
  // character, while \xff cannot occur in UTF-8.
  const Case cases[] = {
      {"/usr/bin/zsh", "/usr/bin/zsh"},
      {"/bin/bash", "/bin/bash"},
      {"/opt/sh\xc3\xa9ll", "/opt/sh\xc3\xa9ll"},
      {"bash", "/bin/sh"},
      {"./bin/zsh", "/bin/sh"},
      {"", "/bin/sh"},
      {std::nullopt, "/bin/sh"},
      {"/opt/\xff/zsh", "/bin/sh"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_shell(env_with_shell(c.shell)), c.expected) << c.shell.value_or("<unset>");
  }
}

TEST(DefaultShell, ReadsTheProcessEnvironmentByDefault) {
  std::optional<std::string> shell = base::process_env("SHELL");
  EXPECT_EQ(default_shell(), default_shell(env_with_shell(shell)));
}

}  // namespace
}  // namespace quillmox::platform
