// The terminal core as the engine drives it: feed throughput (parse, sync, operations, packing and
// size counting) over the screen corpora in 8 KiB and 256 KiB batches; the same with screen frames
// recorded into the transcript; the exact patch bytes of typical screen updates; and the bootstrap
// of a 512x512 screen.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/terminal_corpora.hpp"
#include "terminal_mirror/snapshot.hpp"
#include "terminal_mirror/terminal_core.hpp"
#include "protocol/message_sizes.hpp"
#include "testing/terminal_fixtures.hpp"

namespace {

using namespace quillmox::bench;
using quillmox::terminal_mirror::TerminalCore;

TerminalCore make_core(std::uint16_t cols, std::uint16_t rows) {
  return quillmox::terminal_mirror::new_terminal_core_default_palette(
      {"bench", 4096, {cols, rows}});
}

void feed_or_fail(benchmark::State& state, TerminalCore& core, std::string_view bytes) {
  auto out = quillmox::terminal_mirror::feed_terminal_output(core, bytes);
  if (!out) state.SkipWithError(out.error().message.c_str());
  benchmark::DoNotOptimize(out);
}

// args: corpus (0 ls, 1 tui, 2 cjk), batch bytes, cols, rows.
void BM_Feed(benchmark::State& state) {
  const std::string& corpus = state.range(0) == 0   ? ls_corpus()
                              : state.range(0) == 1 ? tui_corpus()
                                                    : cjk_corpus();
  const auto batch = static_cast<std::size_t>(state.range(1));
  TerminalCore core = make_core(static_cast<std::uint16_t>(state.range(2)),
                                static_cast<std::uint16_t>(state.range(3)));
  const std::string_view all(corpus);
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < all.size(); pos += batch)
      feed_or_fail(state, core, all.substr(pos, batch));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}

void feed_args(benchmark::internal::Benchmark* b) {
  for (int corpus : {0, 1, 2})
    for (int batch : {8 * 1024, 256 * 1024})
      for (auto [cols, rows] : {std::pair{80, 24}, std::pair{200, 60}})
        b->Args({corpus, batch, cols, rows});
  b->ArgNames({"corpus", "batch", "cols", "rows"})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Feed)->Apply(feed_args);

// Feeds in 8 KiB batches with a screen frame considered after every feed: the TUI corpus on the
// alternate screen (alt_screen_frame entries), and `ls` with screen_frame_mode on against off,
// for the cost of hashing and comparing the screen per feed.
// args: corpus (0 ls, 1 tui on the alternate screen), screen_frame_mode, cols, rows.
void BM_FeedFrames(benchmark::State& state) {
  const bool tui = state.range(0) == 1;
  const std::string& corpus = tui ? tui_corpus() : ls_corpus();
  TerminalCore core = make_core(static_cast<std::uint16_t>(state.range(2)),
                                static_cast<std::uint16_t>(state.range(3)));
  core.screen_frame_mode = state.range(1) != 0;
  if (tui) feed_or_fail(state, core, "\x1b[?1049h");
  const std::string_view all(corpus);
  constexpr std::size_t kBatch = 8 * 1024;
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < all.size(); pos += kBatch)
      feed_or_fail(state, core, all.substr(pos, kBatch));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
  state.counters["transcript_entries"] = static_cast<double>(core.transcript.size());
}

void frame_args(benchmark::internal::Benchmark* b) {
  for (auto [cols, rows] : {std::pair{80, 24}, std::pair{200, 60}}) {
    b->Args({1, 0, cols, rows});
    b->Args({0, 0, cols, rows});
    b->Args({0, 1, cols, rows});
  }
  b->ArgNames({"corpus", "frame_mode", "cols", "rows"})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_FeedFrames)->Apply(frame_args);

// The exact encoded bytes of the patches of one feed after a prepared screen.
void patch_bytes(benchmark::State& state, std::string_view setup, std::string_view update) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TerminalCore core = make_core(200, 60);
    feed_or_fail(state, core, setup);
    state.ResumeTiming();
    auto out = quillmox::terminal_mirror::feed_terminal_output(core, update);
    bytes = 0;
    if (out)
      for (const auto& p : out->patches)
        bytes += quillmox::protocol::terminal_patch_msg_encoded_size(p);
  }
  state.counters["patch_bytes"] = static_cast<double>(bytes);
}

std::string prompt_screen() {
  std::string s;
  for (int i = 0; i < 59; ++i)
    s += "\x1b[32muser@host\x1b[m:\x1b[34m~/src\x1b[m$ ls -l file" + std::to_string(i) + "\r\n";
  return s + "\x1b[32muser@host\x1b[m:\x1b[34m~/src\x1b[m$ ";
}

void BM_PatchKeystrokeEcho(benchmark::State& state) { patch_bytes(state, prompt_screen(), "g"); }
void BM_PatchOneLineScroll(benchmark::State& state) {
  patch_bytes(state, prompt_screen(), "\r\nnext line of output");
}
void BM_PatchStatusLine(benchmark::State& state) {
  patch_bytes(state, prompt_screen() + "\x1b[60;1H\x1b[7m status 12:00 \x1b[m",
              "\x1b[s\x1b[60;1H\x1b[7m status 12:01 \x1b[m\x1b[u");
}
void BM_PatchFullTuiRedraw(benchmark::State& state) {
  const std::string& tui = tui_corpus();
  const std::size_t frame = tui.find("\x1b[?25l", 1);
  patch_bytes(state, std::string_view(tui).substr(0, frame),
              std::string_view(tui).substr(frame, frame));
}
BENCHMARK(BM_PatchKeystrokeEcho)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PatchOneLineScroll)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PatchStatusLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PatchFullTuiRedraw)->Unit(benchmark::kMicrosecond);

// A 512x512 screen of distinct coloured text, over the budget as one snapshot.
void BM_Bootstrap512(benchmark::State& state) {
  TerminalCore core = make_core(512, 512);
  feed_or_fail(state, core, quillmox::testing::distinct_coloured_screen(512, 512));
  std::size_t messages = 0;
  for (auto _ : state) {
    auto out = quillmox::terminal_mirror::build_full_snapshot_messages(core, false);
    if (!out) state.SkipWithError(out.error().message.c_str());
    messages = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_Bootstrap512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
