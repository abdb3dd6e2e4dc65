// A resume that replays and merges 128 retained patches (each a feed that changed one row and
// moved the cursor), against the snapshot a stale renderer gets instead.
#include <benchmark/benchmark.h>

#include <string>

#include "terminal_mirror/resume.hpp"
#include "terminal_mirror/snapshot.hpp"

namespace {

using namespace quillmox;

terminal_mirror::TerminalCore core_with_patches(int patches) {
  terminal_mirror::TerminalCore core =
      terminal_mirror::new_terminal_core_default_palette({"run", 4096, {120, 40}});
  // Built for its effect on the core: the patches that follow start from a snapshot.
  (void)terminal_mirror::build_full_snapshot_messages(core, false);
  for (int i = 0; i < patches; ++i) {
    const std::string line = "\x1b[" + std::to_string(i % 40 + 1) + ";1H\x1b[3" +
                             std::to_string(i % 8) + "mline " + std::to_string(i) +
                             std::string(100, 'x') + "\x1b[m";
    // The core's state is what the benchmark needs, not the patches.
    (void)terminal_mirror::feed_terminal_output(core, line);
  }
  return core;
}

void BM_ResumeReplay128(benchmark::State& state) {
  terminal_mirror::TerminalCore core = core_with_patches(200);
  const protocol::ResumeV2 resume{core.run_id, core.state_seq - 128, core.snapshot_id, "legacy", 0};
  std::size_t messages = 0;
  for (auto _ : state) {
    auto answer = terminal_mirror::resume_terminal_stream(core, resume);
    messages = answer ? answer->size() : 0;
    benchmark::DoNotOptimize(answer);
  }
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_ResumeReplay128);

}  // namespace

BENCHMARK_MAIN();
