// The workspace panel's status through the headless host on a repository with 10,000 changed
// files, against the same status command spawned directly; and the preview of a 20 MiB image.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json/reader.hpp"
#include "bench/bench_child_cpu.hpp"
#include "bench/bench_git_environment.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/shell/headless_host.hpp"
#include "platform/piped_child.hpp"
#include "platform/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmox;

// Times a workspace status and an image preview asked of the headless host, with a directly
// spawned git status as the yardstick. One repository, made on first use, serves all three
// benchmarks; the host runs git under the same isolated environment as the set-up. Each host
// benchmark builds its own Host, sends JSON bodies through invoke and waits for the answer,
// checking it so that a failed or short reply is not timed as a success.
constexpr std::uint64_t kImageBytes = 20971520;

// 10,000 tracked files, all modified, and a 20 MiB image; made once, removed at the end.
class BenchRepository {
 public:
  BenchRepository() {
    // mkdtemp fills in the X's through data(), so pattern holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "qm-bench-panel-ws-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(pattern);
    env_ = bench::isolated_git_environment(root_);
    run({"init", "-q", "-b", "main"});
    for (int i = 0; i < 10000; ++i) write(i, "tracked " + std::to_string(i) + "\n");
    run({"add", "-A"});
    run({"commit", "-q", "-m", "ten thousand files"});
    // Rewriting must follow the commit, or the files would not show as modified. The new text has
    // the same length as the old, so file size alone does not reveal the change.
    for (int i = 0; i < 10000; ++i) write(i, "changed " + std::to_string(i) + "\n");
    std::string image(kImageBytes, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131) >> 3);
    // Overwrites the first eight bytes with the PNG signature and leaves the length at
    // kImageBytes.
    image.replace(0, 8, "\x89PNG\r\n\x1a\n");
    // Written after the commit, so the image stays untracked and adds one entry to the status.
    std::ofstream(root_ / "big.png", std::ios::binary) << image;
  }
  ~BenchRepository() {
    // With an error code remove_all reports failure without throwing, which matters in a
    // destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  const platform::Environment& environment() const { return env_; }

  platform::CapturedRun run(const std::vector<std::string>& args) const {
    // Throws when git cannot be run or exits with a code other than 0, so a broken set-up stops
    // the benchmark.
    return bench::run_git_cli(root_, args, env_);
  }

 private:
  void write(int i, const std::string& text) const {
    // Integer division puts 100 files in each of 100 folders: file 257 becomes d2/f257.txt.
    const fs::path dir = root_ / ("d" + std::to_string(i / 100));
    fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << text;
  }
  fs::path root_;
  platform::Environment env_;
};

const BenchRepository& repository() {
  // Built on the first call and destroyed at normal program exit, which removes the folder.
  static const BenchRepository repo;
  return repo;
}

// The dispatcher on a headless host, as the desktop runs it.
struct Host {
  Host() : runtime(std::move(*platform::Runtime::build({.workers = 2}))) {
    ::signal(SIGPIPE, SIG_IGN);
    app.git.environment = repository().environment();
    host.set_call_handler(desktop::commands::make_invoke_handler(ctx));
  }
  std::unique_ptr<platform::Runtime> runtime;
  desktop::shell::HeadlessHost host;
  desktop::commands::AppState app;
  // Declared last because its initializer uses app, host and runtime; members are built in
  // declaration order, so moving it up would use them too early.
  desktop::commands::CommandContext ctx{app, host, *runtime};
};

void BM_StatusThroughTheHost(benchmark::State& state) {
  Host h;
  const auto body = *base::json::parse("{\"project\":\"" + repository().root().string() + "\"}");
  // Started after Host, whose constructor makes the repository if needed, so the set-up's git
  // processes are not counted.
  const bench::ChildCpuCounter cpu(state);
  for (auto _ : state) {
    const auto answer = h.host.invoke("git_workspace_status", body).get();
    // Expects at least 400000 characters, 40 for each changed file, so an empty or cut-off list
    // counts as an error.
    if (!answer.ok || answer.text.size() < 10000 * 40) {
      state.SkipWithError(answer.text.substr(0, 200).c_str());
      break;
    }
  }
}
// The CPU column is this process's processor time (every thread), "child_cpu_ms" git's: their sum
// is the figure to compare on a shared machine.
BENCHMARK(BM_StatusThroughTheHost)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_StatusSpawnedDirectly(benchmark::State& state) {
  repository();  // made before the counting starts
  const bench::ChildCpuCounter cpu(state);
  for (auto _ : state) {
    auto run =
        repository().run({"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."});
    // Uses the captured output, so the measured work includes collecting git's full answer.
    benchmark::DoNotOptimize(run.output.data());
  }
}
BENCHMARK(BM_StatusSpawnedDirectly)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_ReadTwentyMebibyteImage(benchmark::State& state) {
  Host h;
  // maxBytes is only 1, yet the loop below accepts nothing but an answer of kind image.
  const auto body = *base::json::parse("{\"project\":\"" + repository().root().string() +
                                       "\",\"relativePath\":\"big.png\",\"maxBytes\":1}");
  for (auto _ : state) {
    const auto answer = h.host.invoke("read_workspace_file", body).get();
    if (!answer.ok || answer.text.find("\"kind\":\"image\"") == std::string::npos) {
      state.SkipWithError(answer.text.substr(0, 200).c_str());
      break;
    }
  }
  // Rated by the image's size on disk, not by the length of the answer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_ReadTwentyMebibyteImage)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
