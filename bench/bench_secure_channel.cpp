// Sealing and opening one payload; opening tries the kind names in trial order, so the kind's
// position decides how many tag checks fail first.
#include <benchmark/benchmark.h>

#include <string>

#include "secure_channel/secure_session.hpp"
#include "secure_channel/trial_order.hpp"

namespace relay = quillmox::secure_channel;

namespace {

const std::string kRoom = "AAECAwQFBgcICQoL";

// Fills the two keys with different fixed patterns, 0 to 31 and 0x80 to 0x9F, so that runs are
// repeatable.
relay::SessionKeys fixed_keys() {
  relay::SessionKeys keys;
  for (std::size_t i = 0; i < 32; ++i) {
    keys.keys[0][i] = static_cast<std::uint8_t>(i);
    keys.keys[1][i] = static_cast<std::uint8_t>(0x80 + i);
  }
  return keys;
}

void BM_Seal(benchmark::State& state) {
  const auto keys = fixed_keys();
  const relay::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::uint64_t seq = 1;
  for (auto _ : state) {
    // The sequence number rises with each call, so no two payloads are sealed under the same one.
    auto sealed = relay::seal_payload(keys, relay::Direction::kCliToApp, kRoom, seq++,
                                      "terminal_patch_v2", plaintext);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// range(0): plaintext size; range(1): the kind's position in the trial order (1-based).
void BM_OpenByTrial(benchmark::State& state) {
  const auto keys = fixed_keys();
  const relay::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
  // Turns the 1-based position into an index: 23 becomes 22, so the trial order must hold at least
  // 23 names.
  const std::string_view kind = relay::kTrialOrder[static_cast<std::size_t>(state.range(1) - 1)];
  // Sealed once, outside the timed loop. Direction, room and sequence number must match those
  // given to open_payload below, so that only the kind is left to find.
  const auto sealed =
      *relay::seal_payload(keys, relay::Direction::kAppToCli, kRoom, 7, kind, plaintext);
  for (auto _ : state) {
    // With the kind at position 23, 22 attempts fail before one succeeds and ends the search.
    for (std::string_view guess : relay::kTrialOrder) {
      auto opened = relay::open_payload(keys, relay::Direction::kAppToCli, kRoom, 7, guess, sealed);
      if (opened) {
        benchmark::DoNotOptimize(opened);
        break;
      }
    }
  }
  // Counts the plaintext once per iteration, however many attempts were needed, so a later
  // position shows as lower throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Seal)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_OpenByTrial)
    ->Args({1024, 1})
    ->Args({1024, 23})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 23});

BENCHMARK_MAIN();
