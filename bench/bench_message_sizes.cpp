// Counting against encoding a relay-budget-sized patch and snapshot: the terminal core counts
// inside binary searches, so counting must be much cheaper than encoding.
#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/message_sizes.hpp"

namespace {

using namespace quillmox::protocol;

// Sets counting a message's encoded size against encoding it, for one patch and one snapshot. The
// builders add rows until the counted size is within 4096 bytes of the budget or beyond it. Two
// benchmarks then time the count on the bare structure, and two time encode_plain_msg on the same
// content wrapped in a PlainMsg. All four report message bytes per second, so the rates can be
// compared directly.
constexpr std::uint64_t kRelayBudget = 983040;

// Eight runs of 25 cells, the letters a to y, make 200 cells, the width budget_snapshot declares.
TerminalRow busy_row(std::uint64_t id) {
  TerminalRow row{id, false, {}};
  std::vector<CellRun> runs;
  for (std::uint32_t run = 0; run < 8; ++run) {
    CellRun cells{run, {}};
    for (int i = 0; i < 25; ++i)
      cells.cells.push_back(TerminalCell{std::string(1, static_cast<char>('a' + i)), 1});
    runs.push_back(std::move(cells));
  }
  row.cells = runs;
  return row;
}

TerminalPatchV2 budget_patch() {
  TerminalPatchV2 patch{"run", 1, 2, 3, {}, std::nullopt, {}};
  // The whole patch is counted again before each new row, and the loop stops at the first size of
  // 978944 bytes or more.
  for (std::uint16_t r = 0; terminal_patch_msg_encoded_size(patch) < kRelayBudget - 4096; ++r) {
    patch.ops.push_back(ReplaceRowOp{r, busy_row(r)});
  }
  return patch;
}

TerminalSnapshotV2 budget_snapshot() {
  TerminalSnapshotV2 snapshot;
  snapshot.terminal_run_id = "run";
  snapshot.cols = 200;
  snapshot.rows = 50;
  // Rows 0 to 49 fill the screen and later ones go to scrollback, so the screen matches the
  // declared 50 rows before any scrollback is added.
  for (std::uint64_t r = 0; terminal_snapshot_msg_encoded_size(snapshot) < kRelayBudget - 4096;
       ++r) {
    (r < 50 ? snapshot.screen_rows : snapshot.scrollback_window).push_back(busy_row(r));
  }
  return snapshot;
}

void BM_CountPatch(benchmark::State& state) {
  const TerminalPatchV2 patch = budget_patch();
  for (auto _ : state) benchmark::DoNotOptimize(terminal_patch_msg_encoded_size(patch));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * terminal_patch_msg_encoded_size(patch)));
}

void BM_EncodePatch(benchmark::State& state) {
  // The message is built once outside the loop, leaving only the encoding in the measured time.
  const PlainMsg message{budget_patch()};
  for (auto _ : state) benchmark::DoNotOptimize(encode_plain_msg(message));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * plain_msg_encoded_size(message)));
}

void BM_CountSnapshot(benchmark::State& state) {
  const TerminalSnapshotV2 snapshot = budget_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(terminal_snapshot_msg_encoded_size(snapshot));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * terminal_snapshot_msg_encoded_size(snapshot)));
}

void BM_EncodeSnapshot(benchmark::State& state) {
  const PlainMsg message{budget_snapshot()};
  for (auto _ : state) benchmark::DoNotOptimize(encode_plain_msg(message));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * plain_msg_encoded_size(message)));
}

BENCHMARK(BM_CountPatch);
BENCHMARK(BM_EncodePatch);
BENCHMARK(BM_CountSnapshot);
BENCHMARK(BM_EncodeSnapshot);

}  // namespace

BENCHMARK_MAIN();
