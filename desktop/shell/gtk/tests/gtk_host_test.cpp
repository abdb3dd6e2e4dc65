/*
 * Runs the GTK host against a fixture page and checks what that page reports back. Each run builds
 * an app context, makes a host from it, puts the test page's commands behind the product's shell
 * operations and blocks in `run`; the page drives the run through named calls, and its findings
 * are read once `run` has returned. The storage test starts this same executable again with two
 * environment variables set, and `main` then makes a single page run and prints one finding
 * instead of running the tests. Otherwise `main` sets up a temporary folder and the environment
 * before the first test starts.
 */
#include "desktop/shell/gtk/gtk_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "desktop/shell/gtk/tests/page_window.hpp"
#include "desktop/shell/gtk/tests/product_operations.hpp"
#include "platform/tests/run_program.hpp"

namespace quillmox::desktop {
namespace page_assets {
const PageTable& gtk_fixture_page_table();
}
namespace shell::gtk {
namespace {

using base::json::Value;
using testing::main_gtk_window;
using testing::send_delete_event;

std::filesystem::path g_temp;

// Compact JSON with the members of every object sorted by key: the page's objects reach the host
// with their members in no fixed order.
void sort_members(Value& value) {
  // Goes into list items as well as object members, and only members are reordered:
  // {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}.
  for (Value& item : value.mutable_items()) sort_members(item);
  for (auto& m : value.members()) sort_members(m.value);
  std::sort(value.members().begin(), value.members().end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
}
// Takes its value by copy, so sorting leaves the caller's object alone. A value that cannot be
// written gives "?", which equals none of the expected texts.
std::string json_text(Value value) {
  sort_members(value);
  return base::json::to_string(value).value_or("?");
}

// Without a window this gives 0, 0 and false. The members stand in a different order here than in
// the expected reports, because a report passes through `json_text`, which sorts them.
std::string window_size_json() {
  int width = 0;
  int height = 0;
  GtkWindow* w = main_gtk_window();
  if (w) gtk_window_get_size(w, &width, &height);
  return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
         ",\"visible\":" + (w && gtk_widget_get_visible(GTK_WIDGET(w)) ? "true" : "false") + "}";
}

// {"png":…,"width":W,"height":H,"pixel":[r,g,b,a]} of what the clipboard holds as image/png.
std::string clipboard_png_json() {
  std::string png = platform::testing::run_program(
                        "/usr/bin/xclip", {"-selection", "clipboard", "-t", "image/png", "-o"})
                        .out;
  // The signature is checked apart from the decoding, so a result can tell "not a PNG" from "a PNG
  // that does not decode".
  bool signature = png.starts_with("\x89PNG\r\n\x1a\n");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  std::string pixel = "[]";
  int width = 0;
  int height = 0;
  // Closing is part of the check: data that ends too early is only noticed when the loader is told
  // that no more will come.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns this image and no reference is taken, so everything is read before the
    // loader is released.
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
    width = gdk_pixbuf_get_width(image);
    height = gdk_pixbuf_get_height(image);
    const guchar* p = gdk_pixbuf_get_pixels(image);
    int channels = gdk_pixbuf_get_n_channels(image);
    // This is the top left pixel, at offset 0, so the row stride does not matter. An image without
    // an alpha channel reports 255, the same as an opaque one with it.
    pixel = "[" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) +
            "," + std::to_string(channels == 4 ? p[3] : 255) + "]";
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return std::string("{\"png\":") + (signature ? "true" : "false") +
         ",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
         ",\"pixel\":" + pixel + "}";
}

// The page's findings by name, as JSON text, and the test commands behind them.
class TestPage {
 public:
  explicit TestPage(ShellHost& host) : host_(host) {}

  // True means the call has been answered or will be later; false hands it back with its reply
  // intact. The branches that look up members expect a JSON body that has them.
  bool handle(PageCall& call) {
    const Value* body = std::get_if<Value>(&call.body);
    // Some answers are given by a thread or a timer after this method has returned, so the reply
    // is moved out of the call and shared with them.
    auto reply = std::make_shared<Reply>(std::move(call.reply));
    if (call.name == "report") {
      std::lock_guard lock(mutex_);
      const std::string& name = body->find("name")->as_string();
      reports_[name] = json_text(*body->find("value"));
      std::fprintf(stderr, "report %s: %s\n", name.c_str(), reports_[name].c_str());
      reply->resolve("null");
    } else if (call.name == "report_args") {
      reply->resolve(json_text(*body));
    } else if (call.name == "test_mode") {
      const char* mode = std::getenv("QUILLMOX_GTK_TEST_MODE");
      reply->resolve(mode ? "\"" + std::string(mode) + "\"" : "\"full\"");
    } else if (call.name == "test_late_reply") {
      // The lambda holds its own share of the reply, and the thread is kept in `threads_` to be
      // joined by the destructor.
      threads_.emplace_back([reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply->resolve("\"late\"");
      });
    } else if (call.name == "test_emit_many") {
      // Four producers of 500 events each make the 2000 that the test expects. Each event carries
      // its producer and number, since order is only defined within one producer. All are joined
      // before the reply, so every `emit` has returned by then.
      std::vector<std::thread> producers;
      for (int p = 0; p < 4; ++p) {
        producers.emplace_back([this, p] {
          for (int n = 0; n < 500; ++n) {
            host_.emit("test://seq",
                       "{\"p\":" + std::to_string(p) + ",\"n\":" + std::to_string(n) + "}");
          }
        });
      }
      for (auto& t : producers) t.join();
      reply->resolve("null");
    } else if (call.name == "test_wait") {
      // Read before the thread starts, because the body belongs to the call and may be gone while
      // the thread sleeps.
      auto ms = body->find("ms")->as_number().u;
      threads_.emplace_back([reply, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        reply->resolve("null");
      });
    } else if (call.name == "test_window_size") {
      reply->resolve(window_size_json());
    } else if (call.name == "test_resize") {
      GtkWindow* w = main_gtk_window();
      // The test does not expect this size afterwards but 720 by 480.
      gtk_window_resize(w, 400, 300);
      // Answered once the window has taken its new size, or after five seconds.
      struct Poll {
        std::shared_ptr<Reply> reply;
        int rounds = 0;
      };
      // Polling from a timer leaves the main loop free to carry out the resize; waiting in the
      // handler could hold it up.
      g_timeout_add(
          20,
          [](gpointer data) -> gboolean {
            auto* poll = static_cast<Poll*>(data);
            int width = 0;
            int height = 0;
            gtk_window_get_size(main_gtk_window(), &width, &height);
            // 1040 is the width the window starts with, so a different width ends the polling. The
            // limit of 250 rounds at 20 ms gives the five seconds. The last round answers and
            // frees the poll.
            if (width == 1040 && ++poll->rounds < 250) return G_SOURCE_CONTINUE;
            poll->reply->resolve(window_size_json());
            delete poll;
            return G_SOURCE_REMOVE;
          },
          new Poll{reply});
    } else if (call.name == "test_clipboard") {
      // Only the first pixel has a colour of its own, and it is the one `clipboard_png_json` reads
      // back.
      RgbaImage image{2, 2, {10, 20, 30, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}};
      auto copied = host_.copy_image(image);
      if (!copied) {
        reply->reject(copied.error().message());
      } else {
        // xclip asks the clipboard's owner for the image, which is this process. Waiting for it on
        // another thread keeps the main loop free to serve that request.
        threads_.emplace_back([reply] { reply->resolve(clipboard_png_json()); });
      }
    } else if (call.name == "test_close") {
      send_delete_event();  // the close request's event goes out before this reply
      reply->resolve("null");
    } else if (call.name == "test_has_window") {
      reply->resolve(host_.has_window("main") ? "true" : "false");
    } else {
      // The reply was moved out above and must go back, or whoever handles the call next could not
      // answer it.
      call.reply = std::move(*reply);
      return false;
    }
    return true;
  }

  std::map<std::string, std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  ~TestPage() {
    // The threads use replies and may still be sleeping, so they are joined before the members go.
    // In both runs the page is declared after the host and so is destroyed before it.
    for (auto& t : threads_) t.join();
  }

 private:
  ShellHost& host_;
  std::mutex mutex_;
  std::map<std::string, std::string> reports_;
  std::vector<std::thread> threads_;
};

// One run of the fixture page under `identifier`; gives what the page reported as "storage".
std::string storage_probe(const std::string& identifier) {
  auto app =
      config::build_app_context(page_assets::PageAssets(page_assets::gtk_fixture_page_table()));
  // Has to be set before the host is made from `app`.
  app.config.identifier = identifier;
  auto made = make_gtk_host(app);
  // The message becomes the probe's output, so a failed start shows up in the test's comparison.
  if (!made) return made.error().message();
  ShellHost& host = **made;
  TestPage page(host);
  testing::ProductOperations operations(host, app);
  host.set_call_handler(operations.with([&](PageCall& call) { return page.handle(call); }));
  // The page's reports are what is checked.
  (void)host.run({});
  return page.reports()["storage"];
}

// Four processes run one after another: nothing stored yet, a write, a read that finds it, and a
// read under another identifier that finds nothing. The newline in each expected text comes from
// the print in `main`.
TEST(GtkHost, StoredPageDataOutlivesTheProcessAndBelongsToTheIdentifier) {
  auto probe = [](const char* role, const char* identifier) {
    return platform::testing::run_program(
               std::filesystem::read_symlink("/proc/self/exe").string(), {},
               {{"QUILLMOX_GTK_TEST_MODE", role}, {"QUILLMOX_STORAGE_IDENTIFIER", identifier}})
        .out;
  };
  EXPECT_EQ(probe("storage-read", "app.quillmox.storage"), "null\n");
  EXPECT_EQ(probe("storage-write", "app.quillmox.storage"), "\"light\"\n");
  EXPECT_EQ(probe("storage-read", "app.quillmox.storage"), "\"light\"\n");
  EXPECT_EQ(probe("storage-read", "app.quillmox.other"), "null\n");
}

TEST(GtkHost, ServesThePageAnswersCallsDeliversEventsAndHoldsTheClose) {
  auto app =
      config::build_app_context(page_assets::PageAssets(page_assets::gtk_fixture_page_table()));
  auto made = make_gtk_host(app, {.console_to_stdout = true});
  ASSERT_TRUE(made) << made.error().message();
  ShellHost& host = **made;
  TestPage page(host);
  testing::ProductOperations operations(host, app);
  host.set_call_handler(operations.with([&](PageCall& call) { return page.handle(call); }));
  // The setup step installs the tray, and `run` returns only when the host exits, so the reports
  // below are complete.
  auto code = host.run([](ShellHost& h) {
    TraySpec tray;
    tray.icon_id = "main";
    tray.tooltip = "QuillMox";
    tray.image = RgbaImage{1, 1, {255, 0, 0, 255}};
    tray.menu = {{"tray-show", "Show"}};
    return h.set_tray(std::move(tray));
  });
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0);

  auto reports = page.reports();
  EXPECT_FALSE(reports.contains("failure")) << reports["failure"];
  EXPECT_EQ(reports["secure"], "true");
  EXPECT_EQ(reports["version"], "\"0.1.8\"");
  EXPECT_EQ(
      reports["types"],
      "{\"/app.js\":\"text/javascript; charset=utf-8\",\"/index.html\":\"text/html; "
      "charset=utf-8\",\"/logo.png\":\"image/png\",\"/style.css\":\"text/css; charset=utf-8\"}");
  EXPECT_EQ(reports["unknown_path"], "true");
  EXPECT_EQ(reports["raw_reply"], "{\"batch\":0,\"ok\":{},\"reply\":99}");
  EXPECT_EQ(reports["not_a_message"],
            "{\"batch\":0,\"err\":\"invalid page message\",\"reply\":null}");
  EXPECT_EQ(reports["unknown_command"], "{\"err\":\"Command no_such_command not found\"}");
  EXPECT_EQ(reports["show"], "{\"err\":\"shell operation not allowed: plugin:window|show\"}");
  EXPECT_EQ(reports["late"], "\"late\"");
  EXPECT_EQ(reports["events"], "{\"ordered\":true,\"total\":2000}");
  EXPECT_EQ(reports["frame"], "\"about:blank\"");
  EXPECT_EQ(reports["popup"], "true");
  EXPECT_EQ(reports["hide"], "{\"ok\":null}");
  EXPECT_EQ(reports["done"], "true");
  const char* mode = std::getenv("QUILLMOX_GTK_TEST_MODE");
  if (mode && std::string_view(mode) == "tray") return;  // the tray's run stops here
  EXPECT_EQ(reports["size"], "{\"height\":700,\"visible\":true,\"width\":1040}");  // iconified
  EXPECT_EQ(reports["resized"], "{\"height\":480,\"visible\":true,\"width\":720}");
  EXPECT_EQ(reports["clipboard"],
            "{\"height\":2,\"pixel\":[10,20,30,255],\"png\":true,\"width\":2}");
  // One close request arrived and the window was still there afterwards.
  EXPECT_EQ(reports["close_held"], "{\"requests\":1,\"window\":true}");
}

}  // namespace
}  // namespace shell::gtk
}  // namespace quillmox::desktop

int main(int argc, char** argv) {
  // A storage probe (started by the storage test): one run of the page, its finding on stdout.
  if (const char* identifier = std::getenv("QUILLMOX_STORAGE_IDENTIFIER")) {
    std::printf("%s\n", quillmox::desktop::shell::gtk::storage_probe(identifier).c_str());
    // `_Exit` does not flush stdio, so without this the finding could be lost when stdout is a
    // pipe.
    std::fflush(stdout);
    std::_Exit(0);
  }
  ::testing::InitGoogleTest(&argc, argv);
  // `mkdtemp` writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/qm-gtk-XXXXXX";
  quillmox::desktop::shell::gtk::g_temp = ::mkdtemp(pattern);
  const auto& temp = quillmox::desktop::shell::gtk::g_temp;
  ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (temp / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
  ::setenv("FAKE_OPENER_RECORD", (temp / "opened.txt").c_str(), 1);
  // The folder of fake programs comes first, so a lookup by name finds them before the system's.
  // xclip is started by its full path and is not affected.
  std::string path = std::string(GTK_TEST_DIR) +
                     "/fake-bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  int status = RUN_ALL_TESTS();
  // The web and network processes may still be writing there as they end: what they add while
  // the folder goes is not an error of the tests.
  std::error_code ignored;
  // The maximum value is how `remove_all` reports an error; one more attempt is made, and its
  // outcome does not change the exit status.
  if (std::filesystem::remove_all(temp, ignored) == static_cast<std::uintmax_t>(-1)) {
    std::filesystem::remove_all(temp, ignored);
  }
  return status;
}
