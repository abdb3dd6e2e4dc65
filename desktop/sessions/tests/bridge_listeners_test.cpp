// The relay-state and project-terminal listeners over real loopback connections, the test playing
// the relay child with raw sockets; the events as exact texts on the headless host.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "gui_bridge/relay_state_line.hpp"
#include "gui_bridge/workspace_terminal_line.hpp"
#include "desktop/sessions/relay_state_listener.hpp"
#include "desktop/sessions/workspace_terminal_bridge.hpp"
#include "desktop/sessions/tests/bridge_fixtures.hpp"
#include "desktop/shell/headless_host.hpp"
#include "platform/piped_child.hpp"

namespace quillmox::desktop::sessions {
namespace {

using namespace std::chrono_literals;
namespace bridge = quillmox::gui_bridge;
using shell::HostEvent;
using namespace testing;

// Runs during static initialisation, before a test starts. With the signal ignored, writing to a
// socket the other end has closed returns an error; by default SIGPIPE would kill the whole test
// process.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// The child's end of one connection.
struct Peer {
  platform::TcpStream stream;
  // Connects in the constructor, so peers declared one after another connect in that order. The 10
  // s receive time-out turns a close that never comes into a failed expectation, not a hung test.
  explicit Peer(const std::string& address) {
    auto parsed = platform::parse_socket_address(address);
    EXPECT_TRUE(parsed);
    auto connected = platform::TcpStream::connect(*parsed, 10s);
    EXPECT_TRUE(connected);
    stream = std::move(*connected);
    EXPECT_TRUE(stream.set_receive_timeout(10s));
  }
  void send(std::string_view bytes) { EXPECT_TRUE(stream.write_all(bytes)); }
  // True when the desktop ends the connection.
  bool sees_end() {
    char buffer[4096];
    for (;;) {
      auto n = stream.receive(buffer, sizeof buffer);
      // A time-out means the connection is still open, so the answer is false. Another error, such
      // as a reset, counts as an end just like the zero-byte read below. Bytes received before the
      // end are thrown away.
      if (!n) return !platform::is_receive_timeout(n.error());
      if (*n == 0) return true;
    }
  }
  // Reads one byte at a time so that nothing after the newline is taken from the socket; the next
  // call then starts at the next line. If the stream ends or fails first, the partial line comes
  // back without its newline.
  std::string read_line() {
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
      auto n = stream.receive(&c, 1);
      if (!n || *n == 0) return line;
      line.push_back(c);
    }
    return line;
  }
};

// The encoded line already ends with its newline, so results can be sent as they are or joined.
// Passing another token gives a line that is well formed but not accepted.
std::string state_line(std::uint64_t revision,
                       bridge::GuiRelayState state = bridge::GuiRelayState::kPaired,
                       std::string token = kToken) {
  bridge::GuiRelayStateSnapshot s;
  s.revision = revision;
  s.state = state;
  return *bridge::encode_gui_relay_state_envelope(token, s);
}

// Keeps the order of arrival, so one comparison checks content, order and count together.
std::vector<std::string> payloads(const std::vector<HostEvent>& events) {
  std::vector<std::string> out;
  for (const HostEvent& e : events) out.push_back(e.payload);
  return out;
}

TEST(RelayStateListener, KeepsOnlyNewerRevisions) {
  RelayStateListener l;
  Peer child(l.address);
  // The second 5 and the 4 are not above the stored 5 and raise nothing; 6 is. With the 7 below,
  // five lines give three events.
  for (int r : {5, 5, 4, 6}) child.send(state_line(r));
  child.send(state_line(7, bridge::GuiRelayState::kWait));
  EXPECT_EQ(payloads(l.events("session://relay", 3)),
            (std::vector<std::string>{R"({"id":"s1","revision":5,"state":"paired"})",
                                      R"({"id":"s1","revision":6,"state":"paired"})",
                                      R"({"id":"s1","revision":7,"state":"wait"})"}));
  auto stored = l.cell.lock();
  // The cell holds the last accepted snapshot, which is what the next revision is measured
  // against.
  EXPECT_EQ((**stored)->revision, 7u);
}

TEST(RelayStateListener, AnyFirstRevisionAndTheErrorPayload) {
  RelayStateListener l;
  Peer child(l.address);
  // Revision 0 passes because nothing is stored yet; there is no minimum for the first one.
  child.send(state_line(0, bridge::GuiRelayState::kSyncing));
  bridge::GuiRelayStateSnapshot error;
  error.revision = 3;
  error.state = bridge::GuiRelayState::kError;
  error.code = "server_at_capacity";
  // An explicit false has to appear in the payload, while the message, not set yet, has to be left
  // out altogether.
  error.retryable = false;
  child.send(*bridge::encode_gui_relay_state_envelope(kToken, error));
  // The revision must rise, or this second error would be dropped as not newer and the message
  // would go unchecked.
  error.revision = 4;
  error.message = "full \"now\"";
  child.send(*bridge::encode_gui_relay_state_envelope(kToken, error));
  EXPECT_EQ(
      payloads(l.events("session://relay", 3)),
      (std::vector<std::string>{
          R"({"id":"s1","revision":0,"state":"syncing"})",
          R"({"id":"s1","revision":3,"state":"error","code":"server_at_capacity","retryable":false})",
          R"({"id":"s1","revision":4,"state":"error","code":"server_at_capacity","retryable":false,"message":"full \"now\""})"}));
}

TEST(RelayStateListener, AWrongTokenEndsTheConnectionAndTheStoredStateCarriesOver) {
  RelayStateListener l;
  {
    Peer child(l.address);
    child.send(state_line(6));
    EXPECT_EQ(l.events("session://relay", 1).size(), 1u);
    // The line is valid and newer except for its token. Revision 9 must be neither reported nor
    // stored: had it been stored, the 8 sent on the next connection would be dropped as older.
    child.send(state_line(9, bridge::GuiRelayState::kPaired, std::string(64, 'b')));
    EXPECT_TRUE(child.sees_end());
  }
  Peer again(l.address);
  again.send(state_line(6));  // unchanged: nothing new
  again.send(state_line(8));
  // The two events span both connections: 6 came over the first and 8 over the second.
  const auto events = l.events("session://relay", 2);
  EXPECT_EQ(payloads(events),
            (std::vector<std::string>{R"({"id":"s1","revision":6,"state":"paired"})",
                                      R"({"id":"s1","revision":8,"state":"paired"})"}));
}

TEST(RelayStateListener, LinesAreBoundedSkippedWhenUnreadableAndMayArriveInParts) {
  RelayStateListener l;
  // Lines of exactly the limit are read, one more byte ends the connection.
  const auto padded = [](std::uint64_t revision, std::size_t length) {
    bridge::GuiRelayStateSnapshot s;
    s.revision = revision;
    s.state = bridge::GuiRelayState::kPaired;
    // The empty message is set before measuring so that the field's name and quotes are part of
    // `bare`. Each 'm' then adds exactly one byte, as it needs no escaping, and `length - bare` of
    // them bring the line, newline included, to `length`.
    s.message = "";
    const std::size_t bare = bridge::encode_gui_relay_state_envelope(kToken, s)->size();
    s.message = std::string(length - bare, 'm');
    auto line = *bridge::encode_gui_relay_state_envelope(kToken, s);
    EXPECT_EQ(line.size(), length);
    return line;
  };
  {
    Peer child(l.address);
    child.send(padded(1, 65536));
    // Three lines that must be skipped without ending the connection: text that is not JSON, a
    // state that does not exist and a snapshot without a revision. The 9 in the second must not be
    // stored either, or revisions 2 to 4 would be dropped.
    child.send("not json\n{\"token\":\"" + kToken +
               "\",\"snapshot\":{\"revision\":9,\"state\":\"gone\"}}\n{\"token\":\"" + kToken +
               "\",\"snapshot\":{\"state\":\"paired\"}}\n");
    child.send(state_line(2) + state_line(3));  // one segment
    // The first 20 bytes stop inside the line. The listener has to keep them over a receive that
    // times out and join them to the rest, which gives revision 4.
    child.send(state_line(4).substr(0, 20));
    std::this_thread::sleep_for(100ms);  // longer than the receive time-out
    child.send(state_line(4).substr(20));
    // One byte over the limit: the connection ends and revision 5 never becomes an event.
    child.send(padded(5, 65537));
    EXPECT_TRUE(child.sees_end());
  }
  {
    Peer child(l.address);
    std::string last = state_line(6);
    // Removes the newline, so only the end of the stream finishes this line. Revision 6 must still
    // be read.
    last.pop_back();
    child.send(last);
    child.stream.shutdown();
  }
  const auto events = l.events("session://relay", 5);
  // Stops here on a wrong count, since the lines below index up to 4.
  ASSERT_EQ(events.size(), 5u);
  // The first 40 characters reach just past "paired"; what follows is the long run of 'm' in the
  // message.
  EXPECT_EQ(events[0].payload.substr(0, 40), R"({"id":"s1","revision":1,"state":"paired")");
  EXPECT_EQ(events[1].payload, R"({"id":"s1","revision":2,"state":"paired"})");
  EXPECT_EQ(events[2].payload, R"({"id":"s1","revision":3,"state":"paired"})");
  EXPECT_EQ(events[3].payload, R"({"id":"s1","revision":4,"state":"paired"})");
  EXPECT_EQ(events[4].payload, R"({"id":"s1","revision":6,"state":"paired"})");
}

TEST(RelayStateListener, ServesConnectionsSideBySideAndEndsWithTheSession) {
  RelayStateListener l;
  Peer first(l.address);
  first.send(state_line(1));
  // Waiting for each event before the next send fixes the order between the two connections.
  // Otherwise revision 3 on the first could be handled before 2 on the second, and 2 would be
  // dropped as older.
  EXPECT_EQ(l.events("session://relay", 1).size(), 1u);
  Peer second(l.address);  // while the first stays open
  second.send(state_line(2));
  EXPECT_EQ(l.events("session://relay", 2).size(), 2u);
  first.send(state_line(3));
  EXPECT_EQ(l.events("session://relay", 3).size(), 3u);
  // Stopping must end both open connections and also give up the port, so the connection attempt
  // at the end of the test has to fail.
  l.stop();
  EXPECT_TRUE(first.sees_end());
  EXPECT_TRUE(second.sees_end());
  auto parsed = platform::parse_socket_address(l.address);
  EXPECT_FALSE(platform::TcpStream::connect(*parsed, 1s));
}

// --- project terminal

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(TrimTerminalOutput, CutsOutsideSequencesAndCharacters) {
  // These 11 bytes reset the text attributes, move the cursor home and clear the screen. They go
  // in front of the tail because the output that set up the earlier screen has been cut away.
  const std::string prefix = "\x1b[0m\x1b[H\x1b[2J";
  struct Case {
    const char* name;
    std::string buffer;
    std::size_t cut;  // npos: empty tail
  };
  // The buffers are 2097160 bytes, 8 over the limit of 2097152. Room for the 11-byte prefix leaves
  // 2097141 bytes of tail, so the earliest cut, called M below, is 2097160 - 2097141 = 19.
  const std::string plain(2097150 + 10, 'a');
  std::string colour(2097160, 'a');
  colour.replace(15, 11, "\x1b[38;5;196m");  // spans M = 19, ends at 25
  std::string utf8(2097160, 'a');
  utf8.replace(18, 3, "\xe2\x82\xac");  // starts before M, continues past it
  std::string osc(2097160, 'a');
  // The command opens at 10 and has no terminator, so no position from 19 on lies outside it and
  // the tail is empty.
  osc.replace(10, 4, "\x1b]0;");  // never ended
  std::string dcs(2097160, 'a');
  dcs.replace(5, 2, "\x1bP");
  dcs.replace(30, 2, "\x1b\\");  // string ended by ESC backslash at 31
  std::string csi_after_esc(2097160, 'a');
  // The sequence opened at 17 is abandoned at the ESC at 20, which starts a new one. That one
  // takes the 'a' at 21 as its final byte, so the first position outside is 22.
  csi_after_esc.replace(17, 4, "\x1b[1\x1b");  // a new escape inside the sequence: ESC then 'a'
  const Case cases[] = {
      {"plain", plain, 19},
      {"colour sequence", colour, 26},
      {"utf-8 character", utf8, 21},
      {"open operating-system command", osc, std::string::npos},
      {"string ended by ESC \\", dcs, 32},
      {"escape restarts", csi_after_esc, 22},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> buffer = bytes_of(c.buffer);
    trim_terminal_output(buffer);
    std::string expected = prefix;
    if (c.cut != std::string::npos) expected += c.buffer.substr(c.cut);
    // The size is compared apart from the bytes, and the bytes through std::equal, so a failure
    // prints two numbers or a case name and not two megabytes of data.
    EXPECT_EQ(buffer.size(), expected.size()) << c.name;
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.begin(), expected.end()))
        << c.name;
  }
  // A buffer of exactly the limit is left alone, without a prefix.
  std::vector<std::uint8_t> small = bytes_of(std::string(2097152, 'a'));
  trim_terminal_output(small);
  EXPECT_EQ(small.size(), 2097152u);
  std::vector<std::uint8_t> exact = bytes_of(plain);
  trim_terminal_output(exact);
  // Here 2097160 - 19 = 2097141 bytes of tail plus the 11 of the prefix come to exactly the limit.
  EXPECT_EQ(exact.size(), 2097152u);
}

// The replay buffer fed like the listener feeds it, from random output rich in escapes, string
// terminators and UTF-8 lead and continuation bytes: after every append it is either within the
// bound untouched, or the reset prefix and a tail of what it held that starts at or after the
// earliest cut on a character start.
TEST(TrimTerminalOutput, KeepsAPrefixedTailOfWhatItHeldOnRandomOutput) {
  const std::string prefix = "\x1b[0m\x1b[H\x1b[2J";
  constexpr std::size_t kLimit = 4096;
  // Leaves room for the 11-byte prefix, so a trimmed buffer is at most 4096 bytes again.
  constexpr std::size_t kKeep = kLimit - 11;
  // Drawn at random, the bytes form whole, broken and nested sequences alike. The bytes e2 82 ac
  // and c3 a9 are characters only when they fall in that order; 80 and bf are the ends of the
  // continuation range.
  const std::uint8_t alphabet[] = {0x1b, '[',  ']',  'P',  '\\', 0x07, 'm',  ';',  '1', 'a',
                                   ' ',  0xe2, 0x82, 0xac, 0xc3, 0xa9, 0x80, 0xbf, '\n'};
  // The fixed seed makes each run produce the same bytes, so a failure can be repeated.
  std::mt19937 rng(27);
  std::vector<std::uint8_t> buffer;
  std::size_t trimmed = 0;
  for (int append = 0; append < 3000; ++append) {
    const std::size_t length = rng() % 700;
    for (std::size_t i = 0; i < length; ++i)
      buffer.push_back(alphabet[rng() % std::size(alphabet)]);
    const std::vector<std::uint8_t> before = buffer;
    trim_terminal_output(buffer, kLimit, kKeep);
    if (before.size() <= kLimit) {
      ASSERT_EQ(buffer, before);
      continue;
    }
    ++trimmed;
    ASSERT_GE(buffer.size(), prefix.size());
    ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), buffer.begin()));
    // The cut is worked out backwards from the tail's length. With 4500 bytes before and 4000
    // after, the tail is 3989 and the cut 511. A tail of at most 4085 is the same as a cut at or
    // after 4500 - 4085 = 415.
    const std::size_t tail = buffer.size() - prefix.size();
    ASSERT_LE(tail, kKeep);
    const std::size_t cut = before.size() - tail;
    ASSERT_TRUE(std::equal(buffer.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                           buffer.end(), before.begin() + static_cast<std::ptrdiff_t>(cut)));
    // With an empty tail the cut equals the old size, and reading that index would run past the
    // end.
    if (tail != 0) {
      ASSERT_FALSE(before[cut] >= 0x80 && before[cut] <= 0xbf);
    }
  }
  // Guards against a run that passes because the buffer seldom went over the limit and the checks
  // above were skipped.
  EXPECT_GT(trimmed, 1000u);
}

// Takes events only; lines carrying a command are passed to the encoder directly.
std::string event_line(const bridge::GuiWorkspaceTerminalEvent& event, std::string token = kToken) {
  return *bridge::encode_gui_workspace_terminal_envelope(token, event);
}

TEST(WorkspaceTerminalBridge, EventsKeepTheShellRecord) {
  TerminalListener l;
  Peer child(l.address);
  child.send(event_line(bridge::TerminalOutput{"A", bytes_of("early")}));  // no shell yet
  child.send(event_line(bridge::TerminalReady{}));
  child.send(event_line(bridge::TerminalStarted{"A"}));
  for (int i = 0; i < 5; ++i) child.send(event_line(bridge::TerminalOutput{"A", bytes_of("x")}));
  // Empty output is still an event and takes a sequence number, 6. The heartbeat after it raises
  // none.
  child.send(event_line(bridge::TerminalOutput{"A", {}}));
  child.send(event_line(bridge::TerminalHeartbeat{}));
  child.send(event_line(bridge::TerminalExit{"A", std::nullopt}));
  // A new shell empties the replay buffer but does not restart the numbering: B's first output
  // gets 7, after A's 1 to 6. From here on output for A is dropped as belonging to an old shell.
  child.send(event_line(bridge::TerminalStarted{"B"}));
  child.send(event_line(bridge::TerminalOutput{"A", bytes_of("stale")}));
  child.send(event_line(bridge::TerminalOutput{"B", {27, 91, 109}}));
  child.send(event_line(bridge::TerminalExit{"B", -2}));
  child.send(event_line(bridge::TerminalReady{}));
  // A command line from the child itself is dropped.
  child.send(*bridge::encode_gui_workspace_terminal_envelope(kToken, bridge::TerminalAttach{}));
  // Thirteen events are expected but fourteen are asked for, so an unwanted extra one has a chance
  // to show up in the comparison.
  const auto events = l.events("session://workspace-terminal", 14);
  EXPECT_EQ(payloads(events),
            (std::vector<std::string>{
                R"({"id":"s2","kind":"ready"})",
                R"({"id":"s2","kind":"started","shell_id":"A"})",
                R"({"id":"s2","kind":"output","shell_id":"A","data":[120],"output_seq":1})",
                R"({"id":"s2","kind":"output","shell_id":"A","data":[120],"output_seq":2})",
                R"({"id":"s2","kind":"output","shell_id":"A","data":[120],"output_seq":3})",
                R"({"id":"s2","kind":"output","shell_id":"A","data":[120],"output_seq":4})",
                R"({"id":"s2","kind":"output","shell_id":"A","data":[120],"output_seq":5})",
                R"({"id":"s2","kind":"output","shell_id":"A","data":[],"output_seq":6})",
                R"({"id":"s2","kind":"exit","shell_id":"A"})",
                R"({"id":"s2","kind":"started","shell_id":"B"})",
                R"({"id":"s2","kind":"output","shell_id":"B","data":[27,91,109],"output_seq":7})",
                R"({"id":"s2","kind":"exit","shell_id":"B","code":-2})",
                R"({"id":"s2","kind":"ready","shell_id":"B"})",
            }));
  auto state = l.cell->lock();
  // Only B's three bytes remain, A's five 'x' having gone when B started. The exit keeps the
  // buffer, and the later ready clears neither it nor the exit code.
  EXPECT_EQ((*state)->output_buffer, (std::vector<std::uint8_t>{27, 91, 109}));
  EXPECT_EQ((*state)->output_seq, 7u);
  EXPECT_TRUE((*state)->exited);
  EXPECT_EQ((*state)->exit_code, -2);
}

TEST(WorkspaceTerminalBridge, CommandsGoOnTheConnectionThatSaidReady) {
  TerminalListener l;
  // Before a child has said ready there is no connection to write to. That error differs from the
  // one for a session without a bridge, checked next.
  EXPECT_EQ(l.error_of(bridge::TerminalAttach{}), "workspace terminal bridge is not ready");
  EXPECT_EQ(send_workspace_terminal_command(l.sessions, "nope", bridge::TerminalAttach{})
                .error()
                .message(),
            "session nope has no workspace terminal bridge");
  {
    Peer first(l.address);
    first.send(event_line(bridge::TerminalReady{}));
    // The event shows that the listener has handled the ready line. Without this wait the command
    // below could come too early and be refused.
    l.events("session://workspace-terminal", 1);
    EXPECT_EQ(l.error_of(bridge::TerminalResize{1, 1}), "ok");
    EXPECT_EQ(
        first.read_line(),
        R"({"token":")" + kToken +
            R"(","message":{"direction":"command","payload":{"kind":"resize","cols":1,"rows":1}}})"
            "\n");
    first.send(event_line(bridge::TerminalReady{}));  // a second ready keeps commands working
    l.events("session://workspace-terminal", 2);
    EXPECT_EQ(l.error_of(bridge::TerminalDetach{}), "ok");
    EXPECT_NE(first.read_line().find(R"("kind":"detach")"), std::string::npos);
  }
  // The first connection has ended: its writer goes with it once the listener has seen the end.
  // Until then a command may still go into the closed connection or fail to, as the load decides.
  const std::string not_ready = "workspace terminal bridge is not ready";
  const auto deadline = soon();
  while (l.error_of(bridge::TerminalClose{}) != not_ready &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Asked once more because the loop also ends at the deadline, when the error may still be a
  // different one.
  EXPECT_EQ(l.error_of(bridge::TerminalClose{}), not_ready);
  Peer second(l.address);
  second.send(event_line(bridge::TerminalReady{}));
  l.events("session://workspace-terminal", 3);
  EXPECT_EQ(l.error_of(bridge::TerminalInput{bytes_of("ls\n")}), "ok");
  // Parsing the received line back checks that the input bytes survive the trip, newline included,
  // without fixing the exact text.
  auto line = bridge::parse_gui_workspace_terminal_envelope(second.read_line());
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message, bridge::GuiWorkspaceTerminalMessage(bridge::GuiWorkspaceTerminalCommand(
                               bridge::TerminalInput{bytes_of("ls\n")})));
}

TEST(WorkspaceTerminalBridge, AChildThatStopsReadingTimesTheCommandOut) {
  TerminalListener l;
  // Held by pointer so that this connection can be closed halfway through the test.
  auto stuck = std::make_unique<Peer>(l.address);
  stuck->send(event_line(bridge::TerminalReady{}));
  l.events("session://workspace-terminal", 1);
  const std::vector<std::uint8_t> chunk(2097152, 'x');
  std::string error = "ok";
  const auto started = std::chrono::steady_clock::now();
  // This peer reads nothing, so the first commands may succeed by filling the socket buffers until
  // a write times out. The loop stops at the first error; 64 rounds of 2 MiB bound it if none
  // comes.
  for (int i = 0; i < 64 && error == "ok"; ++i) error = l.error_of(bridge::TerminalInput{chunk});
  EXPECT_EQ(error, "failed to write workspace terminal command");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // That connection was ended; the child comes back and events flow again.
  EXPECT_TRUE(stuck->sees_end());
  stuck.reset();
  Peer child(l.address);
  child.send(event_line(bridge::TerminalReady{}));
  child.send(event_line(bridge::TerminalStarted{"C"}));
  // Three events in all: the ready of the stuck connection, then the ready and the started of the
  // new one.
  EXPECT_EQ(l.events("session://workspace-terminal", 3).size(), 3u);
  EXPECT_EQ(l.error_of(bridge::TerminalAttach{}), "ok");
}

TEST(WorkspaceTerminalBridge, AWrongTokenEndsTheConnection) {
  TerminalListener l;
  Peer child(l.address);
  child.send(event_line(bridge::TerminalReady{}));
  l.events("session://workspace-terminal", 1);
  // This connection has already shown the right token, so the test proves that later lines are
  // checked too.
  child.send(event_line(bridge::TerminalStarted{"Z"}, std::string(64, 'c')));
  EXPECT_TRUE(child.sees_end());
  const auto deadline = soon();
  // The child can see the close before the listener has let go of its writer, so the error is
  // polled for until the deadline.
  while (l.error_of(bridge::TerminalAttach{}) == "ok" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(l.error_of(bridge::TerminalAttach{}), "workspace terminal bridge is not ready");
  // Just the first ready; the started line with the wrong token raised nothing.
  EXPECT_EQ(l.host.events().size(), 1u);
}

// --- connections that never show the token

// Either listener with the child's first line and the event it raises.
struct AnyListener {
  std::unique_ptr<RelayStateListener> state;
  std::unique_ptr<TerminalListener> terminal;
  // Points at whichever of the two listeners was made. Both live on the heap, so the pointer stays
  // valid when this struct is moved.
  Listener* listener = nullptr;
  std::string first_line;
  std::string event;
};

AnyListener any_listener(bool relay_state, SessionThreadSettings settings) {
  AnyListener l;
  if (relay_state) {
    l.state = std::make_unique<RelayStateListener>(settings);
    l.listener = l.state.get();
    l.first_line = state_line(1);
    l.event = "session://relay";
  } else {
    l.terminal = std::make_unique<TerminalListener>(settings);
    l.listener = l.terminal.get();
    l.first_line = event_line(bridge::TerminalReady{});
    l.event = "session://workspace-terminal";
  }
  return l;
}

TEST(BridgeListeners, AConnectionWithoutTheTokenIsClosedWithinTwoSecondsWhileTheChildIsServed) {
  struct Squatter {
    const char* what;
    std::string sends;
  };
  const Squatter squatters[] = {
      {"silent", ""},
      {"unparsable lines", "hello\n{\"token\":1}\n"},
      {"a line never ended", "{\"token\":\"" + kToken},
  };
  for (bool relay_state : {true, false}) {
    for (const Squatter& squatter : squatters) {
      SCOPED_TRACE(std::string(relay_state ? "relay state, " : "project terminal, ") +
                   squatter.what);
      SessionThreadSettings settings = fast_settings();
      settings.token_deadline = 2s;  // the product's
      AnyListener l = any_listener(relay_state, settings);
      // Taken before connecting, so the measured time includes the connect and can only overstate
      // how long the connection was held.
      const auto connected = std::chrono::steady_clock::now();
      Peer other(l.listener->address);
      if (!squatter.sends.empty()) other.send(squatter.sends);
      // The child connects while the other connection is still open, so it must be served beside
      // it.
      Peer child(l.listener->address);
      child.send(l.first_line);
      EXPECT_EQ(l.listener->events(l.event, 1).size(), 1u);
      EXPECT_TRUE(other.sees_end());
      const auto held = std::chrono::steady_clock::now() - connected;
      // One second is allowed on top of the deadline for a loaded machine.
      EXPECT_LT(held, 3s) << "the deadline is 2 s";
      // The child, which showed the token, is not bound by the deadline.
      child.send(relay_state ? state_line(2) : event_line(bridge::TerminalStarted{"A"}));
      EXPECT_EQ(l.listener->events(l.event, 2).size(), 2u);
    }
  }
}

TEST(BridgeListeners, AFullListenerLetsTheOldestConnectionWithoutTheTokenGo) {
  for (bool relay_state : {true, false}) {
    SCOPED_TRACE(relay_state ? "relay state" : "project terminal");
    SessionThreadSettings settings = fast_settings();
    // Well beyond the 10 s for which a peer waits in a receive, so `sees_end` cannot succeed
    // because of the deadline.
    settings.token_deadline = 60s;  // only making room can let the child in
    settings.most_bridge_connections = 2;
    AnyListener l = any_listener(relay_state, settings);
    // Accepted in the order they connect.
    Peer oldest(l.listener->address);
    // Takes the second of the two places, so the child's connection finds the listener full and
    // the oldest has to go.
    Peer newer(l.listener->address);
    Peer child(l.listener->address);
    child.send(l.first_line);
    EXPECT_EQ(l.listener->events(l.event, 1).size(), 1u);
    EXPECT_TRUE(oldest.sees_end());
  }
}

// Another local user connects first and sends nothing (as root, through setpriv).
TEST(BridgeListeners, AnotherUsersSilentConnectionCannotKeepTheChildOut) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "running a connection as another user needs root (setpriv); not root here";
  }
  if (::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/setpriv (util-linux) is not installed";
  }
  for (bool relay_state : {true, false}) {
    SCOPED_TRACE(relay_state ? "relay state" : "project terminal");
    SessionThreadSettings settings = fast_settings();
    settings.token_deadline = 2s;
    AnyListener l = any_listener(relay_state, settings);
    const std::string& address = l.listener->address;
    const std::string port = address.substr(address.rfind(':') + 1);
    // Says "connected" once connected, then "ended N" when the desktop ends the connection, N
    // being the whole milliseconds it was held.
    const std::string script =
        "import socket, sys, time\n"
        "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
        "start = time.monotonic()\n"
        "print('connected', flush=True)\n"
        "s.settimeout(30)\n"
        "while s.recv(4096): pass\n"
        "print('ended', int((time.monotonic() - start) * 1000), flush=True)\n";
    // The script flushes each line because Python buffers output to a pipe. If nobody ends its
    // connection within 30 s, its receive raises an error and no "ended" line is printed, which
    // fails the check on that line below.
    platform::ChildCommand command("/usr/bin/setpriv");
    command.args({"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                  script, port});
    auto spawned = platform::spawn_piped(command);
    ASSERT_TRUE(spawned);
    // Reads byte by byte up to a newline, so the script's two lines are taken by separate calls.
    // When the script exits early the partial or empty line comes back.
    auto read_line = [&] {
      std::string line;
      char c;
      while (line.empty() || line.back() != '\n') {
        auto n = spawned->output->read(std::span<char>(&c, 1));
        if (!n || *n == 0) break;
        line.push_back(c);
      }
      return line;
    };
    // Makes sure the other user's connection is established before the child connects.
    ASSERT_EQ(read_line(), "connected\n");
    Peer child(address);
    child.send(l.first_line);
    EXPECT_EQ(l.listener->events(l.event, 1).size(), 1u);
    const std::string ended = read_line();
    ASSERT_TRUE(ended.starts_with("ended ")) << ended;
    // Skips the six characters of "ended "; std::stoi stops at the newline, so "ended 2004\n"
    // gives 2004.
    EXPECT_LT(std::stoi(ended.substr(6)), 3000) << "the deadline is 2 s";
    auto status = spawned->child.wait();
    ASSERT_TRUE(status);
  }
}

}  // namespace
}  // namespace quillmox::desktop::sessions
