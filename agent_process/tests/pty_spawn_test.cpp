/*
 * Starts real programs in real pseudo-terminals and compares what they print, mostly by running
 * `env` and sorting its lines. The helpers build a target and a seeded environment, collect output
 * until the terminal ends, and then wait for the child. The last test counts open descriptors
 * through `/proc`, which ties the file to Linux.
 */
#include "agent_process/pty_spawn.hpp"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/child_environment.hpp"

namespace quillmox::agent_process {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

cli::TargetCommand target(const std::string& kind, std::string program,
                          std::vector<std::string> args = {},
                          std::optional<fs::path> project = std::nullopt) {
  auto parsed = cli::parse_session_kind(kind);
  EXPECT_TRUE(parsed);
  return cli::TargetCommand{*parsed, std::move(program), std::move(args), std::move(project),
                            std::nullopt};
}

// Seeds values that the code under test has to override, remove or keep. `TERM=dumb` must be
// replaced and the sizes must vanish, while HOME should come through untouched.
platform::Environment session_environment() {
  platform::Environment env;
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"},
                                                        {"HOME", "/home/q"},
                                                        {"COLUMNS", "100"},
                                                        {"LINES", "30"},
                                                        {"TERM", "dumb"},
                                                        {"QUILLMOX_TERMINAL_THEME", "dark"},
                                                        {"COLORFGBG", "15;0"}}) {
    env.set(name, value);
  }
  // A visible value makes a bridge variable that gets through show up as an extra line in the
  // comparison.
  for (auto name : platform::kGuiBridgeVariableNames) env.set(name, "bridge-secret");
  return env;
}

std::string read_to_end(platform::PtyReader& reader) {
  std::string output;
  std::array<char, 8192> buffer;
  for (;;) {
    auto got = reader.read(buffer);
    EXPECT_TRUE(got);
    // A read of zero bytes is the end of output. A failed read also ends the loop, after the
    // expectation above has recorded it, and what was read so far is returned.
    if (!got || *got == 0) return output;
    output.append(buffer.data(), *got);
  }
}

Lines sorted_lines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The terminal turns the child's `\n` into `\r\n`; dropping the `\r` lets expected text use
    // plain lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // The order in which `env` prints is not part of what is tested, so both sides are compared
  // sorted.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// For a command that has been described but not started; this does the PTY work that
// `spawn_pty_command` does for the other overload.
std::string output_of(const platform::PtyCommand& command) {
  auto pair = platform::open_pty({80, 24});
  EXPECT_TRUE(pair);
  auto child = pair->slave.spawn(command);
  EXPECT_TRUE(child) << child.error().full_text();
  { platform::PtySlave released = std::move(pair->slave); }
  // The slave was released just above; otherwise this process would keep the terminal open and the
  // read below would not end.
  auto reader = clone_pty_reader(pair->master);
  // Reading comes before waiting: a child with more output than the terminal can buffer would
  // block, and waiting for it first would hang.
  std::string output = read_to_end(*reader);
  EXPECT_TRUE(child->wait());
  return output;
}

std::string output_of(PtySpawn& spawn) {
  auto reader = clone_pty_reader(spawn.master);
  EXPECT_TRUE(reader);
  std::string output = read_to_end(*reader);
  // Stricter than the other overload, which accepts whatever status the child ends with.
  EXPECT_EQ(spawn.child.wait(), (platform::ExitStatus{0, std::nullopt}));
  return output;
}

int open_descriptor_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  // The listing includes the descriptor that `opendir` itself held. With 0, 1 and 2 open, four
  // entries are seen and the result is 3.
  return count - 1;
}

TEST(AgentCommand, EnvironmentTablePerKind) {
  const Lines common = {"DISABLE_AUTO_TITLE=true", "HOME=/home/q",
                        "ITERM_SESSION_ID=",       "ITERM_SHELL_INTEGRATION_INSTALLED=",
                        "PATH=/usr/bin:/bin",      "PROMPT_EOL_MARK=",
                        "TERM=xterm-256color",     "TERM_PROGRAM=",
                        "TERM_SESSION_ID="};
  // Adds the rows of one kind to the common ones and sorts them, to match `sorted_lines`.
  auto with = [&](Lines extra) {
    extra.insert(extra.end(), common.begin(), common.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  // The kinds differ in two ways: `codex` loses both theme variables while the others keep them,
  // and `shell` alone gains PROMPT.
  struct Case {
    std::string kind;
    Lines expected;
  } cases[] = {
      {"codex", with({})},
      {"shell", with({"COLORFGBG=15;0", "PROMPT=$P$G", "QUILLMOX_TERMINAL_THEME=dark"})},
      {"claude", with({"COLORFGBG=15;0", "QUILLMOX_TERMINAL_THEME=dark"})},
  };
  for (const auto& c : cases) {
    const auto command = describe_agent_command(target(c.kind, "env"), session_environment());
    EXPECT_EQ(sorted_lines(output_of(command)), c.expected) << c.kind;
  }
}

TEST(AgentCommand, RunsInTheProjectAsGivenWithTheTargetsArguments) {
  const fs::path project = fs::temp_directory_path();
  // After `-c` and its script, `sh` takes the next arguments as `$0` and `$1`, so `x y` shows that
  // they arrive in order.
  const auto command = describe_agent_command(
      target("claude", "sh", {"-c", "pwd; echo \"$0 $1\"", "x", "y"}, project),
      session_environment());
  EXPECT_EQ(command.working_directory(), project.string());
  // `pwd` reports the real directory, so a temporary path that goes through a link has to be made
  // canonical before comparing. The command itself keeps the path as given, as checked above.
  EXPECT_EQ(sorted_lines(output_of(command)),
            sorted_lines(fs::canonical(project).string() + "\nx y\n"));
}

TEST(SpawnPtyCommand, TermAndColortermWinOverExtrasAndSizesAreRemoved) {
  auto spawn =
      spawn_pty_command(target("claude", "env"), 24, 80,
                        {{"TERM", "x"}, {"COLORTERM", "256"}, {"EXTRA", "1"}, {"COLUMNS", "5"}},
                        session_environment());
  ASSERT_TRUE(spawn) << spawn.error().full_text();
  ASSERT_TRUE(spawn->pid);
  EXPECT_EQ(*spawn->pid, static_cast<std::uint32_t>(spawn->child.pid()));
  // `TERM` and `COLORTERM` from the extras have lost, and the extra `COLUMNS` is gone with the
  // inherited one. The theme variables stay, because this spawn does not apply the agent's table.
  // No bridge variable appears either, although `spawn_pty_command` removes none itself.
  EXPECT_EQ(sorted_lines(output_of(*spawn)),
            (Lines{"COLORFGBG=15;0", "COLORTERM=truecolor", "EXTRA=1", "HOME=/home/q",
                   "PATH=/usr/bin:/bin", "QUILLMOX_TERMINAL_THEME=dark", "TERM=xterm-256color"}));
}

TEST(SpawnPtyCommand, ZeroSizeOpensOneByOne) {
  auto spawn = spawn_pty_command(target("shell", "stty", {"size"}), 0, 0, {});
  ASSERT_TRUE(spawn) << spawn.error().full_text();
  // `stty size` prints rows and then columns, as read from the terminal. The raw `\r\n` is
  // compared here without line clean-up.
  EXPECT_EQ(output_of(*spawn), "1 1\r\n");
}

TEST(SpawnPtyCommand, WriterIsTakenOnceAndReadersNeedAMaster) {
  auto spawn =
      spawn_pty_command(target("shell", "sh", {"-c", "read line; echo \"[$line]\""}), 24, 80, {});
  ASSERT_TRUE(spawn);
  auto writer = take_pty_writer(spawn->master);
  ASSERT_TRUE(writer);
  auto again = take_pty_writer(spawn->master);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full_text(),
            "failed to take PTY writer: the input writer has already been taken");
  auto reader = clone_pty_reader(spawn->master);
  ASSERT_TRUE(writer->write_all("hi\n"));
  ASSERT_TRUE(writer->flush());
  std::string output;
  std::array<char, 256> buffer;
  // The terminal may echo the typed `hi` as well, so the loop waits for the bracketed form, which
  // comes from the script. Output can arrive in pieces, hence the search over what has been
  // gathered.
  while (output.find("[hi]") == std::string::npos) {
    auto got = reader->read(buffer);
    ASSERT_TRUE(got && *got > 0);
    output.append(buffer.data(), *got);
  }
  EXPECT_EQ(spawn->child.wait(), (platform::ExitStatus{0, std::nullopt}));
  // The reader cloned earlier does not help a later clone: each clone needs a master that has not
  // been released.
  spawn->master.release();
  auto late = clone_pty_reader(spawn->master);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().full_text(),
            "failed to clone PTY reader: the pseudo-terminal has been released");
}

TEST(SpawnPtyCommand, BadTargetsFailWithTheirCauseAndLeakNothing) {
  // The process id keeps test runs at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("quillmox-spawn-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path plain = dir / "plain";
  std::ofstream(plain) << "echo\n";
  // Without an execute permission the file exists but cannot be started, which gives error 13 and
  // not error 2.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // The first row mixes ASCII blanks with U+3000 to cover the Unicode check. In the last one
  // `true` exists, so the error comes from the missing working directory.
  struct Case {
    cli::TargetCommand target;
    std::string text;
  } cases[] = {
      {target("shell", " \t\u3000 "), "target command cannot be empty"},
      {target("shell", ""), "target command cannot be empty"},
      {target("shell", "quillmox-missing-tool"),
       "failed to spawn quillmox-missing-tool: No such file or directory (os error 2)"},
      {target("shell", plain.string()),
       "failed to spawn " + plain.string() + ": Permission denied (os error 13)"},
      {target("shell", "true", {}, dir / "missing"),
       "failed to spawn true: failed to change to the working directory " +
           (dir / "missing").string() + ": No such file or directory (os error 2)"},
  };
  const int before = open_descriptor_count();
  for (const auto& c : cases) {
    auto spawn = spawn_pty_command(c.target, 24, 80, {});
    ASSERT_FALSE(spawn);
    EXPECT_EQ(spawn.error().full_text(), c.text);
  }
  // Equal counts show that the failed spawns closed both terminal ends and any other descriptor
  // they had opened.
  EXPECT_EQ(open_descriptor_count(), before);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmox::agent_process
