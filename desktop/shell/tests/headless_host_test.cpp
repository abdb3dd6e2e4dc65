// The headless host: calls, answers, events and the recording fakes.
#include "desktop/shell/headless_host.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quillmox::desktop::shell {
namespace {

using namespace std::chrono_literals;

base::json::Value empty_object() { return base::json::Value::object(); }

// A limit for waits that are expected to succeed: a missing event then fails the test after five
// seconds instead of hanging it.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 5s; }

// Three ways to get no answer: no handler is set, the handler returns false, or it returns true
// and lets the reply go unused.
TEST(HeadlessHost, UnknownNamesAndUnhandledCallsAreRejectedWithTheNameAsSent) {
  HeadlessHost host;
  EXPECT_EQ(host.invoke("anything", empty_object()).get(),
            CallAnswer::rejected("Command anything not found"));
  host.set_call_handler([](PageCall& call) { return call.name == "known"; });
  // The trailing space of the name is kept, hence the two spaces in the expected text.
  EXPECT_EQ(host.invoke("Known ", empty_object()).get(),
            CallAnswer::rejected("Command Known  not found"));
  // Taken but never answered: the dropped reply still answers.
  EXPECT_EQ(host.invoke("known", empty_object()).get(),
            CallAnswer::rejected("command known failed without an answer"));
}

TEST(HeadlessHost, AReplyAnswersOnceFromAnyThread) {
  HeadlessHost host;
  std::thread worker;
  host.set_call_handler([&](PageCall& call) {
    // The reply is moved into the closure on the calling thread, before the worker starts, so the
    // worker does not touch `call` after the handler has returned.
    worker = std::thread([reply = std::move(call.reply)]() mutable {
      reply.resolve("[1,2]");
      reply.reject("second answer is ignored");
    });
    return true;
  });
  std::future<CallAnswer> answer = host.invoke("later", RawBytes{1, 2});
  worker.join();
  EXPECT_EQ(answer.get(), CallAnswer::resolved("[1,2]"));
}

// Four threads send 200 events each, 800 in all. Their events may mix in any order, so only the
// order within one thread is checked.
TEST(HeadlessHost, EventsAreKeptByteForByteInOrderPerProducer) {
  HeadlessHost host;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&host, t] {
      for (int i = 0; i < kEach; ++i) {
        host.emit("tick", "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
      }
    });
  }
  host.emit("other", "{ \"spaced\" : \"\\u00e9\" }");
  // The wait starts while the producers may still be sending, so it also covers waking up for new
  // events.
  std::vector<HostEvent> ticks = host.wait_events("tick", kThreads * kEach, soon());
  for (auto& p : producers) p.join();
  ASSERT_EQ(ticks.size(), std::size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (const HostEvent& e : ticks) {
    // In {"t":2,"i":0} the thread digit is the character at index 5; this holds while there are at
    // most ten threads.
    const int t = e.payload[5] - '0';
    // `next[t]` is the counter expected from thread `t`, so a lost, repeated or swapped event
    // shows up as a mismatch.
    EXPECT_EQ(e.payload, "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(next[t]) + "}");
    ++next[t];
  }
  EXPECT_EQ(host.wait_events("other", 1, soon()),
            (std::vector<HostEvent>{{"other", "{ \"spaced\" : \"\\u00e9\" }"}}));
}

// Two events are asked for and one exists: the wait gives back that one, and not before the
// deadline has passed.
TEST(HeadlessHost, AWaitForEventsThatNeverComeEndsAtItsDeadline) {
  HeadlessHost host;
  host.emit("one", "1");
  const auto deadline = std::chrono::steady_clock::now() + 50ms;
  EXPECT_EQ(host.wait_events("one", 2, deadline).size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

TEST(HeadlessHost, TheWindowFakeAppliesAndRecordsEachOperation) {
  HeadlessHost host;
  host.set_main_window({.exists = true, .visible = false, .minimized = true, .focused = false});
  // The scripted failure hits one show only. The window therefore stays hidden at the state check
  // below, while the second show succeeds.
  host.fail_next_window_op(WindowOp::kShow, "show failed");
  EXPECT_FALSE(host.window("main", WindowOp::kShow));
  EXPECT_TRUE(host.window("main", WindowOp::kUnminimize));
  EXPECT_TRUE(host.window("main", WindowOp::kFocus));
  EXPECT_EQ(host.main_window(), (FakeWindow{true, false, false, true}));
  EXPECT_TRUE(host.window("main", WindowOp::kShow));
  EXPECT_FALSE(host.window("other", WindowOp::kShow));
  EXPECT_TRUE(host.window("main", WindowOp::kDestroy));
  EXPECT_FALSE(host.has_window("main"));
  EXPECT_FALSE(host.window("main", WindowOp::kFocus));
  EXPECT_EQ(host.facility_lines().front(),
            "{\"host\":\"window\",\"label\":\"main\",\"op\":\"show\"}");
  // Seven operations were asked for and each left a line, including the three that failed: the
  // scripted show, the unknown label and the focus after the destroy.
  EXPECT_EQ(host.facility_lines().size(), 7u);
}

// One confirm and one folder answer are scripted, so the second dialog of each kind finds nothing
// left and counts as cancelled, as does the unscripted save dialog.
TEST(HeadlessHost, DialogAnswersComeFromTheScriptAndAnEmptyScriptCancels) {
  HeadlessHost host;
  host.script_confirm(true);
  host.script_folder("/tmp/project");
  std::vector<std::string> answers;
  auto keep = [&](std::optional<std::string> a) { answers.push_back(a.value_or("<none>")); };
  host.confirm_dialog({"Sure?", {}, {}}, [&](bool yes) { answers.push_back(yes ? "yes" : "no"); });
  host.confirm_dialog({"Again?", {}, {}}, [&](bool yes) { answers.push_back(yes ? "yes" : "no"); });
  host.open_folder_dialog({}, keep);
  host.open_folder_dialog({}, keep);
  host.save_dialog({.title = "Save", .default_path = std::nullopt}, keep);
  host.message_dialog({"hello", "Title", "info"});
  EXPECT_EQ(answers, (std::vector<std::string>{"yes", "no", "/tmp/project", "<none>", "<none>"}));
  const auto lines = host.facility_lines();
  // Six dialogs were shown but only five gave an answer, since the message dialog takes no
  // callback. The lines follow the order of the calls.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "{\"host\":\"confirm_dialog\",\"message\":\"Sure?\",\"answer\":true}");
  EXPECT_EQ(lines[4], "{\"host\":\"save_dialog\",\"title\":\"Save\",\"answer\":null}");
  EXPECT_EQ(lines[5],
            "{\"host\":\"message_dialog\",\"message\":\"hello\",\"title\":\"Title\",\"kind\":"
            "\"info\"}");
}

TEST(HeadlessHost, TrayClipboardAndUrlsAreRecorded) {
  HeadlessHost host;
  EXPECT_FALSE(host.click_tray_menu("x"));
  std::vector<std::string> clicks;
  // The icon is 2 by 1 pixels at four bytes each, which makes the 8 bytes; the facility line gives
  // that count and not the pixels.
  TraySpec tray{"main",
                "Tip",
                {2, 1, std::vector<std::uint8_t>(8, 7)},
                {{"a", "A"}, {"b", "B"}},
                [&](ShellHost&, std::string_view id) { clicks.emplace_back(id); },
                [&](ShellHost&, const TrayIconEvent& e) {
                  clicks.push_back(e.pointer == TrayPointer::kClick ? "click" : "other");
                }};
  ASSERT_TRUE(host.set_tray(std::move(tray)));
  EXPECT_TRUE(host.click_tray_menu("b"));
  EXPECT_TRUE(host.tray_icon_event({TrayPointer::kEnter}));
  EXPECT_EQ(clicks, (std::vector<std::string>{"b", "other"}));
  ASSERT_TRUE(host.copy_image({1, 1, {1, 2, 3, 4}}));
  ASSERT_TRUE(host.open_url("https://example.com/a"));
  EXPECT_EQ(host.clipboard()->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(host.opened_urls(), std::vector<std::string>{"https://example.com/a"});
  // The tray line comes first, so the click made before a tray existed left no line.
  EXPECT_EQ(
      host.facility_lines().front(),
      "{\"host\":\"tray\",\"icon_id\":\"main\",\"tooltip\":\"Tip\",\"width\":2,\"height\":1,"
      "\"bytes\":8,\"menu\":[{\"id\":\"a\",\"label\":\"A\"},{\"id\":\"b\",\"label\":\"B\"}]}");
}

TEST(HeadlessHost, RunRunsTheSetupOnceAndAnExitEndsItWithoutEndingTheProcess) {
  HeadlessHost host;
  int setups = 0;
  // The exit waits until the loop has started, so it has to end a running loop and not one still
  // in setup.
  std::thread quitter([&] {
    while (!host.loop_started()) std::this_thread::yield();
    host.exit(7);
  });
  auto code = host.run([&](ShellHost&) -> base::Status {
    ++setups;
    return {};
  });
  // Joined before the assertion, because a failed one returns from the test and destroying a
  // joinable thread ends the process.
  quitter.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(host.exit_codes(), std::vector<int>{7});

  HeadlessHost failing;
  auto refused = failing.run([](ShellHost&) -> base::Status { return base::fail("no tray"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no tray");
}

}  // namespace
}  // namespace quillmox::desktop::shell
