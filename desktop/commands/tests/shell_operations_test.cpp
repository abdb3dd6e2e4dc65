// Admission by the grant table, and the shell operations built over any host.
#include "desktop/commands/shell_operations.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/shell/headless_host.hpp"
#include "platform/runtime.hpp"

namespace quillmox::desktop::commands {
namespace {

using namespace std::chrono_literals;
using shell::CallAnswer;
using shell::HeadlessHost;
using shell::PageCall;

config::AppContext app_context() {
  return config::build_app_context(page_assets::PageAssets(page_assets::embedded_page_table()));
}

// Dereferences the parse result directly, so only well-formed JSON may be passed in.
base::json::Value json(std::string_view text) { return *base::json::parse(text); }

// The operations on a headless host, with a runtime of their own, before `commands`.
class Operations {
 public:
  // The handler for the app's own commands may be left out by tests that call nothing but shell
  // operations.
  explicit Operations(shell::CallHandler commands = nullptr, config::AppContext app = app_context())
      : app_(std::move(app)) {
    // Safe to use the operations here although the initializer list names only the context: the
    // members below have their own initializers and are built before this body runs.
    host_.set_call_handler(with_shell_operations(ops_, std::move(commands)));
  }

  // Goes through the host as a page call would, and takes the answer from a future with a limit of
  // ten seconds; the operation's name is printed if that is missed. This overload also takes raw
  // bytes, which the JSON one below cannot express.
  CallAnswer call(std::string_view name, shell::CallBody body) {
    std::future<CallAnswer> answer = host_.invoke(std::string(name), std::move(body));
    EXPECT_EQ(answer.wait_for(10s), std::future_status::ready) << name;
    return answer.get();
  }
  CallAnswer call(std::string_view name, std::string_view args) { return call(name, json(args)); }
  HeadlessHost& host() { return host_; }

 private:
  // Declared first and therefore destroyed last: the operations hold on to the host, and tasks of
  // the runtime may still answer through it.
  HeadlessHost host_;
  config::AppContext app_;
  // Ends before the host, so a task it drops answers a host that is still there.
  std::unique_ptr<platform::Runtime> runtime_ =
      std::move(*platform::Runtime::build({.workers = 1}));
  // Has to follow the host, the context and the runtime, since it is built from all three and
  // members are initialized in the order of declaration.
  ShellOperations ops_{host_, app_, *runtime_};
};

TEST(ShellOperations, AdmissionByTheGrantTable) {
  config::AppContext app = app_context();
  struct Case {
    std::string_view operation;
    bool admitted;
  };
  // Grants go by single operation, not by plugin: a window may be hidden or destroyed but not
  // shown or minimized, and an image may be written to the clipboard though text may not be read
  // from it.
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
    // The origin is the window's label and whether the page is the program's own. Only this pair,
    // main and true, can be admitted; the two checks at the end of the loop change one half at a
    // time.
    auto main_local = admit_shell_operation(app.grants, c.operation, PageOrigin{"main", true});
    EXPECT_EQ(main_local.has_value(), c.admitted) << c.operation;
    // The error exists only for a refusal, so its text is read only then.
    if (!c.admitted) {
      EXPECT_EQ(main_local.error().message(),
                "shell operation not allowed: " + std::string(c.operation));
    }
    // Another window, or a page not served from the program's files: refused for all.
    EXPECT_FALSE(admit_shell_operation(app.grants, c.operation, PageOrigin{"other", true}));
    EXPECT_FALSE(admit_shell_operation(app.grants, c.operation, PageOrigin{"main", false}));
  }
}

// Every row of the table is an operation the grant table admits from the program's own page.
TEST(ShellOperations, EveryRowIsGranted) {
  config::AppContext app = app_context();
  for (const ShellOperationRow& row : shell_operation_table()) {
    EXPECT_TRUE(admit_shell_operation(app.grants, row.name, PageOrigin{})) << row.name;
    // Compares addresses, not contents: the lookup must return the row inside the table itself.
    // Two rows with the same name would fail here, as one lookup cannot return both.
    EXPECT_EQ(find_shell_operation(row.name), &row);
  }
  // An operation that is not granted has no row either, and the lookup says so with a null
  // pointer.
  EXPECT_EQ(find_shell_operation("plugin:window|show"), nullptr);
}

TEST(ShellOperations, AppCommandsReachTheDispatcherWhateverTheTableHolds) {
  std::vector<std::string> dispatched;
  // Stands in for the dispatcher: it records the name, answers the call and returns true to say
  // that the call was taken.
  Operations ops([&](PageCall& call) {
    dispatched.push_back(call.name);
    call.reply.resolve("\"from the dispatcher\"");
    return true;
  });
  EXPECT_EQ(ops.call("create_session", "{}"), CallAnswer::resolved("\"from the dispatcher\""));
  // Refused by the grants, so the text is that of admission. The call after it is refused with
  // another text, for an operation that is not supported.
  EXPECT_EQ(ops.call("plugin:window|show", "{\"label\":\"main\"}"),
            CallAnswer::rejected("shell operation not allowed: plugin:window|show"));
  EXPECT_EQ(ops.call("plugin:path|join", "{}"),
            CallAnswer::rejected("unsupported shell operation: plugin:path|join"));
  // Neither refused plugin call may fall through to the app's commands, so the one app command is
  // the only name recorded.
  EXPECT_EQ(dispatched, std::vector<std::string>{"create_session"});
}

TEST(ShellOperations, TheOperationsBuiltHere) {
  Operations ops;
  HeadlessHost& host = ops.host();
  auto call = [&](std::string_view name, std::string_view args) { return ops.call(name, args); };

  // The answer is JSON text, so the quotes belong to it. The version is written out here and has
  // to change together with the program's.
  EXPECT_EQ(call("plugin:app|version", "{}"), CallAnswer::resolved("\"0.1.8\""));
  // The handler may be given as a channel object, as here, or as a plain number, as in the next
  // call.
  CallAnswer first = call("plugin:event|listen",
                          "{\"event\":\"session://output\",\"handler\":{\"__channel__\":3}}");
  CallAnswer second = call("plugin:event|listen", "{\"event\":\"session://output\",\"handler\":4}");
  // The first answer is pasted into the next request as an id, so the test stops here if either
  // call failed.
  ASSERT_TRUE(first.ok && second.ok);
  // Listening twice to one event gives two ids, so that one listener can be removed without the
  // other.
  EXPECT_NE(first.text, second.text);
  EXPECT_EQ(call("plugin:event|unlisten",
                 "{\"event\":\"session://output\",\"eventId\":" + first.text + "}"),
            CallAnswer::resolved("null"));
  EXPECT_EQ(call("plugin:event|listen", "{\"event\":\"x\",\"handler\":\"no\"}"),
            CallAnswer::rejected("invalid args `handler` for command `plugin:event|listen`: "
                                 "invalid type: string \"no\", expected u64"));

  // A scripted choice serves one dialog. The first open takes the folder; the second finds none
  // and answers null, as for a dialog that was dismissed.
  host.script_folder("/home/u/project");
  EXPECT_EQ(call("plugin:dialog|open", "{\"options\":{\"directory\":true,\"multiple\":false}}"),
            CallAnswer::resolved("\"/home/u/project\""));
  EXPECT_EQ(call("plugin:dialog|open", "{\"options\":{\"directory\":true}}"),
            CallAnswer::resolved("null"));
  // A chosen path is answered as its bytes (the outbox refuses one that is not UTF-8).
  host.script_folder("/home/u/\xff");
  EXPECT_EQ(call("plugin:dialog|open", "{\"options\":{\"directory\":true}}"),
            CallAnswer::resolved("\"/home/u/\xff\""));
  // Only folders are chosen: without `directory` the open dialog is not offered.
  for (std::string_view args : {"{}", "{\"options\":null}", "{\"options\":{}}",
                                "{\"options\":{\"directory\":false,\"multiple\":true}}"}) {
    // Missing options, null options, empty options and an explicit false all count as not asking
    // for a folder.
    EXPECT_EQ(call("plugin:dialog|open", args),
              CallAnswer::rejected("unsupported shell operation: plugin:dialog|open"))
        << args;
  }
  host.script_save("/tmp/report.txt");
  EXPECT_EQ(call("plugin:dialog|save",
                 "{\"options\":{\"defaultPath\":\"report.txt\","
                 "\"filters\":[{\"name\":\"Text\",\"extensions\":[\"txt\"]}]}}"),
            CallAnswer::resolved("\"/tmp/report.txt\""));
  // The options may be left out altogether. The scripted path was used up by the call before, so
  // the answer is null.
  EXPECT_EQ(call("plugin:dialog|save", "{}"), CallAnswer::resolved("null"));
  EXPECT_EQ(call("plugin:dialog|message", "{\"message\":\"hello\",\"kind\":\"warning\"}"),
            CallAnswer::resolved("null"));
  // The message text is the one argument that is required; the title and kind may be missing.
  EXPECT_EQ(call("plugin:dialog|message", "{}"),
            CallAnswer::rejected("invalid args `message` for command `plugin:dialog|message`: "
                                 "command plugin:dialog|message missing required key message"));

  // Hiding only clears the visible flag; the window still exists, which the destroy at the end of
  // this test relies on.
  EXPECT_EQ(call("plugin:window|hide", "{\"label\":\"main\"}"), CallAnswer::resolved("null"));
  EXPECT_FALSE(host.main_window().visible);
  EXPECT_FALSE(call("plugin:window|hide", "{\"label\":\"other\"}").ok);
  // The headless host records the exit code instead of ending the process, so the test can go on
  // and read it.
  EXPECT_EQ(call("plugin:process|exit", "{\"code\":3}"), CallAnswer::resolved("null"));
  EXPECT_EQ(host.exit_codes(), std::vector<int>{3});
  // Comes last because it removes the main window that the earlier calls act on.
  EXPECT_EQ(call("plugin:window|destroy", "{\"label\":\"main\"}"), CallAnswer::resolved("null"));
  EXPECT_FALSE(host.main_window().exists);
}

// A call whose arguments do not read is answered with the command rule's text, and nothing of
// the operation happens.
TEST(ShellOperations, MalformedArgumentsAreRefusedBeforeAnythingHappens) {
  struct Case {
    std::string_view operation;
    std::string_view args;
    std::string_view reason;  // after "invalid args `{key}` for command `{operation}`: "
    std::string_view key;
  };
  // The rows cover missing keys, wrong types and numbers out of range. 2147483648 is one more than
  // the largest 32-bit signed integer, and -1 does not fit an unsigned one. An array has no keys,
  // so its label counts as missing. A bad title inside the dialog options is reported under
  // `options`, while the message dialog's title is an argument of its own and is named itself.
  const Case cases[] = {
      {"plugin:window|hide", "{}", "command plugin:window|hide missing required key label",
       "label"},
      {"plugin:window|hide", "[\"main\"]", "command plugin:window|hide missing required key label",
       "label"},
      {"plugin:window|destroy", "{\"label\":5}", "invalid type: integer `5`, expected a string",
       "label"},
      {"plugin:event|listen", "{\"handler\":3}",
       "command plugin:event|listen missing required key event", "event"},
      {"plugin:event|listen", "{\"event\":\"x\",\"handler\":{\"__channel__\":-1}}",
       "invalid value: integer `-1`, expected u64", "handler"},
      {"plugin:event|listen", "{\"event\":\"x\",\"handler\":{\"id\":3}}",
       "invalid type: map, expected u64", "handler"},
      {"plugin:event|unlisten", "{\"event\":\"x\",\"eventId\":-1}",
       "invalid value: integer `-1`, expected u64", "eventId"},
      {"plugin:process|exit", "{}", "command plugin:process|exit missing required key code",
       "code"},
      {"plugin:process|exit", "{\"code\":2147483648}",
       "invalid value: integer `2147483648`, expected i32", "code"},
      {"plugin:process|exit", "{\"code\":1.5}", "invalid type: floating point `1.5`, expected i32",
       "code"},
      {"plugin:dialog|message", "{\"message\":\"m\",\"title\":3}",
       "invalid type: integer `3`, expected a string", "title"},
      {"plugin:dialog|open", "{\"options\":5}",
       "invalid type: integer `5`, expected struct DialogOptions", "options"},
      {"plugin:dialog|save", "{\"options\":{\"title\":true}}",
       "invalid type: boolean `true`, expected a string", "options"},
      {"plugin:updater|download_and_install", "{\"rid\":1}",
       "command plugin:updater|download_and_install missing required key onEvent", "onEvent"},
      {"plugin:updater|download_and_install", "{\"onEvent\":{\"__channel__\":1}}",
       "command plugin:updater|download_and_install missing required key rid", "rid"},
  };
  // One host serves the whole table, so an effect of any row would still be visible in the checks
  // after the loop.
  Operations ops;
  for (const Case& c : cases) {
    EXPECT_EQ(ops.call(c.operation, c.args),
              CallAnswer::rejected("invalid args `" + std::string(c.key) + "` for command `" +
                                   std::string(c.operation) + "`: " + std::string(c.reason)))
        << c.operation << " " << c.args;
  }
  // A raw bytes payload has no keys to look up, and the refusal says so instead of calling the
  // label missing.
  EXPECT_EQ(ops.call("plugin:window|hide", shell::RawBytes{1, 2}),
            CallAnswer::rejected("invalid args `label` for command `plugin:window|hide`: command "
                                 "plugin:window|hide expected a value for key label but the IPC "
                                 "call used a bytes payload"));
  // The rows above tried to exit, hide and destroy; no exit code, a visible window and no facility
  // lines show that the arguments are read before the host is touched.
  EXPECT_TRUE(ops.host().exit_codes().empty());
  EXPECT_TRUE(ops.host().main_window().visible);
  EXPECT_TRUE(ops.host().facility_lines().empty());
}

// The updater's answers that need no network: a check without endpoints, and an install of an
// update no check found.
TEST(ShellOperations, TheUpdaterAnswersWithoutEndpointsOrAFoundUpdate) {
  config::AppContext app = app_context();
  // Without plugin settings the updater has neither endpoints nor a public key, so the check is
  // refused before it would need the network. This has to happen before the context is moved into
  // the operations.
  app.config.plugins.clear();
  Operations ops(nullptr, std::move(app));
  EXPECT_EQ(ops.call("plugin:updater|check", "{}"),
            CallAnswer::rejected("the updater has no endpoints or no public key"));
  // Both required keys are given, so the call gets past the reading of its arguments and fails on
  // the id: no check has found an update, so 7 refers to nothing.
  EXPECT_EQ(ops.call("plugin:updater|download_and_install",
                     "{\"onEvent\":{\"__channel__\":2},\"rid\":7}"),
            CallAnswer::rejected("unknown update resource 7"));
}

}  // namespace
}  // namespace quillmox::desktop::commands
