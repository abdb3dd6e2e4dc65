// The workspace git queries on a generated repository of 10,000 tracked files (1,000 modified,
// 200 untracked), against the same git commands run back to back through the runner and against
// one plain status run; plus the cost of one spawn.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_git_environment.hpp"
#include "platform/piped_child.hpp"
#include "workspace/git/git_runner.hpp"
#include "workspace/git/git_status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmox;

// The repository, made once for the whole program and removed at its end.
class BenchRepository {
 public:
  BenchRepository() {
    std::string pattern = (fs::temp_directory_path() / "qm-bench-git-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(pattern);
    git_.project =
        workspace::ProjectRoot{root_.string(), workspace::project_id_of_path(root_.string())};
    git_.environment = bench::isolated_git_environment(root_);
    run({"init", "-q", "-b", "main"});
    for (int i = 0; i < 10000; ++i) write(i, "tracked file " + std::to_string(i) + "\n");
    run({"add", "-A"});
    run({"commit", "-q", "-m", "ten thousand files"});
    for (int i = 0; i < 1000; ++i) write(i * 10, "modified " + std::to_string(i) + "\n");
    for (int i = 0; i < 200; ++i) {
      std::ofstream(root_ / ("untracked-" + std::to_string(i) + ".txt")) << i << "\n";
    }
  }
  ~BenchRepository() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const workspace::GitContext& git() const { return git_; }

 private:
  void write(int i, const std::string& content) {
    const fs::path path =
        root_ / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  void run(const workspace::GitArgs& args) {
    auto run = workspace::run_git_capture(git_, args);
    if (!run || run->status.code != 0) throw std::runtime_error("git set-up failed");
  }
  fs::path root_;
  workspace::GitContext git_;
};

const BenchRepository& repository() {
  static const BenchRepository instance;
  return instance;
}

const workspace::GitArgs kStatus = {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--",
                                    "."};

void run_all(const std::vector<workspace::GitArgs>& runs) {
  for (const auto& args : runs) {
    auto run = workspace::run_git_capture(repository().git(), args);
    if (!run) throw std::runtime_error("git failed");
    benchmark::DoNotOptimize(run->output.data());
  }
}

void BM_HandleGitStatus(benchmark::State& state) {
  (void)repository();  // made before the clock runs
  for (auto _ : state) {
    auto status = workspace::handle_git_status(repository().git());
    if (!status) state.SkipWithError(status.error().message.c_str());
    benchmark::DoNotOptimize(status->fingerprint.data());
  }
}
BENCHMARK(BM_HandleGitStatus)->Unit(benchmark::kMillisecond);

// The four runs of the status query, without parsing, sorting or hashing.
void BM_StatusGitRunsAlone(benchmark::State& state) {
  for (auto _ : state) {
    run_all({{"rev-parse", "--git-dir"},
             {"branch", "--show-current"},
             kStatus,
             {"rev-parse", "--show-toplevel"}});
  }
}
BENCHMARK(BM_StatusGitRunsAlone)->Unit(benchmark::kMillisecond);

void BM_HandleGitSummary(benchmark::State& state) {
  for (auto _ : state) {
    auto summary = workspace::handle_git_summary(repository().git());
    if (!summary) state.SkipWithError(summary.error().message.c_str());
    benchmark::DoNotOptimize(summary->fingerprint.data());
  }
}
BENCHMARK(BM_HandleGitSummary)->Unit(benchmark::kMillisecond);

// The summary's runs without an upstream: its own three, then the status's four.
void BM_SummaryGitRunsAlone(benchmark::State& state) {
  for (auto _ : state) {
    run_all({{"rev-parse", "--git-dir"},
             {"branch", "--show-current"},
             {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"},
             {"rev-parse", "--git-dir"},
             {"branch", "--show-current"},
             kStatus,
             {"rev-parse", "--show-toplevel"}});
  }
}
BENCHMARK(BM_SummaryGitRunsAlone)->Unit(benchmark::kMillisecond);

// The peer: one plain status, as a user would type it.
void BM_PlainGitStatus(benchmark::State& state) {
  for (auto _ : state) {
    run_all({{"status", "--porcelain=v1", "-z", "--untracked-files=all"}});
  }
}
BENCHMARK(BM_PlainGitStatus)->Unit(benchmark::kMillisecond);

// What one run costs beyond git's own work: a spawn of /bin/true through the capture run.
void BM_SpawnCost(benchmark::State& state) {
  platform::ChildCommand command("/bin/true");
  for (auto _ : state) {
    auto run = platform::run_captured(command);
    if (!run) state.SkipWithError("spawn failed");
  }
}
BENCHMARK(BM_SpawnCost)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
