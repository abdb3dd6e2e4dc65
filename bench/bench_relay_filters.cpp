// Throughput of the output and input filters over 8 KiB chunks of agent-like output and of CJK text.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "cli/relay/input_filter.hpp"
#include "cli/relay/output_filter.hpp"

namespace {

using namespace quillmox::cli::relay;

constexpr std::size_t kChunk = 8 * 1024;
constexpr std::size_t kStreamSize = 1 << 20;

std::string agent_like_stream() {
  std::string s;
  while (s.size() < kStreamSize)
    s += "\x1b[38;5;208mfn\x1b[0m main() {\r\n  \x1b[1mprintln!\x1b[22m(\"hello\");\x1b[K\r\n\x1b]0;agent\x07"
         "\x1b[?25l\x1b[3;1H\x1b[2K  progress 42%\x1b[?25h\r\n";
  return s;
}

std::string cjk_text() {
  std::string s;
  while (s.size() < kStreamSize) s += "\xe4\xb8\xad\xe6\x96\x87\xe6\xb5\x8b\xe8\xaf\x95\xe6\x96\x87\xe6\x9c\xac\r\n";
  return s;
}

template <typename Filter>
void run_chunks(benchmark::State& state, const std::string& stream, Filter filter) {
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += kChunk)
      filter(std::string_view(stream).substr(at, kChunk));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void output_filter(benchmark::State& state, const std::string& stream) {
  OutputFilter f(light_palette(), true);
  f.cols = 120;
  f.rows = 40;
  run_chunks(state, stream, [&](std::string_view chunk) { benchmark::DoNotOptimize(f.filter(chunk)); });
}

void input_filter(benchmark::State& state, const std::string& stream) {
  InputFilter f;
  run_chunks(state, stream, [&](std::string_view chunk) { benchmark::DoNotOptimize(filter_local_input(f, chunk)); });
}

void BM_OutputFilterAgentStream(benchmark::State& state) { output_filter(state, agent_like_stream()); }
void BM_OutputFilterCjk(benchmark::State& state) { output_filter(state, cjk_text()); }
void BM_InputFilterAgentStream(benchmark::State& state) { input_filter(state, agent_like_stream()); }
void BM_InputFilterCjk(benchmark::State& state) { input_filter(state, cjk_text()); }

BENCHMARK(BM_OutputFilterAgentStream);
BENCHMARK(BM_OutputFilterCjk);
BENCHMARK(BM_InputFilterAgentStream);
BENCHMARK(BM_InputFilterCjk);

}  // namespace

BENCHMARK_MAIN();
