// Session log throughput: one formatted, escaped, locked write per line, with the size limit and
// the debug switch read from the process environment for every line, as in the relay child.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "relay_child/common/log.hpp"

namespace {

void BM_LogLines(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path project =
      fs::temp_directory_path() / ("quillmox_bench_log_" + std::to_string(::getpid()));
  fs::create_directories(project);
  ::setenv("QUILLMOX_LOG_MAX_BYTES", "1073741824", 1);
  ::setenv("QUILLMOX_DEBUG", "yes", 1);
  {
    quillmox::relay_child::SessionLog log;
    log.init(project);
    const std::string message = "relay frame sent kind=data bytes=1234 seq=42 note=\x1b[0m";
    for (auto _ : state) log.log_message("DEBUG", message);
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(project);
}
BENCHMARK(BM_LogLines);

}  // namespace
BENCHMARK_MAIN();
