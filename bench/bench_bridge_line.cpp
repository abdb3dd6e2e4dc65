// Encoding and decoding the largest workspace-terminal output line a reader accepts (512 KiB),
// Base64 included.
#include <benchmark/benchmark.h>

#include <random>

#include "gui_bridge/workspace_terminal_line.hpp"

namespace {

using namespace quillmox::gui_bridge;

// Builds one output message whose encoded line just fits the limit, then times encoding it and
// parsing it back. Both benchmarks rate themselves in bytes of the whole line, so their
// throughputs compare directly.
constexpr std::size_t kMaxLine = 524288;
const std::string kToken(64, 'a');
const std::string kShellId = "shell-01";

GuiWorkspaceTerminalMessage largest_output() {
  // 98 + t + s + 4 * ceil(n / 3) bytes for n output bytes.
  const std::size_t n = (kMaxLine - 98 - kToken.size() - kShellId.size()) / 4 * 3;
  std::vector<std::uint8_t> bytes(n);
  // The fixed seed gives the same bytes on each run.
  std::mt19937 rng(1);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return GuiWorkspaceTerminalEvent(TerminalOutput{kShellId, std::move(bytes)});
}

void BM_EncodeOutputLine(benchmark::State& state) {
  const auto message = largest_output();
  std::size_t size = 0;
  for (auto _ : state) {
    auto line = encode_gui_workspace_terminal_envelope(kToken, message);
    size = line->size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["line_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeOutputLine);

void BM_DecodeOutputLine(benchmark::State& state) {
  const std::string line = *encode_gui_workspace_terminal_envelope(kToken, largest_output());
  for (auto _ : state) {
    auto envelope = parse_gui_workspace_terminal_envelope(line);
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeOutputLine);

}  // namespace

BENCHMARK_MAIN();
