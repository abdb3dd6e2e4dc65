// Throughput of the relay writer's output path: 64 MiB of recorded program output in 8 KiB
// PtyOutput items, coalesced, fed into the terminal core and sealed (compression on and off)
// into a sink that drops every frame, with the rate limit off.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "relay_child/writer/writer.hpp"
#include "workspace/service.hpp"

namespace {

using namespace quillmox;
using namespace quillmox::relay_child;
using quillmox::secure_channel::SecureChannel;
using quillmox::secure_channel::SessionKeys;

constexpr std::size_t kChunk = 8 * 1024;
constexpr std::size_t kStreamSize = 64u << 20;

// The typescripts of real programs kept with the screen's tests, one after the other, repeated.
const std::string& recorded_stream() {
  // Built on the first call and then shared by the runs with and without compression. Unlike a
  // plain repeat, the resize cuts the text to exactly 64 MiB, even inside an escape sequence, so
  // feed_all sends 8192 items of 8 KiB each.
  static const std::string stream = [] {
    std::string once;
    for (const char* name : {"git_log", "less", "ls_color", "top", "vim"}) {
      std::ifstream in(std::string(TYPESCRIPT_DIR) + "/" + name + ".typescript", std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      once += text.str();
    }
    if (once.empty()) once = "no typescripts found\r\n";
    std::string s;
    while (s.size() < kStreamSize) s += once;
    s.resize(kStreamSize);
    return s;
  }();
  return stream;
}

// Time stands still: output flushes on the byte threshold only.
class StillClock final : public WriterClock {
 public:
  WriterInstant now() override { return WriterInstant{}; }
  // Finishes at once whatever the duration, so a wait in the writer adds no idle time to the
  // measurement.
  boost::asio::awaitable<platform::WaitEnd> sleep(std::chrono::nanoseconds) override {
    co_return platform::WaitEnd::kDone;
  }
};

// Counts frames in a variable of the benchmark, not in itself, because the writer takes ownership
// of the sink and is destroyed with each iteration. The counter must outlive the writer.
class NullSink final : public FrameSink {
 public:
  explicit NullSink(std::uint64_t& frames) : frames_(frames) {}
  boost::asio::awaitable<base::Status> send(std::vector<std::uint8_t>) override {
    ++frames_;
    co_return base::Status{};
  }
  boost::asio::awaitable<void> close() override { co_return; }

 private:
  std::uint64_t& frames_;
};

// Connected and resumed, incremental attributes on, terminal streams off.
std::shared_ptr<LinkState> bench_link() {
  auto session = std::make_shared<secure_channel::SecureSession>(
      "room-bench", secure_channel::Bytes{}, secure_channel::Key32{}, secure_channel::Key32{},
      secure_channel::Key32{});
  auto link = std::make_shared<LinkState>(std::move(session), nullptr, SessionKeys{});
  link->mark_app_rejoined();
  link->set_hello_features(true, false);
  return link;
}

// The state a writer works on, made anew for each iteration so that no link or view state carries
// over from the previous pass.
struct Session {
  StillClock clock;
  std::shared_ptr<LinkState> link = bench_link();
  std::shared_ptr<ViewState> view =
      std::make_shared<ViewState>(base::TerminalGrid{120, 40}, "shell");
  std::shared_ptr<PtyMasterCell> pty_master = std::make_shared<PtyMasterCell>();
  ReconnectSignal reconnect = make_reconnect_signal();
};

// Sends the stream item by item, then the process exit, and returns the first failed step or the
// result of the exit. Both parameters are references held across suspensions, so the caller must
// keep the writer and the stream alive until the coroutine is done.
boost::asio::awaitable<WriterStep> feed_all(RelayWriter& writer, const std::string& stream) {
  for (std::size_t at = 0; at < stream.size(); at += kChunk) {
    const char* begin = stream.data() + at;
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    RelayOutbound item = outbound::PtyOutput{
        std::vector<std::uint8_t>(begin, begin + std::min(kChunk, stream.size() - at))};
    WriterStep step = co_await writer.on_outbound(std::move(item));
    // Stops at the first failure, so the remaining chunks and the exit are not sent.
    if (!step) co_return step;
  }
  RelayOutbound exit = outbound::ProcessExit{0, std::nullopt};
  co_return co_await writer.on_outbound(std::move(exit));
}

void BM_RelayWriterOutput(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  const bool compression = state.range(0) != 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    // Declared before the writer and therefore destroyed after it, which keeps the clock and the
    // other objects handed over in the ports alive for the writer's whole life.
    Session s;
    (**s.link->sending_channel().lock()).compression = compression;
    RelayWriterConfig config;
    config.rate_limited = false;
    WriterPorts ports{
        s.clock,
        [](std::span<std::uint8_t> out) -> base::Status {
          // A constant fill gives the writer the same bytes on every run at almost no cost.
          std::fill(out.begin(), out.end(), std::uint8_t{7});
          return {};
        },
        [](std::string_view, std::string_view) {},
        s.reconnect.sender,
        [] {},
        [](std::string_view) {},
        s.pty_master,
        workspace::new_unavailable_workspace_service("0123456789abcdef0123456789abcdef"),
        [](gui_bridge::GuiWorkspaceTerminalEvent) {}};
    WriterShared shared{s.link, s.view};
    // The grid repeats the 120 by 40 of the view in Session; keep the two equal.
    WriterStart start{
        "/bench", std::nullopt, std::nullopt, protocol::PaletteState{}, base::TerminalGrid{120, 40},
        false};
    auto writer = RelayWriter::create(config, start, shared, std::move(ports),
                                      std::make_unique<NullSink>(frames));
    if (!writer) {
      state.SkipWithError(writer.error().full_text().c_str());
      return;
    }
    // A new context per iteration, since one whose run() has finished for lack of work needs a
    // restart before it can run again.
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, feed_all(**writer, stream), boost::asio::use_future);
    // Drives feed_all on this thread and returns when no work is left, so the get() below finds
    // its result ready. Calling get() first would block forever, as nothing else runs the context.
    io.run();
    WriterStep end = done.get();
    if (!end) {
      state.SkipWithError(end.error().full_text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  // The count covers all iterations: here it is divided by the elapsed time, below by the number
  // of iterations to give the mean per pass.
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RelayWriterOutput)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("compression")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
