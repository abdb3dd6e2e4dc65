// The relay-state and workspace-terminal channels as the relay child uses them, each run in a
// probe process of its own (so its threads can be counted), against a listener playing the
// desktop.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gui_bridge/relay_state_reporter.hpp"
#include "platform/tests/loopback_listener.hpp"
#include "platform/tests/run_program.hpp"

namespace quillmox::gui_bridge {
namespace {

using platform::testing::LoopbackListener;
using platform::testing::PeerConnection;
using Env = std::map<std::string, std::optional<std::string>>;

// Lists the five bridge variables for a probe. A nullopt value unsets the name in the child, so
// nothing inherited from the test's own environment gets through. With the defaults the terminal
// channel stays off, which is why a probe given only state settings counts two threads.
Env bridge_env(const std::string& state_addr, const std::string& state_token,
               const std::optional<std::string>& terminal_addr = std::nullopt,
               const std::string& terminal_token = "") {
  return {{"QUILLMOX_GUI_STATE_ADDR", state_addr},
          {"QUILLMOX_GUI_STATE_TOKEN", state_token},
          {"QUILLMOX_GUI_WORKSPACE_TERMINAL_ADDR", terminal_addr},
          {"QUILLMOX_GUI_WORKSPACE_TERMINAL_TOKEN", terminal_token},
          {"QUILLMOX_GUI_PARENT_PID", std::nullopt}};
}

// A probe that stays alive (its last action is wait-stdin) until `finish` closes its input.
class RunningProbe {
 public:
  // Forks the probe with pipes on its standard input and output. The pipe ends are close-on-exec,
  // so after execv the probe holds only the copies that dup2 puts on 0 and 1. Without that flag it
  // would inherit the write end of its own input, and wait-stdin would never see the end.
  RunningProbe(std::vector<std::string> actions, const Env& env) {
    actions.push_back("wait-stdin");
    int input[2], output[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    std::vector<std::string> words{BRIDGE_PROBE};
    words.insert(words.end(), actions.begin(), actions.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      // Runs in the child only, so the test process keeps its own environment unchanged for the
      // next probe.
      for (const auto& [name, value] : env) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
      }
      // The pointers borrow the buffers of `words`, which must not change or go away before execv.
      // The list has to end in a null pointer.
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = output[0];
  }
  ~RunningProbe() {
    finish();
    ::close(output_);
  }
  // One line of the probe's standard output (blocks until it is written).
  std::string read_output_line() {
    // Reads byte by byte so that nothing after the newline is taken from the pipe and lost to the
    // next call. At the end of output it returns what it has, which may be empty.
    std::string line;
    char c;
    while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Closes the probe's input to end wait-stdin, then reaps the process. The result is the exit
  // code, or 1000 plus the signal number, so death by signal 9 gives 1009. wait-stdin comes last,
  // so a probe still busy with an earlier action keeps this call blocked. A second call returns
  // the stored status, which lets the destructor run after an explicit finish.
  int finish() {
    if (pid_ < 0) return status_;
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int status_ = -1;
};

// `snapshot` is the inside of the object, without its braces. Lines are compared as text, so the
// order of the keys matters.
std::string state_line(const std::string& token, const std::string& snapshot) {
  return "{\"token\":\"" + token + "\",\"snapshot\":{" + snapshot + "}}\n";
}

TEST(RelayStateChannel, FirstReportCarriesRevisionOne) {
  LoopbackListener listener;
  // The spaces in the token must arrive untouched: a token is sent as given, not trimmed.
  RunningProbe probe({"state:paired"}, bridge_env(listener.address(), " tok en "));
  PeerConnection peer = listener.accept();
  EXPECT_EQ(peer.read_line(), state_line(" tok en ", "\"revision\":1,\"state\":\"paired\""));
  EXPECT_EQ(probe.finish(), 0);
}

TEST(RelayStateChannel, ReportsBeforeTheDesktopListensArriveAsOneLineTheLast) {
  // The listener has an address but doesn't accept connections until listen(), so the reports have
  // to wait in the probe.
  LoopbackListener listener(false);
  RunningProbe probe({"state:wait", "state:syncing", "state:paired", "threads"},
                     bridge_env(listener.address(), "T"));
  // "threads" prints after the three reports: from then on all three are queued.
  EXPECT_EQ(probe.read_output_line(), "2");
  listener.listen();
  PeerConnection peer = listener.accept();
  // Revisions count reports, not lines: three reports collapse into one line, and it carries
  // number 3.
  EXPECT_EQ(peer.read_line(), state_line("T", "\"revision\":3,\"state\":\"paired\""));
  // The probe has to end before the next read, which would otherwise wait for a further line
  // instead of seeing the end of the connection.
  EXPECT_EQ(probe.finish(), 0);
  EXPECT_EQ(peer.read_line(), std::nullopt);  // nothing else was written
}

TEST(RelayStateChannel, ErrorStateIsRefusedAndAnEmptyCodeIsSentAsUnknown) {
  LoopbackListener listener;
  // The probe splits at the first colon after "error:", so "error::" gives an empty code and an
  // empty message.
  RunningProbe probe({"state:error", "error::", "error:E42:it broke"},
                     bridge_env(listener.address(), "T"));
  PeerConnection peer = listener.accept();
  auto first = peer.read_line();
  ASSERT_TRUE(first);
  // Revision 1 went to the refused error state; the writer may collapse 2 into 3.
  std::string second = state_line("T",
                                  "\"revision\":2,\"state\":\"error\",\"code\":\"unknown\","
                                  "\"retryable\":false,\"message\":\"\"");
  std::string third = state_line("T",
                                 "\"revision\":3,\"state\":\"error\",\"code\":\"E42\","
                                 "\"retryable\":false,\"message\":\"it broke\"");
  // If revision 2 was written by itself, revision 3 must follow. Otherwise the first line must
  // already be revision 3.
  if (*first == second) EXPECT_EQ(peer.read_line(), third);
  else EXPECT_EQ(*first, third);
}

TEST(RelayStateChannel, LongErrorTextsAreCutAtCharacterBoundaries) {
  LoopbackListener listener;
  // The probe builds 255 'c' and then a two-byte character at bytes 256 and 257, and likewise 8191
  // 'm' before such a character. A cut at 256 or 8192 would split it, so it is dropped whole and
  // 255 and 8191 bytes remain.
  RunningProbe probe({"error-long:256:8192"}, bridge_env(listener.address(), "T"));
  PeerConnection peer = listener.accept();
  EXPECT_EQ(
      peer.read_line(),
      state_line("T", "\"revision\":1,\"state\":\"error\",\"code\":\"" + std::string(255, 'c') +
                          "\",\"retryable\":true,\"message\":\"" + std::string(8191, 'm') + "\""));
}

TEST(RelayStateChannel, CutKeepsWholeCharacters) {
  EXPECT_EQ(cut_at_utf8_boundary("abc", 3), "abc");
  EXPECT_EQ(cut_at_utf8_boundary("abcd", 3), "abc");
  EXPECT_EQ(cut_at_utf8_boundary("a\xc3\xa9z", 2), "a");
  EXPECT_EQ(cut_at_utf8_boundary("a\xc3\xa9z", 3), "a\xc3\xa9");
  // The limit counts bytes, not characters. Five bytes hold one three-byte character and part of a
  // second, so three bytes remain.
  EXPECT_EQ(cut_at_utf8_boundary("\xe2\x82\xac\xe2\x82\xac", 5), "\xe2\x82\xac");
  EXPECT_EQ(cut_at_utf8_boundary("\xf0\x9f\x98\x80", 3), "");
}

TEST(BridgeChannels, BadSettingsLeaveTheChannelOffWithoutAThread) {
  LoopbackListener listener;
  const std::string good = listener.address();
  // `port` keeps its colon, so "localhost" + port differs from the good address only in naming the
  // host instead of giving its number.
  const std::string port = good.substr(good.find(':'));
  struct Case {
    std::string addr;
    std::string token;
  } cases[] = {{"localhost" + port, "T"},
               {" " + good, "T"},
               {good + " ", "T"},
               {good, ""},
               {"", "T"},
               {"[::1]", "T"}};
  // Both channels get the same bad pair, and the probe also reports a state into the channel that
  // is off. A count of 1 is the main thread alone, so neither channel started a writer and the
  // report did no harm.
  for (const Case& c : cases) {
    auto run = platform::testing::run_program(BRIDGE_PROBE, {"init", "state:wait", "threads"},
                                              bridge_env(c.addr, c.token, c.addr, c.token));
    EXPECT_EQ(run.out, "1\n") << '"' << c.addr << "\" \"" << c.token << '"';
  }
}

TEST(BridgeChannels, OpeningBothChannelsStartsOneWriterEach) {
  LoopbackListener state_listener;
  LoopbackListener terminal_listener;
  auto run = platform::testing::run_program(
      BRIDGE_PROBE, {"init", "threads"},
      bridge_env(state_listener.address(), "T", terminal_listener.address(), "W"));
  // The main thread, the relay-state writer, the workspace-terminal writer and, once it has
  // connected, that connection's reader.
  EXPECT_TRUE(run.out == "3\n" || run.out == "4\n") << run.out;
}

TEST(WorkspaceTerminalChannel, ReadyFirstThenAHeartbeatAfterAQuietSecond) {
  LoopbackListener listener;
  // The empty state address and token keep the relay-state channel off, so the one connection
  // accepted here is the terminal's.
  RunningProbe probe({"init"}, bridge_env("", "", listener.address(), "W"));
  PeerConnection peer = listener.accept();
  const std::string prefix = "{\"token\":\"W\",\"message\":{\"direction\":\"event\",\"payload\":";
  EXPECT_EQ(peer.read_line(), prefix + "{\"kind\":\"ready\"}}}\n");
  EXPECT_EQ(peer.read_line(), prefix + "{\"kind\":\"heartbeat\"}}}\n");
}

TEST(WorkspaceTerminalChannel, EventsAreWrittenAfterReadyAndCommandsReachThePoll) {
  LoopbackListener listener;
  // poll-until:3 returns after exactly three commands, so a skipped line that wrongly counted as a
  // command would show up in the printed output.
  RunningProbe probe({"init", "event-output:sh1:hi", "poll-until:3"},
                     bridge_env("", "", listener.address(), "W"));
  PeerConnection peer = listener.accept();
  const std::string prefix = "{\"token\":\"W\",\"message\":{\"direction\":\"event\",\"payload\":";
  EXPECT_EQ(peer.read_line(), prefix + "{\"kind\":\"ready\"}}}\n");
  // The bytes "hi" travel as base64, "aGk=". The event was queued right after init, yet ready
  // still has to come first.
  EXPECT_EQ(peer.read_line(),
            prefix + "{\"kind\":\"output\",\"shell_id\":\"sh1\",\"bytes\":\"aGk=\"}}}\n");
  const std::string command =
      "{\"token\":\"W\",\"message\":{\"direction\":\"command\",\"payload\":";
  // Two lines in one segment, with a line that does not decode and an event line in between.
  ASSERT_TRUE(peer.write(command + "{\"kind\":\"attach\"}}}\nnot json\n" + prefix +
                         "{\"kind\":\"ready\"}}}\n" + command +
                         "{\"kind\":\"resize\",\"cols\":120,\"rows\":40}}}\n" + command +
                         "{\"kind\":\"input\",\"bytes\":\"bHM=\"}}}\r\n"));
  // The undecodable line and the event line are skipped without ending the connection. The last
  // command ends in "\r\n" and still decodes.
  EXPECT_EQ(probe.read_output_line(), "attach");
  EXPECT_EQ(probe.read_output_line(), "resize 120 40");
  EXPECT_EQ(probe.read_output_line(), "input ls");
}

TEST(WorkspaceTerminalChannel, AWrongTokenOrAPrefixOfItEndsTheReaderAndTheWriterReconnects) {
  LoopbackListener listener;
  RunningProbe probe({"init"}, bridge_env("", "", listener.address(), "WW"));
  const std::string ready =
      "{\"token\":\"WW\",\"message\":{\"direction\":\"event\",\"payload\":{\"kind\":\"ready\"}}}\n";
  PeerConnection peer = listener.accept();
  EXPECT_EQ(peer.read_line(), ready);
  // The tokens cover a prefix of "WW", a different last byte, different case, and the right token
  // with one byte more.
  for (std::string token : {"W", "WX", "ww", "WWW"}) {
    ASSERT_TRUE(peer.write("{\"token\":\"" + token +
                           "\",\"message\":{\"direction\":\"command\",\"payload\":{\"kind\":"
                           "\"attach\"}}}\n"));
    EXPECT_TRUE(peer.wait_for_end()) << token;
    // One bad token costs the whole connection, so each case needs a new one, and ready is sent
    // again at its start.
    peer = listener.accept();
    EXPECT_EQ(peer.read_line(), ready) << token;
  }
}

}  // namespace
}  // namespace quillmox::gui_bridge
