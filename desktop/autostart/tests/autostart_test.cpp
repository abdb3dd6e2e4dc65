#include "desktop/autostart/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/files.hpp"

namespace quillmox::desktop::autostart {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qmx-autostart-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string text_of(const fs::path& file) {
  auto text = platform::read_whole_file(file.string());
  return text && *text ? **text : "";
}

TEST(AutostartDirectory, XdgConfigHomeElseHomeDotConfig) {
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/autostart"},
      {{{"XDG_CONFIG_HOME", "/x/"}}, "/x/autostart"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/autostart"},
      // A relative value is invalid by the base-directory rules and is ignored.
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}, "/h/.config/autostart"},
      {{{"HOME", "/h"}}, "/h/.config/autostart"},
  };
  for (const auto& [bound_vars, expected] : cases) {
    const auto& vars = bound_vars;  // clang 14 cannot capture a structured binding
    auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      auto found = vars.find(name);
      return found == vars.end() ? std::nullopt : std::optional(found->second);
    };
    EXPECT_EQ(autostart_directory(lookup), expected);
  }
  EXPECT_FALSE(autostart_directory([](const std::string&) { return std::nullopt; }));
}

TEST(Autostart, EnableTwiceDisableTwiceAndHiddenEntries) {
  TempDir dir;
  const fs::path file = dir.path / "autostart" / "app.quillmox.desktop.desktop";
  Autostart entry(file.string(), "QuillMox", "/opt/quill mox/quillmox");
  EXPECT_EQ(entry.is_enabled(), false);
  ASSERT_TRUE(entry.disable());  // nothing to remove
  ASSERT_TRUE(entry.enable());
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(entry.is_enabled(), true);
  EXPECT_EQ(text_of(file),
            "[Desktop Entry]\nType=Application\nName=QuillMox\nExec=\"/opt/quill mox/quillmox\"\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_TRUE(entry.disable());
  ASSERT_TRUE(entry.disable());
  EXPECT_EQ(entry.is_enabled(), false);

  const std::vector<std::pair<std::string, bool>> hidden_cases = {
      {"[Desktop Entry]\nType=Application\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-Hidden=true\n", true},
      {"[Desktop Entry]\n[Desktop Action x]\nHidden=true\n", true},
  };
  for (const auto& [text, enabled] : hidden_cases) {
    std::ofstream(file) << text;
    EXPECT_EQ(entry.is_enabled(), enabled) << text;
  }
  // Enabling over a hidden entry makes it a live one again.
  std::ofstream(file) << "[Desktop Entry]\nHidden=true\n";
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(entry.is_enabled(), true);
}

TEST(Autostart, AFolderThatCannotBeMadeGivesTheErrorAndStaysDisabled) {
  TempDir dir;
  std::ofstream(dir.path / "autostart") << "a file where the folder should be";
  const fs::path file = dir.path / "autostart" / "app.desktop";
  Autostart entry(file.string(), "QuillMox", "/usr/bin/quillmox");
  auto enabled = entry.enable();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().full_text(": "), "cannot create " + (dir.path / "autostart").string() +
                                                 ": Not a directory (os error 20)");
  EXPECT_EQ(entry.is_enabled(), false);
  EXPECT_TRUE(entry.disable());
}

TEST(ExecArgument, PlainPathsStayAndOthersAreQuotedAndEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/quillmox", "/usr/bin/quillmox"},
      {"/a b/q", "\"/a b/q\""},
      {"/a\"b/q", "\"/a\\\\\"b/q\""},
      {"/$HOME/q", "\"/\\\\$HOME/q\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100%/q", "/100%%/q"},
      {"/a\nb", "\"/a\\nb\""},
      {"", "\"\""},
  };
  for (const auto& [argument, expected] : cases) EXPECT_EQ(exec_argument(argument), expected);
}

}  // namespace
}  // namespace quillmox::desktop::autostart
