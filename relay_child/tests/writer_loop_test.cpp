// The writer's loop: six sources in a fixed order of priority, sources that close drop out, the
// wait for the first source to become ready, the end after the agent's exit, and the release of
// spare memory once per quiet stretch.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/async_queue_tasks.hpp"
#include "relay_child/writer/writer_loop.hpp"
#include "relay_child/tests/writer_harness.hpp"

namespace quillmox::relay_child::test {
namespace {

using namespace std::chrono_literals;
using protocol::PlainMsg;
using Kinds = std::vector<std::string>;
using SinkItem = std::unique_ptr<FrameSink>;

struct LoopQueues {
  platform::AsyncQueue<SinkItem> sinks = platform::AsyncQueue<SinkItem>::unbounded();
  WriterUpdateQueue updates = make_writer_update_queue();
  platform::AsyncQueue<protocol::CliStatus> status =
      platform::AsyncQueue<protocol::CliStatus>::bounded(1);
  OutboundQueue outbound = make_outbound_queue();

  WriterSources<SinkItem> sources() {
    return {std::move(sinks.receiver), std::move(updates.receiver), std::move(status.receiver),
            std::move(outbound.receiver)};
  }
};

base::Status run_loop(boost::asio::io_context& io, WriterHarness& h,
                      WriterSources<SinkItem> sources) {
  auto done =
      boost::asio::co_spawn(io,
                            run_writer_loop<SinkItem>(*h.writer, std::move(sources), h.clock,
                                                      [](SinkItem s) { return s; }),
                            boost::asio::use_future);
  io.run();
  return done.get();
}

// A writer whose app has resumed, with nothing sent yet.
void resume_quietly(WriterHarness& h) {
  h.set_resumed(true);
  ASSERT_TRUE(h.message(PlainMsg{protocol::Heartbeat{}}));
  h.clear();
}

// Polls `done` every real millisecond (at most 5000 times): the loop's fake time runs only as the
// loop sleeps, so a test waits on what the loop did, never for a fixed while.
boost::asio::awaitable<void> poll_until(boost::asio::steady_timer& timer,
                                        std::function<bool()> done) {
  for (int polls = 0; !done() && polls < 5000; ++polls) {
    timer.expires_after(1ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// The agent's exit, once `ready` holds: the end of a test's script of sources.
boost::asio::awaitable<void> exit_once(platform::QueueSender<RelayOutbound>& sender,
                                       boost::asio::steady_timer& timer,
                                       std::function<bool()> ready) {
  co_await poll_until(timer, std::move(ready));
  RelayOutbound exit = outbound::ProcessExit{0, std::nullopt};
  co_await sender.send(std::move(exit));
}

TEST(RelayWriterLoop, AllSixReadyAreTakenInTheFixedOrder) {
  WriterHarness h;
  h.set_resumed(true);
  ASSERT_TRUE(h.message(PlainMsg{protocol::Heartbeat{}}));
  ASSERT_TRUE(h.output("pending"));  // flush timer due at +250 ms
  ASSERT_TRUE(h.update(writer_update::ModeChanged{}));
  ASSERT_TRUE(h.update(writer_update::SizeChanged{}));  // settle timer due at +500 ms
  h.clock.advance(600ms);
  h.clear();
  LoopQueues q;
  ASSERT_TRUE(
      q.outbound.sender.try_send(outbound::Message{PlainMsg{protocol::InputAckV2{"legacy", 1}}})
          .sent());
  ASSERT_TRUE(q.status.sender.try_send(protocol::CliStatus{}).sent());
  ASSERT_TRUE(q.updates.sender.try_send(writer_update::RequestTranscript{}).sent());
  ASSERT_TRUE(q.sinks.sender.try_send(h.make_sink()).sent());
  auto sources = q.sources();
  { LoopQueues senders = std::move(q); }  // every sender gone: the loop drains and ends
  boost::asio::io_context io;
  base::Status end = run_loop(io, h, std::move(sources));
  ASSERT_TRUE(end) << end.error().full_text();
  // The new sink first (so metadata opens its first batch), then the update, the status, the
  // flush, the settle (nothing left to flush; capture resumes), the outbound item.
  EXPECT_EQ(h.kinds(), (Kinds{"cli_metadata", "transcript_chunk_v2", "cli_status",
                              "terminal_patch_v2", "input_ack_v2"}));
  EXPECT_EQ(h.record->frame_sink, (std::vector<unsigned>(5, 2)));
  EXPECT_FALSE(h.writer->state().core.frozen);
  EXPECT_FALSE(h.writer->state().settle_deadline);
}

TEST(RelayWriterLoop, WaitsForTheFirstReadySourceAndEndsAfterTheExit) {
  WriterHarness h;
  h.set_resumed(true);
  ASSERT_TRUE(h.message(PlainMsg{protocol::Heartbeat{}}));
  ASSERT_TRUE(h.output("later"));
  h.clear();
  LoopQueues q;
  boost::asio::io_context io;
  auto exit_sender = q.outbound.sender;
  // The exit arrives from another task while the loop waits; the flush timer (fake time) fires
  // first.
  boost::asio::co_spawn(
      io,
      [&io, sender = std::move(exit_sender)]() mutable -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(io, 20ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        RelayOutbound exit = outbound::ProcessExit{7, std::nullopt};
        co_await sender.send(std::move(exit));
      },
      boost::asio::detached);
  auto keep_updates = q.updates.sender;  // open: the loop must not end for want of sources
  base::Status end = run_loop(io, h, q.sources());
  ASSERT_TRUE(end) << end.error().full_text();
  EXPECT_EQ(h.kinds(), (Kinds{"terminal_patch_v2", "process_exit"}));
}

TEST(RelayWriterLoop, AQuietStretchReleasesSpareMemoryOnceAfterTheLastWork) {
  WriterHarness h;
  resume_quietly(h);
  LoopQueues q;
  boost::asio::io_context io;
  std::vector<WriterInstant> outputs_at;
  // Two stretches of output, then the exit. Each item is sent only once the loop has gone quiet
  // and released, not after a fixed real-time pause, so a loaded machine cannot merge stretches.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto sender = q.outbound.sender;
        boost::asio::steady_timer timer(io);
        std::size_t stretches = 0;
        std::function<bool()> released = [&] { return h.heap_releases.size() >= stretches; };
        for (const char* text : {"first\r\n", "second\r\n"}) {
          ++stretches;
          co_await poll_until(timer, released);
          outputs_at.push_back(h.clock.now());
          RelayOutbound output = outbound::PtyOutput{{text, text + std::strlen(text)}};
          co_await sender.send(std::move(output));
        }
        ++stretches;
        co_await exit_once(sender, timer, released);
      },
      boost::asio::detached);
  auto keep_updates = q.updates.sender;
  base::Status end = run_loop(io, h, q.sources());
  ASSERT_TRUE(end) << end.error().full_text();
  // Each output is flushed (fake time) and sent; the release follows each stretch, never inside
  // one, and sends nothing.
  EXPECT_EQ(h.kinds(), (Kinds{"terminal_patch_v2", "terminal_patch_v2", "process_exit"}));
  ASSERT_EQ(outputs_at.size(), 2u);
  ASSERT_EQ(h.heap_releases.size(), 3u);  // after the start, after each stretch
  const auto delay = h.config.idle_release_delay;
  EXPECT_LE(h.heap_releases[0], outputs_at[0]);
  EXPECT_GE(h.heap_releases[1], outputs_at[0] + h.config.coalesce_delay + delay);
  EXPECT_LE(h.heap_releases[1], outputs_at[1]);
  EXPECT_GE(h.heap_releases[2], outputs_at[1] + h.config.coalesce_delay + delay);
  EXPECT_FALSE(h.writer->state().idle_release_deadline);
}

// The CLI status of an idle session (every 3 s) is no work for the release: only the output
// after it is, so the heap is trimmed once after the start and once after the output.
TEST(RelayWriterLoop, TheCliStatusNeitherArmsNorPushesBackTheRelease) {
  WriterHarness h;
  resume_quietly(h);
  LoopQueues q;
  boost::asio::io_context io;
  const auto count_of = [&h](std::string_view kind) {
    const Kinds kinds = h.kinds();
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
  };
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto outbound = q.outbound.sender;
        auto status = q.status.sender;
        boost::asio::steady_timer timer(io);
        std::size_t releases = 1;
        std::function<bool()> released = [&] { return h.heap_releases.size() >= releases; };
        co_await poll_until(timer, released);
        for (std::size_t sent = 1; sent <= 3; ++sent) {
          protocol::CliStatus sample{};
          co_await status.send(std::move(sample));
          std::function<bool()> taken = [&] { return count_of("cli_status") == sent; };
          co_await poll_until(timer, std::move(taken));
        }
        RelayOutbound output = outbound::PtyOutput{{'o', 'k'}};
        co_await outbound.send(std::move(output));
        releases = 2;
        co_await exit_once(outbound, timer, released);
      },
      boost::asio::detached);
  auto keep_updates = q.updates.sender;
  base::Status end = run_loop(io, h, q.sources());
  ASSERT_TRUE(end) << end.error().full_text();
  EXPECT_EQ(h.kinds(),
            (Kinds{"cli_status", "cli_status", "cli_status", "terminal_patch_v2", "process_exit"}));
  EXPECT_EQ(h.heap_releases.size(), 2u);  // after the start and after the output, not per status
}

TEST(RelayWriterLoop, NoSourcesLeftIsSuccessAndErrorsEndTheLoop) {
  {
    WriterHarness h;
    LoopQueues q;
    auto sources = q.sources();
    { LoopQueues senders = std::move(q); }
    boost::asio::io_context io;
    EXPECT_TRUE(run_loop(io, h, std::move(sources)));
  }
  {
    WriterHarness h;
    h.link->sending_channel().poison_for_test();
    LoopQueues q;
    ASSERT_TRUE(
        q.outbound.sender.try_send(outbound::Message{PlainMsg{protocol::Heartbeat{}}}).sent());
    auto sources = q.sources();
    boost::asio::io_context io;
    auto keep = std::move(q);
    base::Status end = run_loop(io, h, std::move(sources));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().full_text(), "secure output session lock poisoned");
  }
}

}  // namespace
}  // namespace quillmox::relay_child::test
