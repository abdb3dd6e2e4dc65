// The session commands through the dispatcher on the headless host, with local sessions of
// /bin/sh on real pseudo-terminals and a configuration directory of the test's own.
#include "desktop/commands/session_commands.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui_bridge/bridge_line_reader.hpp"
#include "gui_bridge/relay_state_line.hpp"
#include "gui_bridge/workspace_terminal_line.hpp"
#include "desktop/commands/tests/command_fixture.hpp"
#include "desktop/commands/tests/session_fixture.hpp"
#include "desktop/sessions/session_threads.hpp"
#include "desktop/shell/stdio_host.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::desktop::commands {
namespace {

using namespace std::chrono_literals;
using shell::CallAnswer;
using test_support::Desktop;
using test_support::SessionCommands;
using test_support::soon;
namespace fs = std::filesystem;

// Runs while the program's globals are initialized, before a test body starts; the comma operator
// drops the result of `signal` and gives the constant its value. With SIGPIPE ignored, a write to
// a pipe or socket whose other end has gone fails with EPIPE instead of ending the whole test
// program.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// The output of a terminal ends as its child exits, a moment before the exit can be read: the
// code is then left out.
::testing::Matcher<std::string> exited(std::string_view id, int code) {
  // The object is left open here so that both accepted forms can be finished from it: for "s1" and
  // 7, either `{"id":"s1","state":"exited","code":7}` or the same without the code. A wrong code
  // still fails, since it matches neither.
  const std::string head = R"({"id":")" + std::string(id) + R"(","state":"exited")";
  return ::testing::AnyOf(head + ",\"code\":" + std::to_string(code) + "}", head + "}");
}

// The id and title are pasted in without JSON escaping, so callers must pass text that needs none.
// The mode and the null log path are fixed, which makes this the answer for local sessions only.
CallAnswer created(std::string_view id, std::string_view title) {
  return CallAnswer::resolved(R"({"id":")" + std::string(id) + R"(","title":")" +
                              std::string(title) + R"(","mode":"local","log_path":null})");
}

TEST_F(SessionCommands, ALocalShellRunsTakesInputAndEnds) {
  // An empty id asks for a generated one, and the first is s1. A relay made only of blanks counts
  // as no relay: the expected answer has mode local.
  EXPECT_EQ(create(R"({"id":"","tool":"shell","rows":24,"cols":80,"relay":"  "})"),
            created("s1", "shell"));
  EXPECT_EQ(call("write_session", R"({"id":"s1","data":""})"), CallAnswer::resolved("null"));
  // The raw string keeps `\n` as two characters, which the JSON reader turns into the newline that
  // submits the line. The terminal echoes what is typed, but the echo holds `$((6*7))`, so finding
  // hi-42 shows that the shell ran the command.
  EXPECT_EQ(call("write_session", R"({"id":"s1","data":"echo hi-$((6*7))\n"})"),
            CallAnswer::resolved("null"));
  EXPECT_TRUE(wait_output("s1", "hi-42"));
  // The resize has to come before `stty size` is typed, because the shell's report of 30 rows and
  // 100 columns is what proves that it reached the terminal.
  EXPECT_EQ(call("resize_session", R"({"id":"s1","rows":30,"cols":100})"),
            CallAnswer::resolved("null"));
  EXPECT_EQ(call("write_session", R"({"id":"s1","data":"stty size; exit 7\n"})"),
            CallAnswer::resolved("null"));
  EXPECT_TRUE(wait_output("s1", "30 100"));
  // Waits for the first status event, which the shell's own `exit 7` brings without a close.
  EXPECT_THAT(desktop.host().wait_events("session://status", 1, soon()).at(0).payload,
              exited("s1", 7));
  // Local sessions are not recorded.
  EXPECT_FALSE(fs::exists(config_dir() / "recent.json"));
  // The shell has already exited here, and closing its session still answers null.
  EXPECT_EQ(call("close_session", R"({"id":"s1"})"), CallAnswer::resolved("null"));
}

// Rows and columns are raised separately: 0 by 0 becomes 1 by 1, while 0 by 80 becomes 1 by 80 and
// keeps its width.
TEST_F(SessionCommands, AZeroSizeStartsAtOne) {
  EXPECT_EQ(create(R"({"id":"a","tool":"shell","rows":0,"cols":0})"), created("a", "shell"));
  EXPECT_EQ(create(R"({"id":"b","tool":"shell","rows":0,"cols":80})"), created("b", "shell"));
  call("write_session", R"({"id":"a","data":"stty size\n"})");
  call("write_session", R"({"id":"b","data":"stty size\n"})");
  // The line end is part of the match, so a width such as 10 could not pass for 1. It is a
  // carriage return and a newline because the terminal adds the first on output.
  EXPECT_TRUE(wait_output("a", "1 1\r\n"));
  EXPECT_TRUE(wait_output("b", "1 80\r\n"));
  call("close_session", R"({"id":"a"})");
  call("close_session", R"({"id":"b"})");
  // Waits until both closed sessions have reported their end, so neither is still running when the
  // fixture takes the host down.
  EXPECT_EQ(desktop.host().wait_events("session://status", 2, soon()).size(), 2u);
}

// Traces the counter behind generated ids. The first call takes 1; the call with its own id and
// the two that fail on the broken configuration take nothing; the three refused after the
// configuration was read take 2, 3 and 4; the last call is therefore s5.
TEST_F(SessionCommands, GeneratedIdsCountOnlyCallsPastTheConfiguration) {
  EXPECT_EQ(create(R"({"id":"","tool":"shell","rows":5,"cols":5})"), created("s1", "shell"));
  EXPECT_EQ(create(R"({"id":"mine","tool":"shell","rows":5,"cols":5})"), created("mine", "shell"));
  // The configuration is read again by later calls: the same desktop that has just created two
  // sessions now fails on the new text.
  write_config("{broken");
  const std::string parse_error = "failed to parse " + (config_dir() / "config.json").string();
  EXPECT_EQ(create(R"({"id":"","tool":"shell","rows":5,"cols":5})"),
            CallAnswer::rejected(parse_error));
  // The relay request gets the same parse error as the local one, so the configuration is read
  // before the relay matters.
  EXPECT_EQ(create(R"({"id":"x","tool":"shell","rows":5,"cols":5,"relay":"ws://h"})"),
            CallAnswer::rejected(parse_error));
  write_config(R"({"tools":[{"name":"My Tool","cmd":"/bin/sh"}]})");
  // A failure after the id was chosen uses its number up.
  EXPECT_EQ(create(R"({"id":"","tool":"aider","rows":5,"cols":5})"),
            CallAnswer::rejected("unknown tool `aider`"));
  // This tool is found in the configuration, unlike aider, and is refused later because its name
  // with a space cannot serve as a session kind. Hence the different text.
  EXPECT_EQ(create(R"({"id":"","tool":"My Tool","rows":5,"cols":5})"),
            CallAnswer::rejected("invalid session kind `My Tool`"));
  EXPECT_EQ(create(R"({"id":"","tool":"aider","rows":5,"cols":5,"relay":"ws://h"})"),
            CallAnswer::rejected("unknown tool `aider`"));
  EXPECT_EQ(create(R"({"id":"","tool":"shell","rows":5,"cols":5})"), created("s5", "shell"));
  // Only these three calls started a session, so three closes and three status events account for
  // everything; a refused call that had left a session behind would not show up in this list.
  for (const char* id : {"s1", "mine", "s5"}) {
    EXPECT_EQ(call("close_session", std::string(R"({"id":")") + id + "\"}"),
              CallAnswer::resolved("null"));
  }
  EXPECT_EQ(desktop.host().wait_events("session://status", 3, soon()).size(), 3u);
}

TEST_F(SessionCommands, ACustomToolIsTitledByItsName) {
  // The arguments reach /bin/sh as `-c` and `printf custom`, so the output proves that they were
  // passed on along with the command.
  write_config(R"({"tools":[{"name":"echoer","cmd":"/bin/sh","args":["-c","printf custom"]}]})");
  // The title is the tool's name, not its command, and a null project is accepted like a missing
  // one.
  EXPECT_EQ(create(R"({"id":"c","tool":"echoer","rows":5,"cols":5,"project":null})"),
            created("c", "echoer"));
  EXPECT_TRUE(wait_output("c", "custom"));
  // The command ends by itself, so the status arrives without a close and its code, if present, is
  // 0.
  EXPECT_THAT(desktop.host().wait_events("session://status", 1, soon()).at(0).payload,
              exited("c", 0));
}

TEST_F(SessionCommands, ClosingIsAlwaysNullAndStillBringsTheStatus) {
  EXPECT_EQ(create(R"({"id":"s","tool":"shell","rows":5,"cols":5})"), created("s", "shell"));
  EXPECT_EQ(call("close_session", R"({"id":"s"})"), CallAnswer::resolved("null"));
  // Closing again, or closing an id that was not created, is not an error, so a caller need not
  // know whether the session has already gone.
  EXPECT_EQ(call("close_session", R"({"id":"s"})"), CallAnswer::resolved("null"));
  EXPECT_EQ(call("close_session", R"({"id":"never"})"), CallAnswer::resolved("null"));
  const auto status = desktop.host().wait_events("session://status", 1, soon());
  // Stops the test when no event came, since the next check indexes the first one. The expected
  // code follows the shell convention of 128 plus the signal number: SIGHUP is 1, which gives 129.
  ASSERT_EQ(status.size(), 1u);
  // Hung up as a closed terminal's shell is: SIGHUP ends it.
  EXPECT_THAT(status[0].payload, exited("s", 128 + SIGHUP));
  // Unlike closing, writing and resizing need a session that is still known, and they name the
  // missing id in the refusal.
  EXPECT_EQ(call("write_session", R"({"id":"s","data":"x"})"),
            CallAnswer::rejected("unknown session s"));
  EXPECT_EQ(call("resize_session", R"({"id":"s","rows":1,"cols":1})"),
            CallAnswer::rejected("unknown session s"));
}

TEST_F(SessionCommands, TheOptionsRecord) {
  // Builds the refusal for a bad `opts` argument: the prefix is the same for each case and only
  // the reason differs.
  const auto invalid = [](std::string_view reason) {
    return CallAnswer::rejected("invalid args `opts` for command `create_session`: " +
                                std::string(reason));
  };
  EXPECT_EQ(create(R"({"tool":"shell","rows":1,"cols":1})"), invalid("missing field `id`"));
  EXPECT_EQ(create(R"({"id":"","rows":1,"cols":1})"), invalid("missing field `tool`"));
  EXPECT_EQ(create(R"({"id":"","tool":"shell","cols":1})"), invalid("missing field `rows`"));
  EXPECT_EQ(create(R"({"id":"","tool":"shell","rows":1})"), invalid("missing field `cols`"));
  // Sizes are 16-bit unsigned numbers with a maximum of 65535, so 70000 is refused rather than
  // wrapped to 4464.
  EXPECT_EQ(create(R"({"id":"","tool":"shell","rows":1,"cols":70000})"),
            invalid("invalid value: integer `70000`, expected u16"));
  // The project may be left out or null, but when it is given it has to be a string.
  EXPECT_EQ(create(R"({"id":"","tool":"shell","rows":1,"cols":1,"project":5})"),
            invalid("invalid type: integer `5`, expected a string"));
  EXPECT_EQ(create(R"("shell")"),
            invalid("invalid type: string \"shell\", expected struct CreateOpts"));
  // No generated id was used by the refused calls.
  EXPECT_EQ(create(R"({"id":"","tool":"shell","rows":1,"cols":1,"extra":{"a":[1]}})"),
            created("s1", "shell"));
  // The session made by the last call is a real shell, so it is closed and its end awaited before
  // the fixture goes.
  call("close_session", R"({"id":"s1"})");
  EXPECT_EQ(desktop.host().wait_events("session://status", 1, soon()).size(), 1u);
}

// A relay session whose child is the test: its output a pipe, its bridges raw connections.
class RelaySessionCommands : public SessionCommands {
 protected:
  // A child that does nothing on resize or kill and never reports an exit. The session's end is
  // thus decided by the test, through the close command and the output pipe.
  struct NoChild final : sessions::SessionChild {
    base::Status resize(std::uint16_t, std::uint16_t) override { return {}; }
    base::Status kill() override { return {}; }
    std::optional<std::uint32_t> try_wait() override { return std::nullopt; }
  };
  // Owns the descriptor and closes it on destruction. A read of 0 bytes is passed on as a count of
  // zero, which is how a pipe tells that its last write end was closed.
  struct PipeOutput final : sessions::OutputReader {
    int fd;
    explicit PipeOutput(int f) : fd(f) {}
    ~PipeOutput() override { ::close(fd); }
    base::Result<std::size_t> read(std::span<char> buffer) override {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // Checked before the cast below: -1 turned into an unsigned size would look like an enormous
      // count.
      if (n < 0) return base::fail_errno(errno);
      return static_cast<std::size_t>(n);
    }
  };

  RelaySessionCommands() {
    int fds[2];
    // The close-on-exec flag keeps both ends out of shells started by other sessions in these
    // tests. An inherited write end would hold the pipe open after the test closed its own.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    output_writer_ = fds[1];
    sessions::RelayBridge bridge;
    bridge.pairing_link_file = config_home.path() / "no-link.txt";
    auto state = platform::TcpListener::bind_loopback();
    auto terminal = platform::TcpListener::bind_loopback();
    // The address is read before the listener is moved into the bridge two lines below; afterwards
    // `state` no longer holds it.
    bridge.relay_state_address = *state->local_address();
    // The two bridges get different tokens, 64 ones here and 64 twos for the terminal, so a line
    // sent with the wrong one can be told apart.
    bridge.relay_state_token = std::string(64, '1');
    bridge.relay_state_listener = std::move(*state);
    bridge.workspace_terminal_address = *terminal->local_address();
    bridge.workspace_terminal_token = std::string(64, '2');
    bridge.workspace_terminal_listener = std::move(*terminal);
    // Copies of both addresses are kept for the tests, because the bridge is moved into the
    // session start further down.
    state_address = bridge.relay_state_address;
    terminal_address = bridge.workspace_terminal_address;
    sessions::SessionStart start;
    start.id = "r1";
    start.output = std::make_unique<PipeOutput>(fds[0]);
    start.input = std::make_unique<sessions::PipeInput>(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    start.child = std::make_shared<NoChild>();
    start.bridge = std::move(bridge);
    sessions::spawn_session_threads(desktop.ctx().state.sessions, desktop.ctx().host_link,
                                    std::move(start));
  }
  // Runs before the base fixture's members are destroyed, so the desktop is still usable. The
  // session is closed first, then the write end, which gives the reader its end of file, and only
  // then is the last status awaited.
  ~RelaySessionCommands() override {
    call("close_session", R"({"id":"r1"})");
    ::close(output_writer_);
    // The pump's last event; the host must outlive it.
    const auto deadline = soon();
    // Other sessions may report first, so each round asks for one more status than the last. If
    // l's event is the only one, round 1 returns it without a match and round 2 waits for the
    // next. The deadline is shared by the rounds, which bounds the total wait.
    for (std::size_t n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
      const auto statuses = desktop.host().wait_events("session://status", n, deadline);
      if (std::ranges::any_of(statuses, [](const shell::HostEvent& e) {
            return e.payload.starts_with(R"({"id":"r1")");
          })) {
        break;
      }
    }
  }

  static platform::TcpStream connect(const std::string& address) {
    // Connecting and receiving are both limited to ten seconds, so a bridge that stays silent
    // fails the test instead of hanging it.
    auto stream = platform::TcpStream::connect(*platform::parse_socket_address(address), 10s);
    EXPECT_TRUE(stream);
    EXPECT_TRUE(stream->set_receive_timeout(10s));
    return std::move(*stream);
  }
  // The command the child decodes from its next line.
  static gui_bridge::GuiWorkspaceTerminalMessage next_command(
      gui_bridge::BridgeLineReader& reader) {
    std::string line;
    // Takes exactly one line from the connection, so a test has to read its commands in the order
    // they were sent; an unread one would be taken for the next.
    EXPECT_EQ(reader.next(line), gui_bridge::LineOutcome::kLine);
    auto envelope = gui_bridge::parse_gui_workspace_terminal_envelope(line);
    EXPECT_TRUE(envelope);
    EXPECT_EQ(envelope->token, std::string(64, '2'));
    return envelope ? envelope->message : gui_bridge::GuiWorkspaceTerminalMessage{};
  }

  std::string state_address;
  std::string terminal_address;
  int output_writer_ = -1;
};

TEST_F(RelaySessionCommands, RelayStateIsNullUntilTheChildReports) {
  // Null stands for three cases here: a relay session without a report yet, an unknown id, and a
  // local session. Attaching a terminal is stricter and refuses the local session by name.
  EXPECT_EQ(call("get_relay_state", R"({"id":"r1"})"), CallAnswer::resolved("null"));
  EXPECT_EQ(call("get_relay_state", R"({"id":"nope"})"), CallAnswer::resolved("null"));
  EXPECT_EQ(create(R"({"id":"l","tool":"shell","rows":5,"cols":5})"), created("l", "shell"));
  EXPECT_EQ(call("get_relay_state", R"({"id":"l"})"), CallAnswer::resolved("null"));
  EXPECT_EQ(call("attach_workspace_terminal", R"({"id":"l"})"),
            CallAnswer::rejected("session l has no workspace terminal bridge"));
  call("close_session", R"({"id":"l"})");
  platform::TcpStream child = connect(state_address);
  gui_bridge::GuiRelayStateSnapshot paired;
  paired.revision = 2;
  paired.state = gui_bridge::GuiRelayState::kPaired;
  ASSERT_TRUE(
      child.write_all(*gui_bridge::encode_gui_relay_state_envelope(std::string(64, '1'), paired)));
  // The report travels over a socket to another thread, so its event is awaited before the state
  // is asked for. The command must then answer the very text the event carried.
  const auto events = desktop.host().wait_events("session://relay", 1, soon());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"id":"r1","revision":2,"state":"paired"})");
  EXPECT_EQ(call("get_relay_state", R"({"id":"r1"})"), CallAnswer::resolved(events[0].payload));
}

TEST_F(RelaySessionCommands, TheProjectTerminalCommands) {
  namespace gb = quillmox::gui_bridge;
  // The listener exists already, but no child has connected and reported ready, so attaching is
  // refused.
  EXPECT_EQ(call("attach_workspace_terminal", R"({"id":"r1"})"),
            CallAnswer::rejected("workspace terminal bridge is not ready"));
  platform::TcpStream child = connect(terminal_address);
  // The relay child's own line limit: every command the desktop sends must fit it.
  gui_bridge::BridgeLineReader commands(child, gui_bridge::kBridgeLongestLine);
  ASSERT_TRUE(child.write_all(
      *gb::encode_gui_workspace_terminal_envelope(std::string(64, '2'), gb::TerminalReady{})));
  // This event shows that the desktop has taken in the ready message; without the wait, the attach
  // below could still be refused as not ready.
  desktop.host().wait_events("session://workspace-terminal", 1, soon());
  EXPECT_EQ(
      call("attach_workspace_terminal", R"({"id":"r1"})"),
      CallAnswer::resolved(
          R"({"available":true,"shell_id":null,"data":[],"last_output_seq":0,"exited":false,"exit_code":null})"));
  // Attaching answers the page and also sends a command to the child. It is read off here so that
  // the following reads line up with the commands they check.
  EXPECT_EQ(next_command(commands),
            gb::GuiWorkspaceTerminalMessage(gb::GuiWorkspaceTerminalCommand(gb::TerminalAttach{})));
  const std::pair<std::string_view, gb::GuiWorkspaceTerminalCommand> sent[] = {
      {"detach_workspace_terminal", gb::TerminalDetach{}},
      {"close_workspace_terminal", gb::TerminalClose{}},
  };
  for (const auto& [name, command] : sent) {
    EXPECT_EQ(call(name, R"({"id":"r1"})"), CallAnswer::resolved("null"));
    EXPECT_EQ(next_command(commands), gb::GuiWorkspaceTerminalMessage(command));
  }
  // As with a new session's size, zero is raised to one in each direction before the command goes
  // out.
  EXPECT_EQ(call("resize_workspace_terminal", R"({"id":"r1","rows":0,"cols":0})"),
            CallAnswer::resolved("null"));
  EXPECT_EQ(next_command(commands), gb::GuiWorkspaceTerminalMessage(
                                        gb::GuiWorkspaceTerminalCommand(gb::TerminalResize{1, 1})));
  // Exactly 2 MiB is sent, in order, in lines the child accepts; one byte more is refused before
  // anything goes out. The call is read from the page's text as the loopback host reads it, which
  // holds the bytes as bytes.
  const auto byte_at = [](std::size_t i) { return static_cast<std::uint8_t>(i % 251); };
  // 2097152 is 2 * 1024 * 1024 and 2097153 is one more. The oversized input goes first, so the
  // accepted one also shows that a refusal leaves the bridge working.
  for (std::size_t size : {std::size_t{2097153}, std::size_t{2097152}}) {
    // The first byte, 0, is written out so that the loop can start at 1 and put a comma before
    // each number. The values repeat every 251 bytes (index 250 gives 250, index 251 gives 0), so
    // chunks of a power-of-two size do not all look alike.
    std::string line = R"({"call":1,"cmd":"write_workspace_terminal","args":{"id":"r1","data":[0)";
    for (std::size_t i = 1; i < size; ++i) line += "," + std::to_string(byte_at(i));
    line += "]}}";
    auto call = shell::parse_call_line(line);
    ASSERT_TRUE(call);
    // Refers into the call's body, so it may only be used until the body is moved into the
    // dispatcher below.
    const auto& args = std::get<base::json::Value>(call->body);
    ASSERT_NE(args.members().at(1).value.byte_items(), nullptr);
    const auto answer = desktop.call(call->cmd, std::move(call->body)).answer;
    if (size == 2097153) {
      EXPECT_EQ(answer, CallAnswer::rejected("workspace terminal input exceeds 2 MiB"));
    } else {
      // The answer comes before this thread has read any of the input, so the call must not wait
      // for the child to drain it.
      EXPECT_EQ(answer, CallAnswer::resolved("null"));
    }
  }
  std::vector<std::uint8_t> expected(2097152);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = byte_at(i);
  std::vector<std::uint8_t> received;
  // The input may arrive in several messages. The checks inside stop the test on another kind of
  // command or on an empty one, so each round adds bytes and the loop cannot spin without
  // progress.
  while (received.size() < expected.size()) {
    const auto message = next_command(commands);
    const auto* command = std::get_if<gb::GuiWorkspaceTerminalCommand>(&message);
    const auto* input = command ? std::get_if<gb::TerminalInput>(command) : nullptr;
    ASSERT_NE(input, nullptr);
    ASSERT_FALSE(input->bytes.empty());
    received.insert(received.end(), input->bytes.begin(), input->bytes.end());
  }
  EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace quillmox::desktop::commands
