// Event delivery through the GTK window host: 64 MiB as 16 KiB session://output events, raised
// from a worker thread as the output pump raises them, into a page listener that counts the
// bytes; then the median round trip of an invoke. Prints MB/s, events/s and the round trip, and
// the page's own JSON.parse rate of one event's message as the yardstick.
// Needs a display:   testing/display/with-xvfb.sh build/bench/bench/bench_gtk_events
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/page_assets/page_assets.hpp"
#include "desktop/shell/gtk/gtk_host.hpp"
#include "platform/runtime.hpp"

namespace quillmox::desktop::page_assets {
// Measures event throughput into a GTK window's page and the time of a call and its answer. main
// points the XDG data and cache folders at a temporary one, builds the app context around this
// page table and runs the host. The page reaches BenchPage through named calls that give it the
// settings, start the flooding thread, echo a body and hand over the results, the last of which
// also ends the host's loop. main then joins the thread, prints the figures and returns 0 only if
// the received bytes equal the total.
const PageTable& bench_gtk_events_page_table();
}

namespace {

using namespace quillmox;
using namespace quillmox::desktop;

// 67108864 bytes in chunks of 16384 make exactly 4096 events; a total that is not a multiple of
// the chunk would send more than the total and fail the final comparison.
constexpr std::uint64_t kTotalBytes = 64ull << 20;
constexpr std::uint64_t kChunkBytes = 16ull << 10;
constexpr int kRoundTrips = 500;

// {"id":"bench","data":[…]} of `chunk` printable bytes, the shape of session://output.
std::string output_payload(std::uint64_t chunk) {
  std::string data = "[";
  for (std::uint64_t i = 0; i < chunk; ++i) {
    if (i) data += ',';
    // Values stay within 32 to 126: i = 0 gives 64, i = 1 gives 71, and i = 9 wraps to 32.
    data += std::to_string((i * 7 + 32) % 95 + 32);
  }
  return "{\"id\":\"bench\",\"data\":" + data + "]}";
}

// Holds the state that must outlive the host's loop: the thread uses host through this object, and
// main reads result once run has returned.
struct BenchPage {
  shell::ShellHost& host;
  std::thread flooder;
  std::string result;

  bool handle(shell::PageCall& call) {
    if (call.name == "bench_settings") {
      call.reply.resolve("{\"bytes\":" + std::to_string(kTotalBytes) +
                         ",\"chunk\":" + std::to_string(kChunkBytes) +
                         ",\"trips\":" + std::to_string(kRoundTrips) + "}");
    } else if (call.name == "flood") {
      // The reply moves into the thread, so the handler returns at once and the page gets its
      // answer, the event count, only after the last emit.
      flooder = std::thread([this, reply = std::move(call.reply)]() mutable {
        const std::string payload = output_payload(kChunkBytes);
        std::uint64_t events = 0;
        for (std::uint64_t sent = 0; sent < kTotalBytes; sent += kChunkBytes, ++events) {
          host.emit("session://output", payload);
        }
        reply.resolve(std::to_string(events));
      });
    } else if (call.name == "echo") {
      // A body that does not hold a JSON value gives a null pointer here and is echoed as null.
      const auto* body = std::get_if<base::json::Value>(&call.body);
      call.reply.resolve(body ? base::json::to_string(*body).value_or("null") : "null");
    } else if (call.name == "bench_result") {
      const auto* body = std::get_if<base::json::Value>(&call.body);
      result = body ? base::json::to_string(*body).value_or("") : "";
      call.reply.resolve("null");
      host.exit(0);
    } else {
      // False reports a name that is none of the four above.
      return false;
    }
    return true;
  }
};

// Takes the first member with this key that is a number, whatever its stored kind; -1 stands for a
// missing one.
double number(const base::json::Value& object, std::string_view key) {
  for (const auto& m : object.members()) {
    if (m.key == key && m.value.type() == base::json::Type::kNumber) {
      const auto& n = m.value.as_number();
      switch (n.kind) {
        case base::json::Number::Kind::kU64: return static_cast<double>(n.u);
        case base::json::Number::Kind::kI64: return static_cast<double>(n.i);
        default: return n.f;
      }
    }
  }
  return -1;
}

}  // namespace

int main() {
  // mkdtemp overwrites the X's in place, so this has to be a writable array.
  char pattern[] = "/tmp/qm-bench-gtk-XXXXXX";
  const std::string temp = ::mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", (temp + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (temp + "/cache").c_str(), 1);
  int status = 1;
  {
    const auto app = config::build_app_context(
        page_assets::PageAssets(page_assets::bench_gtk_events_page_table()));
    auto made = shell::gtk::make_gtk_host(app);
    if (!made) {
      std::fprintf(stderr, "bench_gtk_events: %s\n", made.error().message().c_str());
    } else {
      shell::ShellHost& host = **made;
      BenchPage page{host, {}, {}};
      auto runtime = std::move(*platform::Runtime::build({.workers = 1}));
      desktop::commands::ShellOperations operations{host, app, *runtime};
      host.set_call_handler(desktop::commands::with_shell_operations(
          operations, [&](shell::PageCall& call) { return page.handle(call); }));
      auto code = host.run({});
      // The thread must end before page and host are destroyed, and destroying a joinable
      // std::thread would terminate the program.
      if (page.flooder.joinable()) page.flooder.join();
      auto result = base::json::parse(page.result);
      // A missing floodMs reads as -1 and fails here too, which also keeps the divisions below
      // away from zero.
      if (!code || !result || number(*result, "floodMs") <= 0) {
        std::fprintf(stderr, "bench_gtk_events: no result (%s)\n", page.result.c_str());
      } else {
        const double seconds = number(*result, "floodMs") / 1000;
        const double received = number(*result, "received");
        std::printf("bytes received:        %.0f of %llu\n", received,
                    static_cast<unsigned long long>(kTotalBytes));
        std::printf("session://output:      %.1f MB/s, %.0f events/s (%.0f events)\n",
                    received / 1e6 / seconds, number(*result, "events") / seconds,
                    number(*result, "events"));
        std::printf("median invoke trip:    %.3f ms (%d calls)\n", number(*result, "medianTripMs"),
                    kRoundTrips);
        std::printf("page's JSON.parse:     %.1f MB/s of output bytes (one event's message)\n",
                    number(*result, "parsedPlainMBps"));
        status = received == static_cast<double>(kTotalBytes) ? 0 : 1;
      }
    }
  }
  std::filesystem::remove_all(temp);
  return status;
}
