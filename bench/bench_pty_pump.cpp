// Throughput of the agent output path: `cat` of a 64 MiB file in a real pseudo-terminal, read by
// the output pump, written to a null console, and queued to a consumer that drains at once.
// Once with the welcome-card normalizer off, once on. MB/s counts the file's bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line/session_kind.hpp"
#include "relay_child/agent/pty_output_pump.hpp"
#include "agent_process/pty_spawn.hpp"
#include "platform/async_queue_tasks.hpp"
#include "platform/input_queue.hpp"
#include "platform/runtime.hpp"

namespace {

using namespace quillmox;
using namespace quillmox::relay_child;

constexpr std::size_t kFileSize = 64u << 20;

// Agent-like text: colours, cursor moves, a title and plain lines.
const std::filesystem::path& input_file() {
  // The lambda runs once, on the first call, and each benchmark makes its call before its timed
  // loop, so writing the file is not measured. The process id in the name keeps two simultaneous
  // runs apart.
  static const std::filesystem::path path = [] {
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("bench-pty-pump-" + std::to_string(::getpid()));
    std::string block;
    // Whole copies of the sample are added until the block holds at least 1 MiB, then the resize
    // cuts it to exactly 1 MiB, possibly inside an escape sequence. The exact size matters: 64
    // writes of 1 MiB give the kFileSize bytes that the throughput figures assume.
    while (block.size() < (1u << 20))
      block +=
          "\x1b[38;5;208mfn\x1b[0m main() {\n  \x1b[1mprintln!\x1b[22m(\"hello\");\x1b[K\n"
          "\x1b]0;agent\x07\x1b[3;1H\x1b[2K  progress 42% \xe4\xb8\xad\xe6\x96\x87 done\n";
    block.resize(1u << 20);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < kFileSize; written += block.size()) out << block;
    return file;
  }();
  return path;
}

// Runs one `cat` per iteration with a new child, queue and pump state, while the runtime and the
// null console serve all iterations. The codex flag picks the session kind and also sets
// welcome_card and screen_switching, so the two benchmarks differ in all three.
void pump_cat(benchmark::State& state, bool codex) {
  const std::filesystem::path& file = input_file();
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  StdoutSink null_sink(null_fd);
  ConsoleOutput console(null_sink);
  auto runtime = std::move(*platform::Runtime::build({.workers = 1, .blocking_threads = 1}));
  for (auto _ : state) {
    auto kind = cli::parse_session_kind(codex ? "codex" : "shell");
    const cli::TargetCommand target{*kind, "cat", {file.string()}, std::nullopt, std::nullopt};
    // The size goes in here as 40, 120 but into TerminalGrid below as 120, 40. Both describe the
    // same terminal, so change them together.
    auto spawn = agent_process::spawn_pty_command(target, 40, 120, {});
    if (!spawn) {
      state.SkipWithError(spawn.error().full_text().c_str());
      // Leaves by break, not return, so that null_fd is still closed after the loop.
      break;
    }
    auto reader = agent_process::clone_pty_reader(spawn->master);
    auto writer = agent_process::take_pty_writer(spawn->master);

    // The relay writer's stand-in: a task that takes every element as it comes.
    auto queue = platform::AsyncQueue<std::vector<std::uint8_t>>::bounded(256);
    // Runs on the runtime's worker because this thread is held by the pump. It completes when
    // receive() yields nothing, and co_spawn keeps the closure, and with it the receiver, alive
    // until then.
    std::future<void> drained = boost::asio::co_spawn(
        runtime->io(),
        [receiver = std::move(queue.receiver)]() mutable -> boost::asio::awaitable<void> {
          for (;;) {
            boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> next =
                receiver.receive();
            std::optional<std::vector<std::uint8_t>> got = co_await std::move(next);
            if (!got) co_return;
          }
        },
        boost::asio::use_future);

    PtyOutputPumpInputs in;
    in.reader = read_from(std::move(*reader));
    auto destination = platform::pty_input_destination(std::move(*writer));
    if (!destination) {
      state.SkipWithError(destination.error().full_text().c_str());
      break;
    }
    auto agent_input = platform::InputQueue::start(std::move(*destination));
    if (!agent_input) {
      state.SkipWithError(agent_input.error().full_text().c_str());
      break;
    }
    in.agent_input = *agent_input;
    in.console_title_state = std::make_shared<ConsoleTitleState>();
    // The closure owns the sender and moves into the pump with the other inputs. If a sender
    // stayed behind in this function, the drain would not see the end and drained.get() would
    // block.
    in.send_remote = [sender = std::move(queue.sender)](std::vector<std::uint8_t> bytes) mutable {
      return sender.blocking_send(std::move(bytes)).sent();
    };
    in.view = std::make_shared<ViewState>(base::TerminalGrid{120, 40}, "shell");
    in.mouse_mode_state = std::make_shared<MouseModeCell>();
    in.welcome_card = codex;
    in.screen_switching = codex;
    in.local = &console;
    in.log = nullptr;
    const base::Status pumped = pump_pty_output(std::move(in));  // drops the sender: drain ends
    // Must follow the pump's return, since the drain cannot end while the sender lives. Waiting
    // here also counts the time until the last element is taken.
    drained.get();
    (void)spawn->child.wait();  // only reaped; its exit is not measured
    if (!pumped) {
      state.SkipWithError(pumped.error().full_text().c_str());
      break;
    }
  }
  ::close(null_fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// The pseudo-terminal alone: the same cat, read and thrown away, for comparison.
void BM_CatThroughPtyOnly(benchmark::State& state) {
  const std::filesystem::path& file = input_file();
  std::array<char, kPtyReadChunk> buffer{};
  for (auto _ : state) {
    auto kind = cli::parse_session_kind("shell");
    const cli::TargetCommand target{*kind, "cat", {file.string()}, std::nullopt, std::nullopt};
    auto spawn = agent_process::spawn_pty_command(target, 40, 120, {});
    if (!spawn) {
      state.SkipWithError(spawn.error().full_text().c_str());
      break;
    }
    auto reader = agent_process::clone_pty_reader(spawn->master);
    // An error ends the loop just as a zero count does: on Linux, reading the master after the
    // child's side has closed can fail with EIO instead of reporting end of file.
    for (;;) {
      auto got = reader->read(buffer);
      if (!got || *got == 0) break;
    }
    (void)spawn->child.wait();  // only reaped; its exit is not measured
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
// Wall time is used because the cat process does part of the work, and its time is not in this
// thread's CPU time.
BENCHMARK(BM_CatThroughPtyOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The pump's own cost: the same bytes from memory in 8 KiB chunks, to the same outputs.
void BM_PumpFromMemory(benchmark::State& state) {
  std::string data;
  {
    std::ifstream in(input_file(), std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  StdoutSink null_sink(null_fd);
  ConsoleOutput console(null_sink);
  for (auto _ : state) {
    std::size_t at = 0;
    PtyOutputPumpInputs in;
    // Copies out the next piece of data. Once `at` reaches data.size(), n is 0, which tells the
    // pump that the input has ended. Capturing by reference works because the pump returns before
    // `at` goes out of scope.
    in.reader = [&](std::span<char> buffer) -> base::Result<std::size_t> {
      const std::size_t n = std::min(buffer.size(), data.size() - at);
      std::memcpy(buffer.data(), data.data() + at, n);
      at += n;
      return n;
    };
    in.console_title_state = std::make_shared<ConsoleTitleState>();
    in.send_remote = [](std::vector<std::uint8_t> bytes) {
      benchmark::DoNotOptimize(bytes.data());
      return true;
    };
    in.view = std::make_shared<ViewState>(base::TerminalGrid{120, 40}, "shell");
    in.mouse_mode_state = std::make_shared<MouseModeCell>();
    in.local = &console;
    in.log = nullptr;
    if (!pump_pty_output(std::move(in))) state.SkipWithError("pump failed");
  }
  ::close(null_fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
// Without UseRealTime the rate is based on this thread's CPU time, unlike the wall-clock rates of
// the pseudo-terminal benchmarks.
BENCHMARK(BM_PumpFromMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PumpCat64MiB_NormalizerOff(benchmark::State& state) { pump_cat(state, false); }
void BM_PumpCat64MiB_NormalizerOn(benchmark::State& state) { pump_cat(state, true); }
BENCHMARK(BM_PumpCat64MiB_NormalizerOff)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_PumpCat64MiB_NormalizerOn)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN() so that the shared input file can be removed once all
// benchmarks have run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(input_file());
  return 0;
}
