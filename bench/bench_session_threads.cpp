// A desktop session's threads on their own: the output pump forwarding 64 MiB from a pipe to a
// host that drops the events (the byte-array JSON included), the project terminal's replay buffer
// fed 64 MiB of recorded shell output in 8 KiB events, and the page's largest project-terminal
// write (2 MiB) read from its call text, with the heap it takes at its peak.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json/reader.hpp"
#include "bench/terminal_corpora.hpp"
#include "desktop/commands/command_args.hpp"
#include "desktop/sessions/session_threads.hpp"
#include "desktop/sessions/tests/pipe_output.hpp"
#include "desktop/sessions/workspace_terminal_bridge.hpp"
#include "desktop/shell/headless_host.hpp"

// Live and peak heap bytes of the whole program, for the write benchmark's memory figure.
namespace {
std::atomic<std::int64_t> heap_live{0};
std::atomic<std::int64_t> heap_peak{0};

void* counted_allocation(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const auto now = heap_live.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(p))) +
                   static_cast<std::int64_t>(::malloc_usable_size(p));
  for (auto peak = heap_peak.load(); now > peak && !heap_peak.compare_exchange_weak(peak, now);) {}
  return p;
}
void counted_release(void* p) noexcept {
  if (p == nullptr) return;
  heap_live.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { counted_release(p); }
void operator delete[](void* p) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_release(p); }

namespace {

using namespace quillmox;
using namespace quillmox::desktop;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kStreamBytes = 64 * kMiB;

const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// Counts what it is given and keeps nothing.
class NullHost final : public shell::HeadlessHost {
 public:
  void emit(std::string_view, std::string payload_json) override {
    ++events;
    payload_bytes += payload_json.size();
  }
  std::uint64_t events = 0;
  std::uint64_t payload_bytes = 0;
};

class EndedChild final : public sessions::SessionChild {
 public:
  base::Status resize(std::uint16_t, std::uint16_t) override { return {}; }
  base::Status kill() override { return {}; }
  std::optional<std::uint32_t> try_wait() override { return 0; }
};

using sessions::testing::PipeOutput;

// 64 MiB of colour `ls` output, written to the pipe in 64 KiB writes by a second thread.
void BM_OutputPump(benchmark::State& state) {
  const std::string& corpus = bench::ls_corpus();
  const bool relay = state.range(0) != 0;
  std::uint64_t events = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe2 failed");
      break;
    }
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    std::thread writer([&corpus, fd = fds[1]] {
      for (std::size_t sent = 0; sent < kStreamBytes;) {
        const std::size_t at = sent % corpus.size();
        const std::size_t n = std::min<std::size_t>(65536, corpus.size() - at);
        const ssize_t w = ::write(fd, corpus.data() + at, n);
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
      }
      ::close(fd);
    });
    NullHost host;
    shell::HostLink link(host);
    PipeOutput output(fds[0]);
    sessions::RunningFlag running;
    EndedChild child;
    sessions::pump_session_output(link, "s1", output, running, child, relay);
    writer.join();
    link.cut();
    events += host.events;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OutputPump)
    ->ArgName("relay")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The replay buffer as the terminal listener keeps it: each 8 KiB event appended, then trimmed
// to its 2 MiB bound.
void BM_ProjectTerminalBuffer(benchmark::State& state) {
  const std::string& corpus = bench::ls_corpus();
  constexpr std::size_t kEvent = 8192;
  for (auto _ : state) {
    std::vector<std::uint8_t> buffer;
    for (std::size_t fed = 0; fed < kStreamBytes; fed += kEvent) {
      const auto* chunk =
          reinterpret_cast<const std::uint8_t*>(corpus.data()) + fed % corpus.size();
      buffer.insert(buffer.end(), chunk, chunk + kEvent);
      sessions::trim_terminal_output(buffer);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * (kStreamBytes / kEvent)),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProjectTerminalBuffer)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// write_workspace_terminal's body as the page sends it, {"id":…,"data":[…]} with 2 MiB of input,
// parsed and its bytes read as the command's argument reader does.
void BM_ProjectTerminalWriteArguments(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::string text = "{\"id\":\"s1\",\"data\":[";
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) text.push_back(',');
    text += std::to_string(bench::ls_corpus()[i] & 0xFF);
  }
  text += "]}";
  std::int64_t peak_above_text = 0;
  for (auto _ : state) {
    const std::int64_t before = heap_live.load();
    heap_peak.store(before);
    auto body = base::json::parse(text);
    if (!body) {
      state.SkipWithError("parse failed");
      break;
    }
    const base::json::Context context(base::json::Origin::kValue);
    auto bytes = commands::ArgKind<commands::ByteArray>::read(body->members().at(1).value, context);
    if (!bytes || bytes->bytes.size() != size) {
      state.SkipWithError("argument read failed");
      break;
    }
    peak_above_text = std::max(peak_above_text, heap_peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak_above_text) / 1e6;
}
BENCHMARK(BM_ProjectTerminalWriteArguments)
    ->Arg(64 * 1024)
    ->Arg(2 * kMiB)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
