/*
 * Drives the relay transport over real loopback sockets: joining, reading, sending, closing,
 * reconnecting with backoff, and TLS. The fixture owns a runtime, a LoopbackRelay and a session,
 * and its helpers run the transport's coroutines to completion on that runtime, so a test body
 * reads as plain sequential calls. The relay does its side of the work concurrently, which is why
 * tests wait for a join, a frame or a counter before they act on it. Log lines and backoff pauses
 * reach the tests through a shared recorder guarded by a mutex.
 */
#include "relay_child/link/transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async_queue_tasks.hpp"
#include "platform/runtime_tasks.hpp"
#include "relay_child/link/room_url.hpp"
#include "platform/race.hpp"
#include "platform/runtime.hpp"
#include "testing/relay/loopback_relay.hpp"

namespace quillmox::relay_child {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LoopbackRelay;

// Keys filled with different bytes let a test see which one ended up where: the join frame must
// show 8 as the device key and 9 as the salt.
secure_channel::Key32 filled(std::uint8_t value) {
  secure_channel::Key32 out;
  out.fill(value);
  return out;
}

// The timer lives in the coroutine frame, so it survives the suspension and goes away with the
// coroutine when a race abandons it.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

// Log lines and pauses, recorded across threads.
struct Recorder {
  // Guards both vectors, because the callbacks that fill them run on the runtime's worker threads
  // while the test thread may read.
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::chrono::seconds> pauses;

  // Copies under the lock, so the caller can compare the lines without holding it.
  std::vector<std::string> lines_copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

class RelayTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = platform::Runtime::build({.workers = 2, .blocking_threads = 1});
    ASSERT_TRUE(built);
    runtime = std::move(*built);
    auto started = LoopbackRelay::start();
    ASSERT_TRUE(started);
    relay = std::move(*started);
    // The room id has to match the one params_for puts in the URL, since the proofs in the join
    // frame are computed over it.
    session = std::make_shared<secure_channel::SecureSession>(
        "room1", secure_channel::Bytes{1, 2, 3, 4}, filled(7), filled(8), filled(9));
  }
  // Ends the relay and then the runtime before any member is destroyed. Left to the destructors,
  // recorder, declared last, would go first, while the runtime could still hold callbacks that
  // write to it.
  void TearDown() override {
    relay.reset();
    runtime.reset();
  }

  // Everything but the base URL is the same for each test; a test changes single fields of the
  // returned copy. The callbacks capture the fixture and the runtime is passed as a raw pointer,
  // so the parameters must not be used after TearDown.
  RelayConnectParams params_for(const std::string& base_url) {
    RelayConnectParams params;
    params.room_url = relay_room_ws_url(base_url, "room1", "cli");
    params.secure_session = session;
    params.runtime = runtime.get();
    // Generous: a loaded machine must not turn a good connect into a time-out. Tests of the
    // limits shorten them.
    params.timings.open_limit = 20s;
    params.timings.send_limit = 20s;
    // Records the requested backoff and returns at once instead of sleeping, so reconnect tests
    // need not wait out the real seconds.
    params.timings.pause = [this](std::chrono::seconds pause) -> asio::awaitable<void> {
      {
        std::lock_guard lock(recorder.mutex);
        recorder.pauses.push_back(pause);
      }
      co_return;
    };
    params.log = [this](std::string_view level, std::string message) {
      std::lock_guard lock(recorder.mutex);
      recorder.lines.push_back(std::string(level) + " " + message);
    };
    return params;
  }
  RelayConnectParams params() { return params_for(relay->ws_base_url()); }

  // This and the next two helpers block the test thread until the coroutine has finished.
  base::Result<RelayConnection> connect(const RelayConnectParams& p) {
    return runtime->block_on(connect_relay(p));
  }
  RelayItem next(RelayStream& stream) { return runtime->block_on(stream.next()); }
  base::Status send(RelaySink& sink, std::vector<std::uint8_t> bytes) {
    return runtime->block_on(send_relay_frame(sink, std::move(bytes)));
  }

  std::unique_ptr<platform::Runtime> runtime;
  std::unique_ptr<LoopbackRelay> relay;
  std::shared_ptr<secure_channel::SecureSession> session;
  Recorder recorder;
};

// Port 0 lets the system pick a free port. Once the acceptor is gone nothing listens there, so a
// connect is refused rather than left to run into the open limit.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

TEST_F(RelayTransport, TheJoinFrameCarriesTheSessionsProofsAndIsTheSameOnEveryConnect) {
  const auto frame = std::get<protocol::JoinFrame>(build_join_frame(*session));
  EXPECT_EQ(frame.room_id, "room1");
  EXPECT_EQ(frame.role, protocol::Role::kCli);
  EXPECT_EQ(frame.device_pubkey, filled(8));
  // Recomputes the proof from the same token, room, role, device key and salt, so a swapped or
  // missing input shows as a mismatch.
  EXPECT_EQ(frame.pairing_token_proof,
            secure_channel::pairing_token_proof(session->token(), "room1", protocol::Role::kCli,
                                                filled(8), filled(9)));
  EXPECT_EQ(frame.relay_admission,
            secure_channel::relay_admission_proof(session->token(), "room1"));
  EXPECT_EQ(frame.connection_salt, filled(9));
  EXPECT_FALSE(frame.supports_join_accepted);
  EXPECT_EQ(frame.app_join_intent, protocol::AppJoinIntent::kTakeover);

  const auto p = params();
  auto first = connect(p);
  ASSERT_TRUE(first) << first.error().full_text();
  auto second = connect(p);
  ASSERT_TRUE(second) << second.error().full_text();
  // The relay records frames on its own side. Without this wait the loop below could run over
  // fewer than two frames and still pass.
  ASSERT_TRUE(relay->wait_for_frames(2));
  const auto expected = protocol::encode_outer_frame(build_join_frame(*session));
  for (const auto& recorded : relay->frames()) EXPECT_EQ(recorded.bytes, *expected);

  // The second CLI evicted the first: its stream yields `evicted`, then the end.
  RelayItem evicted = next(first->stream);
  ASSERT_EQ(evicted.kind, RelayItemKind::kBinary);
  EXPECT_TRUE(
      std::holds_alternative<protocol::EvictedFrame>(*protocol::decode_outer_frame(evicted.bytes)));
  EXPECT_EQ(next(first->stream).kind, RelayItemKind::kEndOfStream);
  EXPECT_EQ(next(first->stream).kind, RelayItemKind::kEndOfStream);  // and keeps saying so
}

TEST_F(RelayTransport, ConnectFailuresCarryTheirTexts) {
  const std::string base = relay->ws_base_url();
  // The relay takes the connection but leaves the upgrade unfinished, so only the 200 ms open
  // limit can end this attempt. The later attempts call params() or params_for() afresh and are
  // back at 20 s.
  relay->set_upgrade_mode(testing::UpgradeMode::kNeverFinish);
  auto short_open = params();
  short_open.timings.open_limit = 200ms;
  auto never = connect(short_open);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().full_text(), "relay connection timed out");

  relay->set_upgrade_mode(testing::UpgradeMode::kRefuse, 403);
  auto refused = connect(params());
  ASSERT_FALSE(refused);
  // message() names only the URL that failed; the reason sits in cause(), and full_text() joins
  // the two with a colon, as the ftp case below shows in full.
  EXPECT_EQ(refused.error().message(),
            "failed to connect relay " + base + "/ws?room_id=room1&role=cli");
  ASSERT_NE(refused.error().cause(), nullptr);
  EXPECT_NE(refused.error().cause()->message().find("declined"), std::string::npos)
      << refused.error().full_text();

  const std::string down = "ws://127.0.0.1:" + std::to_string(closed_port());
  auto nobody = connect(params_for(down));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(),
            "failed to connect relay " + down + "/ws?room_id=room1&role=cli");
  ASSERT_NE(nobody.error().cause(), nullptr);

  // The scheme is rejected with its own reason, yet the text still starts with the full room URL
  // like the other connect failures.
  auto ftp = connect(params_for("ftp://127.0.0.1:21"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().full_text(),
            "failed to connect relay ftp://127.0.0.1:21/ws?room_id=room1&role=cli: unsupported "
            "relay URL scheme ftp");
  EXPECT_EQ(relay->health_paths().size(), 0u);
}

TEST_F(RelayTransport, TheStreamYieldsEachKindAndAMessageAbove1MiBEndsIt) {
  auto connection = connect(params());
  ASSERT_TRUE(connection);
  // A finished connect does not mean that the relay has handled the join yet. Until it has,
  // current() gives 0 and there is no connection number to inject into.
  ASSERT_TRUE(relay->wait_until(
      [](const LoopbackRelay& r) { return r.current("room1", protocol::Role::kCli) != 0; }));
  const unsigned number = relay->current("room1", protocol::Role::kCli);
  // 1048576 bytes is exactly 1 MiB and must still arrive; the third message is one byte longer and
  // must not. The false on the second one sends it as text.
  relay->inject(number, std::vector<std::uint8_t>(1048576, 0x41));
  relay->inject(number, {'h', 'i'}, false);
  relay->inject(number, std::vector<std::uint8_t>(1048577, 0x42));

  RelayItem largest = next(connection->stream);
  EXPECT_EQ(largest.kind, RelayItemKind::kBinary);
  EXPECT_EQ(largest.bytes.size(), 1048576u);
  RelayItem text = next(connection->stream);
  EXPECT_EQ(text.kind, RelayItemKind::kText);
  EXPECT_EQ(text.bytes, (std::vector<std::uint8_t>{'h', 'i'}));
  // The oversized message comes out as one error item with a text, and after it the stream stays
  // at its end.
  RelayItem too_large = next(connection->stream);
  EXPECT_EQ(too_large.kind, RelayItemKind::kReceiveError);
  EXPECT_FALSE(too_large.error.empty());
  EXPECT_EQ(next(connection->stream).kind, RelayItemKind::kEndOfStream);
}

TEST_F(RelayTransport, AnAbruptDropIsTheEndOfTheStream) {
  auto connection = connect(params());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(relay->wait_until(
      [](const LoopbackRelay& r) { return r.current("room1", protocol::Role::kCli) != 0; }));
  relay->drop(relay->current("room1", protocol::Role::kCli));
  // A connection lost without a close frame gives no kReceiveError item; the reader goes straight
  // to the end of the stream.
  EXPECT_EQ(next(connection->stream).kind, RelayItemKind::kEndOfStream);
}

// Reads until count data frames have arrived, racing each read against a 20 microsecond timer so
// that many reads are abandoned part way. A stream that took a message off the socket and dropped
// it on cancellation would leave a gap in the returned numbers.
asio::awaitable<std::vector<std::uint64_t>> read_against_timers(RelayStream& stream,
                                                                std::size_t count) {
  std::vector<std::uint64_t> seqs;
  while (seqs.size() < count) {
    auto round = platform::race(stream.next(), sleep_for(std::chrono::microseconds(20)));
    auto outcome = co_await std::move(round);
    // Index 0 means the read won. When the timer wins, the loop simply starts a new read, which
    // must carry on where the abandoned one stopped.
    if (outcome.index() != 0) continue;
    RelayItem item = std::get<0>(std::move(outcome));
    // Stops on an error or the end of the stream, so a lost connection gives a short list instead
    // of an endless loop.
    if (item.kind != RelayItemKind::kBinary) break;
    auto frame = protocol::decode_outer_frame(item.bytes);
    if (frame && std::holds_alternative<protocol::DataFrame>(*frame))
      seqs.push_back(std::get<protocol::DataFrame>(*frame).seq);
  }
  co_return seqs;
}

TEST_F(RelayTransport, AReadThatLosesARaceLosesNoMessage) {
  auto connection = connect(params());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(relay->wait_until(
      [](const LoopbackRelay& r) { return r.current("room1", protocol::Role::kCli) != 0; }));
  const unsigned number = relay->current("room1", protocol::Role::kCli);
  constexpr std::size_t kCount = 500;
  for (std::uint64_t seq = 0; seq < kCount; ++seq) {
    relay->inject_frame(
        number, protocol::DataFrame{"room1", protocol::Direction::kAppToCli, seq, {}, {1, 2, 3}});
  }
  auto seqs = runtime->block_on(read_against_timers(connection->stream, kCount));
  ASSERT_EQ(seqs.size(), kCount);
  // Each number equal to its index rules out loss, duplicates and reordering at once.
  for (std::uint64_t seq = 0; seq < kCount; ++seq) ASSERT_EQ(seqs[seq], seq);
}

TEST_F(RelayTransport, ASendToAStalledRelayTimesOutAndTheSinkRefusesAfterwards) {
  auto short_send = params();
  short_send.timings.send_limit = 300ms;
  auto connection = connect(short_send);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(relay->wait_until(
      [](const LoopbackRelay& r) { return r.current("room1", protocol::Role::kCli) != 0; }));
  relay->stall(relay->current("room1", protocol::Role::kCli));  // from its next read on
  // A default Status counts as success, which lets the loop below start.
  base::Status sent;
  int sends = 0;
  while (sent && sends < 200) {
    // The first sends may succeed because socket buffers take them in, so the number that gets
    // through varies. Sending 1 MiB at a time fills the buffers quickly, and the cap of 200 keeps
    // the test finite if no send ever times out.
    sent = send(connection->sink, std::vector<std::uint8_t>(1 << 20, 0x33));
    ++sends;
  }
  ASSERT_FALSE(sent) << "200 MiB went into a stalled socket";
  EXPECT_EQ(sent.error().full_text(), "WebSocket send timed out");
  // After a time-out the sink is finished: even a single byte is refused, now with the general
  // failure text instead of the time-out one.
  auto later = send(connection->sink, {1});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "WebSocket send failed");
  // The reader sees the loss.
  RelayItem item = next(connection->stream);
  while (item.kind == RelayItemKind::kBinary) item = next(connection->stream);
  // Which of the two endings the reader meets is left open; only binary items may come before it.
  EXPECT_TRUE(item.kind == RelayItemKind::kReceiveError ||
              item.kind == RelayItemKind::kEndOfStream);
}

TEST_F(RelayTransport, TheSinkClosesTheConnectionWithACloseFrame) {
  auto connection = connect(params());
  ASSERT_TRUE(connection);
  // Waits for the join to be counted, so that the close acts on a connection the relay already
  // knows.
  ASSERT_TRUE(
      relay->wait_until([](const LoopbackRelay& r) { return r.counters().cli_joins == 1; }));
  auto closed = runtime->block_on(close_relay_sink(connection->sink));
  EXPECT_TRUE(closed) << closed.error().full_text();
  EXPECT_TRUE(relay->wait_until([](const LoopbackRelay& r) { return r.counters().closed == 1; }));
  // An orderly close is not an error for the reader, and the sink refuses any send after it.
  const RelayItem end = next(connection->stream);
  EXPECT_EQ(end.kind, RelayItemKind::kEndOfStream) << end.error;
  EXPECT_FALSE(send(connection->sink, {1}));
}

TEST(RelayBackoff, DoublesFromOneSecondUpToThirty) {
  // Attempts count from 1. The fifth gives 16 s, the sixth would give 32 and is held at 30. The
  // largest 32-bit value checks that the doubling does not overflow for huge attempt numbers.
  const std::uint32_t attempts[] = {1, 2, 3, 4, 5, 6, 7, 100, 4294967295u};
  const int seconds[] = {1, 2, 4, 8, 16, 30, 30, 30, 30};
  for (std::size_t i = 0; i < std::size(attempts); ++i) {
    EXPECT_EQ(relay_reconnect_backoff(attempts[i]).count(), seconds[i]) << attempts[i];
  }
}

// Finishes when the pause callback below sends its signal; the value received does not matter. It
// is the side of the race that ends the otherwise endless reconnect.
asio::awaitable<void> seventh_pause(platform::QueueReceiver<int>& signal) {
  auto receive = signal.receive();
  co_await std::move(receive);
}

TEST_F(RelayTransport, ReconnectBacksOffAgainstARelayThatIsDown) {
  const std::string down = "ws://127.0.0.1:" + std::to_string(closed_port());
  auto p = params_for(down);
  auto signal = platform::AsyncQueue<int>::unbounded();
  // Replaces the fixture's pause. The first six calls return at once, so the attempts follow each
  // other without delay. The seventh signals the race and then sleeps, holding reconnect_relay
  // still; if it returned, an eighth attempt could add a line or a pause before the race ends.
  p.timings.pause =
      [this, sender = signal.sender](std::chrono::seconds pause) mutable -> asio::awaitable<void> {
    std::size_t count = 0;
    {
      // The inner scope frees the mutex before the long wait, during which the lines are read
      // under the same mutex.
      std::lock_guard lock(recorder.mutex);
      recorder.pauses.push_back(pause);
      count = recorder.pauses.size();
    }
    if (count < 7) co_return;
    sender.try_send(7);
    auto forever = sleep_for(1h);  // the race ends it
    co_await std::move(forever);
  };
  auto sinks = RelaySinkQueue::unbounded();
  auto outcome = runtime->block_on(
      platform::race(reconnect_relay(p, sinks.sender), seventh_pause(signal.receiver)));
  // Index 1 is the signal side: reconnect_relay kept trying and did not return by itself.
  EXPECT_EQ(outcome.index(), 1u);
  const std::vector<std::chrono::seconds> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s};
  EXPECT_EQ(recorder.pauses, expected);
  const auto lines = recorder.lines_copy();
  // Each failure is logged before its pause, so stopping inside the seventh pause leaves exactly
  // seven lines.
  ASSERT_EQ(lines.size(), 7u);
  const std::string url = down + "/ws?room_id=room1&role=cli";
  for (int n = 1; n <= 7; ++n) {
    const std::string start = "WARN relay reconnect attempt " + std::to_string(n) +
                              " failed: failed to connect relay " + url + ": ";
    // rfind with position 0 tests for a prefix. Only the fixed part is compared, since the reason
    // after it comes from the system.
    EXPECT_EQ(lines[n - 1].rfind(start, 0), 0u) << lines[n - 1];
  }
}

TEST_F(RelayTransport, ReconnectHandsTheSinkToTheWriterOrFailsWhenTheWriterIsGone) {
  const auto p = params();
  auto sinks = RelaySinkQueue::unbounded();
  auto stream = runtime->block_on(reconnect_relay(p, sinks.sender));
  ASSERT_TRUE(stream) << stream.error().full_text();
  // try_receive does not wait, so the sink must already be in the queue when reconnect_relay
  // returns the stream.
  auto sink = sinks.receiver.try_receive();
  ASSERT_EQ(sink.status, platform::ReceiveStatus::kReceived);
  EXPECT_TRUE(sink.value->valid());
  EXPECT_EQ(recorder.lines_copy(), std::vector<std::string>{"INFO reconnected to relay"});

  // With the receiver closed the new sink cannot be handed over. That has to end the reconnect
  // with an error instead of counting as one more failed attempt to retry.
  sinks.receiver.close();
  auto refused = runtime->block_on(reconnect_relay(p, sinks.sender));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "relay writer update channel closed");
  // The new connection was dropped: the relay sees it end.
  EXPECT_TRUE(relay->wait_until([](const LoopbackRelay& r) { return r.counters().closed >= 2; }));
}

// TLS against a certificate for 127.0.0.1 made here with the openssl program.
class RelayTransportTls : public RelayTransport {
 protected:
  // Repeats the base set-up instead of calling it, because the relay must start with the
  // certificate and key files, and these have to exist first.
  void SetUp() override {
    auto built = platform::Runtime::build({.workers = 2, .blocking_threads = 1});
    ASSERT_TRUE(built);
    runtime = std::move(*built);
    // The process id and test name keep runs that happen at the same time out of each other's
    // files.
    dir = std::filesystem::temp_directory_path() /
          ("relay-tls-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto started = LoopbackRelay::start(
        {.tls = testing::RelayTls{(dir / "cert.pem").string(), (dir / "key.pem").string()}});
    ASSERT_TRUE(started) << started.error().full_text();
    relay = std::move(*started);
    session = std::make_shared<secure_channel::SecureSession>(
        "room1", secure_channel::Bytes{1, 2, 3, 4}, filled(7), filled(8), filled(9));
    // Peer verification has to be switched on, since a new context does not verify. Being
    // self-signed, the certificate is loaded as its own authority.
    trusting.set_verify_mode(asio::ssl::verify_peer);
    trusting.load_verify_file((dir / "cert.pem").string());
  }
  // The relay is shut down before the files it was started with are removed.
  void TearDown() override {
    RelayTransport::TearDown();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  // Connect parameters hold only a pointer to this context, so it lives in the fixture and
  // outlasts the connections of the test body.
  asio::ssl::context trusting{asio::ssl::context::tls_client};
};

TEST_F(RelayTransportTls, AcceptedWithTheTestAuthorityRefusedOtherwise) {
  auto p = params();
  p.tls_context = &trusting;
  auto trusted = connect(p);
  ASSERT_TRUE(trusted) << trusted.error().full_text();
  EXPECT_TRUE(
      relay->wait_until([](const LoopbackRelay& r) { return r.counters().cli_joins == 1; }));

  auto system_store = connect(params());  // the shared context trusts the system store only
  ASSERT_FALSE(system_store);
  EXPECT_NE(system_store.error().full_text().find("certificate verify failed"), std::string::npos)
      << system_store.error().full_text();

  // Same relay and same authority, but the certificate does not cover the name localhost, so only
  // the host name check can refuse it.
  auto wrong_name = params_for("wss://localhost:" + std::to_string(relay->port()));
  wrong_name.tls_context = &trusting;
  auto refused = connect(wrong_name);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full_text().find("certificate verify failed"), std::string::npos)
      << refused.error().full_text();
  // The count still stands at the first connect: both refused handshakes ended before a join frame
  // was sent.
  EXPECT_EQ(relay->counters().cli_joins, 1u);
}

}  // namespace
}  // namespace quillmox::relay_child
