/*
 * Checks the entry's folder, text and life cycle against real files in temporary folders.
 * Environment variables come from a lookup built over a map, so the process's own are never
 * changed. The life-cycle tests write entries by hand, call the object under test, and then look
 * at its answer or the file's text. The last test needs no files and compares escaped arguments
 * directly.
 */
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

// mkdtemp fills in the X characters in place, so the pattern must be a mutable string. The
// destructor removes the folder and its contents even when an ASSERT leaves the test early.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qmx-autostart-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// An unreadable or missing file gives an empty text, which differs from the non-empty texts
// expected below.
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
  // With no variable bound there is no folder to name, so the result is an error.
  EXPECT_FALSE(autostart_directory([](const std::string&) { return std::nullopt; }));
}

TEST(Autostart, EnableTwiceDisableTwiceAndHiddenEntries) {
  TempDir dir;
  const fs::path file = dir.path / "autostart" / "app.quillmox.desktop.desktop";
  // The blank in the path forces the quotes seen in the expected Exec line.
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
  // The mask drops the file-type bits, leaving the permissions that enable() asks for.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_TRUE(entry.disable());
  ASSERT_TRUE(entry.disable());
  EXPECT_EQ(entry.is_enabled(), false);

  // These cover trimming around "=" and before a line feed, a key that merely ends in "Hidden",
  // and a Hidden key in another group.
  const std::vector<std::pair<std::string, bool>> hidden_cases = {
      {"[Desktop Entry]\nType=Application\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-Hidden=true\n", true},
      {"[Desktop Entry]\n[Desktop Action x]\nHidden=true\n", true},
  };
  for (const auto& [text, enabled] : hidden_cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is read. Opening truncates what the case before left. The folder is still there because
    // disable() removes just the file.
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
  // A plain file takes the folder's name, so no entry can be created below it.
  std::ofstream(dir.path / "autostart") << "a file where the folder should be";
  const fs::path file = dir.path / "autostart" / "app.desktop";
  Autostart entry(file.string(), "QuillMox", "/usr/bin/quillmox");
  auto enabled = entry.enable();
  ASSERT_FALSE(enabled);
  // The full text joins the outer message and its cause; 20 is ENOTDIR on Linux.
  EXPECT_EQ(enabled.error().full_text(": "), "cannot create " + (dir.path / "autostart").string() +
                                                 ": Not a directory (os error 20)");
  // Reading and unlinking below a plain file fail with ENOTDIR, which both calls take as no entry.
  EXPECT_EQ(entry.is_enabled(), false);
  EXPECT_TRUE(entry.disable());
}

TEST(Autostart, RefreshFollowsAMovedProgramAndLeavesOtherEntriesAlone) {
  TempDir dir;
  const fs::path file = dir.path / "autostart" / "app.desktop";
  const Autostart moved(file.string(), "QuillMox", "/opt/new place/quillmox");
  const std::string current = autostart_entry("QuillMox", "/opt/new place/quillmox");

  // No entry: start at login stays off.
  EXPECT_EQ(moved.refresh(), false);
  EXPECT_FALSE(fs::exists(file));
  // The refresh above created nothing, and an output stream does not make folders, so the test
  // makes it.
  fs::create_directories(file.parent_path());

  struct Case {
    std::string before;
    bool rewritten;
    std::string after;
  };
  // Each row gives the file before, the expected answer and the file after. Comparing the text as
  // well shows that an answer of false left the file as it was.
  const std::vector<Case> cases = {
      // Written by this program at its old place, or naming a program that is gone.
      {autostart_entry("QuillMox", "/usr/local/bin/quillmox"), true, current},
      {"[Desktop Entry]\nType=Application\nName=QuillMox\nExec=/gone/quillmox\n", true, current},
      // Already the running program (blanks around "=" as the format allows).
      {current, false, current},
      {"[Desktop Entry]\nExec = \"/opt/new place/quillmox\"\n", false,
       "[Desktop Entry]\nExec = \"/opt/new place/quillmox\"\n"},
      // Switched off by the user: stays off and untouched.
      {"[Desktop Entry]\nExec=/gone/quillmox\nHidden=true\n", false,
       "[Desktop Entry]\nExec=/gone/quillmox\nHidden=true\n"},
  };
  for (const Case& c : cases) {
    std::ofstream(file) << c.before;
    EXPECT_EQ(moved.refresh(), c.rewritten) << c.before;
    EXPECT_EQ(text_of(file), c.after) << c.before;
  }

  // Without a known path of its own the program changes nothing.
  std::ofstream(file) << "[Desktop Entry]\nExec=/gone/quillmox\n";
  // An empty executable returns before the file is read, so even a stale entry keeps its text.
  EXPECT_EQ(Autostart(file.string(), "QuillMox", "").refresh(), false);
  EXPECT_EQ(text_of(file), "[Desktop Entry]\nExec=/gone/quillmox\n");
}

TEST(ExecArgument, PlainPathsStayAndOthersAreQuotedAndEscaped) {
  // Two layers of escaping add up. In "/a\b" the one backslash becomes two when quoted, then four
  // in the file. The "$" gains one backslash from quoting, which is then doubled. A line feed
  // passes through quoting unchanged and becomes \n afterwards. A percent sign is doubled but
  // needs no quotes.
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
