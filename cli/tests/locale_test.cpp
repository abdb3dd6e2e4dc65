/*
 * Checks how locale settings decide whether the interface is Chinese. A value counts when it
 * begins with "zh" in either letter case, and LC_ALL is consulted before LC_MESSAGES and LANG. The
 * table tests supply their variables through a lookup built from a map, while the last test
 * changes the real environment inside a child process.
 */
#include "cli/command_line/locale.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace quillmox::cli {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function owns its map, so it may outlive the argument. An unset name gives nullopt,
// which stays distinct from a variable set to empty text.
base::EnvLookup lookup(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

TEST(Locale, ValueTest) {
  struct Case {
    std::optional<std::string> value;
    bool chinese;
  };
  const Case cases[] = {
      {"zh", true}, {"zh_CN.UTF-8", true}, {"ZH-tw", true},    {"zhx", true},
      {"Zh", true}, {"z", false},          {"chinese", false}, {"en_US.UTF-8", false},
      {"", false},  {std::nullopt, false}, {"C", false},       {" zh", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_chinese_locale_value(c.value), c.chinese) << c.value.value_or("<unset>");
}

TEST(Locale, FirstUsableVariableDecides) {
  struct Case {
    Env env;
    bool chinese;
  };
  // Empty values and values that are not UTF-8 are passed over: LC_ALL "\xff" leaves the decision
  // to LC_MESSAGES. A usable value ends the search even if it is not Chinese, so LC_ALL "C" wins
  // over a Chinese LANG.
  const Case cases[] = {
      {{}, false},
      {{{"LANG", "zh_CN.UTF-8"}}, true},
      {{{"LANG", "z"}}, false},
      {{{"LC_ALL", ""}, {"LANG", "zh_CN.UTF-8"}}, true},
      {{{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, false},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, false},
      {{{"LC_MESSAGES", "ZH_tw"}}, true},
      {{{"LC_MESSAGES", "en"}, {"LANG", "zh"}}, false},
      {{{"LC_ALL", "zh\xff"}, {"LANG", "en_US.UTF-8"}}, false},
      {{{"LC_ALL", "\xff"}, {"LC_MESSAGES", "zh_CN"}}, true},
      {{{"LC_ALL", "zh"}, {"LC_MESSAGES", "en"}, {"LANG", "en"}}, true},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.env) shown += name + "=" + value + " ";
    EXPECT_EQ(locale_is_chinese(lookup(c.env)), c.chinese) << shown;
  }
}

// The default lookup reads the real environment of the process.
TEST(Locale, ReadsTheProcessEnvironment) {
  // The environment belongs to the whole process, so it is changed in a child to keep other tests
  // unaffected.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "zh_CN.UTF-8", 1);
    bool chinese = locale_is_chinese();
    setenv("LC_ALL", "en_US.UTF-8", 1);
    bool english = !locale_is_chinese();
    // Leaves without running the exit handlers inherited from the test program; the exit status
    // carries the result.
    _exit(chinese && english ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quillmox::cli
