// The page's output event, the most frequent session event, written by hand as the desktop does
// and by a field table as the other session events are, for a PTY read and for a keystroke echo.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "desktop/sessions/session_events.hpp"

namespace {

namespace json = quillmox::base::json;
namespace sessions = quillmox::desktop::sessions;

struct OutputEvent {
  std::string id;
  std::vector<std::uint8_t> data;
};
constexpr json::Field<OutputEvent> kOutputEventFields[] = {
    json::field<&OutputEvent::id>("id"),
    json::field<&OutputEvent::data, sessions::PageBytes>("data"),
};
constexpr json::Table<OutputEvent> kOutputEventTable{"struct OutputEvent", kOutputEventFields};

std::vector<std::uint8_t> chunk(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 rng(1);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

void BM_OutputEventByHand(benchmark::State& state) {
  const auto bytes = chunk(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string payload = sessions::output_event_payload("s1", bytes);
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_OutputEventByHand)->Arg(8192)->Arg(16);

void BM_OutputEventByTable(benchmark::State& state) {
  const auto bytes = chunk(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The table writes members, so the chunk is copied into the record first.
    std::string payload = sessions::page_payload(
        kOutputEventTable,
        OutputEvent{"s1", std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_OutputEventByTable)->Arg(8192)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
