#pragma once
// Processor time spent by the benchmark's reaped children (the peers it runs, the git it
// spawns), for counters beside our own CPU column: on a shared machine wall-clock times mostly
// measure the other processes.
#include <sys/resource.h>

#include <algorithm>

#include <benchmark/benchmark.h>

namespace quillmox::bench {

inline double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Sets the state's "child_cpu_ms" counter, per iteration, when it goes.
class ChildCpuCounter {
 public:
  explicit ChildCpuCounter(benchmark::State& state) : state_(state), start_(children_cpu_ms()) {}
  ChildCpuCounter(const ChildCpuCounter&) = delete;
  ChildCpuCounter& operator=(const ChildCpuCounter&) = delete;
  ~ChildCpuCounter() {
    state_.counters["child_cpu_ms"] =
        (children_cpu_ms() - start_) /
        static_cast<double>(std::max<benchmark::IterationCount>(state_.iterations(), 1));
  }

 private:
  benchmark::State& state_;
  double start_;
};

}  // namespace quillmox::bench
