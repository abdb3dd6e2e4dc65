// Admission by the grant table, and the shell operations built over any host.
#include "desktop/shell/shell_operations.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "desktop/shell/headless_host.hpp"

namespace quillmox::desktop::shell {
namespace {

// The grants under test are those of the context built from the embedded page table, so a change
// to the program's grants shows up in these tests.
config::AppContext app_context() {
  return config::build_app_context(page_assets::PageAssets(page_assets::embedded_page_table()));
}

// Only for texts that parse: the result is dereferenced without a check.
base::json::Value json(std::string_view text) { return *base::json::parse(text); }

// Each operation is tried from three origins. The expected value applies to the main window with a
// local page; the other two are refused even where that one is admitted.
TEST(ShellOperations, AdmissionByTheGrantTable) {
  config::AppContext app = app_context();
  struct Case {
    std::string_view operation;
    bool admitted;
  };
  const Case cases[] = {
      {"plugin:window|hide", true},
      {"plugin:window|destroy", true},
      {"plugin:window|show", false},
      {"plugin:window|minimize", false},
      {"plugin:window|close", false},
      {"plugin:window|start_dragging", false},
      {"plugin:dialog|message", true},
      {"plugin:dialog|confirm", false},
      {"plugin:clipboard-manager|write_image", true},
      {"plugin:clipboard-manager|read_text", false},
      {"plugin:process|exit", true},
      {"plugin:process|restart", true},
      {"plugin:app|version", true},
      {"plugin:event|listen", true},
  };
  for (const Case& c : cases) {
    auto main_local = admit_shell_operation(app.grants, c.operation, PageOrigin{"main", true});
    EXPECT_EQ(main_local.has_value(), c.admitted) << c.operation;
    if (!c.admitted) {
      // The refusal repeats the operation's full name, prefix included.
      EXPECT_EQ(main_local.error().message(),
                "shell operation not allowed: " + std::string(c.operation));
    }
    // Another window, or a page not served from the program's files: refused for all.
    EXPECT_FALSE(admit_shell_operation(app.grants, c.operation, PageOrigin{"other", true}));
    EXPECT_FALSE(admit_shell_operation(app.grants, c.operation, PageOrigin{"main", false}));
  }
}

TEST(ShellOperations, AppCommandsReachTheDispatcherWhateverTheTableHolds) {
  config::AppContext app = app_context();
  HeadlessHost host;
  std::vector<std::string> dispatched;
  host.set_call_handler(with_shell_operations(host, app, [&](PageCall& call) {
    dispatched.push_back(call.name);
    call.reply.resolve("\"from the dispatcher\"");
    return true;
  }));
  EXPECT_EQ(host.invoke("create_session", json("{}")).get(),
            CallAnswer::resolved("\"from the dispatcher\""));
  EXPECT_EQ(host.invoke("plugin:window|show", json("{\"label\":\"main\"}")).get(),
            CallAnswer::rejected("shell operation not allowed: plugin:window|show"));
  // A shell name with no operation behind it gets its own error text, different from a refused
  // grant, and is not passed on to the dispatcher either.
  EXPECT_EQ(host.invoke("plugin:path|join", json("{}")).get(),
            CallAnswer::rejected("unsupported shell operation: plugin:path|join"));
  EXPECT_EQ(dispatched, std::vector<std::string>{"create_session"});
}

TEST(ShellOperations, TheOperationsBuiltHere) {
  config::AppContext app = app_context();
  HeadlessHost host;
  // No command handler is needed, since every call in this test carries the shell prefix.
  host.set_call_handler(with_shell_operations(host, app, nullptr));
  // Waits for the answer, so each call has finished before the next line looks at the host.
  auto call = [&](std::string_view name, std::string_view args) {
    return host.invoke(std::string(name), json(args)).get();
  };

  EXPECT_EQ(call("plugin:app|version", "{}"), CallAnswer::resolved("\"0.1.8\""));
  // The handler may be an object with a "__channel__" member or a plain number. Each listen
  // answers with its own listener id, even for the same event.
  CallAnswer first = call("plugin:event|listen",
                          "{\"event\":\"session://output\",\"handler\":{\"__channel__\":3}}");
  CallAnswer second = call("plugin:event|listen", "{\"event\":\"session://output\",\"handler\":4}");
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_NE(first.text, second.text);
  // The answer to listen is a bare JSON number, so its text can be spliced in as the event id.
  EXPECT_EQ(call("plugin:event|unlisten",
                 "{\"event\":\"session://output\",\"eventId\":" + first.text + "}"),
            CallAnswer::resolved("null"));
  EXPECT_EQ(call("plugin:event|listen", "{\"event\":\"x\",\"handler\":\"no\"}"),
            CallAnswer::rejected(
                "invalid args `handler` for command `plugin:event|listen`: expected a channel"));

  host.script_folder("/home/u/project");
  EXPECT_EQ(call("plugin:dialog|open", "{\"options\":{\"directory\":true,\"multiple\":false}}"),
            CallAnswer::resolved("\"/home/u/project\""));
  // The single scripted folder was used up by the call before, so this dialog counts as cancelled
  // and answers null.
  EXPECT_EQ(call("plugin:dialog|open", "{\"options\":{\"directory\":true}}"),
            CallAnswer::resolved("null"));
  // A chosen path is answered as its bytes (the outbox refuses one that is not UTF-8).
  host.script_folder("/home/u/\xff");
  EXPECT_EQ(call("plugin:dialog|open", "{\"options\":{\"directory\":true}}"),
            CallAnswer::resolved("\"/home/u/\xff\""));
  host.script_save("/tmp/report.txt");
  EXPECT_EQ(call("plugin:dialog|save", "{\"options\":{\"defaultPath\":\"report.txt\"}}"),
            CallAnswer::resolved("\"/tmp/report.txt\""));
  EXPECT_EQ(call("plugin:dialog|message", "{\"message\":\"hello\",\"kind\":\"warning\"}"),
            CallAnswer::resolved("null"));
  // A missing argument is reported with the name of the argument and of the operation, in the same
  // form as a handler of the wrong type.
  EXPECT_EQ(call("plugin:dialog|message", "{}"),
            CallAnswer::rejected("invalid args `message` for command `plugin:dialog|message`: "
                                 "missing required key message"));

  EXPECT_EQ(call("plugin:window|hide", "{\"label\":\"main\"}"), CallAnswer::resolved("null"));
  EXPECT_FALSE(host.main_window().visible);
  // The grant is given by the calling window, while the label in the arguments picks the window to
  // act on; this host has no "other".
  EXPECT_FALSE(call("plugin:window|hide", "{\"label\":\"other\"}").ok);
  // The exit code is recorded by the host and the call still gets its answer, so the test can go
  // on.
  EXPECT_EQ(call("plugin:process|exit", "{\"code\":3}"), CallAnswer::resolved("null"));
  EXPECT_EQ(host.exit_codes(), std::vector<int>{3});
  // Destroying comes last, because the window operations before it need an existing main window.
  EXPECT_EQ(call("plugin:window|destroy", "{\"label\":\"main\"}"), CallAnswer::resolved("null"));
  EXPECT_FALSE(host.main_window().exists);
}

}  // namespace
}  // namespace quillmox::desktop::shell
