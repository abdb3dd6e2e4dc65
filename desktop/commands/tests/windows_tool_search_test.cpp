// The Windows lookup and version command over an injected file set that compares names
// case-blind, as that file system does.
#include "desktop/commands/windows_tool_search.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace quillmox::desktop::commands {
namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

struct Lookup {
  std::string_view program;
  std::optional<std::string> path;
  std::optional<std::string> pathext;
  std::set<std::string> files;  // as the file system holds them
  std::optional<std::string> found;
};

TEST(WindowsToolSearch, FindsTheFirstDirectoryAndExtensionInTheirOrders) {
  const std::string bin = R"(C:\bin)";
  const std::string npm = R"(C:\npm)";
  const Lookup cases[] = {
      // The default list, in its order within a directory.
      {"claude",
       bin,
       std::nullopt,
       {R"(C:\bin\claude.com)", R"(C:\bin\claude.bat)"},
       R"(C:\bin\claude.BAT)"},
      {"claude",
       bin,
       std::nullopt,
       {R"(C:\bin\claude.cmd)", R"(C:\bin\claude.exe)"},
       R"(C:\bin\claude.EXE)"},
      // Directories first: a .CMD in the first beats an .EXE in the second.
      {"claude",
       bin + ";" + npm,
       std::nullopt,
       {R"(C:\npm\claude.exe)", R"(C:\bin\claude.cmd)"},
       R"(C:\bin\claude.CMD)"},
      {" \tclaude\u00a0", bin, std::nullopt, {R"(C:\bin\claude.exe)"}, R"(C:\bin\claude.EXE)"},
      {"  ", bin, std::nullopt, {R"(C:\bin\.EXE)"}, std::nullopt},
      // The bare name is never tried in a directory.
      {"node.exe", bin, std::nullopt, {R"(C:\bin\node.exe)"}, std::nullopt},
      {"node.exe", bin, std::nullopt, {R"(C:\bin\node.exe.exe)"}, R"(C:\bin\node.exe.EXE)"},
      // PATHEXT as spelled, empty pieces dropped; only semicolons finds nothing.
      {"codex", bin, ";.exe;;", {R"(C:\bin\codex.exe)"}, R"(C:\bin\codex.exe)"},
      {"codex", bin, " .EXE", {R"(C:\bin\codex.exe)"}, std::nullopt},
      {"codex", bin, "EXE", {R"(C:\bin\codexexe)"}, R"(C:\bin\codexEXE)"},
      {"codex", bin, ";;;", {R"(C:\bin\codex.exe)", R"(C:\bin\codex)"}, std::nullopt},
      {"codex",
       bin,
       ".PS1;.EXE\xff",
       {R"(C:\bin\codex.ps1)", R"(C:\bin\codex.com)"},
       R"(C:\bin\codex.COM)"},
      // A path is taken as written, with no extension added.
      {R"(C:\tools\claude)", bin, std::nullopt, {R"(C:\tools\claude.exe)"}, std::nullopt},
      {R"(C:\tools\claude.exe)",
       bin,
       std::nullopt,
       {R"(C:\tools\claude.exe)"},
       R"(C:\tools\claude.exe)"},
      {"tools/claude.exe", std::nullopt, std::nullopt, {"tools/claude.exe"}, "tools/claude.exe"},
      // Quoted entries lose their quotes and keep their ";"; empty entries are the current
      // directory.
      {"gemini",
       R"("C:\Program Files;x";C:\bin)",
       std::nullopt,
       {R"(C:\Program Files;x\gemini.exe)"},
       R"(C:\Program Files;x\gemini.EXE)"},
      {"gemini",
       R"(C:\none;;C:\bin)",
       std::nullopt,
       {"gemini.cmd", R"(C:\bin\gemini.exe)"},
       "gemini.CMD"},
      {"gemini", R"(C:\none;)", std::nullopt, {"gemini.exe"}, "gemini.EXE"},
      {"gemini", R"(C:\bin\;D:)", std::nullopt, {R"(D:gemini.exe)"}, R"(D:gemini.EXE)"},
      {"gemini", R"(C:\bin\)", std::nullopt, {R"(C:\bin\gemini.exe)"}, R"(C:\bin\gemini.EXE)"},
      // No PATH, nothing found by name.
      {"gemini", std::nullopt, std::nullopt, {"gemini.exe"}, std::nullopt},
  };
  for (const Lookup& c : cases) {
    std::set<std::string> files;
    for (const std::string& f : c.files) files.insert(lower(f));
    const FileExists exists = [&](const std::string& path) { return files.contains(lower(path)); };
    const base::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      if (name == "PATH") return c.path;
      if (name == "PATHEXT") return c.pathext;
      return std::nullopt;
    };
    EXPECT_EQ(find_in_path_windows(c.program, env, exists), c.found)
        << c.program << " on " << c.path.value_or("(no PATH)");
  }
}

TEST(WindowsToolSearch, BatchFilesRunThroughTheInterpreterAndEverythingElseByItsText) {
  struct Probe {
    std::optional<std::string> found;
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<std::string> by_text = {"--version"};
  const Probe cases[] = {
      {R"(C:\npm\claude.cmd)", "cmd.exe", {"/d", "/c", R"(C:\npm\claude.cmd)", "--version"}},
      {R"(C:\npm\claude.BAT)", "cmd.exe", {"/d", "/c", R"(C:\npm\claude.BAT)", "--version"}},
      {R"(C:\npm\claude.CmD)", "cmd.exe", {"/d", "/c", R"(C:\npm\claude.CmD)", "--version"}},
      {"claude.x.bat", "cmd.exe", {"/d", "/c", "claude.x.bat", "--version"}},
      {R"(C:\bin\claude.exe)", "claude", by_text},
      {R"(C:\bin\claude.com)", "claude", by_text},
      {R"(C:\bin\.cmd)", "claude", by_text},
      {R"(C:\tool.cmd\claude)", "claude", by_text},
      {R"(C:\bin\claude.cmd.exe)", "claude", by_text},
      {R"(C:\bin\claude.cmdx)", "claude", by_text},
      {std::nullopt, "claude", by_text},
  };
  for (const Probe& c : cases) {
    const platform::ChildCommand command = windows_probe_command("claude", c.found);
    EXPECT_EQ(command.program(), c.program) << c.found.value_or("(not found)");
    EXPECT_EQ(command.arguments(), c.args) << c.found.value_or("(not found)");
  }
}

}  // namespace
}  // namespace quillmox::desktop::commands
