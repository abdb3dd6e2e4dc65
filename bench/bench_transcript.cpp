// The transcript store: answering a page request over a full store (planned from the kept sizes,
// only the taken entries copied), and recording a changed or an unchanged 80 x 24 screen.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "terminal_mirror/transcript_store.hpp"

namespace {

using namespace quillmox;
using protocol::TerminalRow;

// Four runs numbered 0 to 3 share the width: 80 columns give 20 one-character cells each, going
// from fill up to fill + 19. The division drops a remainder, so a width of 82 also yields 80
// cells.
TerminalRow text_row(std::uint64_t id, std::size_t cols, char fill) {
  TerminalRow row{id, false, {}};
  std::vector<protocol::CellRun> runs;
  for (std::uint32_t run = 0; run < 4; ++run) {
    protocol::CellRun cells{run, {}};
    for (std::size_t i = 0; i < cols / 4; ++i)
      cells.cells.push_back({std::string(1, static_cast<char>(fill + i % 20)), 1});
    runs.push_back(std::move(cells));
  }
  row.cells = runs;
  return row;
}

// Row ids start at 1. Within one screen the rows differ only by id, since all get the same text.
std::vector<TerminalRow> screen(char fill, std::uint64_t height = 24) {
  std::vector<TerminalRow> rows;
  for (std::uint64_t r = 0; r < height; ++r) rows.push_back(text_row(r + 1, 80, fill));
  return rows;
}

// 2000 frames of 6 rows by 80 columns: the store full by its entry count (and near its cells).
terminal_mirror::TranscriptStore full_store() {
  terminal_mirror::TranscriptStore store;
  for (int i = 0; i < 2100; ++i) {
    auto rows = screen(static_cast<char>('A' + i % 26), 6);
    // The fill letter repeats every 26 frames, so the frame number written into the first cell
    // keeps frames such as 0 and 26, both filled from 'A', distinct.
    rows[0].cells.edit()[0].cells.set_text(0, std::to_string(i));
    terminal_mirror::record_screen_frame(
        store, protocol::TerminalTranscriptEntryKind::kAltScreenFrame, rows, i, "run", 80, 0);
  }
  return store;
}

void BM_TranscriptChunkFullStore(benchmark::State& state) {
  // Filled once before the loop and never changed by it, so each iteration answers the same
  // request over the same entries.
  const terminal_mirror::TranscriptStore store = full_store();
  const std::vector<protocol::CellAttr> attrs(64);
  const protocol::RequestTranscriptV2 request{"run", std::nullopt,
                                              static_cast<std::uint32_t>(state.range(0))};
  std::size_t entries = 0;
  for (auto _ : state) {
    auto chunk = terminal_mirror::build_transcript_chunk(store, "run", attrs, request, 983040);
    entries = chunk.entries.size();
    benchmark::DoNotOptimize(chunk);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["stored"] = static_cast<double>(store.size());
}
BENCHMARK(BM_TranscriptChunkFullStore)->Arg(1)->Arg(50)->Arg(2000);

void BM_RecordScreenFrame(benchmark::State& state) {
  const bool changing = state.range(0) != 0;
  terminal_mirror::TranscriptStore store;
  auto rows = screen('a');
  std::uint64_t seq = 0;
  for (auto _ : state) {
    // Run 1 starts at column 20, so this edits column 23, counted from 0. The letter is taken
    // before ++seq below and moves on by one per iteration, from 'a' to 'z' and round again, so
    // each frame differs from the one before it. The edit is part of the measured time.
    if (changing)
      rows[5].cells.edit()[1].cells.set_text(3, std::string(1, static_cast<char>('a' + seq % 26)));
    terminal_mirror::record_screen_frame(
        store, protocol::TerminalTranscriptEntryKind::kAltScreenFrame, rows, ++seq, "run", 80, 0);
  }
  state.SetLabel(changing ? "changed screen" : "unchanged screen (hash and compare)");
}
BENCHMARK(BM_RecordScreenFrame)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
