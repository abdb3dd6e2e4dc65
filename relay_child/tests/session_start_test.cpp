/*
 * Tests the steps around starting a session: choosing the terminal grid, identifying the project,
 * running threads and wording the log lines about the agent. Environment variables come from a map
 * through a lookup function, so the process environment is left alone. The project tests work on
 * real directories and links in a temporary place and compare ids with a digest made by Python.
 * Messages are matched as exact text, so a change of wording in the tested code fails here.
 */
#include "relay_child/session/session_run.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/run_program.hpp"
#include "platform/tests/temp_dir.hpp"
#include "workspace/project_root.hpp"

namespace quillmox::relay_child {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

// The map is moved into the returned function, which can then outlive the caller's copy. A name
// that is not in the map gives nullopt, which is not the same as an empty value.
base::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// The kind is dereferenced unchecked, so "shell" must stay a name that parses. Without a project
// the target stands for the current directory.
cli::TargetCommand target_in(std::optional<fs::path> project) {
  return cli::TargetCommand{
      *cli::parse_session_kind("shell"), "sh", {}, std::move(project), std::nullopt};
}

// An independent SHA-256: Python's hashlib over the path's bytes.
std::string python_project_id(const fs::path& path) {
  auto run = platform::testing::run_program(
      "/usr/bin/python3",
      {"-c",
       "import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest()[:32], end='')",
       path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

TEST(StartupGrid, DesktopSizeThenTheVariablesThenEightyByTwentyFour) {
  using Grid = std::optional<base::TerminalGrid>;
  // Both variables must be usable or neither counts: 120 columns without rows, or 70000 columns
  // beside a good 40 rows, fall back to 80x24. Blanks around a number and a leading plus sign are
  // accepted.
  struct Case {
    bool bridge;
    std::map<std::string, std::string> env;
    Grid desktop_after;
    base::TerminalGrid raw;
  } cases[] = {
      // A 0 is no size: the desktop size stays unknown and the start-up grid refuses it too.
      {true,
       {{"QUILLMOX_GUI_BRIDGE_COLS", "0"}, {"QUILLMOX_GUI_BRIDGE_ROWS", "30"}},
       std::nullopt,
       {80, 24}},
      // Without the bridge the variables still give the grid, but not the desktop size.
      {false,
       {{"QUILLMOX_GUI_BRIDGE_COLS", "120"}, {"QUILLMOX_GUI_BRIDGE_ROWS", "40"}},
       std::nullopt,
       {120, 40}},
      {true,
       {{"QUILLMOX_GUI_BRIDGE_COLS", " 120 "}, {"QUILLMOX_GUI_BRIDGE_ROWS", "+40"}},
       Grid({120, 40}),
       {120, 40}},
      {true, {{"QUILLMOX_GUI_BRIDGE_COLS", "120"}}, std::nullopt, {80, 24}},
      {true,
       {{"QUILLMOX_GUI_BRIDGE_COLS", "70000"}, {"QUILLMOX_GUI_BRIDGE_ROWS", "40"}},
       std::nullopt,
       {80, 24}},
      {false, {}, std::nullopt, {80, 24}},
  };
  for (const Case& c : cases) {
    const Grid bridge_size = bridge_size_variables(env_of(c.env));
    // A new cell for each case, so that a size seeded by one case cannot win over the variables of
    // the next.
    DesktopSizeCell desktop;
    seed_desktop_size(desktop, c.bridge, bridge_size);
    EXPECT_EQ(desktop.load(), c.desktop_after);
    EXPECT_EQ(startup_raw_grid(desktop.load(), bridge_size), c.raw);
  }
  // A desktop size already known wins over the variables.
  EXPECT_EQ(startup_raw_grid(base::TerminalGrid{100, 30}, base::TerminalGrid{120, 40}),
            (base::TerminalGrid{100, 30}));
}

// Root and id must both come from the resolved path; otherwise one project opened directly and
// through a link would count as two.
TEST(ProjectIdentity, ThroughASymbolicLinkIsThatOfTheTarget) {
  TempDir dir{"qm-main"};
  const fs::path real = dir.path() / "real project";
  fs::create_directories(real);
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(real, link);

  auto identity = project_identity(target_in(link));
  ASSERT_TRUE(identity) << identity.error().full_text();
  // The temporary directory may itself lie behind a link, so the expected path is resolved too.
  const fs::path canonical = fs::canonical(real);
  EXPECT_EQ(identity->root, canonical.string());
  EXPECT_EQ(identity->project_id, python_project_id(canonical));
  // These are the first 32 of the 64 hex digits of a SHA-256, that is 16 bytes.
  EXPECT_EQ(identity->project_id.size(), 32u);
  EXPECT_EQ(*project_identity(target_in(real)), *identity);
}

// The id is a digest of the text as given, so the paths need not exist and even the empty text has
// an id.
TEST(ProjectIdentity, IdOfAPathTextMatchesAnIndependentDigest) {
  for (const char* path : {"/", "/tmp/a b", "/srv/проект", ""}) {
    EXPECT_EQ(workspace::project_id_of_path(path), python_project_id(path)) << path;
  }
}

TEST(ProjectIdentity, TheRelayChildAndTheDesktopNameAProjectAlike) {
  TempDir dir{"qm-main"};
  const fs::path real = dir.path() / "proj";
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, dir.path() / "link");
  auto desktop = workspace::resolve_project_root((dir.path() / "link").string());
  // The two sides get different spellings of one directory: the desktop goes through the link, the
  // relay child goes down into sub and back up.
  auto relay = project_identity(target_in(real / "sub" / ".."));
  ASSERT_TRUE(desktop && relay);
  EXPECT_EQ(relay->project_id, desktop->project_id);
  EXPECT_EQ(relay->root, desktop->root);
}

TEST(ProjectIdentity, UnusableRootsGiveTheirTexts) {
  TempDir dir{"qm-main"};
  const fs::path file = dir.path() / "file";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is used.
  std::ofstream(file) << "x";
  struct Case {
    fs::path project;
    std::string error;
  } cases[] = {
      {dir.path() / "missing", "path was not found"},
      {file, "project root is not a directory"},
      {dir.path() / "dangling", "path was not found"},
  };
  // The table holds only the path; the link has to be made before the loop. It exists but its
  // target does not, which must read the same as a missing path.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  for (const Case& c : cases) {
    auto identity = project_identity(target_in(c.project));
    ASSERT_FALSE(identity) << c.project;
    EXPECT_EQ(identity.error().full_text(), c.error) << c.project;
  }
}

TEST(ProjectIdentity, WithoutAProjectItIsTheCurrentDirectory) {
  auto identity = project_identity(target_in(std::nullopt));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->root, fs::canonical(fs::current_path()).string());
}

TEST(SessionThreads, SpawnFailureTextCarriesTheSystemError) {
  EXPECT_EQ(thread_spawn_error(base::Error::from_errno(EAGAIN)).full_text(),
            "failed to spawn thread: " + base::Error::from_errno(EAGAIN).full_text());
  std::atomic<bool> ran{false};
  auto thread = spawn_session_thread([&] { ran = true; });
  ASSERT_TRUE(thread);
  // Joining first makes the load certain to see the write, and ends the thread while the captured
  // flag still exists.
  thread->join();
  EXPECT_TRUE(ran.load());
}

// A signal text wins over the code, whether that is 137 or 0; the code alone decides only when
// there is no signal.
TEST(AgentLines, ExitStatusDisplay) {
  EXPECT_EQ(exit_status_display({0, std::nullopt}), "Success");
  EXPECT_EQ(exit_status_display({7, std::nullopt}), "Exited with code 7");
  EXPECT_EQ(exit_status_display({137, "signal 9 (SIGKILL)"}), "Terminated by signal 9 (SIGKILL)");
  EXPECT_EQ(exit_status_display({0, "signal 15 (SIGTERM)"}), "Terminated by signal 15 (SIGTERM)");
}

TEST(AgentLines, StartAndSizeLines) {
  struct Case {
    std::vector<std::string> args;
    std::string list;
  } cases[] = {
      {{}, "[]"},
      {{"--model", "x"}, R"(["--model", "x"])"},
      {{"a\\b", "say \"hi\"", "l1\nl2\r\t", std::string("\x01\x1b\x7f", 3), "é"},
       R"(["a\\b", "say \"hi\"", "l1\nl2\r\t", "\u{1}\u{1b}\u{7f}", "é"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_arg_list(c.args), c.list);
  cli::TargetCommand target = target_in(std::nullopt);
  target.program = "codex";
  target.args = {"--no-alt-screen"};
  EXPECT_EQ(agent_started_line(target),
            R"(cli started codex ["--no-alt-screen"] in PTY; waiting for app input)");
  EXPECT_EQ(initial_size_line({4096, 64}),
            "size: initial PTY 4096x64 (cols x rows) taken from the local terminal");
}

TEST(AgentLines, OnlyTheShellKindIsPrimed) {
  // A PTY with no program on it is enough to supply a real writer.
  auto pair = platform::open_pty({80, 24});
  ASSERT_TRUE(pair) << pair.error().full_text();
  auto writer = pair->master.take_writer();
  ASSERT_TRUE(writer);
  std::vector<std::string> lines;
  // The vector has no lock, so this works only while the log is called on the test's own thread.
  const LogFunction log = [&](std::string_view level, std::string_view message) {
    lines.push_back(std::string(level) + " " + std::string(message));
  };
  // The kind must match exactly: a capital letter or a trailing blank already makes it something
  // other than the shell.
  for (const char* kind : {"Shell", "shell ", "codex"})
    prime_shell_prompt(cli::agent_profile(kind), *writer, log);
  EXPECT_TRUE(lines.empty());
  prime_shell_prompt(cli::agent_profile("shell"), *writer, log);
  EXPECT_EQ(lines,
            std::vector<std::string>{"INFO primed Windows shell prompt with an empty input line"});
}

TEST(SessionThreads, TheOutputThreadIsJoinedReportedOrDetachedAfterItsLimit) {
  std::vector<std::string> lines;
  const LogFunction log = [&](std::string_view level, std::string_view message) {
    lines.push_back(std::string(level) + " " + std::string(message));
  };
  // Short, so that the blocked thread reaches its limit soon. The other two joins allow 20
  // seconds, so that a slow machine does not detach a thread that is about to end.
  const OutputThreadJoin quick{std::chrono::milliseconds(100), std::chrono::milliseconds(5)};

  auto ended = platform::ResultThread::start([] { return base::Status(); });
  ASSERT_TRUE(ended);
  join_pty_output_thread(*ended, log, {std::chrono::seconds(20), std::chrono::milliseconds(5)});
  EXPECT_TRUE(lines.empty());

  // An exception leaving a plain std::thread would end the process; here it is kept until the
  // join, which logs its text.
  auto panicked = platform::ResultThread::start(
      []() -> base::Status { throw std::runtime_error("pump broke"); });
  ASSERT_TRUE(panicked);
  join_pty_output_thread(*panicked, log, {std::chrono::seconds(20), std::chrono::milliseconds(5)});
  EXPECT_EQ(lines, std::vector<std::string>{"ERROR PTY output thread panicked: pump broke"});

  lines.clear();
  // Shared and captured by value, because the detached thread may still read the flag after this
  // test has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto blocked = platform::ResultThread::start([release] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return base::Status();
  });
  ASSERT_TRUE(blocked);
  join_pty_output_thread(*blocked, log, quick);
  EXPECT_EQ(lines, std::vector<std::string>{"WARN PTY output thread still blocked after child "
                                            "exit; detaching to restore local terminal"});
  release->store(true);  // the detached thread ends on its own
}

}  // namespace
}  // namespace quillmox::relay_child
