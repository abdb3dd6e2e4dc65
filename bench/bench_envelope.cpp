// Payload compression of a relay-budget snapshot message (983040 bytes) both ways, and encoding a
// 200x50 snapshot with full rows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "protocol/compression.hpp"
#include "protocol/snapshot.hpp"

namespace {

using namespace quillmox::protocol;

// Times compressing and inflating one large payload, and encoding a snapshot that has no
// scrollback. Rows filled to the last column go into snapshots, and encoded snapshots supply the
// payload bytes. All inputs are built before the timed loops and depend only on line and column,
// so runs are repeatable.
TerminalRow full_row(std::uint64_t line, std::size_t cols) {
  static const char* text = "drwxr-xr-x 2 user user 4096 src/main.cpp return 0; warning: unused ";
  TerminalRow row{line, false, {}};
  std::vector<CellRun> runs;
  std::size_t col = 0;
  std::uint32_t attr = 0;
  while (col < cols) {
    CellRun run{attr, {}};
    const std::size_t run_len = 4 + (line + col) % 25;
    for (std::size_t i = 0; i < run_len && col < cols; ++i, ++col) {
      run.cells.push_back({std::string(1, text[(line * 7 + col) % 66]), 1});
    }
    runs.push_back(std::move(run));
    attr = (attr + 1) % 8;
  }
  row.cells = runs;
  return row;
}

TerminalSnapshotV2 snapshot_of(std::size_t cols, std::size_t rows, std::size_t scrollback) {
  TerminalSnapshotV2 s;
  s.terminal_run_id = "run-0123456789";
  s.snapshot_id = 7;
  s.state_seq = 1234;
  s.cols = static_cast<std::uint16_t>(cols);
  s.rows = static_cast<std::uint16_t>(rows);
  s.title = "build";
  // Eight entries match the attribute numbers 0 to 7 that full_row cycles through; change both
  // together.
  s.attrs.resize(8);
  for (std::size_t i = 0; i < 8; ++i)
    s.attrs[i].fg = TerminalColor::indexed(static_cast<std::uint16_t>(i));
  // Line numbers run on from scrollback to screen: with 100 scrollback lines these are 0 to 99 and
  // the screen starts at 100.
  for (std::size_t i = 0; i < scrollback; ++i) s.scrollback_window.push_back(full_row(i, cols));
  for (std::size_t i = 0; i < rows; ++i) s.screen_rows.push_back(full_row(scrollback + i, cols));
  return s;
}

std::vector<std::uint8_t> encode_snapshot(const TerminalSnapshotV2& s) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  write_terminal_snapshot_variant(w, "terminal_snapshot_v2", s);
  return out;
}

// A snapshot message grown with scrollback to the relay budget, cut to exactly 983040 bytes.
std::vector<std::uint8_t> budget_payload() {
  // Each round rebuilds and encodes the whole snapshot with 50 more lines until it reaches the
  // budget. The final cut may fall inside a value, so the result serves as input for the
  // compressor, not as a message to decode.
  std::size_t scrollback = 100;
  std::vector<std::uint8_t> bytes;
  while ((bytes = encode_snapshot(snapshot_of(200, 50, scrollback))).size() < 983040)
    scrollback += 50;
  bytes.resize(983040);
  return bytes;
}

void BM_CompressBudgetPayload(benchmark::State& state) {
  const auto payload = budget_payload();
  std::size_t framed = 0;
  for (auto _ : state) {
    auto out = compress_payload(payload, true);
    // The compressed size goes out as a counter, while the byte rate below counts the plain
    // payload, as the inflating benchmark does too.
    framed = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["framed_bytes"] = static_cast<double>(framed);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_CompressBudgetPayload)->Unit(benchmark::kMillisecond);

void BM_DecompressBudgetPayload(benchmark::State& state) {
  const auto payload = budget_payload();
  const auto framed = compress_payload(payload, true);
  for (auto _ : state) {
    auto out = decompress_payload(framed);
    // Comparing sizes catches an inflation that succeeds but yields the wrong amount of data; the
    // contents are not compared.
    if (!out || out->bytes().size() != payload.size()) state.SkipWithError("inflation failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecompressBudgetPayload)->Unit(benchmark::kMillisecond);

void BM_EncodeSnapshot200x50(benchmark::State& state) {
  // Zero scrollback leaves just the 50 screen rows of 200 cells.
  const TerminalSnapshotV2 s = snapshot_of(200, 50, 0);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // The buffer's capacity survives the clear, so growth costs fall on the first iteration.
    out.clear();
    Writer w(out);
    write_terminal_snapshot_variant(w, "terminal_snapshot_v2", s);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["encoded_bytes"] = static_cast<double>(out.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeSnapshot200x50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
