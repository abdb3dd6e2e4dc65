// Throughput of the output path (welcome-card normalizer then output filter, as the output pump
// runs them) and of the input filter, over 8 KiB chunks of recorded program output, agent-like
// output and CJK text.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "relay_child/agent/codex_welcome.hpp"
#include "relay_child/console/input_filter.hpp"
#include "relay_child/console/output_filter.hpp"

namespace {

using namespace quillmox::relay_child;
using quillmox::terminal_mirror::light_palette;

constexpr std::size_t kChunk = 8 * 1024;
constexpr std::size_t kStreamSize = 1 << 20;

// Adds whole copies only, so the result may run past kStreamSize but never ends inside a sample.
// The 20-byte CJK line, for example, is repeated 52429 times and gives 1048580 bytes. The argument
// must not be empty, or the loop would not end.
std::string repeated_to_stream_size(const std::string& once) {
  std::string s;
  while (s.size() < kStreamSize) s += once;
  return s;
}

// The typescripts of real programs kept with the screen's tests, one after the other.
std::string recorded_stream() {
  std::string once;
  // A file that cannot be opened adds nothing, so only when all five yield no text does the
  // placeholder line below take over.
  for (const char* name : {"git_log", "less", "ls_color", "top", "vim"}) {
    std::ifstream in(std::string(TYPESCRIPT_DIR) + "/" + name + ".typescript", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    once += text.str();
  }
  return repeated_to_stream_size(once.empty() ? std::string("no typescripts found\r\n") : once);
}

std::string agent_like_stream() {
  return repeated_to_stream_size(
      "\x1b[38;5;208mfn\x1b[0m main() {\r\n  "
      "\x1b[1mprintln!\x1b[22m(\"hello\");\x1b[K\r\n\x1b]0;agent\x07"
      "\x1b[?25l\x1b[3;1H\x1b[2K  progress 42%\x1b[?25h\r\n\x1b[2m\u2502\x1b[0m \u2500\u2500 box "
      "\u2500\u2500\r\n");
}

std::string cjk_text() {
  return repeated_to_stream_size(
      "\xe4\xb8\xad\xe6\x96\x87\xe6\xb5\x8b\xe8\xaf\x95\xe6\x96\x87\xe6\x9c\xac\r\n");
}

// Calls the filter on consecutive pieces of the stream, cut without regard to characters or escape
// sequences. substr shortens the last one: 1048580 bytes make 128 full chunks and one of 4 bytes.
// In the CJK stream the cut at 16384 falls after the first byte of a three-byte character.
template <typename Filter>
void run_chunks(benchmark::State& state, const std::string& stream, Filter filter) {
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += kChunk)
      filter(std::string_view(stream).substr(at, kChunk));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void output_path(benchmark::State& state, const std::string& stream) {
  // Both objects outlive the timed loop, so their state carries over from chunk to chunk and from
  // the end of one pass into the start of the next.
  CodexWelcomeNormalizer normalizer(true);
  OutputFilter f(light_palette(), true);
  f.cols = 120;
  f.rows = 40;
  run_chunks(state, stream, [&](std::string_view chunk) {
    // The normalizer's result is the filter's input, and both work with the same width through
    // f.cols.
    benchmark::DoNotOptimize(f.filter(normalizer.normalize(chunk, f.cols)));
  });
}

void input_filter(benchmark::State& state, const std::string& stream) {
  InputFilter f;
  run_chunks(state, stream, [&](std::string_view chunk) {
    benchmark::DoNotOptimize(filter_local_input(f, chunk));
  });
}

// The stream is built as an argument, before the timed loop in run_chunks starts, so its cost is
// not measured.
void BM_OutputPathRecorded(benchmark::State& state) { output_path(state, recorded_stream()); }
void BM_OutputPathAgentStream(benchmark::State& state) { output_path(state, agent_like_stream()); }
void BM_OutputPathCjk(benchmark::State& state) { output_path(state, cjk_text()); }
void BM_InputFilterRecorded(benchmark::State& state) { input_filter(state, recorded_stream()); }
void BM_InputFilterAgentStream(benchmark::State& state) {
  input_filter(state, agent_like_stream());
}
void BM_InputFilterCjk(benchmark::State& state) { input_filter(state, cjk_text()); }

BENCHMARK(BM_OutputPathRecorded);
BENCHMARK(BM_OutputPathAgentStream);
BENCHMARK(BM_OutputPathCjk);
BENCHMARK(BM_InputFilterRecorded);
BENCHMARK(BM_InputFilterAgentStream);
BENCHMARK(BM_InputFilterCjk);

}  // namespace

BENCHMARK_MAIN();
