// Key-to-screen latency of a live mirrored session, end to end: the loopback relay, the child
// running the echo agent, and the fake app's measuring mode. Each iteration types one key in the
// app and times it until the first patch that shows the key has arrived (manual time, as the
// app measured it). Reported beside the manual time: the median and p95 beyond the writer's fixed
// 250 ms coalescing, and the child's VmRSS after 10 s idle in the live session.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr double kCoalescingMs = 250.0;
constexpr auto kIdleBeforeRss = std::chrono::seconds(10);

// A program with its standard input and output as pipes (either may be left alone).
struct Program {
  pid_t pid = -1;
  int in = -1;   // our end of its standard input
  int out = -1;  // our end of its standard output
};

Program spawn_program(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (pipe_in && pipe2(in_pipe, O_CLOEXEC) != 0) std::abort();
  if (pipe_out && pipe2(out_pipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_in) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  if (pipe_out) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Program program;
  if (posix_spawn(&program.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    program.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_in) {
    close(in_pipe[0]);
    program.in = in_pipe[1];
  }
  if (pipe_out) {
    close(out_pipe[1]);
    program.out = out_pipe[0];
  }
  return program;
}

// One line of a program's output, without its line feed; none at end of output.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void stop(Program& program, int signal) {
  if (program.in >= 0) close(program.in);
  if (program.pid > 0) {
    if (signal != 0) kill(program.pid, signal);
    waitpid(program.pid, nullptr, 0);
  }
  if (program.out >= 0) close(program.out);
  program = {};
}

// "VmRSS:  1234 kB" of a process, in KiB.
double vm_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

// {"key":"a","latency_ms":251.3}
std::optional<double> latency_of(const std::string& line) {
  const auto at = line.find("\"latency_ms\":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(line.c_str() + at + 13, nullptr);
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index =
      static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_SessionKeyLatency(benchmark::State& state) {
  char dir_template[] = "/tmp/quillmox-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::filesystem::path project = dir_template;

  Program relay = spawn_program({QUILLMOX_LOOPBACK_RELAY}, true, true);
  const auto port = read_line(relay.out);
  if (!port) {
    state.SkipWithError("the loopback relay did not start");
    stop(relay, SIGTERM);
    return;
  }
  const std::string relay_url = "ws://127.0.0.1:" + *port;
  Program child = spawn_program(
      {QUILLMOX_EXECUTABLE, "__relay-session", "tool", "echo", "--cmd", "/usr/bin/python3",
       "--project", project.string(), "--relay", relay_url, "--", QUILLMOX_TEST_AGENT},
      false, false);
  Program app = spawn_program({NODE_EXECUTABLE, QUILLMOX_FAKE_APP_CLI, "measure", "--project",
                               project.string(), "--kind", "echo", "--count", "0"},
                              true, true);

  // One measured key first: the session is live once it comes back.
  write_all(app.in, "next\n");
  if (!read_line(app.out)) {
    state.SkipWithError("no live session (the fake app gave up)");
  } else {
    std::this_thread::sleep_for(kIdleBeforeRss);
    state.counters["child_vmrss_kib"] = vm_rss_kib(child.pid);
    std::vector<double> latencies;
    for (auto _ : state) {
      write_all(app.in, "next\n");
      const auto line = read_line(app.out);
      const auto latency = line ? latency_of(*line) : std::nullopt;
      if (!latency) {
        state.SkipWithError("the fake app stopped measuring");
        break;
      }
      latencies.push_back(*latency);
      state.SetIterationTime(*latency / 1000.0);
    }
    state.counters["median_beyond_250ms_ms"] = percentile(latencies, 0.5) - kCoalescingMs;
    state.counters["p95_beyond_250ms_ms"] = percentile(latencies, 0.95) - kCoalescingMs;
  }
  write_all(app.in, "quit\n");
  stop(app, SIGTERM);
  stop(child, SIGTERM);
  stop(relay, 0);
  std::filesystem::remove_all(project);
}
BENCHMARK(BM_SessionKeyLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
