// How the panel's commands read their arguments, run their bodies and answer, through the
// dispatcher on the headless host. A stub git records whether anything ran.
#include <signal.h>

#include <atomic>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "desktop/commands/command_args.hpp"
#include "desktop/commands/panel_commands.hpp"
#include "desktop/panel/tests/panel_fixture.hpp"
#include "workspace/git/tests/git_fixture.hpp"

namespace quillmox::desktop::panel {
// A body plugged into a row of its own (outside the anonymous namespace: its job needs linkage).
namespace plugged {
// Putting the project into the message lets the test see that the argument reached the body before
// it threw.
PanelResult<void> throwing_body(const GitSetup&, std::string project) {
  throw std::runtime_error("boom in " + project);
}
}  // namespace plugged

namespace {

using testing::js;
using testing::PanelDesktop;
using workspace::testing::StubGit;
using namespace std::chrono_literals;

// Ignored from static initialization on, so a write to a pipe that a stub has already closed
// returns an error and does not end the test program.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

struct ArgCase {
  std::string_view command;
  std::string body;  // {P} stands for the project
  std::string answer;
};

// Replaces the first {P} only and leaves a text without one unchanged. js adds the quotes, so the
// templates have none: {"project":{P}} with /tmp/s becomes {"project":"/tmp/s"}.
std::string with_project(std::string text, const std::string& project) {
  const auto at = text.find("{P}");
  if (at != std::string::npos) text.replace(at, 3, js(project));
  return text;
}

TEST(PanelMechanics, ArgumentsAreReadInOrderAndRefusedBeforeAnyGitRun) {
  StubGit stub;
  PanelDesktop desktop(stub.environment());
  const std::string project = stub.dir().string();
  const std::string missing =
      "invalid args `project` for command `git_repository_summary`: "
      "command git_repository_summary missing required key project";
  // In each row the arguments before the faulty one are valid, so the message shows which was read
  // first. git_reset_to lacks both commit and mode, and the earlier one, commit, is named. A body
  // that is an array counts as a missing key, and a wrong list element is reported against the
  // whole `paths` argument.
  const ArgCase cases[] = {
      {"git_repository_summary", "{}", missing},
      {"git_repository_summary", "[]", missing},
      {"git_repository_summary", R"({"project":7})",
       "invalid args `project` for command `git_repository_summary`: invalid type: integer `7`, "
       "expected a string"},
      {"git_reset_to", R"({"project":{P}})",
       "invalid args `commit` for command `git_reset_to`: command git_reset_to missing required "
       "key commit"},
      {"git_create_branch", R"({"project":{P},"name":"b","startPoint":5,"checkout":false})",
       "invalid args `startPoint` for command `git_create_branch`: invalid type: integer `5`, "
       "expected a string"},
      {"git_checkout_ref", R"({"project":{P},"reference":"main","track":"true"})",
       "invalid args `track` for command `git_checkout_ref`: invalid type: string \"true\", "
       "expected a boolean"},
      {"git_stage_paths", R"({"project":{P},"paths":["a",1]})",
       "invalid args `paths` for command `git_stage_paths`: invalid type: integer `1`, expected a "
       "string"},
  };
  for (const ArgCase& c : cases) {
    EXPECT_EQ(desktop.error(c.command, with_project(c.body, project)), c.answer) << c.body;
  }
  // A raw bytes payload has no keys at all, so it gets a message of its own and not the one for a
  // missing key.
  const shell::CallBody bytes = shell::RawBytes{1, 2, 3};
  EXPECT_EQ(desktop.call("git_list_refs", bytes),
            shell::CallAnswer::rejected("invalid args `project` for command `git_list_refs`: "
                                        "command git_list_refs expected a value for key project "
                                        "but the IPC call used a bytes payload"));
  // One stub served all the cases above, so an empty log proves that none of the refusals came
  // after a git run.
  EXPECT_TRUE(stub.argv_log().empty());
}

TEST(PanelMechanics, AnAbsentOrNullStartPointIsNone) {
  StubGit stub;
  PanelDesktop desktop(stub.environment());
  const std::string p = js(stub.dir().string());
  EXPECT_EQ(
      desktop.ok("git_create_branch", R"({"project":)" + p + R"(,"name":"a","checkout":false})"),
      "null");
  EXPECT_EQ(desktop.ok("git_create_branch",
                       R"({"project":)" + p + R"(,"name":"b","startPoint":null,"checkout":false})"),
            "null");
  // Neither branch run has an argument after the name. A null passed on as text or as an empty
  // string would show up as one more bracketed entry.
  EXPECT_EQ(stub.argv_log(),
            (std::vector<std::string>{"[check-ref-format] [--branch] [a]", "[branch] [a]",
                                      "[check-ref-format] [--branch] [b]", "[branch] [b]"}));
}

TEST(PanelMechanics, IntegerKindsRefuseNegativeFractionalAndOutOfRangeValues) {
  struct IntCase {
    std::string_view value;
    std::string u32;
    std::string u64;
  };
  // An empty u64 text means that the value must be accepted for that type. 4294967296 is 2 to the
  // power of 32, one more than u32 can hold but well within u64.
  const IntCase cases[] = {
      {"-1", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u64"},
      {"1.5", "invalid type: floating point `1.5`, expected u32",
       "invalid type: floating point `1.5`, expected u64"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32", ""},
  };
  for (const IntCase& c : cases) {
    const shell::CallBody body =
        commands::test_support::json("{\"n\":" + std::string(c.value) + "}");
    // The same body is read once for each type, so the two messages can differ only in the name of
    // the expected type.
    auto u32 = commands::read_arg<std::uint32_t>("cmd", "n", body);
    ASSERT_FALSE(u32) << c.value;
    EXPECT_EQ(u32.error(), "invalid args `n` for command `cmd`: " + c.u32);
    auto u64 = commands::read_arg<std::uint64_t>("cmd", "n", body);
    if (c.u64.empty()) {
      EXPECT_EQ(u64.value(), 4294967296u);
    } else {
      ASSERT_FALSE(u64) << c.value;
      EXPECT_EQ(u64.error(), "invalid args `n` for command `cmd`: " + c.u64);
    }
  }
}

TEST(PanelMechanics, NothingAnswersNullAndAnEmptyTextAnEmptyString) {
  StubGit stub;
  PanelDesktop desktop(stub.environment());
  const std::string p = js(stub.dir().string());
  // The stub has no answer set for these commands. A command without a result still resolves, with
  // the JSON text null, while the one below returns text and gives an empty JSON string, two
  // quotes; the page can tell them apart.
  EXPECT_EQ(
      desktop.call("git_reset_to", R"({"project":)" + p + R"(,"commit":"abcdef1","mode":"hard"})"),
      shell::CallAnswer::resolved("null"));
  EXPECT_EQ(desktop.call("git_commit_action",
                         R"({"project":)" + p + R"(,"action":"revert","commit":"abcdef1"})"),
            shell::CallAnswer::resolved("\"\""));
}

TEST(PanelMechanics, ABodyThatThrowsIsAnsweredOnceWithTheFailedJob) {
  StubGit stub;
  commands::test_support::Desktop desktop;
  // The row is handed to run by reference; static storage keeps it valid for as long as a job
  // might still refer to it.
  static constexpr commands::CommandRow kRow =
      commands::panel_command<&plugged::throwing_body>("throwing_body", {"project"});
  std::atomic<int> answers{0};
  std::promise<shell::CallAnswer> first;
  shell::PageCall call{"throwing_body", commands::test_support::json(R"({"project":"p"})"),
                       shell::Reply("throwing_body", [&](shell::CallAnswer a) {
                         // Setting a promise twice throws, so only the first answer fills it. Any
                         // further answer just raises the counter, which is checked at the end.
                         if (answers.fetch_add(1) == 0) first.set_value(std::move(a));
                       })};
  // The row is run directly, without looking its name up in the dispatcher, since this command
  // exists only in the test.
  kRow.run(desktop.ctx(), kRow, call);
  auto future = first.get_future();
  // The wait is bounded so that an answer that never comes fails the test; without the assertion,
  // get() below would block for good.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), shell::CallAnswer::rejected(
                              "blocking job of the command panicked with message \"boom in p\""));
  // A later call still runs: the failure ended only that job.
  EXPECT_EQ(testing::PanelDesktop(stub.environment())
                .error("git_list_refs", R"({"project":"/nonexistent-qm"})"),
            "No such file or directory (os error 2)");
  // Read last, after the later call has completed, which gives a wrongly repeated answer some time
  // to be counted.
  EXPECT_EQ(answers.load(), 1);
}

}  // namespace
}  // namespace quillmox::desktop::panel
