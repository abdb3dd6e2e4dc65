// The workspace panel's repository summary through the headless host, on a repository with an
// upstream, against the same five git commands spawned one after another.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json/reader.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/shell/headless_host.hpp"
#include "bench/bench_child_cpu.hpp"
#include "bench/bench_git_environment.hpp"
#include "platform/piped_child.hpp"
#include "platform/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmox;

// A clone of a bare repository, one commit ahead of its upstream; made once, removed at the end.
class BenchRepository {
 public:
  BenchRepository() {
    std::string pattern = (fs::temp_directory_path() / "qm-bench-panel-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(pattern);
    env_ = bench::isolated_git_environment(root_);
    run(root_, {"init", "-q", "--bare", "-b", "main", "origin.git"});
    run(root_, {"clone", "-q", "origin.git", "work"});
    for (int i = 0; i < 3; ++i) {
      std::ofstream(work() / ("f" + std::to_string(i))) << i;
      run(work(), {"add", "-A"});
      run(work(), {"commit", "-q", "-m", "c" + std::to_string(i)});
      if (i < 2) run(work(), {"push", "-q", "origin", "main"});
    }
    run(work(), {"branch", "-q", "--set-upstream-to=origin/main"});
  }
  ~BenchRepository() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path work() const { return root_ / "work"; }
  const platform::Environment& environment() const { return env_; }

  void run(const fs::path& cwd, const std::vector<std::string>& args) const {
    bench::run_git_cli(cwd, args, env_);
  }

 private:
  fs::path root_;
  platform::Environment env_;
};

const BenchRepository& repository() {
  static const BenchRepository repo;
  return repo;
}

void BM_SummaryThroughTheHost(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  auto runtime = std::move(*platform::Runtime::build({.workers = 2}));
  desktop::shell::HeadlessHost host;
  desktop::commands::AppState app;
  app.git.environment = repository().environment();
  desktop::commands::CommandContext ctx{app, host, *runtime};
  host.set_call_handler(desktop::commands::make_invoke_handler(ctx));
  const auto body = *base::json::parse("{\"project\":\"" + repository().work().string() + "\"}");
  const bench::ChildCpuCounter cpu(state);
  for (auto _ : state) {
    const auto answer = host.invoke("git_repository_summary", body).get();
    if (!answer.ok || answer.text.find("\"ahead\":1") == std::string::npos) {
      state.SkipWithError(answer.text.c_str());
      break;
    }
  }
}
// The CPU column is this process's processor time (every thread), "child_cpu_ms" git's: their sum
// is the figure to compare on a shared machine.
BENCHMARK(BM_SummaryThroughTheHost)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_FiveGitCommandsDirectly(benchmark::State& state) {
  const std::vector<std::vector<std::string>> runs = {
      {"rev-parse", "--git-dir"},
      {"branch", "--show-current"},
      {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"},
      {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"},
      {"rev-parse", "--git-dir"},
  };
  repository();  // made before the counting starts
  const bench::ChildCpuCounter cpu(state);
  for (auto _ : state) {
    for (const auto& args : runs) repository().run(repository().work(), args);
  }
}
BENCHMARK(BM_FiveGitCommandsDirectly)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
