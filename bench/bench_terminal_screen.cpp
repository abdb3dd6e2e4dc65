// Feed throughput of the emulated screen (parser, handlers, grid), in 8 KiB chunks, with the
// captured rows taken after every chunk as the terminal core does.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/terminal_corpora.hpp"
#include "terminal_screen/emulator.hpp"

namespace {

using quillmox::terminal_screen::Emulator;
using namespace quillmox::bench;

constexpr std::size_t kChunkSize = 8 * 1024;

// One emulator serves all iterations, so its construction stays out of the timing, and each pass
// after the first starts from the screen the previous pass left behind.
void feed_corpus(benchmark::State& state, const std::string& corpus, std::uint16_t rows,
                 std::uint16_t cols) {
  Emulator emulator({.cols = cols, .rows = rows}, 2048);
  std::size_t pos = 0;
  for (auto _ : state) {
    // Here n only counts the chunks, while pos says where to read. A corpus of 20,000 bytes takes
    // three rounds, of 8192, 8192 and 3616 bytes, and the short last one returns pos to 0. Each
    // iteration thus feeds the corpus exactly once, which the byte count below relies on.
    for (std::size_t n = 0; n < corpus.size(); n += kChunkSize) {
      const std::size_t len = std::min(kChunkSize, corpus.size() - pos);
      emulator.feed(std::string_view(corpus).substr(pos, len));
      benchmark::DoNotOptimize(emulator.screen.grid.take_captured());
      pos = pos + len >= corpus.size() ? 0 : pos + len;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}

// Rows come before columns in these calls, the reverse of the order in the names.
void BM_FeedLsColor80x24(benchmark::State& state) { feed_corpus(state, ls_corpus(), 24, 80); }
void BM_FeedLsColor200x50(benchmark::State& state) { feed_corpus(state, ls_corpus(), 50, 200); }
void BM_FeedTuiRedraw(benchmark::State& state) { feed_corpus(state, tui_corpus(), 50, 200); }
void BM_FeedCjkText(benchmark::State& state) { feed_corpus(state, cjk_corpus(), 50, 200); }

BENCHMARK(BM_FeedLsColor80x24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedLsColor200x50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedTuiRedraw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedCjkText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
