// The relay child's start: from the spawn of `quillmox __relay-session …` to its first output
// (the pairing link, announced once it has joined the loopback relay), and its resident set once
// it idles waiting for the app. Run for the executable as shipped (the GTK window host in the
// module it carries, which the relay child never loads) and for the same entry built without any
// window host: the two should match.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/piped_child.hpp"

namespace {

using namespace quillmox;
using Clock = std::chrono::steady_clock;

constexpr auto kIdleBeforeRss = std::chrono::seconds(1);

// One line of a reader, without its line feed; none at the end of its output.
std::optional<std::string> read_line(platform::PipeReader& reader) {
  std::string line;
  char c = 0;
  for (;;) {
    auto n = reader.read(std::span<char>(&c, 1));
    if (!n || *n == 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

double vm_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

void stop(platform::PipedChild& child) {
  (void)child.child.kill();  // already gone is fine: the wait below reaps either way
  (void)child.child.wait();  // only reaped
}

void relay_child_start(benchmark::State& state, const char* executable) {
  char dir_template[] = "/tmp/quillmox-bench-start-XXXXXX";
  if (!::mkdtemp(dir_template)) return state.SkipWithError("no temporary directory");
  const std::filesystem::path home = dir_template;
  std::filesystem::create_directories(home / "project");

  auto relay = platform::spawn_piped(
      platform::ChildCommand(QUILLMOX_LOOPBACK_RELAY),
      {.input = platform::ChildStream::kPipe, .errors = platform::ChildStream::kNullDevice});
  std::optional<std::string> port;
  if (relay) port = read_line(*relay->output);
  if (!port) {
    if (relay) stop(*relay);
    return state.SkipWithError("the loopback relay did not start");
  }

  double rss_total = 0;
  for (auto _ : state) {
    platform::ChildCommand command(executable);
    command
        .args({"__relay-session", "tool", "echo", "--cmd", "/usr/bin/python3", "--project",
               (home / "project").string(), "--relay", "ws://127.0.0.1:" + *port, "--",
               QUILLMOX_TEST_AGENT})
        .env("HOME", home.string())
        .env("XDG_CONFIG_HOME", (home / "config").string())
        .env("XDG_STATE_HOME", (home / "state").string());
    const auto started = Clock::now();
    auto child = platform::spawn_piped(command, {.errors = platform::ChildStream::kNullDevice});
    if (!child) return state.SkipWithError("the relay child did not start");
    char first[512];
    const auto announced = child->output->read(first);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    if (!announced || *announced == 0) {
      stop(*child);
      state.SkipWithError("the relay child ended before announcing its link");
      break;
    }
    state.SetIterationTime(elapsed);
    std::this_thread::sleep_for(kIdleBeforeRss);
    rss_total += vm_rss_kib(child->child.pid());
    stop(*child);
  }
  state.counters["idle_vmrss_kib"] = benchmark::Counter(
      rss_total / static_cast<double>(std::max<std::int64_t>(1, state.iterations())));
  stop(*relay);
  std::filesystem::remove_all(home);
}

void BM_RelayChildStartWithWindowHost(benchmark::State& state) {
  relay_child_start(state, QUILLMOX_EXECUTABLE);
}
void BM_RelayChildStartWithoutWindowHost(benchmark::State& state) {
  relay_child_start(state, QUILLMOX_WITHOUT_WINDOW_HOST);
}
BENCHMARK(BM_RelayChildStartWithWindowHost)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_RelayChildStartWithoutWindowHost)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
