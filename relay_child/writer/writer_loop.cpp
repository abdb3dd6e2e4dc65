/*
 * Connects the writer's logic to the real clock, the relay WebSocket and the session's queues.
 * run_relay_writer builds the writer around the first sink, starts the statistics task that feeds
 * the CLI status queue, and then stays in the loop until that ends. Later sinks arrive through a
 * queue and get the same wrapper as the first.
 */
#include "relay_child/writer/writer_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/sleep.hpp"
#include "relay_child/agent/process_statistics_tasks.hpp"

namespace quillmox::relay_child {

SteadyWriterClock& steady_writer_clock() {
  static SteadyWriterClock clock;
  return clock;
}

boost::asio::awaitable<platform::WaitEnd> SteadyWriterClock::sleep(
    std::chrono::nanoseconds duration) {
  // Where steady_clock ticks coarser than a nanosecond, the cast rounds down and the sleep may end
  // slightly early; take_send_tokens copes by reading the clock again.
  return platform::sleep_for_or_cancelled(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
}

boost::asio::awaitable<base::Status> RelayFrameSink::send(std::vector<std::uint8_t> frame) {
  co_return co_await send_relay_frame(sink_, std::move(frame));
}

boost::asio::awaitable<void> RelayFrameSink::close() {
  base::Status closed = co_await close_relay_sink(sink_);
  (void)closed;  // LocalMode completes whether or not the close went out
}

boost::asio::awaitable<base::Status> run_relay_writer(RelayWriterConfig config, WriterStart start,
                                                      WriterShared shared, WriterPorts ports,
                                                      RelayWriterQueues queues,
                                                      WriterStatistics statistics) {
  // Bound before `ports` is moved into the writer, so that the loop and the writer go by the same
  // clock.
  WriterClock& clock = ports.clock;
  auto writer =
      RelayWriter::create(std::move(config), std::move(start), std::move(shared), std::move(ports),
                          std::make_unique<RelayFrameSink>(std::move(queues.first_sink)));
  if (!writer) co_return tl::unexpected(std::move(writer).error());
  auto cli_status = platform::AsyncQueue<protocol::CliStatus>::bounded(1);
  // Started only once the writer exists. The task is detached, so its end does not end the writer;
  // it owns the queue's sender.
  boost::asio::co_spawn(
      co_await boost::asio::this_coro::executor,
      run_cli_statistics(std::move(statistics.process_name), statistics.agent_pid,
                         std::move(cli_status.sender), std::move(statistics.settings)),
      boost::asio::detached);
  WriterSources<RelaySink> sources{std::move(queues.sinks), std::move(queues.updates),
                                   std::move(cli_status.receiver), std::move(queues.outbound)};
  // Awaited here rather than handed on, because the writer lives in this coroutine's frame and the
  // loop holds a reference to it.
  co_return co_await run_writer_loop<RelaySink>(
      **writer, std::move(sources), clock, [](RelaySink sink) {
        return std::unique_ptr<FrameSink>(std::make_unique<RelayFrameSink>(std::move(sink)));
      });
}

}  // namespace quillmox::relay_child
