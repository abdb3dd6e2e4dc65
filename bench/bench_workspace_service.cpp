// The workspace service's two hot paths: shell output from `cat` of a 64 MiB file through the
// reader thread and the poll, and the dispatcher's capabilities request without a key and with a
// fresh key each time while the idempotency cache is full.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "workspace/executor/workspace_executor.hpp"
#include "workspace/shells/shell_manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmox;
using namespace quillmox::workspace;

constexpr std::size_t kCatBytes = 64u << 20;

struct BenchFolder {
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "qm-bench-shell-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = fs::canonical(pattern);
    std::ofstream out(path / "big.txt", std::ios::binary);
    const std::string line(127, 'x');
    for (std::size_t written = 0; written < kCatBytes; written += 128) out << line << '\n';
  }
  ~BenchFolder() { fs::remove_all(path); }
  fs::path path;
};

platform::Environment shell_environment() {
  platform::Environment env;
  env.set("SHELL", "/bin/sh");
  env.set("PATH", "/usr/bin:/bin");
  env.set("HOME", "/tmp");
  return env;
}

// Polls until the output shows the marker the command prints after the file; the bytes seen.
std::size_t drain_until_marker(ShellManager& shells, const std::string& marker) {
  std::string tail;
  std::size_t bytes = 0;
  for (;;) {
    bool any = false;
    for (ShellEvent& event : shells.poll_shell_events()) {
      auto* output = std::get_if<shell_event::Output>(&event);
      if (output == nullptr) continue;
      any = true;
      bytes += output->bytes.size();
      tail.append(output->bytes.begin(), output->bytes.end());
      if (tail.find(marker) != std::string::npos) return bytes;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void BM_ShellCatThroughReaderAndPoll(benchmark::State& state) {
  BenchFolder folder;
  ShellManager shells(ShellManagerOptions{folder.path.string(), "bench", pty_shell_launcher(),
                                          shell_environment()});
  if (!shells.create_workspace_shell(200, 50)) {
    state.SkipWithError("no shell");
    return;
  }
  // A shell that refuses it shows in the output read below.
  (void)shells.write_active_shell_input({'s', 't', 't', 'y', ' ', 'r', 'a', 'w', '\n'});
  std::size_t bytes = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string marker = "DONE-" + std::to_string(round + 1000);
    // The shell computes the marker, so the echo of the typed line does not end the wait.
    const std::string line = "cat big.txt; echo DONE-$((" + std::to_string(round) + "+1000))\n";
    // The output read below is what is measured.
    (void)shells.write_active_shell_input(std::vector<std::uint8_t>(line.begin(), line.end()));
    bytes += drain_until_marker(shells, marker);
    ++round;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ShellCatThroughReaderAndPoll)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

std::unique_ptr<WorkspaceExecutor> bench_service() {
  WorkspaceExecutorOptions options;
  options.project = ProjectRoot{"/bench", "0123456789abcdef0123456789abcdef"};
  return std::make_unique<WorkspaceExecutor>(std::move(options));
}

RequestEnvelope capabilities(std::optional<std::string> key) {
  return RequestEnvelope{"r", "0123456789abcdef0123456789abcdef", 4'000'000'000'000, std::move(key),
                         protocol::workspace_op::Capabilities{}};
}

void BM_CapabilitiesWithoutKey(benchmark::State& state) {
  auto service = bench_service();
  for (auto _ : state)
    benchmark::DoNotOptimize(service->handle_workspace_request(capabilities({})));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CapabilitiesWithoutKey);

// Every request a new key: the lookup prunes and misses among 256 entries, the store cuts one.
void BM_CapabilitiesWithKeysCacheFull(benchmark::State& state) {
  auto service = bench_service();
  std::uint64_t n = 0;
  for (; n < kIdempotencyKeyLimit; ++n)
    // Only fills the cache to its limit.
    (void)service->handle_workspace_request(capabilities("key-" + std::to_string(n)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        service->handle_workspace_request(capabilities("key-" + std::to_string(n++))));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CapabilitiesWithKeysCacheFull);

}  // namespace

BENCHMARK_MAIN();
