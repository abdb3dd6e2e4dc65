// The executable as the desktop and the relay child start it: exact standard error and status.

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/argparse/parser.hpp"
#include "cli/command_line/localize.hpp"
#include "desktop/autostart/autostart.hpp"
#include "platform/tests/run_program.hpp"
#include "platform/tests/temp_dir.hpp"
#include "testing/relay/loopback_relay.hpp"

namespace quillmox::entry {
namespace {

namespace fs = std::filesystem;
using platform::testing::ProgramRun;
using platform::testing::read_file;
using platform::testing::run_program;
using platform::testing::TempDir;

// An empty optional means the child runs without that variable, so a display, host choice or
// locale set where the tests run cannot change the expected text. LC_ALL and LC_MESSAGES have to
// go because both outrank LANG, which the language tests set.
const std::map<std::string, std::optional<std::string>> kPlainEnvironment = {
    {"QUILLMOX_GUI_PARENT_PID", std::nullopt},
    {"QUILLMOX_GUI_STATE_ADDR", std::nullopt},
    {"QUILLMOX_GUI_WORKSPACE_TERMINAL_ADDR", std::nullopt},
    {"QUILLMOX_DESKTOP_HOST", std::nullopt},
    {"DISPLAY", std::nullopt},
    {"WAYLAND_DISPLAY", std::nullopt},
    {"LC_ALL", std::nullopt},
    {"LC_MESSAGES", std::nullopt},
    {"LANG", "C.UTF-8"},
};

ProgramRun run_quillmox(const std::vector<std::string>& args,
                        std::map<std::string, std::optional<std::string>> env = kPlainEnvironment) {
  return run_program(QUILLMOX_EXE, args, env);
}

// The first case stops at the marker, the second names a subcommand but no relay. Comparing all of
// standard error also proves that nothing else is printed.
TEST(ProcessEntry, RelayChildRefusalsPrintOneErrorLineAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"__relay-session"}, "relay session error: no subcommand provided\n"},
      {{"__relay-session", "shell"}, "relay session error: relay session requires --relay <url>\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = run_quillmox(c.args);
    EXPECT_EQ(run.err, c.err) << c.args.size();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
  }
}

TEST(ProcessEntry, ARefusedFirstConnectEndsTheRunAndLeavesTheOlderRecordByteForByte) {
  auto started = quillmox::testing::LoopbackRelay::start();
  ASSERT_TRUE(started);
  std::unique_ptr<quillmox::testing::LoopbackRelay> relay = std::move(*started);
  // The relay is running but refuses the upgrade, so the child reaches a live address and still
  // fails its first connection.
  relay->set_upgrade_mode(quillmox::testing::UpgradeMode::kRefuse);
  TempDir dir{"qm-process"};
  const fs::path project = dir.path() / "project";
  const fs::path record = project / ".quillmox" / "session_shell.json";
  fs::create_directories(record.parent_path());
  const std::string older = "{\"version\": 1, \"older\": true}\n";
  // The temporary stream closes at the end of this statement, so the record is complete on disk
  // before the child starts.
  std::ofstream(record, std::ios::binary) << older;

  auto env = kPlainEnvironment;
  // Points into the temporary folder, where a later check can see that the failed start created no
  // configuration.
  env["XDG_CONFIG_HOME"] = (dir.path() / "config").string();
  ProgramRun run = run_quillmox(
      {"__relay-session", "shell", "--relay", relay->ws_base_url(), "--project", project.string()},
      env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("relay session error: initial relay connection failed; "))
      << run.err;
  EXPECT_NE(run.err.find(" was not started. Start or check the relay, then run quillmox again: "),
            std::string::npos)
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(read_file(record), older);
  EXPECT_FALSE(fs::exists(dir.path() / "config"));
  EXPECT_EQ(relay->counters().cli_joins, 0u);
}

// `recent` gets past the argument parser, so its refusal has to come from a later step; that is
// why the common prefix is required and the parse failure text is ruled out.
TEST(ProcessEntry, SubcommandWithoutASessionIsRefusedWithItsTargetError) {
  ProgramRun run = run_quillmox({"__relay-session", "recent"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("relay session error: ", 0), 0u) << run.err;
  EXPECT_EQ(run.err.find("failed to parse"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.back(), '\n');
}

TEST(ProcessEntry, HelpIsARefusedArgumentListInTheChosenLanguage) {
  auto env = kPlainEnvironment;
  env["LANG"] = "zh_CN.UTF-8";
  ProgramRun run = run_quillmox({"__relay-session", "--help"}, env);
  // The expected text comes from the same parser, run in this process without the marker and with
  // a program name first. `true` goes with the child's zh_CN locale.
  auto expected = cli::argparse::parse(cli::build_cli_command(true), {"quillmox", "--help"});
  ASSERT_FALSE(expected);
  EXPECT_EQ(run.err, "relay session error: failed to parse relay arguments: " +
                         expected.error().text + "\n");
  EXPECT_EQ(run.status, 1);
}

TEST(ProcessEntry, UnknownOptionGivesTheParserErrorInEnglishWithTheUsageLine) {
  auto env = kPlainEnvironment;
  env["LANG"] = "zh_CN.UTF-8";
  ProgramRun run = run_quillmox({"__relay-session", "shell", "--bogus"}, env);
  auto expected =
      cli::argparse::parse(cli::build_cli_command(true), {"quillmox", "shell", "--bogus"});
  ASSERT_FALSE(expected);
  EXPECT_EQ(run.err, "relay session error: failed to parse relay arguments: " +
                         expected.error().text + "\n");
  // LANG asks for Chinese here too, so the literal English usage line shows that the locale does
  // not translate this error.
  EXPECT_NE(run.err.find("Usage: quillmox"), std::string::npos) << run.err;
  EXPECT_EQ(run.status, 1);
}

// Each cause is joined with a colon and a space, and the line break inside the second one is
// printed as it is, so this error spans two lines.
TEST(ProcessEntry, SessionErrorPrintsEveryCauseInOrder) {
  ProgramRun run =
      run_program(FAKE_SESSION_PROBE, {"__relay-session", "codex", "--relay", "wss://r.example"},
                  kPlainEnvironment);
  EXPECT_EQ(run.err,
            "relay session error: outer failure: first cause: second cause\nwith a line break: "
            "relay wss://r.example\n");
  EXPECT_EQ(run.status, 1);
}

TEST(ProcessEntry, AnythingButTheExactMarkerFirstStartsTheDesktop) {
  const std::string desktop =
      "error while running QuillMox GUI: cannot open a display (DISPLAY and WAYLAND_DISPLAY are "
      "unset)\n";
  // No arguments, another letter case, an extra character, a missing underscore, the marker in
  // second place, and an ordinary option. With no display each run ends with the desktop's error
  // and status 101, where a refused relay child would exit with 1.
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"__Relay-session"},
                                        {"__relay-session2"},
                                        {"_relay-session"},
                                        {"shell", "__relay-session"},
                                        {"--help"}}) {
    ProgramRun run = run_quillmox(args);
    EXPECT_EQ(run.err, desktop) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(run.status, 101);
  }
}

// The executable alone in a folder is whole: it carries its window module, so its window path
// gets as far as the built one's (here: no display).
TEST(ProcessEntry, TheExecutableAloneCarriesItsWindowModule) {
  TempDir dir("qm-executable-alone");
  const fs::path alone = dir.path() / "quillmox";
  // A hard link gives the same executable a path in an otherwise empty folder without copying it;
  // a symbolic link would resolve back to the build folder.
  fs::create_hard_link(QUILLMOX_EXE, alone);

  ProgramRun window = run_program(alone.string(), {}, kPlainEnvironment);
  EXPECT_EQ(window.err, run_quillmox({}).err);
  // Equal errors alone would also pass if both runs failed to load the module, so that failure is
  // ruled out by its text.
  EXPECT_EQ(window.err.find("window module"), std::string::npos) << window.err;
  EXPECT_EQ(window.status, 101);

  ProgramRun relay_child =
      run_program(alone.string(), {"__relay-session", "--help"}, kPlainEnvironment);
  EXPECT_EQ(relay_child.err, run_quillmox({"__relay-session", "--help"}).err);
  EXPECT_EQ(relay_child.status, 1);

  auto headless_env = kPlainEnvironment;
  // This host needs no display, so the run can succeed; the XDG folders below keep its files
  // inside the temporary folder.
  headless_env["QUILLMOX_DESKTOP_HOST"] = "stdio";
  for (const char* folder : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    headless_env[folder] = (dir.path() / folder).string();
  }
  ProgramRun headless = run_program(alone.string(), {}, headless_env);
  EXPECT_EQ(headless.status, 0) << headless.err;
}

// The libraries the loader maps at start-up, as it lists them for ldd: none of those opened on
// first use, so a relay child that never needs them never maps them.
TEST(ProcessEntry, StartsWithoutTheLibrariesOpenedOnFirstUse) {
  auto env = kPlainEnvironment;
  // With this set, the glibc loader prints the libraries it maps and exits without running the
  // program. Hence status 0, although the marker alone would otherwise be refused with status 1.
  env["LD_TRACE_LOADED_OBJECTS"] = "1";
  const ProgramRun listed = run_program(QUILLMOX_EXE, {"__relay-session"}, env);
  ASSERT_EQ(listed.status, 0) << listed.err;
  // A library that must be listed: without this check, an empty listing would pass all the absence
  // checks below.
  EXPECT_NE(listed.out.find("libcrypto.so"), std::string::npos) << listed.out;
  for (const char* library :
       {"libcurl.so", "libsqlite3.so", "libarchive.so", "libpng16.so", "libjpeg.so", "libgif.so",
        "libwebp.so", "libwebpdemux.so", "liblzma.so", "libbz2.so"}) {
    EXPECT_EQ(listed.out.find(library), std::string::npos) << library << " in\n" << listed.out;
  }
}

// Start at login names the program by the path it runs from: once it was moved (or the entry
// names a program that is gone), its next start writes the entry for where it is now.
TEST(ProcessEntry, TheLoginEntryFollowsTheProgramWhenItMoves) {
  TempDir dir("qm-login-entry");
  // The space in both folder names makes the test cover a program path that needs quoting in the
  // entry.
  fs::create_directories(dir.path() / "old place");
  fs::create_directories(dir.path() / "new place");
  const fs::path first = dir.path() / "old place" / "quillmox";
  const fs::path moved = dir.path() / "new place" / "quillmox";
  fs::create_hard_link(QUILLMOX_EXE, first);

  auto env = kPlainEnvironment;
  env["QUILLMOX_DESKTOP_HOST"] = "stdio";
  for (const char* folder : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    env[folder] = (dir.path() / folder).string();
  }
  const fs::path entry =
      dir.path() / "XDG_CONFIG_HOME" / "autostart" / "app.quillmox.desktop.desktop";
  fs::create_directories(entry.parent_path());
  // Start at login is already on, but for a program that does not exist, so the first run has to
  // rewrite the entry.
  std::ofstream(entry) << desktop::autostart::autostart_entry("QuillMox", "/gone/quillmox");

  ProgramRun run = run_program(first.string(), {}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(entry), desktop::autostart::autostart_entry("QuillMox", first.string()));

  // After the move the entry still names the old place, which no longer holds a program, until the
  // next run corrects it.
  fs::rename(first, moved);
  run = run_program(moved.string(), {}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(entry), desktop::autostart::autostart_entry("QuillMox", moved.string()));
  // The comparison above builds its expected text with the program's own function; this one spells
  // out the quoted line, so a mistake in that function cannot hide.
  EXPECT_NE(read_file(entry).find("Exec=\"" + moved.string() + "\"\n"), std::string::npos);

  // Switched off, it stays off wherever the program runs from.
  std::ofstream(entry) << "[Desktop Entry]\nExec=/gone/quillmox\nHidden=true\n";
  fs::rename(moved, first);
  run = run_program(first.string(), {}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  // Exec still names a missing program, so the unchanged bytes show that `Hidden=true` outweighs a
  // stale path.
  EXPECT_EQ(read_file(entry), "[Desktop Entry]\nExec=/gone/quillmox\nHidden=true\n");
}

}  // namespace
}  // namespace quillmox::entry
