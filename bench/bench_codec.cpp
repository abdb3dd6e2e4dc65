// Encoding and decoding a typical terminal row list: 50 rows of 160 columns, text in a few runs
// of different attributes, trailing blanks left out as the terminal core sends them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "protocol/terminal_values.hpp"

namespace {

using namespace quillmox::protocol;

// Builds one fixed list of rows and times three passes over it: writing it to a buffer, running
// the same writer function in counting mode, and decoding the written bytes. The rows come from
// arithmetic on line and column alone, so each benchmark works on identical data.
std::vector<TerminalRow> typical_rows() {
  static const char* text = "drwxr-xr-x src/main.cpp return 0; ok warning: ";
  std::vector<TerminalRow> rows;
  for (std::uint64_t line = 0; line < 50; ++line) {
    TerminalRow row{1000 + line, line % 7 == 0, {}};
    std::vector<CellRun> runs;
    const std::size_t width = 40 + (line * 37) % 120;  // used columns of 160
    std::size_t col = 0;
    std::uint32_t attr = 0;
    while (col < width) {
      CellRun run{attr, {}};
      const std::size_t run_len = 5 + (line + col) % 30;
      for (std::size_t i = 0; i < run_len && col < width; ++i, ++col) {
        if ((line + col) % 41 == 0) {
          run.cells.push_back({"\xe2\x94\x82", 1});  // a box-drawing line
        } else {
          run.cells.push_back({std::string(1, text[(line * 3 + col) % 46]), 1});
        }
      }
      runs.push_back(std::move(run));
      attr = (attr + 1) % 6;
    }
    row.cells = runs;
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_EncodeRowList(benchmark::State& state) {
  const auto rows = typical_rows();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later iterations write without growing the buffer.
    out.clear();
    msgpack::Writer w(out);
    write_terminal_row_list(w, rows);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeRowList);

void BM_CountRowList(benchmark::State& state) {
  const auto rows = typical_rows();
  std::uint64_t size = 0;
  for (auto _ : state) {
    // This writer has no output buffer; only its byte count is read.
    msgpack::Writer w = msgpack::Writer::counter();
    write_terminal_row_list(w, rows);
    size = w.bytes_written();
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CountRowList);

void BM_DecodeRowList(benchmark::State& state) {
  const auto rows = typical_rows();
  std::vector<std::uint8_t> bytes;
  msgpack::Writer w(bytes);
  // Encoded once outside the loop, so only decoding is timed.
  write_terminal_row_list(w, rows);
  for (auto _ : state) {
    msgpack::Reader r(bytes);
    auto decoded = decode_terminal_row_list(r);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeRowList);

}  // namespace

BENCHMARK_MAIN();
