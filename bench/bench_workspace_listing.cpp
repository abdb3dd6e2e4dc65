// The workspace listing and search against find and fd on the same trees in one run: a flat
// directory of 100,000 files, and a nested tree of 100,000 files ten levels deep with links. The
// trees live on /dev/shm where it exists, so the disk is out of the picture. fd runs both
// single-threaded (the service's own shape: one walk on one thread) and with its default threads;
// without fdfind only find is measured.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>

#include "bench/bench_child_cpu.hpp"
#include "workspace/directory_listing.hpp"
#include "workspace/project_root.hpp"

namespace {

using namespace quillmox::workspace;

constexpr int kFiles = 100000;
constexpr int kLevels = 10;
constexpr const char* kQuery = "q7";

void touch(const std::string& path) { ::close(::creat(path.c_str(), 0644)); }

// Two subdirectories per directory down to the tenth level (1023 directories), the files spread
// over them, and a link beside every third-level directory pointing at its sibling.
void make_nested(const std::string& dir, int level, int& made, int per_directory) {
  ::mkdir(dir.c_str(), 0755);
  for (int i = 0; i < per_directory && made < kFiles; ++i, ++made) {
    touch(dir + "/file" + std::to_string(made) + (made % 10 == 0 ? "_q" : "") + ".txt");
  }
  if (level == kLevels) return;
  make_nested(dir + "/a" + std::to_string(level), level + 1, made, per_directory);
  make_nested(dir + "/b" + std::to_string(level), level + 1, made, per_directory);
  // One link in the tree; a tree without it still measures.
  if (level == 3) (void)::symlink(("a" + std::to_string(level)).c_str(), (dir + "/link").c_str());
}

struct Trees {
  std::string base;
  ProjectRoot project;
  bool has_fd = false;
  Trees() {
    const char* shm = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    base = std::string(shm) + "/qm-bench-listing-" + std::to_string(::getpid());
    ::mkdir(base.c_str(), 0755);
    ::mkdir((base + "/flat").c_str(), 0755);
    for (int i = 0; i < kFiles; ++i) touch(base + "/flat/entry" + std::to_string(i) + ".rs");
    int made = 0;
    make_nested(base + "/nested", 1, made, kFiles / 1023 + 1);
    project = resolve_project_root(base).value();
    has_fd = std::system("command -v fdfind > /dev/null") == 0;
  }
  // Best-effort clean-up of the temporary trees.
  ~Trees() { (void)std::system(("rm -rf " + base).c_str()); }
};

Trees& trees() {
  static Trees made;
  return made;
}

// The peer's processor time (its shell included) per run is the "child_cpu_ms" counter.
void run_command(benchmark::State& state, const std::string& command) {
  const quillmox::bench::ChildCpuCounter cpu(state);
  for (auto _ : state) {
    if (std::system((command + " > /dev/null").c_str()) != 0) state.SkipWithError("command failed");
  }
}

void BM_ListFlat(benchmark::State& state) {
  const ProjectRoot& project = trees().project;  // made before the clock runs
  for (auto _ : state) benchmark::DoNotOptimize(list_project_directory(project, "flat", 0, 100));
}

void BM_FindFlat(benchmark::State& state) {
  run_command(state, "find " + trees().base + "/flat -maxdepth 1");
}

void BM_FdFlat(benchmark::State& state) {
  if (!trees().has_fd) return state.SkipWithError("fdfind is not installed");
  const std::string threads = state.range(0) ? " -j " + std::to_string(state.range(0)) : "";
  run_command(state, "fdfind" + threads + " --max-depth 1 -u . " + trees().base + "/flat");
}

void BM_SearchNested(benchmark::State& state) {
  // The whole tree: the examined bound lifted far beyond its 201,000-odd entries.
  const ListingLimits lifted{1000, 100, 1000000};
  ProjectRoot nested = resolve_project_root(trees().base + "/nested").value();
  for (auto _ : state) benchmark::DoNotOptimize(search_project_files(nested, kQuery, 100, lifted));
}

void BM_FindNested(benchmark::State& state) {
  run_command(state, "find " + trees().base + "/nested -ipath '*" + kQuery + "*'");
}

void BM_FdNested(benchmark::State& state) {
  if (!trees().has_fd) return state.SkipWithError("fdfind is not installed");
  const std::string threads = state.range(0) ? " -j " + std::to_string(state.range(0)) : "";
  run_command(state,
              "fdfind" + threads + " -u -F --full-path " + kQuery + " " + trees().base + "/nested");
}

void BM_SearchNestedRealBound(benchmark::State& state) {
  ProjectRoot nested = resolve_project_root(trees().base + "/nested").value();
  for (auto _ : state) benchmark::DoNotOptimize(search_project_files(nested, kQuery, 100));
}

// Wall-clock times, since the peers' work happens in child processes; our CPU column is the
// process's processor time and the peers' is their "child_cpu_ms" counter. Arg 1: single-threaded
// fd; arg 0: its default thread count.
BENCHMARK(BM_ListFlat)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindFlat)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FdFlat)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNested)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindNested)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FdNested)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNestedRealBound)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
