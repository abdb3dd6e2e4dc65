#pragma once
// The relay writer's asynchronous loop: a thin shell around `RelayWriter` that takes the next
// piece of work from six sources in a fixed order of priority (new sinks, control updates, CLI
// status, the flush timer, the settle timer, outbound items) and ends after the agent's exit,
// on the first error, or with success once every source is gone. Below them all, once nothing
// was handled for `idle_release_delay`, the writer gives back its spare memory (once per quiet
// stretch; it never keeps the loop alive).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "platform/async_queue_tasks.hpp"
#include "relay_child/agent/process_statistics.hpp"
#include "relay_child/link/transport.hpp"
#include "relay_child/writer/writer.hpp"
#include "platform/race.hpp"

namespace quillmox::relay_child {

// The writer's queues; a queue whose senders are all gone is reset and drops out.
template <class SinkItem>
struct WriterSources {
  std::optional<platform::QueueReceiver<SinkItem>> sinks;
  std::optional<platform::QueueReceiver<RelayWriterUpdate>> updates;
  std::optional<platform::QueueReceiver<protocol::CliStatus>> cli_status;
  std::optional<platform::QueueReceiver<RelayOutbound>> outbound;
};

namespace writer_loop_detail {

// The timer that races the queues' wake-up while a deadline is set. A lost branch is cancelled;
// it ends with the value of a cancelled wait (cancellation.hpp), which the race drops.
inline boost::asio::awaitable<void> timer_until(WriterClock& clock, WriterInstant deadline) {
  const WriterInstant now = clock.now();
  if (deadline > now) (void)co_await clock.sleep(deadline - now);
}

// The first of the writer's deadlines (flush, settle, idle release); none when none is set.
inline std::optional<WriterInstant> earliest_deadline(const WriterState& state) {
  std::optional<WriterInstant> earliest;
  for (const std::optional<WriterInstant>& deadline :
       {state.flush_deadline, state.settle_deadline, state.idle_release_deadline}) {
    if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
  }
  return earliest;
}

// One element taken without waiting: received, or the queue is gone (reset), or nothing.
template <class T>
std::optional<T> try_take(std::optional<platform::QueueReceiver<T>>& queue) {
  if (!queue) return std::nullopt;
  platform::TryReceiveResult<T> taken = queue->try_receive();
  if (taken.status == platform::ReceiveStatus::kClosed) queue.reset();
  return std::move(taken.value);
}

template <class T>
platform::QueueReceiver<T>* watched(std::optional<platform::QueueReceiver<T>>& queue) {
  return queue ? &*queue : nullptr;
}

// Until one of the writer's queues has something to take or has closed.
template <class SinkItem>
platform::Awaitable<platform::WaitEnd> watch_sources(WriterSources<SinkItem>& sources) {
  return platform::wait_for_any(watched(sources.sinks), watched(sources.updates),
                                watched(sources.cli_status), watched(sources.outbound));
}

}  // namespace writer_loop_detail

// g++ 12 takes the coroutine frame's own operator delete for a mismatch with its operator new
// when it inlines the frame's destruction into the loop; the frame's allocator pairs them itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// `adapt` turns a queued sink into the writer's frame sink.
template <class SinkItem>
boost::asio::awaitable<base::Status> run_writer_loop(
    RelayWriter& writer, WriterSources<SinkItem> sources, WriterClock& clock,
    std::function<std::unique_ptr<FrameSink>(SinkItem)> adapt) {
  using namespace writer_loop_detail;
  const auto finish = [](const WriterStep& step) -> std::optional<base::Status> {
    if (!step) return base::Status(tl::unexpected(step.error()));
    if (*step == WriterFlow::kFinished) return base::Status{};
    return std::nullopt;
  };
  // Whether anything was handled since the idle release was last armed or ran.
  bool worked = true;
  for (;;) {
    const WriterState& state = writer.state();
    // Strict priority: the first ready source in this order wins.
    if (auto sink = try_take(sources.sinks)) {
      writer.on_new_sink(adapt(std::move(*sink)));
      worked = true;
      continue;
    }
    if (auto update = try_take(sources.updates)) {
      if (auto end = finish(co_await writer.on_update(std::move(*update)))) co_return *end;
      worked = true;
      continue;
    }
    // The CLI status (every 3 s) leaves nothing to give back: it is not work for the release,
    // which would otherwise trim the heap after every sample of an idle session.
    if (auto status = try_take(sources.cli_status)) {
      if (auto end = finish(co_await writer.on_cli_status(std::move(*status)))) co_return *end;
      continue;
    }
    const WriterInstant now = clock.now();
    if (state.flush_deadline && now >= *state.flush_deadline) {
      if (auto end = finish(co_await writer.on_flush_timer())) co_return *end;
      worked = true;
      continue;
    }
    if (state.settle_deadline && now >= *state.settle_deadline) {
      if (auto end = finish(co_await writer.on_settle_timer())) co_return *end;
      worked = true;
      continue;
    }
    if (auto item = try_take(sources.outbound)) {
      if (auto end = finish(co_await writer.on_outbound(std::move(*item)))) co_return *end;
      worked = true;
      continue;
    }
    if (!sources.sinks && !sources.updates && !sources.cli_status && !sources.outbound &&
        !state.flush_deadline && !state.settle_deadline) {
      co_return base::Status{};
    }
    // Lowest of all: the release once the writer has been quiet for a while.
    if (!worked && state.idle_release_deadline && now >= *state.idle_release_deadline) {
      writer.on_idle_release_timer();
      continue;
    }
    if (worked) writer.arm_idle_release();  // work pushes the release back
    worked = false;
    // Nothing is ready: wait until a queue has something (or has lost its last sender) or the
    // earliest deadline comes, then poll again in the order above. One wake-up watches all four
    // queues, and takes nothing itself; a timer races it only while a deadline is set, so an idle
    // writer waits on the queues alone.
    const std::optional<WriterInstant> deadline = earliest_deadline(state);
    if (!deadline) {
      platform::Awaitable<platform::WaitEnd> arrival = watch_sources(sources);
      if (co_await std::move(arrival) == platform::WaitEnd::kCancelled) platform::throw_cancelled();
      continue;
    }
    auto first = platform::race(watch_sources(sources), timer_until(clock, *deadline));
    (void)co_await std::move(first);
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The send half of a relay WebSocket as the writer's frame sink.
class RelayFrameSink final : public FrameSink {
 public:
  explicit RelayFrameSink(RelaySink sink) : sink_(std::move(sink)) {}
  boost::asio::awaitable<base::Status> send(std::vector<std::uint8_t> frame) override;
  boost::asio::awaitable<void> close() override;

 private:
  RelaySink sink_;
};

// What the statistics task the writer starts needs; passed through unchanged.
struct WriterStatistics {
  std::string process_name;
  std::optional<std::uint32_t> agent_pid;
  CliStatisticsSettings settings;
};

struct RelayWriterQueues {
  RelaySink first_sink;
  platform::QueueReceiver<RelaySink> sinks;
  platform::QueueReceiver<RelayWriterUpdate> updates;
  platform::QueueReceiver<RelayOutbound> outbound;
};

// The session's relay writer task: creates the writer, starts the statistics task with the
// sending end of its own capacity-1 CLI status queue, and runs the loop until it ends.
boost::asio::awaitable<base::Status> run_relay_writer(RelayWriterConfig config, WriterStart start,
                                                      WriterShared shared, WriterPorts ports,
                                                      RelayWriterQueues queues,
                                                      WriterStatistics statistics);

}  // namespace quillmox::relay_child
