// Relay sessions through create_session and the other session commands, with the stand-in relay
// child in place of this executable: what it is started with, the files it finds, the failures
// before it starts, and its input, output, bridges and end.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/commands/session_commands.hpp"
#include "desktop/commands/tests/session_fixture.hpp"
#include "platform/tests/temp_dir.hpp"
#include "stores/recent_store.hpp"

namespace quillmox::desktop::commands {
namespace {

using namespace std::chrono_literals;
using shell::CallAnswer;
using test_support::soon;
namespace fs = std::filesystem;
using platform::testing::read_file;

const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

constexpr std::string_view kRelay = "ws://relay.test/ws";

// What the stand-in child recorded at its start.
struct Record {
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::vector<std::string> files;
};

// Each line carries a prefix that selects its field, and arguments keep their order. An
// environment line is cut at its first `=`, so a value may itself contain one.
Record parse_record(const std::string& text) {
  Record record;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("arg:")) record.args.push_back(line.substr(4));
    if (line.starts_with("cwd:")) record.cwd = line.substr(4);
    if (line.starts_with("file:")) record.files.push_back(line.substr(5));
    if (line.starts_with("env:")) {
      const std::size_t equals = line.find('=');
      record.env[line.substr(4, equals - 4)] = line.substr(equals + 1);
    }
  }
  return record;
}

// The pids of this process's children, from every thread's list.
std::set<std::string> child_pids() {
  // Linux lists a child under the thread that created it, so reading one thread's list could miss
  // some. A set makes two snapshots comparable regardless of order.
  std::set<std::string> pids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream in(read_file(task.path() / "children"));
    for (std::string pid; in >> pid;) pids.insert(pid);
  }
  return pids;
}

// A JSON string of text that needs no escapes.
std::string json_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The working directory is a folder of the test's own: a child started without a project writes
// its files there.
class RelaySessions : public test_support::SessionCommands {
 protected:
  RelaySessions() {
    fs::create_directories(project() / ".quillmox");
    fs::current_path(work.path());
    ::setenv("QUILLMOX_FAKE_RELAY_RECORD", record_file().c_str(), 1);
    // The same path serves for running and for display here; the failure test sets them apart to
    // see which one the message uses.
    desktop.ctx().state.relay_executable = [] {
      return base::Result<sessions::RelayExecutable>(
          sessions::RelayExecutable{FAKE_RELAY_CHILD, FAKE_RELAY_CHILD});
    };
  }
  ~RelaySessions() override {
    // Each session's last event; the host must outlive it.
    for (const std::string& id : started) {
      call("close_session", "{\"id\":" + json_text(id) + "}");
      EXPECT_TRUE(wait_status(id)) << id;
    }
  }

  fs::path project() const { return work.path() / "project"; }
  fs::path state_dir() const { return project() / ".quillmox"; }
  fs::path record_file() const { return work.path() / "record.txt"; }

  // The project is passed as raw JSON so a case can send `null` or escapes. The relay is padded
  // with spaces to show that it is trimmed before use. A rejected start is not remembered, since
  // no status event would follow it.
  CallAnswer start(std::string_view id, std::string_view tool, std::string_view project_json) {
    const CallAnswer answer =
        create("{\"id\":" + json_text(id) + ",\"tool\":" + json_text(tool) +
               ",\"rows\":40,\"cols\":120,\"project\":" + std::string(project_json) +
               ",\"relay\":\"  " + std::string(kRelay) + " \"}");
    if (answer.ok) started.emplace_back(id);
    return answer;
  }
  // The record of the child that has just announced its link; taken away for the next one.
  Record take_record(std::string_view id) {
    // The link in the output is the signal that the record can be read. Removing the file
    // afterwards keeps a later call from reading this child's record as the next one's.
    EXPECT_TRUE(wait_output(id, "\x1b]9779;quillmox://pair?"));
    Record record = parse_record(read_file(record_file()));
    fs::remove(record_file());
    return record;
  }
  void close_and_wait(std::string_view id) {
    // Taken before the close, so an older status event cannot satisfy the wait. The count covers
    // events of every name, as the skip in `wait_status` does.
    const std::size_t before = desktop.host().events().size();
    EXPECT_EQ(call("close_session", "{\"id\":" + json_text(id) + "}"),
              CallAnswer::resolved("null"));
    EXPECT_TRUE(wait_status(id, before));
    std::erase(started, std::string(id));
  }
  // A status event of this session after the first `skip` events.
  bool wait_status(std::string_view id, std::size_t skip = 0) {
    const std::string head = "{\"id\":" + json_text(id) + ",";
    const auto deadline = soon();
    // Status events of other sessions count too, so one arrival proves nothing about this id. Each
    // round rescans the events, then waits for one status more than the last round, at most 50 ms,
    // until the overall deadline.
    for (std::size_t n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
      const auto events = desktop.host().events();
      for (std::size_t i = skip; i < events.size(); ++i) {
        if (events[i].name == "session://status" && events[i].payload.starts_with(head))
          return true;
      }
      desktop.host().wait_events("session://status", n, std::chrono::steady_clock::now() + 50ms);
    }
    return false;
  }
  // The log path lies under the project, or under the working directory when no project was given.
  static CallAnswer created(std::string_view id, std::string_view title, const fs::path& dir) {
    return CallAnswer::resolved("{\"id\":" + json_text(id) + ",\"title\":" + json_text(title) +
                                ",\"mode\":\"relay\",\"log_path\":" +
                                json_text((dir / ".quillmox" / "cli.log").string()) + "}");
  }

  platform::testing::TempDir work{"qm-relay-sessions"};
  std::vector<std::string> started;
};

TEST_F(RelaySessions, TheChildsArgumentsAndWorkingDirectory) {
  write_config(R"({"tools":[
    {"name":"mytool","cmd":"/opt/my","args":["-x","y"]},
    {"name":"bare","cmd":"/opt/bare","args":[]},
    {"name":"aider","cmd":"/opt/aider"}]})");
  const std::string d = project().string();
  const std::string relay(kRelay);
  struct Case {
    std::string tool;
    std::string project_json;
    std::vector<std::string> args;
    fs::path cwd;
  };
  // Built-in tools are named directly, while configured ones go through `tool` with `--cmd`. The
  // `--` separator appears only when there are extra arguments: an empty list and a missing one
  // both omit it. Whitespace around the project is trimmed, and a project of nothing but spaces,
  // including the wide space U+3000, counts as none, so the child runs in the test's own directory
  // without `--project`.
  const Case cases[] = {
      {"codex", json_text(d), {"__relay-session", "codex", "--project", d, "--relay", relay}, d},
      {"mytool",
       json_text(d),
       {"__relay-session", "tool", "mytool", "--cmd", "/opt/my", "--project", d, "--relay", relay,
        "--", "-x", "y"},
       d},
      {"bare",
       json_text("  " + d + "\\t\\n"),
       {"__relay-session", "tool", "bare", "--cmd", "/opt/bare", "--project", d, "--relay", relay},
       d},
      {"aider",
       json_text(" \\u3000 "),
       {"__relay-session", "tool", "aider", "--cmd", "/opt/aider", "--relay", relay},
       work.path()},
      {"shell", "null", {"__relay-session", "shell", "--relay", relay}, work.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string id = "r-" + c.tool;
    EXPECT_EQ(start(id, c.tool, c.project_json), created(id, c.tool, c.cwd));
    const Record record = take_record(id);
    EXPECT_EQ(record.args, c.args);
    EXPECT_EQ(fs::path(record.cwd), c.cwd);
    close_and_wait(id);
  }
}

TEST_F(RelaySessions, TheBridgeVariablesAndTheFilesTheChildFinds) {
  // Leftovers under the names this session will use, plus an unrelated file that must survive. An
  // old link file would otherwise be taken for the new child's link.
  for (const char* stale : {"pairing_url_codex_s1.txt", "gui-resize-codex-s1.txt",
                            "gui-resize-codex-s1.tmp", "keep.txt"}) {
    std::ofstream(state_dir() / stale) << "old";
  }
  ASSERT_TRUE(start("s1", "codex", json_text(project().string())).ok);
  const Record first = take_record("s1");
  // The stale files of this kind and id were gone, the first size was there.
  EXPECT_EQ(first.files, (std::vector<std::string>{"gui-resize-codex-s1.txt", "keep.txt"}));
  // The size file holds columns before rows, the reverse of the order in the request.
  EXPECT_EQ(read_file(state_dir() / "gui-resize-codex-s1.txt"), "120 40");
  EXPECT_FALSE(fs::exists(state_dir() / "gui-resize-codex-s1.tmp"));
  const std::map<std::string, std::string> expected_fixed = {
      {"QUILLMOX_GUI_BRIDGE", "1"},
      {"QUILLMOX_GUI_BRIDGE_COLS", "120"},
      {"QUILLMOX_GUI_BRIDGE_ROWS", "40"},
      {"QUILLMOX_GUI_BRIDGE_RESIZE_FILE", (state_dir() / "gui-resize-codex-s1.txt").string()},
      {"QUILLMOX_GUI_SESSION_ID", "s1"},
      {"QUILLMOX_GUI_PARENT_PID", std::to_string(::getpid())},
  };
  for (const auto& [name, value] : expected_fixed) EXPECT_EQ(first.env.at(name), value) << name;
  // Six fixed values, two addresses and two tokens make ten, so an extra recorded variable also
  // fails the test.
  EXPECT_EQ(first.env.size(), 10u);
  const std::regex address(R"(127\.0\.0\.1:[0-9]+)");
  EXPECT_TRUE(std::regex_match(first.env.at("QUILLMOX_GUI_STATE_ADDR"), address));
  EXPECT_TRUE(std::regex_match(first.env.at("QUILLMOX_GUI_WORKSPACE_TERMINAL_ADDR"), address));

  // A second session of another id: four tokens, all fresh.
  ASSERT_TRUE(start("s2", "codex", json_text(project().string())).ok);
  const Record second = take_record("s2");
  std::set<std::string> tokens;
  for (const Record* record : {&first, &second}) {
    for (const char* name : {"QUILLMOX_GUI_STATE_TOKEN", "QUILLMOX_GUI_WORKSPACE_TERMINAL_TOKEN"}) {
      EXPECT_TRUE(std::regex_match(record->env.at(name), std::regex("[0-9a-f]{64}"))) << name;
      tokens.insert(record->env.at(name));
    }
  }
  // A set drops duplicates, so four entries prove that no token is shared between the two sessions
  // or between the two bridges of one session.
  EXPECT_EQ(tokens.size(), 4u);

  // The child writes its link where the desktop watches; a resize rewrites the size file.
  EXPECT_TRUE(fs::exists(state_dir() / "pairing_url_codex_s1.txt"));
  EXPECT_EQ(call("resize_session", R"({"id":"s1","rows":30,"cols":100})"),
            CallAnswer::resolved("null"));
  EXPECT_EQ(read_file(state_dir() / "gui-resize-codex-s1.txt"), "100 30");
  EXPECT_FALSE(fs::exists(state_dir() / "gui-resize-codex-s1.tmp"));

  // Both starts are recorded, as the relay child also does.
  auto recents = stores::load_recent_records(config_dir() / "recent.json");
  ASSERT_TRUE(recents);
  // The two starts differ only in session id, which is not part of a recent record's identity, so
  // they share one record used twice.
  ASSERT_EQ(recents->size(), 1u);
  EXPECT_EQ((*recents)[0].relay, kRelay);
  EXPECT_EQ((*recents)[0].use_count, 2u);
}

// The desktop must not create `.quillmox` just to hold the size file, so a start here succeeds
// without one.
TEST_F(RelaySessions, AProjectWithoutAStateFolderGetsNoResizeFile) {
  const fs::path bare = work.path() / "bare";
  fs::create_directories(bare);
  ASSERT_TRUE(start("b", "shell", json_text(bare.string())).ok);
  EXPECT_THAT(take_record("b").files, ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(bare / ".quillmox" / "gui-resize-shell-b.txt"));
}

TEST_F(RelaySessions, FileNamesUseTheIdInFileNameForm) {
  const std::string long_id(70, 'k');
  // The form used in file names is cut to 64 characters; the 6 beyond that are lost there but
  // still needed to address the session.
  const std::string cut(64, 'k');
  ASSERT_TRUE(start(long_id, "codex", json_text(project().string())).ok);
  Record record = take_record(long_id);
  EXPECT_EQ(record.env.at("QUILLMOX_GUI_SESSION_ID"), cut);
  EXPECT_EQ(record.env.at("QUILLMOX_GUI_BRIDGE_RESIZE_FILE"),
            (state_dir() / ("gui-resize-codex-" + cut + ".txt")).string());
  EXPECT_TRUE(fs::exists(state_dir() / ("pairing_url_codex_" + cut + ".txt")));
  // The table keeps the whole id.
  EXPECT_EQ(call("write_session", "{\"id\":\"" + long_id + "\",\"data\":\"whole-id\\n\"}"),
            CallAnswer::resolved("null"));
  EXPECT_TRUE(wait_output(long_id, "whole-id"));

  // Neither character survives in the file name form, which leaves it empty. The size file then
  // keeps its trailing hyphen, while the link file drops the separator as well.
  ASSERT_TRUE(start("!!", "codex", json_text(project().string())).ok);
  record = take_record("!!");
  EXPECT_EQ(record.env.at("QUILLMOX_GUI_SESSION_ID"), "");
  EXPECT_EQ(record.env.at("QUILLMOX_GUI_BRIDGE_RESIZE_FILE"),
            (state_dir() / "gui-resize-codex-.txt").string());
  EXPECT_TRUE(fs::exists(state_dir() / "pairing_url_codex.txt"));
}

TEST_F(RelaySessions, FailuresInStepOrderLeaveNothingRunning) {
  write_config(R"({"tools":[{"name":"My Tool","cmd":"/opt/x"}]})");
  const fs::path stale = state_dir() / "pairing_url_codex_f.txt";
  std::ofstream(stale) << "old";
  const std::set<std::string> children_before = child_pids();

  // The executable is looked up first, so its failure is answered even though the tool name is not
  // spelled as configured.
  desktop.ctx().state.relay_executable = [] {
    return base::Result<sessions::RelayExecutable>(
        base::fail("无法定位 GUI 可执行文件：No such file or directory (os error 2)"));
  };
  EXPECT_EQ(
      start("f", "my tool", "null"),
      CallAnswer::rejected("无法定位 GUI 可执行文件：No such file or directory (os error 2)"));
  desktop.ctx().state.relay_executable = [] {
    return base::Result<sessions::RelayExecutable>(
        sessions::RelayExecutable{FAKE_RELAY_CHILD, "/shown/path"});
  };
  // The next failures follow the order of the steps: finding the tool, checking that its name can
  // be a session kind, then starting the child. `My Tool` is configured and so passes the first
  // check but not the second.
  EXPECT_EQ(start("f", "aider", json_text(project().string())),
            CallAnswer::rejected("unknown tool `aider`"));
  EXPECT_EQ(start("f", "My Tool", json_text(project().string())),
            CallAnswer::rejected("invalid session kind `My Tool`"));
  EXPECT_TRUE(fs::exists(stale));  // nothing was deleted before the kind was checked
  // The executable itself exists; the missing project directory makes the start fail. The message
  // shows the display path, not the path that was run.
  EXPECT_EQ(start("f", "codex", json_text((work.path() / "missing").string())),
            CallAnswer::rejected("failed to spawn relay child /shown/path"));

  EXPECT_EQ(child_pids(), children_before);
  // A failed start must leave no table entry, so the id is unknown to later writes.
  EXPECT_EQ(call("write_session", R"({"id":"f","data":"x"})"),
            CallAnswer::rejected("unknown session f"));
  EXPECT_EQ(call("get_relay_state", R"({"id":"f"})"), CallAnswer::resolved("null"));
}

TEST_F(RelaySessions, TheChildsInputOutputAndEnd) {
  ASSERT_TRUE(start("e", "codex", json_text(project().string())).ok);
  // The link from the output, then once more from the file the child wrote.
  const std::string pairing =
      R"({"id":"e","url":"quillmox://pair?relay=ws%3A%2F%2Frelay.test%2Fws&room=fake-room&pubkey=fake-key&token=fake-token&kind=codex"})";
  const auto pairings = desktop.host().wait_events("session://pairing", 2, soon());
  ASSERT_EQ(pairings.size(), 2u);
  EXPECT_EQ(pairings[0].payload, pairing);
  EXPECT_EQ(pairings[1].payload, pairing);
  EXPECT_EQ(call("write_session", R"({"id":"e","data":"hello relay\n"})"),
            CallAnswer::resolved("null"));
  EXPECT_TRUE(wait_output("e", "hello relay\n"));
  EXPECT_EQ(call("write_session", R"({"id":"e","data":"exit 3\n"})"), CallAnswer::resolved("null"));
  EXPECT_TRUE(wait_status("e"));
  // The exit code may be absent from the event, so both forms are accepted. `at(0)` throws if no
  // event came, rather than reading past an empty list.
  EXPECT_THAT(desktop.host().wait_events("session://status", 1, soon()).at(0).payload,
              ::testing::AnyOf(R"({"id":"e","state":"exited","code":3})",
                               R"({"id":"e","state":"exited"})"));
}

TEST_F(RelaySessions, RelayStateAndTheProjectTerminal) {
  ASSERT_TRUE(start("t", "codex", json_text(project().string())).ok);
  // Before the child reports anything the state is null and attaching is refused; the `state` and
  // `ready` lines below make the child report each in turn.
  EXPECT_EQ(call("get_relay_state", R"({"id":"t"})"), CallAnswer::resolved("null"));
  EXPECT_EQ(call("attach_workspace_terminal", R"({"id":"t"})"),
            CallAnswer::rejected("workspace terminal bridge is not ready"));

  call("write_session", R"({"id":"t","data":"state paired\n"})");
  const auto relay = desktop.host().wait_events("session://relay", 1, soon());
  ASSERT_EQ(relay.size(), 1u);
  EXPECT_EQ(relay[0].payload, R"({"id":"t","revision":1,"state":"paired"})");
  EXPECT_EQ(call("get_relay_state", R"({"id":"t"})"), CallAnswer::resolved(relay[0].payload));

  call("write_session", R"({"id":"t","data":"ready\n"})");
  ASSERT_EQ(desktop.host().wait_events("session://workspace-terminal", 1, soon()).size(), 1u);
  EXPECT_EQ(
      call("attach_workspace_terminal", R"({"id":"t"})"),
      CallAnswer::resolved(
          R"({"available":true,"shell_id":null,"data":[],"last_output_seq":0,"exited":false,"exit_code":null})"));
  EXPECT_EQ(call("detach_workspace_terminal", R"({"id":"t"})"), CallAnswer::resolved("null"));
  EXPECT_EQ(call("close_workspace_terminal", R"({"id":"t"})"), CallAnswer::resolved("null"));
  // Zero rows and columns are raised to 1, as the `command resize 1 1` in the output below shows.
  EXPECT_EQ(call("resize_workspace_terminal", R"({"id":"t","rows":0,"cols":0})"),
            CallAnswer::resolved("null"));
  // Input above 2 MiB is refused before anything goes out; 2 MiB reaches the child whole, in
  // command lines within the child's own line limit.
  for (std::size_t size : {std::size_t{2097153}, std::size_t{2097152}}) {
    std::string body = R"({"id":"t","data":[7)";
    for (std::size_t i = 1; i < size; ++i) body += ",7";
    body += "]}";
    EXPECT_EQ(desktop.call("write_workspace_terminal", std::string_view(body)).answer,
              size == 2097152 ? CallAnswer::resolved("null")
                              : CallAnswer::rejected("workspace terminal input exceeds 2 MiB"));
  }
  // Five pieces of 390144 bytes and one of 146432 add up to 2097152, the whole accepted input. The
  // expected text is contiguous, so output from the refused input between the resize and these
  // pieces would break the match.
  EXPECT_TRUE(wait_output("t",
                          "command attach\ncommand detach\ncommand close\ncommand resize 1 1\n"
                          "command input 390144\ncommand input 390144\ncommand input 390144\n"
                          "command input 390144\ncommand input 390144\ncommand input 146432\n"));
  EXPECT_EQ(output_of("t").find("command input 2097153"), std::string::npos);
}

TEST_F(RelaySessions, ClosingOneOfTwoLeavesTheOtherRunning) {
  ASSERT_TRUE(start("one", "codex", json_text(project().string())).ok);
  ASSERT_TRUE(start("two", "codex", json_text(project().string())).ok);
  // Makes sure the second child is running before the first is closed, since the point is what it
  // inherited at its start.
  EXPECT_TRUE(wait_output("two", "\x1b]9779;"));
  // The second child holds no end of the first one's pipes, so the first one's output ends.
  close_and_wait("one");
  EXPECT_EQ(call("write_session", R"({"id":"two","data":"still here\n"})"),
            CallAnswer::resolved("null"));
  EXPECT_TRUE(wait_output("two", "still here\n"));
}

TEST(OwnExecutable, IsThisProgramRunThroughProc) {
  // Uses no fixture, so the real lookup is tested. `/proc/self/exe` refers to the running program
  // even if its file is replaced or moved, while the link's target gives messages a readable path.
  auto own = sessions::own_executable();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->exec_path, "/proc/self/exe");
  EXPECT_EQ(own->display_path, fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace quillmox::desktop::commands
