// Cost of one refresh of the /proc usage table, reported per process read.
#include <benchmark/benchmark.h>

#include "platform/process_usage.hpp"

namespace {

void BM_ProcessUsageRefresh(benchmark::State& state) {
  quillmox::platform::ProcessUsageTable table;
  table.refresh();
  std::size_t processes = 0;
  for (auto _ : state) {
    table.refresh();
    processes += table.processes().size();
    benchmark::DoNotOptimize(table.processes().data());
  }
  state.counters["processes"] = static_cast<double>(table.processes().size());
  state.counters["per_process"] = benchmark::Counter(
      static_cast<double>(processes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProcessUsageRefresh)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
