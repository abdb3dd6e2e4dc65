/*
 * Checks both resolvers without touching the real environment or disk. A fake machine supplies
 * variables and files to the Windows rule and records the paths it asks about. Some tests compare
 * the resulting command, others the exact sequence of probes, which pins down the search order as
 * well as the outcome.
 */
#include "agent_process/program_resolution.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace quillmox::agent_process {
namespace {

using Args = std::vector<std::string>;

}  // namespace

// Lets GoogleTest print a readable command on failure. It must stay outside the unnamed namespace,
// because argument-dependent lookup searches the namespace of `ResolvedCommand` itself. The
// brackets show where one argument ends and the next begins.
void PrintTo(const ResolvedCommand& command, std::ostream* out) {
  *out << command.program;
  for (const auto& arg : command.args) *out << " [" << arg << "]";
}

namespace {

TEST(ResolveProgramPath, GivesTheProgramAndArgumentsUnchanged) {
  EXPECT_EQ(resolve_program_path("claude", {"--x"}), (ResolvedCommand{"claude", {"--x"}}));
  // A batch name gets no wrapper from this resolver, unlike under the Windows rule.
  EXPECT_EQ(resolve_program_path("./run.cmd", {}), (ResolvedCommand{"./run.cmd", {}}));
}

// A fake machine: environment variables and the regular files that exist; every file test is
// recorded in order.
struct Machine {
  std::map<std::string, std::string> variables;
  std::set<std::string> files;
  // Mutable because `resolve` is const yet its file test appends here.
  mutable std::vector<std::string> probes;

  ResolvedCommand resolve(const std::string& program, const Args& args) const {
    // Makes the record cover the latest call alone, so one machine can be used for several
    // lookups.
    probes.clear();
    return resolve_windows_program_path(
        program, args,
        [this](const std::string& name) -> std::optional<std::string> {
          // A missing variable gives nullopt, which keeps unset apart from set to an empty value.
          auto it = variables.find(name);
          return it == variables.end() ? std::nullopt : std::optional(it->second);
        },
        [this](const std::string& path) {
          probes.push_back(path);
          // The match is exact and case-sensitive, unlike a usual Windows file system. A file must
          // therefore be listed with the case PATHEXT gives it, such as `claude.CMD` for the
          // default list.
          return files.count(path) > 0;
        });
  }
};

TEST(WindowsProgramRule, TableOfCases) {
  // Holds no PATHEXT, so the cases that use it run with the default extensions.
  const std::map<std::string, std::string> path_and_comspec = {
      {"PATH", "C:\\first;C:\\second"}, {"ComSpec", "C:\\Windows\\system32\\cmd.exe"}};
  // Two rows need a closer look. PATHEXT ` .exe ;..CMD;;` becomes `exe` and `CMD`, so `tool.exe`
  // misses and `tool.CMD` hits. The PATH `"C:\a;b";C:\c` splits into `C:\a;b` and `C:\c`, as the
  // quotes protect the inner semicolon. Where PATH is unset, `claude.cmd` exists but is never
  // asked for, and the command stays unchanged.
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::set<std::string> files;
    std::string program;
    // Includes the arguments `a` and `b` that the loop passes for each row; in wrapped commands
    // they follow the program name.
    ResolvedCommand expected;
  } cases[] = {
      {"batch script in the second PATH directory",
       path_and_comspec,
       {"C:\\second\\claude.CMD"},
       "claude",
       {"C:\\Windows\\system32\\cmd.exe", {"/d", "/c", "claude", "a", "b"}}},
      {"executable stays as named",
       path_and_comspec,
       {"C:\\first\\git.EXE"},
       "git",
       {"git", {"a", "b"}}},
      {"existing batch path",
       path_and_comspec,
       {"C:\\tools\\run.CMD"},
       "C:\\tools\\run.CMD",
       {"C:\\Windows\\system32\\cmd.exe", {"/d", "/c", "C:\\tools\\run.CMD", "a", "b"}}},
      {"missing batch path",
       path_and_comspec,
       {},
       "C:\\tools\\run.CMD",
       {"C:\\tools\\run.CMD", {"a", "b"}}},
      {"forward slash path",
       path_and_comspec,
       {"tools/x.bat"},
       "tools/x.bat",
       {"C:\\Windows\\system32\\cmd.exe", {"/d", "/c", "tools/x.bat", "a", "b"}}},
      {"ComSpec unset",
       {{"PATH", "C:\\bin"}},
       {"C:\\bin\\tool.BAT"},
       "tool",
       {"cmd.exe", {"/d", "/c", "tool", "a", "b"}}},
      {"ComSpec not UTF-8",
       {{"PATH", "C:\\bin"}, {"ComSpec", "\xff"}},
       {"C:\\bin\\tool.BAT"},
       "tool",
       {"cmd.exe", {"/d", "/c", "tool", "a", "b"}}},
      {"PATH unset", {}, {"claude.cmd"}, "claude", {"claude", {"a", "b"}}},
      {"not found anywhere", path_and_comspec, {}, "nothing", {"nothing", {"a", "b"}}},
      {"name with its own batch extension",
       path_and_comspec,
       {"C:\\first\\setup.bat"},
       "setup.bat",
       {"C:\\Windows\\system32\\cmd.exe", {"/d", "/c", "setup.bat", "a", "b"}}},
      {"padded PATHEXT entries",
       {{"PATH", "C:\\bin"}, {"PATHEXT", " .exe ;..CMD;;"}},
       {"C:\\bin\\tool.CMD"},
       "tool",
       {"cmd.exe", {"/d", "/c", "tool", "a", "b"}}},
      {"quoted PATH entry holding a semicolon",
       {{"PATH", "\"C:\\a;b\";C:\\c"}},
       {"C:\\a;b\\tool.BAT"},
       "tool",
       {"cmd.exe", {"/d", "/c", "tool", "a", "b"}}},
      {"directory already ending in a separator",
       {{"PATH", "C:\\bin\\"}},
       {"C:\\bin\\tool.CMD"},
       "tool",
       {"cmd.exe", {"/d", "/c", "tool", "a", "b"}}},
      {"four-letter extension is not batch",
       {{"PATH", "C:\\bin"}, {"PATHEXT", ".CMDX"}},
       {"C:\\bin\\tool.CMDX"},
       "tool",
       {"tool", {"a", "b"}}},
  };
  for (const auto& c : cases) {
    Machine machine{c.variables, c.files, {}};
    EXPECT_EQ(machine.resolve(c.program, {"a", "b"}), c.expected) << c.name;
  }
}

TEST(WindowsProgramRule, DefaultExtensionOrderAndReplacedExtension) {
  Machine machine{{{"PATH", "C:\\a;C:\\b"}}, {}, {}};
  // No file exists, so the search runs to its end: two directories times four extensions makes
  // eight probes, with the first directory finished before the second begins.
  machine.resolve("tool", {});
  EXPECT_EQ(machine.probes,
            (Args{"C:\\a\\tool.COM", "C:\\a\\tool.EXE", "C:\\a\\tool.BAT", "C:\\a\\tool.CMD",
                  "C:\\b\\tool.COM", "C:\\b\\tool.EXE", "C:\\b\\tool.BAT", "C:\\b\\tool.CMD"}));

  // A dotted name is tried as it is, then with its extension replaced.
  machine.variables = {{"PATH", "C:\\a"}, {"PATHEXT", "\xff"}};
  // `\xff` is not valid UTF-8, so the four default extensions apply. With the name as it stands
  // that makes five probes.
  machine.resolve("node.js", {});
  EXPECT_EQ(machine.probes, (Args{"C:\\a\\node.js", "C:\\a\\node.COM", "C:\\a\\node.EXE",
                                  "C:\\a\\node.BAT", "C:\\a\\node.CMD"}));
}

TEST(WindowsProgramRule, PathExtEntriesAreTrimmedAndLoseTheirDots) {
  Machine machine{{{"PATH", "C:\\a"}, {"PATHEXT", ".exe ;..exe; ; .Cmd"}}, {}, {}};
  // The four entries give three probes: the blank one is dropped, the repeated `exe` is kept and
  // probed twice, and `Cmd` keeps its case.
  machine.resolve("tool", {});
  EXPECT_EQ(machine.probes, (Args{"C:\\a\\tool.exe", "C:\\a\\tool.exe", "C:\\a\\tool.Cmd"}));
}

TEST(WindowsProgramRule, FirstDirectoryWithAFileWins) {
  Machine machine{{{"PATH", "C:\\a;C:\\b"}}, {"C:\\a\\tool.EXE", "C:\\b\\tool.CMD"}, {}};
  // The search stops at the `.EXE` in `C:\a`, so the batch file in `C:\b` never causes a wrapper.
  EXPECT_EQ(machine.resolve("tool", {}), (ResolvedCommand{"tool", {}}));
}

}  // namespace
}  // namespace quillmox::agent_process
