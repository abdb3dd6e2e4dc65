// The writer's loop over a real relay WebSocket: the loopback relay drops the connection, the
// send fails with a WARN, the transport flag falls and one reconnect is asked for; the next sink
// is announced with cli_metadata first. Frames are opened as the app would.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "relay_child/link/room_url.hpp"
#include "secure_channel/secure_frames.hpp"
#include "relay_child/writer/writer_loop.hpp"
#include "relay_child/tests/writer_harness.hpp"
#include "platform/runtime_tasks.hpp"
#include "testing/relay/loopback_relay.hpp"

namespace quillmox::relay_child::test {
namespace {

using namespace std::chrono_literals;
using protocol::PlainMsg;

secure_channel::Key32 filled(std::uint8_t value) {
  secure_channel::Key32 out;
  out.fill(value);
  return out;
}

// The kinds of the data frames the relay received on `connection`, opened in direction cli_to_app.
std::vector<std::string> opened_kinds(const testing::LoopbackRelay& relay, unsigned connection) {
  // A fresh channel for each call: the whole recording is opened again from its first frame, and
  // no receive state is carried over from an earlier poll.
  secure_channel::SecureChannel app("room-1", harness_keys());
  std::vector<std::string> kinds;
  for (const auto& frame : relay.frames()) {
    // Skipped before the channel sees them, so frames of the dropped connection cannot affect how
    // those of the next one open.
    if (frame.connection != connection) continue;
    auto outer = protocol::decode_outer_frame(frame.bytes);
    if (!outer || !std::holds_alternative<protocol::DataFrame>(*outer)) continue;
    auto opened = accept_secure_data_frame(app, protocol::Direction::kCliToApp, *outer);
    // A frame that does not open as a message is left out of the result, so it shows up in the
    // tests as a missing kind or a wait that fails.
    if (auto* message = std::get_if<PlainMsg>(&opened)) kinds.emplace_back(message->kind_name());
  }
  return kinds;
}

std::size_t data_frames(const testing::LoopbackRelay& relay, unsigned connection) {
  return opened_kinds(relay, connection).size();
}

TEST(RelayWriterLoopback, DroppedSocketThenANewSinkAnnouncesMetadataFirst) {
  // The test thread blocks in block_on, blocking_send and sleeps, so the loop needs the runtime's
  // own threads to make progress meanwhile.
  auto runtime = platform::Runtime::build({.workers = 2, .blocking_threads = 2});
  ASSERT_TRUE(runtime);
  auto started = testing::LoopbackRelay::start();
  ASSERT_TRUE(started);
  testing::LoopbackRelay& relay = **started;
  auto session = std::make_shared<secure_channel::SecureSession>(
      "room-1", secure_channel::Bytes{1, 2, 3, 4}, filled(7), filled(8), filled(9));
  RelayConnectParams params;
  params.room_url = relay_room_ws_url(relay.ws_base_url(), "room-1", "cli");
  params.secure_session = session;
  params.runtime = runtime->get();
  params.timings.open_limit = 20s;
  params.timings.send_limit = 20s;
  params.log = [](std::string_view, std::string) {};
  auto first = (*runtime)->block_on(connect_relay(params));
  ASSERT_TRUE(first) << first.error().full_text();

  WriterHarness h;
  h.set_resumed(true);
  // Built over the harness's shared state and ports, so h.link, h.reconnect and the log show what
  // this writer does, while its sink is the real WebSocket. The harness's own writer is not driven
  // here.
  auto writer = RelayWriter::create(
      h.config,
      WriterStart{"/work/project", std::nullopt, std::nullopt, protocol::PaletteState{},
                  base::TerminalGrid{120, 40}, false},
      h.shared(), WriterPorts{h.ports()}, std::make_unique<RelayFrameSink>(std::move(first->sink)));
  ASSERT_TRUE(writer);
  // The harness's recorders are read only after the loop has ended.

  auto sinks = RelaySinkQueue::unbounded();
  auto updates = make_writer_update_queue();
  auto status = platform::AsyncQueue<protocol::CliStatus>::bounded(1);
  auto outbound = make_outbound_queue();
  // Just the receivers move into the loop. The senders stay in this scope and keep the sources
  // open, so it is the ProcessExit below that ends the loop.
  WriterSources<RelaySink> sources{std::move(sinks.receiver), std::move(updates.receiver),
                                   std::move(status.receiver), std::move(outbound.receiver)};
  auto done = boost::asio::co_spawn(
      (*runtime)->executor(),
      run_writer_loop<RelaySink>(**writer, std::move(sources), h.clock,
                                 [](RelaySink sink) -> std::unique_ptr<FrameSink> {
                                   return std::make_unique<RelayFrameSink>(std::move(sink));
                                 }),
      boost::asio::use_future);
  // ASSERT_TRUE returns from the lambda alone: a failed send marks the test as failed, but the
  // lines after the call still run.
  const auto heartbeat = [&] {
    ASSERT_TRUE(
        outbound.sender.blocking_send(outbound::Message{PlainMsg{protocol::Heartbeat{}}}).sent());
  };

  ASSERT_TRUE(relay.wait_until([](const testing::LoopbackRelay& r) {
    return r.current("room-1", protocol::Role::kCli) != 0;
  }));
  const unsigned c1 = relay.current("room-1", protocol::Role::kCli);
  heartbeat();
  // Two frames are awaited because the first heartbeat on a new sink brings cli_metadata ahead of
  // it.
  ASSERT_TRUE(
      relay.wait_until([&](const testing::LoopbackRelay& r) { return data_frames(r, c1) >= 2; }));
  EXPECT_EQ(opened_kinds(relay, c1), (std::vector<std::string>{"cli_metadata", "heartbeat"}));

  relay.drop(c1);
  std::size_t reconnects = 0;
  // A write just after the drop can still succeed locally, so heartbeats are repeated until one
  // fails. The pauses add up to 400 x 25 ms = 10 s before the test gives up.
  for (int i = 0; i < 400 && reconnects == 0; ++i) {
    heartbeat();
    std::this_thread::sleep_for(25ms);
    // Drains the queue instead of taking one item, so two requests made in the same round count as
    // 2 and fail the check below.
    while (h.reconnect.receiver.try_receive().status == platform::ReceiveStatus::kReceived)
      ++reconnects;
  }
  ASSERT_EQ(reconnects, 1u);
  EXPECT_FALSE(h.link->transport_up());
  // It must add neither a second WARN nor another reconnect request; both are checked after the
  // loop has ended.
  heartbeat();  // dropped: no connection

  auto second = (*runtime)->block_on(connect_relay(params));
  ASSERT_TRUE(second) << second.error().full_text();
  // The join is sent before the relay admits it.
  ASSERT_TRUE(relay.wait_until([&](const testing::LoopbackRelay& r) {
    const unsigned now = r.current("room-1", protocol::Role::kCli);
    // Zero means no CLI is connected, and c1 may still be listed for a while, so both are ruled
    // out before c2 is read.
    return now != 0 && now != c1;
  }));
  const unsigned c2 = relay.current("room-1", protocol::Role::kCli);
  // The sink is queued before the flag rises and before the heartbeat. The loop takes sinks ahead
  // of outbound items, so the heartbeat meets the new connection; with the flag still down it
  // would be dropped like the one before.
  ASSERT_TRUE(sinks.sender.try_send(std::move(second->sink)).sent());
  h.link->set_transport_up_for_test(true);  // as the reader sets it after its reconnect
  heartbeat();
  ASSERT_TRUE(
      relay.wait_until([&](const testing::LoopbackRelay& r) { return data_frames(r, c2) >= 2; }));
  ASSERT_TRUE(outbound.sender.blocking_send(outbound::ProcessExit{0, std::nullopt}).sent());
  base::Status end = done.get();
  ASSERT_TRUE(end) << end.error().full_text();
  ASSERT_TRUE(relay.wait_until([&](const testing::LoopbackRelay& r) {
    // back() needs a non-empty list, which the wait for two data frames on c2 has already ensured.
    return opened_kinds(r, c2).back() == "process_exit";
  }));
  const auto kinds = opened_kinds(relay, c2);
  // A minimum and not an exact count: the heartbeat sent while the link was down may still have
  // been queued when the flag rose, and then it goes out too.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], "cli_metadata");
  EXPECT_EQ(kinds.back(), "process_exit");
  const auto warns = h.log_texts("WARN");
  ASSERT_EQ(warns.size(), 1u);
  // rfind with position 0 tests for a prefix; the text after it depends on the socket error.
  EXPECT_EQ(warns[0].rfind("relay send failed: ", 0), 0u);
  EXPECT_EQ(h.reconnect_items(), 0u);
}

}  // namespace
}  // namespace quillmox::relay_child::test
