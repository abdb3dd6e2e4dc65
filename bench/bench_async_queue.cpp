// Hand-offs per second from a thread to a task through a queue of capacity 256.
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/async_queue_tasks.hpp"
#include "platform/runtime_tasks.hpp"

namespace {

using quillmox::platform::AsyncQueue;
using quillmox::platform::QueueReceiver;
using quillmox::platform::Runtime;

// Times longs passing from a plain thread to a coroutine through a bounded queue. Each iteration
// makes a new queue, moves its sender into a producer thread and blocks the benchmark thread on
// this coroutine, which adds up values until receive yields an empty optional.
boost::asio::awaitable<long> count_all(QueueReceiver<long> receiver) {
  long total = 0;
  for (;;) {
    boost::asio::awaitable<std::optional<long>> next = receiver.receive();
    std::optional<long> value = co_await std::move(next);
    if (!value) break;
    total += *value;
  }
  co_return total;
}

void BM_ThreadToTask(benchmark::State& state) {
  auto runtime = Runtime::build({.workers = 2});
  if (!runtime) {
    state.SkipWithError("no runtime");
    return;
  }
  const long elements = state.range(0);
  for (auto _ : state) {
    auto queue = AsyncQueue<long>::bounded(256);
    std::thread producer([sender = std::move(queue.sender), elements]() mutable {
      for (long i = 0; i < elements; ++i) sender.blocking_send(i);
    });
    benchmark::DoNotOptimize((*runtime)->block_on(count_all(std::move(queue.receiver))));
    // The join comes after the drain: with more elements than the 256 slots, a producer nobody
    // reads from could not finish.
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * elements);
}
BENCHMARK(BM_ThreadToTask)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
