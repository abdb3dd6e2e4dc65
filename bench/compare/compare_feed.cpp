// Our side of the throughput comparison: the emulator alone, the terminal core as the relay
// child's writer feeds it (patches, their exact sizes and their messages included), a plain byte
// scan of the file as the floor, and a fixed-work probe that tells a busy machine from a calm one.
//
//   compare_feed emulator|core|scan <corpus file> <timed passes>
//   compare_feed probe
//   compare_feed held <corpus file>
//
// Each pass starts from a fresh 120x40 terminal and feeds the whole file in 64 KiB chunks; one
// warm-up pass comes first. One line per timed pass: the CPU seconds the process spent on it
// (on a shared machine the wall time mostly measures the other processes). The probe prints its
// wall and CPU seconds. `held` feeds the file once into a core and prints what the core keeps
// afterwards (history and transcript rows, cells, encoded bytes) beside the heap bytes in use that
// the feed added, and those per kept row and cell: the memory an idle relay child pays for them.
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "terminal_mirror/terminal_core.hpp"
#include "terminal_mirror/workspace_shell_stream.hpp"
#include "terminal_screen/emulator.hpp"

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint16_t kCols = 120;
constexpr std::uint16_t kRows = 40;
constexpr std::size_t kScrollback = 1000;
// The relay child's retained-patch limit (RelayWriterConfig's default).
constexpr std::uint64_t kRetainLimit = 4096;

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <class Consume>
void for_each_chunk(std::string_view all, Consume&& consume) {
  for (std::size_t pos = 0; pos < all.size(); pos += kChunk) consume(all.substr(pos, kChunk));
}

// Returns something derived from the final state so the work cannot be optimised away.
std::uint64_t feed_emulator(std::string_view all) {
  quillmox::terminal_screen::Emulator emulator({.cols = kCols, .rows = kRows}, kScrollback, false);
  for_each_chunk(all, [&](std::string_view chunk) { emulator.feed(chunk); });
  return emulator.screen.grid.scrollback.size() + emulator.screen.grid.pos.col;
}

std::uint64_t feed_core(std::string_view all) {
  auto core = quillmox::terminal_mirror::new_terminal_core_default_palette(
      {"bench", kRetainLimit, {kCols, kRows}});
  std::uint64_t messages = 0;
  bool failed = false;
  for_each_chunk(all, [&](std::string_view chunk) {
    auto fed = quillmox::terminal_mirror::feed_terminal_output(core, chunk);
    if (!fed) {
      failed = true;
      return;
    }
    messages += quillmox::terminal_mirror::append_patch_messages(std::move(fed->messages),
                                                                 std::move(fed->patches))
                    .size();
  });
  if (failed) {
    std::fprintf(stderr, "compare_feed: the terminal core refused a feed\n");
    std::exit(1);
  }
  return messages;
}

// The rows the core keeps after the whole file, and the heap the core holds: with the patches it
// retained, and without them, as once an app has acknowledged everything.
int print_held(std::string_view all) {
  const std::size_t before = ::mallinfo2().uordblks;
  auto core = quillmox::terminal_mirror::new_terminal_core_default_palette(
      {"bench", kRetainLimit, {kCols, kRows}});
  for_each_chunk(all, [&](std::string_view chunk) {
    if (!quillmox::terminal_mirror::feed_terminal_output(core, chunk)) std::exit(1);
  });
  quillmox::terminal_mirror::release_spare_capacity(core);
  std::uint64_t rows = 0;
  for (const auto& entry : core.transcript.entries()) rows += entry.rows.size();
  const std::uint64_t cells = core.transcript.cell_total();
  std::printf(
      "history %zu rows; transcript %zu entries, %llu rows, %llu cells, %llu encoded bytes; "
      "retained %zu patches, %llu encoded bytes\n",
      core.history.size(), core.transcript.size(), static_cast<unsigned long long>(rows),
      static_cast<unsigned long long>(cells),
      static_cast<unsigned long long>(core.transcript.encoded_total()),
      core.retained_patches.size(),
      static_cast<unsigned long long>(core.retained_patches.total_bytes()));
  const auto print_heap = [&](const char* what) {
    const auto held = static_cast<double>(::mallinfo2().uordblks - before);
    std::printf("heap held %s: %.0f bytes, %.0f per transcript row, %.2f per cell\n", what, held,
                rows ? held / static_cast<double>(rows) : 0.0,
                cells ? held / static_cast<double>(cells) : 0.0);
  };
  print_heap("with the retained patches");
  core.retained_patches.clear();
  print_heap("without them");
  return 0;
}

// What a consumer of the bytes must do at least: look at each one.
std::uint64_t scan_bytes(std::string_view all) {
  std::uint64_t escapes = 0;
  for_each_chunk(all, [&](std::string_view chunk) {
    for (const char c : chunk) escapes += c == '\x1b' ? 1 : 0;
  });
  return escapes;
}

// A fixed amount of integer work: its time moves only with the machine's load.
std::uint64_t probe_work() {
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 200'000'000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

double seconds_of(std::uint64_t (*work)(std::string_view), std::string_view all,
                  std::uint64_t& sink) {
  const double start = cpu_seconds();
  sink += work(all);
  return cpu_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  volatile std::uint64_t keep = 0;
  if (mode == "probe") {
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    keep = probe_work();
    std::printf("%.6f %.6f\n", std::chrono::duration<double>(Clock::now() - start).count(),
                cpu_seconds() - cpu_start);
    return keep == 0 ? 1 : 0;
  }
  if (mode == "held" && argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    const std::string corpus((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    return print_held(corpus);
  }
  std::uint64_t (*work)(std::string_view) = mode == "emulator" ? feed_emulator
                                            : mode == "core"   ? feed_core
                                            : mode == "scan"   ? scan_bytes
                                                               : nullptr;
  if (work == nullptr || argc != 4) {
    std::fprintf(stderr,
                 "usage: compare_feed emulator|core|scan <corpus> <passes> | probe | held "
                 "<corpus>\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string corpus((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    std::fprintf(stderr, "compare_feed: cannot read %s\n", argv[2]);
    return 1;
  }
  const int passes = std::atoi(argv[3]);
  std::uint64_t sink = 0;
  seconds_of(work, corpus, sink);  // warm-up
  for (int i = 0; i < passes; ++i) std::printf("%.6f\n", seconds_of(work, corpus, sink));
  keep = sink;
  return 0;
}
