// The bridge threads' behaviour against a listener playing the desktop, with a fake line format.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "gui_bridge/relay_state_stream.hpp"
#include "gui_bridge/workspace_terminal_stream.hpp"
#include "gui_bridge/tests/fake_wire.hpp"
#include "platform/tests/loopback_listener.hpp"

namespace quillmox::gui_bridge {
namespace {

using platform::testing::LoopbackListener;
using platform::testing::PeerConnection;
using testing::FakeWire;
using namespace std::chrono_literals;

platform::SocketAddress address_of(const LoopbackListener& listener) {
  return *platform::parse_socket_address(listener.address());
}

// ---- relay state ----

struct RelayStateWriter {
  // Runs the relay-state loop on a thread of its own, fed through `sender`. The receiver is moved
  // into the lambda, which therefore has to be mutable to move it on into the loop.
  explicit RelayStateWriter(const LoopbackListener& listener, LineWriter write = write_whole_line) {
    auto [tx, rx] = platform::make_blocking_queue<int>();
    sender.emplace(std::move(tx));
    thread = std::thread([rx = std::move(rx), address = address_of(listener), write]() mutable {
      stream_gui_relay_state<int>(
          std::move(rx), address, "tok",
          [](const std::string& token, int value) -> base::Result<std::string> {
            // A negative number plays a snapshot that cannot be encoded.
            if (value < 0) return base::fail("cannot encode");
            return token + ":" + std::to_string(value) + "\n";
          },
          RelayStateTimings{500ms, 5ms}, write);
    });
  }
  ~RelayStateWriter() {
    // The sender must go before the join: the closed queue is what tells the loop to stop, and
    // joining first would wait for it without end.
    sender.reset();
    thread.join();
  }
  void report(int value) {
    ASSERT_EQ(sender->try_send(value), platform::BlockingSendOutcome::kSent);
  }

  std::optional<platform::BlockingQueueSender<int>> sender;
  std::thread thread;
};

TEST(RelayStateStream, BacklogBeforeTheDesktopListensArrivesAsTheNewestLineOnly) {
  LoopbackListener listener(false);
  RelayStateWriter writer(listener);
  writer.report(1);
  writer.report(2);
  writer.report(3);
  listener.listen();
  PeerConnection peer = listener.accept();
  EXPECT_EQ(peer.read_line(), "tok:3\n");
  // Reported only after 3 has been read, so the two cannot collapse into one line.
  writer.report(4);
  EXPECT_EQ(peer.read_line(), "tok:4\n");
}

TEST(RelayStateStream, ReconnectsAfterTheDesktopClosedAndSendsTheNewest) {
  LoopbackListener listener;
  RelayStateWriter writer(listener);
  writer.report(1);
  PeerConnection first = listener.accept();
  EXPECT_EQ(first.read_line(), "tok:1\n");
  first.close();
  // A line written just after the close may be lost; a later write fails and reconnects.
  PeerConnection second;
  int newest = 1;
  // Each round reports a higher number and waits up to 100 ms for a new connection. The bound of
  // 200 allows 199 rounds, about 20 seconds, before the test fails.
  while (!second.is_open() && newest < 200) {
    writer.report(++newest);
    second = listener.accept(100ms);
  }
  ASSERT_TRUE(second.is_open());
  // No report follows the accepted connection, so its first line must carry the last number
  // reported.
  EXPECT_EQ(second.read_line(), "tok:" + std::to_string(newest) + "\n");
}

TEST(RelayStateStream, UnencodableSnapshotIsDroppedAndTheConnectionKept) {
  LoopbackListener listener;
  RelayStateWriter writer(listener);
  writer.report(1);
  PeerConnection peer = listener.accept();
  EXPECT_EQ(peer.read_line(), "tok:1\n");
  // Reading 2 from the same peer shows that the failed encoding cost only its own snapshot, not
  // the connection.
  writer.report(-1);
  writer.report(2);
  EXPECT_EQ(peer.read_line(), "tok:2\n");
}

// ---- workspace terminal ----

struct WorkspaceTerminalWriter {
  // Runs the terminal loop on its own thread between two queues: the test keeps the sending end of
  // the events and the receiving end of the commands, and the thread gets the other two. Only the
  // event queue is given a capacity.
  WorkspaceTerminalWriter(const LoopbackListener& listener, WorkspaceTerminalTimings timings,
                          LineWriter write = write_whole_line) {
    auto [event_tx, event_rx] =
        platform::make_blocking_queue<std::string>(kWorkspaceTerminalEventCapacity);
    auto [command_tx, command_rx] = platform::make_blocking_queue<std::string>();
    events.emplace(std::move(event_tx));
    commands.emplace(std::move(command_rx));
    thread = std::thread([rx = std::move(event_rx), tx = std::move(command_tx),
                          address = address_of(listener), timings, write]() mutable {
      serve_gui_workspace_terminal_connection<FakeWire>(address, "tok", std::move(rx),
                                                        std::move(tx), timings, write);
    });
  }
  ~WorkspaceTerminalWriter() {
    // As with the relay state, closing the event queue ends the loop and has to come before the
    // join. `commands` outlives the thread, because members are destroyed after this body has run.
    events.reset();
    thread.join();
  }

  std::optional<platform::BlockingQueueSender<std::string>> events;
  std::optional<platform::BlockingQueueReceiver<std::string>> commands;
  std::thread thread;
};

// Short pauses keep the tests quick. A test that needs an exact sequence of events raises
// heartbeat_after to 10s, so that no heartbeat slips in between.
WorkspaceTerminalTimings fast_timings() {
  WorkspaceTerminalTimings timings;
  timings.retry_pause = 5ms;
  timings.heartbeat_after = 20ms;
  return timings;
}

TEST(WorkspaceTerminalStream, ReadyFirstThenHeartbeatsWhenIdle) {
  LoopbackListener listener;
  WorkspaceTerminalWriter writer(listener, fast_timings());
  PeerConnection peer = listener.accept();
  EXPECT_EQ(peer.read_line(), "tok|event|ready\n");
  EXPECT_EQ(peer.read_line(), "tok|event|heartbeat\n");
  // A second heartbeat shows that they repeat for as long as the queue stays quiet.
  EXPECT_EQ(peer.read_line(), "tok|event|heartbeat\n");
}

TEST(WorkspaceTerminalStream, SixtyFourEventsQueuedWhileAwayArriveInOrderAfterReady) {
  LoopbackListener listener(false);
  WorkspaceTerminalTimings timings = fast_timings();
  timings.heartbeat_after = 10s;
  WorkspaceTerminalWriter writer(listener, timings);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(writer.events->try_send("e" + std::to_string(i)),
              platform::BlockingSendOutcome::kSent);
  }
  // The 65th event must be refused, which also shows that the writer takes nothing off the queue
  // before it has a connection. Had it taken one, e64 would have found room.
  EXPECT_EQ(writer.events->try_send("e64"), platform::BlockingSendOutcome::kFull);
  listener.listen();
  PeerConnection peer = listener.accept();
  EXPECT_EQ(peer.read_line(), "tok|event|ready\n");
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(peer.read_line(), "tok|event|e" + std::to_string(i) + "\n");
}

// Fails the write whose line contains `victim`, once.
LineWriter failing_once(std::string victim, std::shared_ptr<std::atomic<bool>> failed) {
  // The flag is shared, so copies of this writer still fail only once between them. exchange
  // returns the old value and is reached only for a line containing `victim`, so other lines don't
  // use up the failure. The failing call writes nothing to the stream.
  return [victim, failed](platform::TcpStream& stream, std::string_view line) -> base::Status {
    if (line.find(victim) != std::string_view::npos && !failed->exchange(true)) {
      return base::fail("failed to write whole buffer");
    }
    return stream.write_all(line);
  };
}

TEST(WorkspaceTerminalStream, FailedOutputIsSentFirstOnTheNextConnection) {
  LoopbackListener listener;
  WorkspaceTerminalTimings timings = fast_timings();
  timings.heartbeat_after = 10s;
  auto failed = std::make_shared<std::atomic<bool>>(false);
  WorkspaceTerminalWriter writer(listener, timings, failing_once("output-1", failed));
  PeerConnection first = listener.accept();
  EXPECT_EQ(first.read_line(), "tok|event|ready\n");
  // output-1 has already left the queue when its write fails, so the writer must hold on to it and
  // send it on the next connection after ready, ahead of output-2.
  writer.events->try_send("output-1");
  writer.events->try_send("output-2");
  EXPECT_TRUE(first.wait_for_end());  // the writer gave the connection up
  PeerConnection second = listener.accept();
  EXPECT_EQ(second.read_line(), "tok|event|ready\n");
  EXPECT_EQ(second.read_line(), "tok|event|output-1\n");
  EXPECT_EQ(second.read_line(), "tok|event|output-2\n");
}

TEST(WorkspaceTerminalStream, FailedHeartbeatIsNotRepeated) {
  LoopbackListener listener;
  WorkspaceTerminalTimings timings = fast_timings();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  WorkspaceTerminalWriter writer(listener, timings, failing_once("heartbeat", failed));
  PeerConnection first = listener.accept();
  EXPECT_EQ(first.read_line(), "tok|event|ready\n");
  // Nothing is queued yet, so after 20 ms of quiet the writer tries a heartbeat. That write fails
  // and ends the connection.
  EXPECT_TRUE(first.wait_for_end());
  writer.events->try_send("after");
  PeerConnection second = listener.accept();
  EXPECT_EQ(second.read_line(), "tok|event|ready\n");
  // Ready first, never a repeat of the failed heartbeat before it. Until the queued event reaches
  // the writer, its idle time may send new heartbeats, as many as the machine's load allows.
  auto next = second.read_line();
  while (next && *next == "tok|event|heartbeat\n") next = second.read_line();
  EXPECT_EQ(next, "tok|event|after\n");
}

TEST(WorkspaceTerminalStream, CommandsAreQueuedAndAWrongTokenMakesTheWriterReconnect) {
  LoopbackListener listener;
  WorkspaceTerminalWriter writer(listener, fast_timings());
  PeerConnection first = listener.accept();
  EXPECT_EQ(first.read_line(), "tok|event|ready\n");
  // Two lines in one segment, an unparsable line and an event-direction line in between.
  ASSERT_TRUE(first.write("tok|command|one\nnot a line\ntok|event|ignored\ntok|command|two\n"));
  // Commands are queued by another thread, so this polls until one is there, giving up its time
  // slice between tries.
  auto take = [&] {
    for (;;) {
      if (auto command = writer.commands->try_receive()) return *command;
      std::this_thread::yield();
    }
  };
  EXPECT_EQ(take(), "one");
  EXPECT_EQ(take(), "two");
  // A prefix of "tok", the token with one byte more, and the token in different case are each
  // refused at the cost of the connection.
  for (std::string bad : {"to|command|x\n", "tok2|command|x\n", "tOk|command|x\n"}) {
    ASSERT_TRUE(first.write(bad));
    EXPECT_TRUE(first.wait_for_end()) << bad;
    first = listener.accept();
    EXPECT_EQ(first.read_line(), "tok|event|ready\n") << bad;
  }
  // Each bad line has had its connection ended by now, so an empty queue shows that no "x" was
  // passed on.
  EXPECT_EQ(writer.commands->try_receive(), std::nullopt);
}

// ---- line reader ----

struct ReaderPair {
  LoopbackListener listener;
  platform::TcpStream stream;
  PeerConnection peer;
  ReaderPair() {
    // Connecting before accepting works on one thread because the system completes a connection to
    // a listening socket before accept is called.
    stream = std::move(*platform::TcpStream::connect(address_of(listener), 500ms));
    peer = listener.accept();
  }
};

TEST(BridgeLineReader, AcceptsTheLongestLineAndRefusesOneByteMore) {
  // The limit includes the newline: size - 1 letters plus '\n' make exactly `size` bytes.
  for (std::size_t size : {kBridgeLongestLine, kBridgeLongestLine + 1}) {
    ReaderPair pair;
    std::string line(size - 1, 'a');
    line += '\n';
    // Writes from a second thread, since a line this long may not fit the socket buffers and a
    // write on the reading thread could then block for ever. `line` is borrowed, so the thread
    // must be joined before it goes out of scope.
    std::thread writer([&] { pair.peer.write(line + "next\n"); });
    BridgeLineReader reader(pair.stream);
    std::string got;
    LineOutcome outcome = reader.next(got);
    writer.join();
    if (size == kBridgeLongestLine) {
      ASSERT_EQ(outcome, LineOutcome::kLine);
      EXPECT_EQ(got, line);
      // Bytes that arrived together with the long line must be kept for the next call, or "next"
      // would be lost.
      ASSERT_EQ(reader.next(got), LineOutcome::kLine);
      EXPECT_EQ(got, "next\n");
    } else {
      EXPECT_EQ(outcome, LineOutcome::kTooLong);
    }
  }
}

TEST(BridgeLineReader, RefusesAnEndlessLineWithoutWaitingForItsEnd) {
  ReaderPair pair;
  // The peer sends no newline and stays open, so a reader that looked for the line's end before
  // checking its length would hang.
  std::thread writer([&] { pair.peer.write(std::string(kBridgeLongestLine + 10000, 'a')); });
  BridgeLineReader reader(pair.stream);
  std::string got;
  EXPECT_EQ(reader.next(got), LineOutcome::kTooLong);
  writer.join();
}

TEST(BridgeLineReader, PartialLineSurvivesAReceiveTimeOut) {
  ReaderPair pair;
  // With a 5 ms time-out and a 50 ms pause, next() meets several time-outs while it holds "first
  // ha". It must keep those bytes and go on, not return or start afresh.
  ASSERT_TRUE(pair.stream.set_receive_timeout(5ms));
  std::thread writer([&] {
    pair.peer.write("first ha");
    // Long enough for several receive time-outs to pass in between.
    std::this_thread::sleep_for(50ms);
    pair.peer.write("lf\nlast without newline");
    pair.peer.close();
  });
  BridgeLineReader reader(pair.stream);
  std::string got;
  ASSERT_EQ(reader.next(got), LineOutcome::kLine);
  EXPECT_EQ(got, "first half\n");
  // Bytes left at the end of the stream come back as a line without a newline. Only the call after
  // that reports kEnd.
  ASSERT_EQ(reader.next(got), LineOutcome::kLine);
  EXPECT_EQ(got, "last without newline");
  EXPECT_EQ(reader.next(got), LineOutcome::kEnd);
  writer.join();
}

TEST(BridgeTokens, ConstantTimeComparisonIsExactEquality) {
  // These cases check the result alone: equal length and equal bytes are both needed. How long a
  // comparison takes is not measured.
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_TRUE(tokens_equal("", ""));
  EXPECT_FALSE(tokens_equal("abc", "ab"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  EXPECT_FALSE(tokens_equal("abc", "ABC"));
  EXPECT_FALSE(tokens_equal("", "a"));
}

}  // namespace
}  // namespace quillmox::gui_bridge
