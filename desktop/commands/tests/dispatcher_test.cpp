// The page command dispatcher on the headless host: the 51 names, the argument rule, threads
// and replies.
#include "desktop/commands/dispatcher.hpp"

#include <errno.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "desktop/commands/command_runner.hpp"
#include "desktop/commands/io_error.hpp"
#include "desktop/commands/tests/command_fixture.hpp"
#include "desktop/shell/headless_host.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::desktop::commands {
// Bodies plugged in the way later commands are (outside the anonymous namespace: coroutine
// frames of their tasks need linkage).
namespace plugged {
// Pastes its arguments into a JSON array without escaping, so tests must pass plain texts. An
// absent note shows as null: `s1`, 3 and no note give `["s1",3,null]`.
CommandResult echo_body(CommandContext&, std::string id, std::uint16_t rows,
                        std::optional<std::string> note) {
  return "[\"" + id + "\"," + std::to_string(rows) + "," + (note ? "\"" + *note + "\"" : "null") +
         "]";
}
// An error with a cause beneath it, used to check that the cause does not reach the page.
CommandResult failing_body(CommandContext&) {
  return base::fail("failed to write to PTY", base::Error::from_errno(EPIPE));
}
// Answers the second path. With fewer than two, `at` throws inside the running task, which the
// tests use as one of two ways to end a task by an exception.
AsyncCommandResult async_echo(CommandContext&, std::vector<std::string> paths) {
  co_return "\"" + paths.at(1) + "\"";
}
// The co_return is never reached, but it makes this function a coroutine. Without it the exception
// would leave the call itself and not the task.
AsyncCommandResult throwing_body(CommandContext&) {
  throw std::runtime_error("boom");
  co_return json_null();
}

// An ordinary function, so the exception goes straight up the stack of the thread that made the
// call.
CommandResult throwing_sync(CommandContext&) { throw std::runtime_error("sync boom"); }
}  // namespace plugged

namespace {

using namespace plugged;
using test_support::Desktop;
using test_support::json;

using namespace std::chrono_literals;
using shell::CallAnswer;
using shell::CallBody;
using shell::RawBytes;

// Set for its side effect while the program's globals are initialised, before main. With the
// signal ignored, writing to a pipe or socket whose reader is gone fails with EPIPE instead of
// ending the process.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// The commands as the page knows them: name, mode and keys in reading order.
struct Expected {
  std::string_view name;
  Mode mode;
  // The order matters: arguments are read in this order and the first one at fault is the one
  // reported.
  std::vector<std::string_view> keys;
};
const Mode kSync = Mode::kSync;
const Mode kAsync = Mode::kAsync;
// Compared with the command table position by position, so a command that is added, moved or
// switched between the modes must change at the same place here.
const Expected kPageCommands[] = {
    {"create_session", kSync, {"opts"}},
    {"write_session", kSync, {"id", "data"}},
    {"resize_session", kSync, {"id", "rows", "cols"}},
    {"close_session", kSync, {"id"}},
    {"get_relay_state", kSync, {"id"}},
    {"attach_workspace_terminal", kSync, {"id"}},
    {"detach_workspace_terminal", kSync, {"id"}},
    {"resize_workspace_terminal", kSync, {"id", "rows", "cols"}},
    {"close_workspace_terminal", kSync, {"id"}},
    {"write_workspace_terminal", kSync, {"id", "data"}},
    {"get_config", kSync, {}},
    {"save_config", kSync, {"config"}},
    {"list_tools", kSync, {}},
    {"list_recents", kSync, {}},
    {"forget_recent", kSync, {"id"}},
    {"default_project", kSync, {}},
    {"detect_tools", kAsync, {}},
    {"cached_tool_status", kSync, {}},
    {"list_paired_devices", kSync, {}},
    {"revoke_pairing", kSync, {"project", "kind"}},
    {"clear_sensitive_data", kSync, {"opts"}},
    {"diagnostics", kSync, {}},
    {"read_log_tail", kSync, {"path", "maxBytes"}},
    {"build_diagnostics_report", kSync, {"appVersion", "generatedAt", "logPath"}},
    {"write_text_file", kSync, {"path", "contents"}},
    {"render_qr", kSync, {"data"}},
    {"copy_image_png", kSync, {"bytes"}},
    {"check_relay_compatibility", kAsync, {"relayUrl"}},
    {"open_url", kAsync, {"url"}},
    {"fetch_android_update_manifest", kAsync, {}},
    {"git_repository_summary", kAsync, {"project"}},
    {"git_workspace_status", kAsync, {"project"}},
    {"git_list_refs", kAsync, {"project"}},
    {"git_workspace_diff", kAsync, {"project", "relativePath", "staged"}},
    {"git_workspace_history", kAsync, {"project", "skip", "limit", "query", "author", "reference"}},
    {"git_workspace_commit_diff", kAsync, {"project", "commit"}},
    {"git_stage_paths", kAsync, {"project", "paths"}},
    {"git_unstage_paths", kAsync, {"project", "paths"}},
    {"git_discard_paths", kAsync, {"project", "paths"}},
    {"git_apply_patch", kAsync, {"project", "patch", "cached", "reverse"}},
    {"git_checkout_ref", kAsync, {"project", "reference", "track"}},
    {"git_remote_operation", kAsync, {"project", "operation", "forceWithLease"}},
    {"git_create_commit", kAsync, {"project", "message", "amend"}},
    {"git_create_branch", kAsync, {"project", "name", "startPoint", "checkout"}},
    {"git_delete_branch", kAsync, {"project", "name"}},
    {"git_rename_branch", kAsync, {"project", "name"}},
    {"git_create_tag", kAsync, {"project", "name", "target"}},
    {"git_commit_action", kAsync, {"project", "action", "commit"}},
    {"git_reset_to", kAsync, {"project", "commit", "mode"}},
    {"list_workspace_entries", kAsync, {"project", "relativePath", "offset", "limit"}},
    {"read_workspace_file", kAsync, {"project", "relativePath", "maxBytes"}},
};

// For close_session and id this gives: invalid args `id` for command `close_session`: command
// close_session missing required key id.
std::string missing(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: command " + std::string(command) + " missing required key " + std::string(key);
}

// The general form, for a value that is present but cannot be read; the reason is the reader's own
// text.
std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// The answer expected from a command without keys that is not listed in kBuiltWithoutKeys.
std::string not_built(std::string_view command) {
  return "command " + std::string(command) + " is not built yet";
}

TEST(CommandTable, HoldsThePageCommandsInOrder) {
  const auto table = command_table();
  // Stops the test when the sizes differ, since the loop uses the table's index on the expected
  // list.
  ASSERT_EQ(table.size(), std::size(kPageCommands));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Expected& e = kPageCommands[i];
    EXPECT_EQ(table[i].name, e.name);
    EXPECT_EQ(table[i].mode, e.mode) << e.name;
    EXPECT_EQ(std::vector<std::string_view>(table[i].keys().begin(), table[i].keys().end()), e.keys)
        << e.name;
    // The lookup must return the address of the table's own row, not merely an equal one.
    EXPECT_EQ(find_command(e.name), &table[i]);
  }
}

// Keyless commands whose bodies run (and may answer) with any body.
const std::set<std::string_view> kBuiltWithoutKeys = {
    "get_config",      "list_tools",          "list_recents",
    "default_project", "list_paired_devices", "diagnostics",
    "detect_tools",    "cached_tool_status",  "fetch_android_update_manifest"};

TEST(Dispatcher, AnEmptyObjectGivesTheFirstKeyMissingSyncNowAndAsyncFromTheRuntime) {
  Desktop desktop;
  // The bodies that run read and write a configuration directory of the test's own and find no
  // tools to run.
  const platform::testing::TempDir temp;
  // The temporary directory is itself the configuration home here, and other names are unset, so
  // the commands that run cannot reach the user's files.
  desktop.ctx().state.process.env = [root = temp.path()](const std::string& name) {
    return name == "XDG_CONFIG_HOME" ? std::optional<std::string>(root.native()) : std::nullopt;
  };
  desktop.ctx().state.process.stderr_sink = [](std::string_view) {};
  // Keeps the manifest fetch on this machine, so that running the whole list makes no request to
  // the outside.
  desktop.ctx().state.network.android_manifest_urls = {"http://127.0.0.1:1/"};
  const auto main_thread = std::this_thread::get_id();
  for (const Expected& e : kPageCommands) {
    Desktop::Answered a = desktop.call(e.name, "{}");
    // Failure is required of each command except those listed above. These may go either way,
    // because their result depends on what they find.
    EXPECT_TRUE(!a.answer.ok || kBuiltWithoutKeys.contains(e.name)) << e.name;
    // Several keys may be missing at once, but only the first in reading order is named:
    // resize_session reports id and says nothing of rows and cols.
    if (!e.keys.empty()) {
      EXPECT_EQ(a.answer.text, missing(e.name, e.keys[0]));
    } else if (!kBuiltWithoutKeys.contains(e.name)) {
      EXPECT_EQ(a.answer.text, not_built(e.name));
    }
    // A sync command answers on the calling thread before invoke returns. For an async one only
    // the thread is compared, because its answer may arrive on the runtime either before or after
    // invoke has returned.
    if (e.mode == Mode::kSync) {
      EXPECT_TRUE(a.before_return) << e.name;
      EXPECT_EQ(a.thread, main_thread) << e.name;
    } else {
      EXPECT_NE(a.thread, main_thread) << e.name;
    }
  }
}

TEST(Dispatcher, UnknownNamesAreRejectedWithTheNameAsSent) {
  Desktop desktop;
  // Near misses: another case, a trailing space, a name cut short by one letter, the empty name
  // and runs of several lengths. The last has 14 characters, the 13 of a real command and a NUL;
  // the explicit count keeps the NUL, so a comparison that stopped there would wrongly find the
  // command.
  const std::string names[] = {
      "Create_session",
      "create_session ",
      std::string(23, 'a'),
      std::string(26, 'a'),
      std::string(27, 'a'),
      std::string(28, 'a'),
      "open_ur",
      std::string(30, 'g'),
      "",
      std::string("git_list_refs\0", 14),
  };
  for (const std::string& name : names) {
    // The NUL and the trailing space must come back as well, since the expected text is built from
    // the whole name.
    EXPECT_EQ(desktop.call(name, "{}").answer,
              CallAnswer::rejected("Command " + name + " not found"));
    EXPECT_EQ(find_command(name), nullptr);
  }
}

TEST(Dispatcher, TheArgumentRule) {
  Desktop desktop;
  // Each row is a body that must be refused. Where the expected text is the body's own, such as
  // `unknown session s`, the arguments were accepted and the command ran, which marks the valid
  // side of a limit: 65535 passes as u16 and 65536 does not, 4294967295 passes as u32 and
  // 4294967296 does not.
  struct Case {
    std::string_view command;
    // Numbers are not converted: `1.0`, `1e2` and `"1"` are refused where an integer is wanted.
    // Unknown members are ignored, and a body that is an array or null is treated as having no
    // keys. An optional key may be absent or null, but a value of the wrong type is still an
    // error.
    std::string_view body;
    // Only the first fault is told: with both rows and cols given as texts, the answer speaks of
    // rows.
    std::string answer;
  } cases[] = {
      {"render_qr", "{}", missing("render_qr", "data")},
      {"resize_session", R"({"id":"s1","rows":"x","cols":"y"})",
       invalid("resize_session", "rows", "invalid type: string \"x\", expected u16")},
      {"close_session", "[\"s1\"]", missing("close_session", "id")},
      {"close_session", "null", missing("close_session", "id")},
      {"resize_session", R"({"id":"s1","rows":1,"cols":1,"extra":[1,2]})", "unknown session s1"},
      {"close_session", R"({"id":5})",
       invalid("close_session", "id", "invalid type: integer `5`, expected a string")},
      {"resize_session", R"({"id":"s","rows":65536,"cols":1})",
       invalid("resize_session", "rows", "invalid value: integer `65536`, expected u16")},
      {"resize_session", R"({"id":"s","rows":-1,"cols":1})",
       invalid("resize_session", "rows", "invalid value: integer `-1`, expected u16")},
      {"resize_session", R"({"id":"s","rows":1.0,"cols":1})",
       invalid("resize_session", "rows", "invalid type: floating point `1.0`, expected u16")},
      {"resize_session", R"({"id":"s","rows":1e2,"cols":1})",
       invalid("resize_session", "rows", "invalid type: floating point `100.0`, expected u16")},
      {"resize_session", R"({"id":"s","rows":"1","cols":1})",
       invalid("resize_session", "rows", "invalid type: string \"1\", expected u16")},
      {"resize_session", R"({"id":"s","rows":65535,"cols":0})", "unknown session s"},
      {"git_workspace_history", R"({"project":"p","skip":0,"limit":4294967296})",
       invalid("git_workspace_history", "limit",
               "invalid value: integer `4294967296`, expected u32")},
      // In range: the body runs and answers its project error.
      {"git_workspace_history", R"({"project":"/nonexistent-qm","skip":0,"limit":4294967295})",
       "path was not found"},
      {"git_workspace_history", R"({"project":"p","skip":0,"limit":1,"query":null,"author":1})",
       invalid("git_workspace_history", "author", "invalid type: integer `1`, expected a string")},
      {"copy_image_png", R"({"bytes":[256]})",
       invalid("copy_image_png", "bytes", "invalid value: integer `256`, expected u8")},
      {"copy_image_png", R"({"bytes":[1.5]})",
       invalid("copy_image_png", "bytes", "invalid type: floating point `1.5`, expected u8")},
      {"copy_image_png", R"({"bytes":"abc"})",
       invalid("copy_image_png", "bytes", "invalid type: string \"abc\", expected a sequence")},
      {"copy_image_png", R"({"bytes":[0,255]})", "The image format could not be determined"},
      {"write_workspace_terminal", R"({"id":"s","data":[-1]})",
       invalid("write_workspace_terminal", "data", "invalid value: integer `-1`, expected u8")},
      {"write_session", R"({"id":"s","data":[104]})",
       invalid("write_session", "data", "invalid type: sequence, expected a string")},
      {"build_diagnostics_report", R"({"generatedAt":"t","logPath":null})",
       missing("build_diagnostics_report", "appVersion")},
      {"build_diagnostics_report", R"({"appVersion":"1","generatedAt":"t","logPath":5})",
       invalid("build_diagnostics_report", "logPath",
               "invalid type: integer `5`, expected a string")},
      {"git_create_branch", R"({"project":"p","name":"b","startPoint":5,"checkout":true})",
       invalid("git_create_branch", "startPoint", "invalid type: integer `5`, expected a string")},
      {"git_create_branch", R"({"project":"p","name":"b","checkout":"true"})",
       invalid("git_create_branch", "checkout",
               "invalid type: string \"true\", expected a boolean")},
      {"git_checkout_ref", R"({"project":"p","track":true})",
       missing("git_checkout_ref", "reference")},
      {"git_stage_paths", R"({"project":"p","paths":["a",1]})",
       invalid("git_stage_paths", "paths", "invalid type: integer `1`, expected a string")},
      {"git_reset_to", R"({"project":"p"})", missing("git_reset_to", "commit")},
      {"save_config", R"({"config":[1,"any value"]})",
       invalid("save_config", "config", "invalid type: integer `1`, expected a string")},
      {"list_workspace_entries", R"({"project":"p","relativePath":"","offset":-1,"limit":0})",
       invalid("list_workspace_entries", "offset", "invalid value: integer `-1`, expected u64")},
  };
  for (const Case& c : cases) {
    // error_of also checks that the call failed, so a success whose text happened to match would
    // not pass.
    EXPECT_EQ(desktop.error_of(c.command, c.body), c.answer) << c.command << " " << c.body;
  }
}

// The page writes byte arrays without spaces, which the reader holds as bytes; written any other
// way they are ordinary arrays. Both read to the same bytes and are refused alike.
TEST(Dispatcher, AByteArgumentReadsAlikeInEitherForm) {
  // Holds each byte value once, running down from 255 to 0, so a value that is cut or read as
  // signed would show.
  std::vector<std::uint8_t> all(256);
  std::string dense, spaced;
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<std::uint8_t>(255 - i);
    // The two texts list the same numbers and differ only in the line feed and space after each
    // comma.
    dense += (i ? "," : "") + std::to_string(all[i]);
    spaced += (i ? ",\n " : "") + std::to_string(all[i]);
  }
  const auto read = [](std::string_view body) {
    return read_arg<ByteArray>("copy_image_png", "bytes", json(body));
  };
  // Makes sure the two texts really take the reader's two forms; otherwise the loop below would
  // check one form twice.
  ASSERT_NE(json("{\"bytes\":[" + dense + "]}").members().at(0).value.byte_items(), nullptr);
  ASSERT_EQ(json("{\"bytes\":[" + spaced + "]}").members().at(0).value.byte_items(), nullptr);
  for (const std::string& list : {dense, spaced}) {
    auto bytes = read("{\"bytes\":[" + list + "]}");
    ASSERT_TRUE(bytes) << list;
    EXPECT_EQ(bytes->bytes, all);
  }
  const std::pair<std::string, std::string> refused[] = {
      {"[0,256]", "invalid value: integer `256`, expected u8"},
      {"[0,-1]", "invalid value: integer `-1`, expected u8"},
      {"[0,1.0]", "invalid type: floating point `1.0`, expected u8"},
  };
  for (const auto& [list, reason] : refused) {
    // Builds the spaced version of each list: dropping the first 3 characters of `[0,256]` leaves
    // `256]`, which gives `[0, 256]`. The reason must be the same for both.
    for (const std::string& text : {list, "[0, " + list.substr(3)}) {
      EXPECT_EQ(read("{\"bytes\":" + text + "}").error(),
                invalid("copy_image_png", "bytes", reason))
          << text;
    }
  }
}

// A bytes payload has no members to look in, so reading fails at the first key with a text of its
// own. A command without keys never looks at the body and runs as usual.
TEST(Dispatcher, ABytesBodyFailsOnTheFirstKeyAndRunsAKeylessBody) {
  Desktop desktop;
  const std::string bytes_text =
      "invalid args `id` for command `close_session`: command close_session expected a value for "
      "key id but the IPC call used a bytes payload";
  EXPECT_EQ(desktop.call("close_session", RawBytes{1, 2}).answer, CallAnswer::rejected(bytes_text));
  // The path is put between quotes without escaping, so this expects a working directory whose
  // name needs none.
  EXPECT_EQ(desktop.call("default_project", RawBytes{}).answer,
            CallAnswer::resolved("\"" + std::filesystem::current_path().native() + "\""));
  // The same rule holds for an async command, and again only the first of its keys is named.
  EXPECT_EQ(desktop.call("git_create_branch", RawBytes{}).answer.text,
            invalid("git_create_branch", "project",
                    "command git_create_branch expected a value for key project but the IPC call "
                    "used a bytes payload"));
}

TEST(Dispatcher, TwoAsyncCallsAtOnceAreEachAnsweredOnce) {
  Desktop desktop;
  // The answers come on runtime threads, so the mutex guards the map, both in the callbacks and in
  // the final check.
  std::mutex mutex;
  std::map<std::string, int> answers;
  std::promise<void> both;
  auto count = [&](std::string tag) {
    // The tag is copied because it is a parameter that ends when `count` returns; the rest is
    // shared by reference with the waiting test.
    return [&, tag](CallAnswer a) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(a.text, missing("git_list_refs", "project"));
      // Fires when the second tag gets its first answer: after `first` the map has one entry,
      // after `second` it has two. A repeated answer raises its count to 2 and skips set_value,
      // which would throw if called twice.
      if (++answers[tag] == 1 && answers.size() == 2) both.set_value();
    };
  };
  desktop.host().invoke("git_list_refs", json("{}"), count("first"));
  desktop.host().invoke("git_list_refs", json("{}"), count("second"));
  ASSERT_EQ(both.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(answers, (std::map<std::string, int>{{"first", 1}, {"second", 1}}));
}

// Each key matches the body's parameter at the same place after the context, as id, rows and note
// do for echo_body. The tests below pick rows by index, so the order is fixed.
constexpr CommandRow kPlugged[] = {
    command<Mode::kSync, &echo_body>("echo_body", {"id", "rows", "note"}),
    command<Mode::kSync, &failing_body>("failing_body", {}),
    command<Mode::kAsync, &async_echo>("async_echo", {"paths"}),
    command<Mode::kAsync, &throwing_body>("throwing_body", {}),
};

// Runs a row directly, without the name lookup, because these rows are not in the command table.
// The reply hands its answer to a promise, so sync and async rows are waited for in the same way.
CallAnswer run_row(Desktop& desktop, const CommandRow& row, std::string_view body) {
  std::promise<CallAnswer> answered;
  shell::PageCall call{
      std::string(row.name), json(body),
      shell::Reply(std::string(row.name), [&](CallAnswer a) { answered.set_value(std::move(a)); })};
  row.run(desktop.ctx(), row, call);
  auto future = answered.get_future();
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return future.get();
}

TEST(Dispatcher, PluggedBodiesGetTheirTypedArgumentsAndOnlyTheOutermostMessageIsAnswered) {
  Desktop desktop;
  // The members are sent in another order than the keys, which shows that they are found by name.
  EXPECT_EQ(run_row(desktop, kPlugged[0], R"({"rows":3,"id":"s1"})"),
            CallAnswer::resolved(R"(["s1",3,null])"));
  EXPECT_EQ(run_row(desktop, kPlugged[0], R"({"rows":3,"id":"s1","note":"n"})"),
            CallAnswer::resolved(R"(["s1",3,"n"])"));
  // The EPIPE cause beneath the message must not appear in the answer.
  EXPECT_EQ(run_row(desktop, kPlugged[1], "{}"), CallAnswer::rejected("failed to write to PTY"));
  EXPECT_EQ(run_row(desktop, kPlugged[2], R"({"paths":["a","b"]})"), CallAnswer::resolved("\"b\""));
  // A task ended by an exception still answers.
  EXPECT_EQ(run_row(desktop, kPlugged[2], R"({"paths":["a"]})"),
            CallAnswer::rejected("command async_echo failed without an answer"));
  // Here the exception comes before any other work in the body; in the case above it came from
  // using the arguments. The page gets the same kind of text for both, without the exception's own
  // message.
  EXPECT_EQ(run_row(desktop, kPlugged[3], "{}"),
            CallAnswer::rejected("command throwing_body failed without an answer"));
}

void call_throwing_sync() {
  Desktop desktop;
  // Static, so the lambda can use the row without capturing it.
  static constexpr CommandRow kRow = command<Mode::kSync, &throwing_sync>("throwing_sync", {});
  // Replaces the handler that Desktop installed, since the command table has no throwing command.
  // The call still goes through the host, so the exception takes the path of a real sync call.
  desktop.host().set_call_handler([&](shell::PageCall& call) {
    kRow.run(desktop.ctx(), kRow, call);
    return true;
  });
  // The process ends inside; nothing comes back.
  (void)desktop.host().invoke("throwing_sync", json("{}"));
}

TEST(DispatcherDeathTest, ASyncBodyExceptionEndsTheProcessWith101) {
  // In this style googletest starts the test program afresh for the death test instead of only
  // forking, which suits code that starts threads, as the desktop's runtime does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process has to exit by itself with status 101 and print the message to stderr; ending by a
  // signal, as abort does, would fail the check.
  EXPECT_EXIT(call_throwing_sync(), ::testing::ExitedWithCode(101),
              "main thread ended by an unexpected error: sync boom");
}

TEST(IoErrorToString, OsErrorsGiveTheSystemMessageAndCode) {
  // A plain system error gives the system's text followed by its number; ENOENT is 2 on Linux.
  EXPECT_EQ(io_error_to_string(base::Error::from_errno(ENOENT)),
            "No such file or directory (os error 2)");
  // With a message wrapped around it, the outer message alone is returned, and the system text and
  // number are left out.
  EXPECT_EQ(io_error_to_string(base::Error("failed to read x", base::Error::from_errno(EACCES))),
            "failed to read x");
}

}  // namespace
}  // namespace quillmox::desktop::commands
