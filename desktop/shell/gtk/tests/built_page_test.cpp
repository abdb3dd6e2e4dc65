// The page that the build makes, in the real window: the shipped bundle and the test bundle each
// pick the window transport, get the version from the host, and (test bundle) a natively emitted
// event reaches a listener. The test drives the page by running scripts in the web view, one
// step after another, each repeated until its answer is the one awaited.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/shell/gtk/gtk_host.hpp"
#include "desktop/shell/gtk/tests/page_window.hpp"
#include "desktop/shell/gtk/tests/product_operations.hpp"

namespace quillmox::desktop {
namespace page_assets {
const PageTable& gtk_test_bundle_page_table();
}
namespace shell::gtk {
namespace {

using testing::main_gtk_window;
using testing::page_view;
using testing::send_delete_event;

constexpr guint kPollMs = 50;
constexpr int kMaxPolls = 1200;  // a minute

// The body of an async function run in the page, the JSON text its result must have, and what
// the host does once it has. A last step that `ends_loop` leaves the loop to end by itself
// (the window goes), with no script in flight.
struct Step {
  std::string script;
  std::string awaited;
  std::function<void(ShellHost&)> then;
  bool ends_loop = false;
};

// Runs the steps in order on the host's main loop; the host exits once they are done or the time
// is up, and `outcome` tells which.
class PageScript {
 public:
  PageScript(ShellHost& host, std::vector<Step> steps) : host_(host), steps_(std::move(steps)) {}
  PageScript(const PageScript&) = delete;
  PageScript& operator=(const PageScript&) = delete;
  // The poll must not outlive the script: the next test runs the main loop again.
  ~PageScript() {
    if (source_ != 0) g_source_remove(source_);
  }

  void start() { source_ = g_timeout_add(kPollMs, &PageScript::tick, this); }
  const std::string& outcome() const { return outcome_; }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<PageScript*>(data);
    if (!self->outcome_.empty()) {
      self->source_ = 0;
      return G_SOURCE_REMOVE;
    }
    if (self->in_flight_) return G_SOURCE_CONTINUE;
    if (++self->polls_ > kMaxPolls)
      return self->finish("timed out at step " + std::to_string(self->next_) + ", last answer " +
                          self->last_answer_);
    WebKitWebView* view = page_view();
    if (!view) return G_SOURCE_CONTINUE;
    self->in_flight_ = true;
    const std::string& script = self->steps_[self->next_].script;
    webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, &PageScript::answered, self);
    return G_SOURCE_CONTINUE;
  }

  static void answered(GObject* view, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<PageScript*>(data);
    self->in_flight_ = false;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (!value) {
      self->last_answer_ = error ? error->message : "no value";
      if (error) g_error_free(error);
      return;
    }
    char* json = jsc_value_to_json(value, 0);
    self->last_answer_ = json ? json : "undefined";
    g_free(json);
    g_object_unref(value);
    Step& step = self->steps_[self->next_];
    if (self->last_answer_ != step.awaited) return;
    if (step.then) step.then(self->host_);
    if (++self->next_ < self->steps_.size()) return;
    if (step.ends_loop) {
      self->outcome_ = "done";
    } else {
      self->finish("done");
    }
  }

  gboolean finish(std::string outcome) {
    if (outcome_.empty()) {
      outcome_ = std::move(outcome);
      host_.exit(0);
    }
    return G_SOURCE_CONTINUE;  // the next tick sees the outcome and removes the source
  }

  ShellHost& host_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  int polls_ = 0;
  bool in_flight_ = false;
  guint source_ = 0;
  std::string last_answer_ = "none";
  std::string outcome_;
};

// What the page asked of the window, seen on the way to the shell operations.
struct WindowCalls {
  bool close_listened = false;
  int hides = 0;
  int destroys = 0;
  std::string json() const {
    return "{\"destroys\":" + std::to_string(destroys) + ",\"hides\":" + std::to_string(hides) +
           ",\"listened\":" + (close_listened ? "true" : "false") + "}";
  }
};

struct PageRun {
  std::string outcome;
  int code = -1;
  WindowCalls calls;
  bool window_left = false;
};

// The page under the real host with the shell operations; `test_window_calls` answers what the
// page asked of the window so far, and other commands are not found.
PageRun run_page_with(const page_assets::PageTable& table, std::vector<Step> steps) {
  PageRun run;
  auto app = config::build_app_context(page_assets::PageAssets(table));
  auto made = make_gtk_host(app);
  if (!made) {
    run.outcome = made.error().message();
    return run;
  }
  ShellHost& host = **made;
  testing::ProductOperations product(host, app);
  CallHandler operations = product.with([&](PageCall& call) {
    if (call.name != "test_window_calls") return false;
    call.reply.resolve(run.calls.json());
    return true;
  });
  host.set_call_handler([&](PageCall& call) {
    const auto* body = std::get_if<base::json::Value>(&call.body);
    if (call.name == "plugin:event|listen" && body) {
      for (const auto& m : body->members()) {
        if (m.key == "event" && m.value.type() == base::json::Type::kString &&
            m.value.as_string() == kCloseRequestedEvent) {
          run.calls.close_listened = true;
        }
      }
    }
    if (call.name == "plugin:window|hide") ++run.calls.hides;
    if (call.name == "plugin:window|destroy") ++run.calls.destroys;
    return operations(call);
  });
  PageScript script(host, std::move(steps));
  auto code = host.run([&](ShellHost&) -> base::Status {
    script.start();
    return {};
  });
  run.window_left = host.has_window("main");
  if (!code) {
    run.outcome = code.error().message();
    return run;
  }
  run.code = *code;
  run.outcome = script.outcome();
  return run;
}

std::string run_page(const page_assets::PageTable& table, std::vector<Step> steps) {
  return run_page_with(table, std::move(steps)).outcome;
}

// Asks the test command through the host's message format, as the shipped page has no hook.
std::string window_calls_script(const std::string& before) {
  return before +
         " const answer = await window.webkit.messageHandlers.quillmox.postMessage("
         "{call: 1000000, cmd: 'test_window_calls', args: {}}); return answer.ok;";
}

// What a window manager's close button sends.
void send_close_request(ShellHost&) { send_delete_event(); }

TEST(BuiltPage, TheShippedPageTakesTheWindowTransportAndShowsTheVersion) {
  std::string outcome =
      run_page(page_assets::embedded_page_table(),
               {{"return [document.getElementById('about-app-version')?.textContent ?? null,"
                 " typeof globalThis.__quillmoxTest];",
                 "[\"0.1.8\",\"undefined\"]", nullptr}});
  EXPECT_EQ(outcome, "done");
}

TEST(BuiltPage, TheTestBundleGetsTheVersionAndANativeEventReachesItsListener) {
  std::string outcome = run_page(
      page_assets::gtk_test_bundle_page_table(),
      {{"const shell = globalThis.__quillmoxTest?.shell; if (!shell) return null;"
        " return [shell.transportKind, await shell.appVersion()];",
        "[\"gtk\",\"0.1.8\"]", nullptr},
       {"window.pings = []; await globalThis.__quillmoxTest.shell.listen('test://ping',"
        " (message) => window.pings.push(message.payload)); return true;",
        "true", [](ShellHost& host) { host.emit("test://ping", "{\"n\":1,\"text\":\"<b>\"}"); }},
       {"return window.pings;", "[{\"n\":1,\"text\":\"<b>\"}]", nullptr}});
  EXPECT_EQ(outcome, "done");
}

// The window serves the page with its content security policy: the inline boot script runs by its
// hash, while a script or an event handler put into the page later, and eval, do not.
TEST(BuiltPage, ThePolicyRunsTheBootScriptButNoInjectedScriptNorEval) {
  std::string outcome = run_page(
      page_assets::embedded_page_table(),
      {{"if (document.getElementById('about-app-version')?.textContent !== '0.1.8') return null;"
        " const script = document.createElement('script');"
        " script.textContent = 'window.injected = 1;'; document.body.append(script);"
        " document.body.insertAdjacentHTML('beforeend',"
        " '<img id=\"policy-probe\" src=\"/logo.png\" onload=\"window.handled = 1\">');"
        // Once the image is in, the attribute's handler would have run.
        " const image = document.getElementById('policy-probe');"
        " if (!image.complete) await new Promise((resolve) => {"
        " image.addEventListener('load', resolve); image.addEventListener('error', resolve); });"
        " let evaluated = 'refused'; try { eval('1'); evaluated = 'ran'; } catch {}"
        " return [document.documentElement.dataset.bootTheme ?? null, typeof window.injected,"
        " typeof window.handled, evaluated];",
        "[\"dark\",\"undefined\",\"undefined\",\"refused\"]", nullptr}});
  EXPECT_EQ(outcome, "done");
}

// The branch selector draws its own face: the toolkit's native one showed the page's light text
// on white.
TEST(BuiltPage, TheBranchSelectorDrawsItsOwnReadableFace) {
  std::string outcome =
      run_page(page_assets::embedded_page_table(),
               {{"const select = document.getElementById('workspace-branch');"
                 " if (!select || !document.getElementById('about-app-version')?.textContent)"
                 " return null; const style = getComputedStyle(select);"
                 " return [style.appearance, style.color !== style.backgroundColor];",
                 "[\"none\",true]", nullptr}});
  EXPECT_EQ(outcome, "done");
}

TEST(BuiltPage, WithTheTrayPreferenceTheCloseRequestHidesAndTheApplicationRunsOn) {
  PageRun run = run_page_with(
      page_assets::embedded_page_table(),
      {{window_calls_script("localStorage.setItem('quillmox.minimizeToTray', '1');"),
        "{\"destroys\":0,\"hides\":0,\"listened\":true}", send_close_request},
       {window_calls_script(""), "{\"destroys\":0,\"hides\":1,\"listened\":true}", nullptr},
       {"return document.getElementById('about-app-version')?.textContent ?? null;", "\"0.1.8\"",
        nullptr}});
  EXPECT_EQ(run.outcome, "done");
  EXPECT_EQ(run.code, 0);
  EXPECT_TRUE(run.window_left);
}

TEST(BuiltPage, WithNothingRunningTheCloseRequestDestroysTheWindowAndTheLoopEndsWithZero) {
  PageRun run =
      run_page_with(page_assets::embedded_page_table(),
                    {{window_calls_script("localStorage.removeItem('quillmox.minimizeToTray');"),
                      "{\"destroys\":0,\"hides\":0,\"listened\":true}", send_close_request, true}});
  EXPECT_EQ(run.outcome, "done");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.calls.destroys, 1);
  EXPECT_EQ(run.calls.hides, 0);
  EXPECT_FALSE(run.window_left);
}

}  // namespace
}  // namespace shell::gtk
}  // namespace quillmox::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char pattern[] = "/tmp/qm-gtk-page-XXXXXX";
  const std::string temp = ::mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", (temp + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (temp + "/cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (temp + "/config").c_str(), 1);
  int status = RUN_ALL_TESTS();
  // The web and network processes may still be writing there as they end: what they add while
  // the folder goes is not an error of the tests.
  std::error_code ignored;
  if (std::filesystem::remove_all(temp, ignored) == static_cast<std::uintmax_t>(-1)) {
    std::filesystem::remove_all(temp, ignored);
  }
  return status;
}
