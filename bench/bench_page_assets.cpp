// The embedded page's script bundle decoded by PageAssets::get, as every request of the window
// decodes it afresh: time per get and the rate of plain bytes produced.
#include <benchmark/benchmark.h>

#include "desktop/page_assets/page_assets.hpp"

namespace {

using quillmox::desktop::page_assets::PageAssets;

constexpr std::string_view kBundle = "/assets/index-BBVCVm5h.js";

void BM_PageAssetsGetBundle(benchmark::State& state) {
  const PageAssets assets(quillmox::desktop::page_assets::embedded_page_table());
  std::size_t plain = 0;
  std::size_t stored = 0;
  for (const auto& entry : assets.files()) {
    if (entry.path == kBundle) stored = entry.stored.size();
  }
  for (auto _ : state) {
    auto bytes = assets.get(kBundle);
    if (!bytes) {
      state.SkipWithError("the bundle is not in the table");
      return;
    }
    plain = bytes->size();
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain));
  state.counters["plain_bytes"] = static_cast<double>(plain);
  state.counters["stored_bytes"] = static_cast<double>(stored);
}
BENCHMARK(BM_PageAssetsGetBundle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
