// The diagnostics report with a 64 KiB crash log and a 256 KiB session log full of links with
// queries, long tokens and addresses: the time per report, with the masking patterns compiled
// by PCRE2's JIT and interpreted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/commands/diagnostics.hpp"

namespace {

namespace fs = std::filesystem;
using quillmox::base::RegexOptions;
using quillmox::desktop::commands::build_diagnostics_report;
using quillmox::desktop::commands::RedactionPatterns;

// Lines of the kind a relay session writes, repeated to `size` bytes.
std::string noisy_log(std::size_t size) {
  const std::string lines =
      "[2026-01-02 03:04:05] INFO connect wss://relay.example/ws?room=4f9c2a&role=host ok\n"
      "[2026-01-02 03:04:05] DEBUG token "
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
      "[2026-01-02 03:04:06] DEBUG key Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXU= peer "
      "192.168.1.20:443\n"
      "[2026-01-02 03:04:07] INFO /home/user/project status 0.1.8 from 127.0.0.1:8080 #frag-1\n";
  std::string text;
  while (text.size() < size) text += lines;
  text.resize(size);
  return text;
}

struct Files {
  fs::path root =
      fs::temp_directory_path() / ("quillmox_bench_report_" + std::to_string(::getpid()));
  fs::path session = root / "p" / ".quillmox" / "cli.log";
  Files() {
    fs::create_directories(root / "cfg" / "quillmox");
    fs::create_directories(session.parent_path());
    std::ofstream(root / "cfg" / "quillmox" / "gui-crash.log") << noisy_log(64 * 1024);
    std::ofstream(session) << noisy_log(256 * 1024);
  }
  ~Files() { fs::remove_all(root); }
};

void report(benchmark::State& state, bool jit) {
  Files files;
  const RedactionPatterns patterns(RegexOptions{.jit = jit});
  const auto env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "XDG_CONFIG_HOME") return (files.root / "cfg").string();
    if (name == "HOME") return std::string("/home/user");
    return std::nullopt;
  };
  for (auto _ : state) {
    std::string text = build_diagnostics_report(
        {"0.1.8", "2026-01-02T03:04:05Z", files.session.string()}, env, patterns);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * (64 + 256) * 1024);
}

void BM_DiagnosticsReportJit(benchmark::State& state) { report(state, true); }
void BM_DiagnosticsReportInterpreted(benchmark::State& state) { report(state, false); }
BENCHMARK(BM_DiagnosticsReportJit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiagnosticsReportInterpreted)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
