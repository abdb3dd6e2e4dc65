// The preview's two heavy paths against their usual peers, timed in the same run: the thumbnail
// of a 4000x3000 PNG and of a JPEG of at most 1 MiB against Pillow's thumbnail(LANCZOS) plus
// save(quality=82), and the listing of a 200 MiB zip of 100,000 entries against
// `unzip -Z1 | head -50`; and the hostile archives (a 7z whose link entry holds 1 GiB, a gzip
// name of 128 MiB without an end, a zip of 1,600,000 entries), each with the peak memory its
// preview added as the "peak_added_mib" counter.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "platform/piped_child.hpp"
#include "platform/process_usage.hpp"
#include "workspace/preview/file_preview.hpp"
#include "workspace/preview/image_thumbnail.hpp"
#include "workspace/project_root.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmox;

constexpr const char* kFixtures = R"PY(
import io, os, sys, zipfile
from PIL import Image, ImageDraw
os.chdir(sys.argv[1])
im = Image.new('RGB', (4000, 3000), (30, 90, 160))
d = ImageDraw.Draw(im)
for i in range(0, 4000, 25):
    d.line([(i, 0), (0, i)], fill=(250, 200 - i % 200, i % 256), width=3)
d.ellipse([1000, 750, 3000, 2250], outline=(255, 255, 0), width=9)
im.save('photo.png')
for quality in range(85, 10, -5):
    buffer = io.BytesIO()
    im.save(buffer, 'JPEG', quality=quality)
    if buffer.tell() <= 1 << 20:
        open('photo.jpg', 'wb').write(buffer.getvalue())
        break
block = os.urandom(2048)
with zipfile.ZipFile('big.zip', 'w') as z:
    for i in range(100000):
        z.writestr('dir%03d/file%06d.bin' % (i % 1000, i), block[i % 7:] + block[:i % 7])
)PY";

// Pillow's thumbnail of one file, best of five: the processor time, then the elapsed time, in
// seconds. The machine may be shared, so the processor times are the ones to compare.
constexpr const char* kPillow = R"PY(
import io, sys, time
from PIL import Image
data = open(sys.argv[1], 'rb').read()
best_cpu = best_wall = None
for _ in range(5):
    start_cpu, start_wall = time.process_time(), time.perf_counter()
    im = Image.open(io.BytesIO(data))
    im.thumbnail((512, 512), Image.LANCZOS)
    out = io.BytesIO()
    im.convert('RGB').save(out, 'JPEG', quality=82)
    cpu, wall = time.process_time() - start_cpu, time.perf_counter() - start_wall
    best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
    best_wall = wall if best_wall is None else min(best_wall, wall)
print(best_cpu, best_wall)
)PY";

platform::CapturedRun run(const std::string& program, const std::vector<std::string>& args) {
  platform::ChildCommand command(program);
  command.args(args);
  auto done = platform::run_captured(command);
  if (!done || done->status.code != 0) throw std::runtime_error(program + " failed");
  return std::move(*done);
}

class Fixtures {
 public:
  Fixtures() {
    std::string pattern = (fs::temp_directory_path() / "qm-bench-preview-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(pattern);
    run("/usr/bin/python3", {"-c", kFixtures, root_.string()});
    project_ = *workspace::resolve_project_root(root_.string());
  }
  ~Fixtures() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  const workspace::ProjectRoot& project() const { return project_; }

 private:
  fs::path root_;
  workspace::ProjectRoot project_;
};

const Fixtures& fixtures() {
  static const Fixtures made;
  return made;
}

// The relay's preview of `name`, as the dispatcher asks for it.
protocol::FilePreview preview(const std::string& name, protocol::ImageVariant variant) {
  auto got = workspace::preview_project_file(fixtures().project(), name, 4294967295u, variant,
                                             {524288, 1048576, 67108864});
  if (!got) throw std::runtime_error(got.error().message);
  return std::move(*got);
}

void BM_Thumbnail(benchmark::State& state, const std::string& name) {
  fixtures();  // made before the clock starts
  for (auto _ : state) {
    const auto got = preview(name, protocol::ImageVariant::kThumbnail);
    const auto* image = std::get_if<protocol::FilePreviewImage>(&got);
    if (image == nullptr || image->mime != "image/jpeg" || image->width != 512) {
      state.SkipWithError("no thumbnail");
      break;
    }
  }
}
// The CPU column is the process's processor time, the figure to set beside Pillow's.
BENCHMARK_CAPTURE(BM_Thumbnail, png_4000x3000, std::string("photo.png"))
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Thumbnail, jpeg_4000x3000, std::string("photo.jpg"))
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Python's start is left out: the script times its own loop; the time shown is its best processor
// time.
void BM_PillowThumbnail(benchmark::State& state, const std::string& name) {
  const std::string path = (fixtures().root() / name).string();
  double best_wall = 0;
  for (auto _ : state) {
    const auto done = run("/usr/bin/python3", {"-c", kPillow, path});
    std::size_t end = 0;
    state.SetIterationTime(std::stod(done.output, &end));
    const double wall = std::stod(done.output.substr(end));
    best_wall = best_wall == 0 ? wall : std::min(best_wall, wall);
  }
  state.counters["best_wall_ms"] = best_wall * 1000;
}
BENCHMARK_CAPTURE(BM_PillowThumbnail, png_4000x3000, std::string("photo.png"))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_PillowThumbnail, jpeg_4000x3000, std::string("photo.jpg"))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

void BM_ZipListing(benchmark::State& state) {
  fixtures();
  for (auto _ : state) {
    const auto got = preview("big.zip", protocol::ImageVariant::kOriginal);
    const auto* archive = std::get_if<protocol::FilePreviewArchive>(&got);
    if (archive == nullptr || archive->entries.size() != 50 || !archive->has_more) {
      state.SkipWithError("no listing");
      break;
    }
  }
}
BENCHMARK(BM_ZipListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipHead(benchmark::State& state) {
  const std::string path = (fixtures().root() / "big.zip").string();
  for (auto _ : state) {
    const auto done = run("/bin/sh", {"-c", "unzip -Z1 \"$0\" | head -50", path});
    benchmark::DoNotOptimize(done.output.data());
  }
}
BENCHMARK(BM_UnzipHead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Made on first use, at the benchmark's scale of make_hostile_files.py.
const fs::path& hostile_directory() {
  static const fs::path made = [] {
    const fs::path directory = fixtures().root() / "hostile";
    run("/usr/bin/python3", {HOSTILE_FILES_SCRIPT, directory.string(), "8"});
    return directory;
  }();
  return made;
}

// One preview per iteration, so the peak it adds is its own: the resident peak is lowered to the
// present set before each and read after it.
void BM_HostilePreview(benchmark::State& state, const std::string& name) {
  const std::string path = (hostile_directory() / name).lexically_relative(fixtures().root());
  double peak_added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    platform::reset_own_peak_resident();
    const std::uint64_t before = platform::own_peak_resident_bytes().value_or(0);
    state.ResumeTiming();
    auto got = workspace::preview_project_file(fixtures().project(), path, 4294967295u,
                                               protocol::ImageVariant::kOriginal,
                                               {524288, 1048576, 67108864});
    benchmark::DoNotOptimize(got);
    state.PauseTiming();
    const std::uint64_t after = platform::own_peak_resident_bytes().value_or(before);
    peak_added = std::max(peak_added, static_cast<double>(after - before) / (1 << 20));
    state.ResumeTiming();
  }
  state.counters["peak_added_mib"] = peak_added;
}
BENCHMARK_CAPTURE(BM_HostilePreview, link_7z, std::string("link.7z"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_HostilePreview, endless_name_gz, std::string("endless.gz"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_HostilePreview, zip_1600000_entries, std::string("many.zip"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
