// The dispatcher: its checks in order, stored answers under keys, the routes against real git
// (and a stub that proves git did not run), progress events of remote operations, the shell rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "protocol/workspace/response.hpp"
#include "workspace/executor/tests/service_fixture.hpp"
#include "workspace/shells/tests/fake_shell.hpp"

namespace quillmox::workspace {
namespace {

using namespace std::chrono_literals;
namespace op = protocol::workspace_op;
namespace fs = std::filesystem;
using protocol::GitProgressEvent;
using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;
using protocol::WorkspaceResponseKind;
using testing::GitFixture;
using testing::ManualClocks;
using testing::StubGit;

// Null when the request succeeded, so a test that dereferences it also relies on the failure
// having happened.
const WorkspaceError* error_of(const ResponseEnvelope& response) {
  return std::get_if<WorkspaceError>(&response.result);
}
// For an error answer the check fails and shows the error's message. The kAck returned then is
// only a filler: a test that expects kAck still fails through the recorded check.
WorkspaceResponseKind kind_of(const ResponseEnvelope& response) {
  const auto* ok = std::get_if<protocol::WorkspaceResponse>(&response.result);
  EXPECT_NE(ok, nullptr) << (error_of(response) ? error_of(response)->message : "");
  return ok ? ok->kind() : WorkspaceResponseKind::kAck;
}
// The payload of a kind-K answer; a failure (and an empty payload) for any other answer.
template <WorkspaceResponseKind K>
protocol::WorkspacePayloadOf<K> payload_of(const ResponseEnvelope& response) {
  // Null both for an error and for a response of another kind, so one check covers the two cases.
  const auto* ok = std::get_if<protocol::WorkspaceResponse>(&response.result);
  const auto* payload = ok ? protocol::workspace_payload<K>(*ok) : nullptr;
  EXPECT_NE(payload, nullptr) << "not a " << protocol::workspace_response_kind_name(K) << " answer";
  return payload ? *payload : protocol::WorkspacePayloadOf<K>{};
}

// Each test gets its own repository with one commit, clocks it sets by hand, fake shells and a
// fresh service. The service is declared last because it is built from the other three, and so it
// is also destroyed before them.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "a\n");
    repo.commit_all("initial");
  }
  // Without a key the answer is neither looked up nor stored, so repeated calls really run again.
  // Tests of the stored answers pass a key.
  ResponseEnvelope run(protocol::WorkspaceRequest operation,
                       std::optional<std::string> key = std::nullopt, std::string id = "r") {
    return service->handle_workspace_request(
        testing::request_for(*service, std::move(id), std::move(operation), std::move(key)));
  }
  // Draining empties the queue, so a second call gives only what was emitted since. std::get
  // throws on an event of another type, which fails the test.
  std::vector<GitProgressEvent> progress() {
    std::vector<GitProgressEvent> out;
    for (EventEnvelope& e : service->drain_workspace_events())
      out.push_back(std::get<GitProgressEvent>(e.event));
    return out;
  }

  GitFixture repo;
  ManualClocks clocks;
  testing::FakeLauncher shells;
  std::unique_ptr<WorkspaceExecutor> service =
      testing::make_executor(repo.context(), clocks, shells.launcher());
};

// Each case breaks more than one rule where it can, so the code that comes back shows which check
// ran first.
TEST_F(Dispatcher, ChecksComeInOrderBeforeAnyWork) {
  // Stores an answer under the key the cases reuse. If the cache were asked before the project and
  // the deadline, the refused cases would get this success instead.
  ASSERT_EQ(kind_of(run(op::Capabilities{}, "stored")), WorkspaceResponseKind::kCapabilities);
  const std::uint64_t now = **clocks.wall_ms;
  struct Case {
    const char* what;
    std::string project;
    std::uint64_t deadline;
    std::optional<WorkspaceErrorCode> code;
  };
  const std::string own = service->files().project_id;
  // Deadline 1 is long past as well, so the first case proves that the project is checked before
  // the deadline. The last two rows mark the edges: 0 is an ordinary past time, not "no deadline",
  // and a deadline is past only when it is less than now.
  const Case cases[] = {
      {"a foreign project, past deadline and stored key", "ffffffffffffffffffffffffffffffff", 1,
       WorkspaceErrorCode::kPathOutsideProject},
      {"a past deadline with a stored key", own, now - 1, WorkspaceErrorCode::kTimeout},
      {"deadline 0", own, 0, WorkspaceErrorCode::kTimeout},
      {"a deadline equal to now passes", own, now, std::nullopt},
  };
  for (const Case& c : cases) {
    RequestEnvelope request = testing::request_for(*service, "id-1", op::Capabilities{}, "stored");
    request.project_id = c.project;
    request.deadline_unix_ms = c.deadline;
    const ResponseEnvelope response = service->handle_workspace_request(std::move(request));
    EXPECT_EQ(response.request_id, "id-1") << c.what;
    // Even a request for a foreign project is answered with the service's own id, not with the one
    // it sent.
    EXPECT_EQ(response.project_id, own) << c.what;
    if (c.code) {
      ASSERT_NE(error_of(response), nullptr) << c.what;
      EXPECT_EQ(error_of(response)->code, *c.code) << c.what;
    } else {
      EXPECT_EQ(error_of(response), nullptr) << c.what;
    }
  }
  // The deadline lies far ahead of the manual clock, so only the project can be the reason for the
  // refusal.
  const ResponseEnvelope outside = service->handle_workspace_request(
      RequestEnvelope{"x", "other", 4'000'000'000'000, std::nullopt, op::Capabilities{}});
  EXPECT_EQ(*error_of(outside), (WorkspaceError{WorkspaceErrorCode::kPathOutsideProject,
                                                "path is outside the current project", false}));
  RequestEnvelope late = testing::request_for(*service, "late", op::Capabilities{});
  late.deadline_unix_ms = 0;
  // Unlike the foreign project, a timeout is retryable: the same request with a new deadline may
  // succeed.
  EXPECT_EQ(*error_of(service->handle_workspace_request(std::move(late))),
            (WorkspaceError{WorkspaceErrorCode::kTimeout, "workspace request timed out", true}));
  *clocks.wall_ms = std::nullopt;  // a clock before 1970 skips the deadline
  // Built anew because the earlier request was moved into the service.
  late = testing::request_for(*service, "late", op::Capabilities{});
  late.deadline_unix_ms = 0;
  EXPECT_EQ(error_of(service->handle_workspace_request(std::move(late))), nullptr);
}

TEST_F(Dispatcher, TheFixedCapabilities) {
  const auto caps = payload_of<WorkspaceResponseKind::kCapabilities>(run(op::Capabilities{}));
  // The values are positional, in the field order of the struct: four flags, then page sizes and
  // limits.
  EXPECT_EQ(caps, (protocol::WorkspaceCapabilities{true, true, true, true, 100, 1000, 20, 524288,
                                                   1048576, 3}));
}

// Proves the replay by counting git runs, since two equal errors alone could also come from
// running twice.
TEST_F(Dispatcher, ANonRetryableFailureIsReplayedUnderTheNewIdWithoutRunningAgain) {
  StubGit stub;
  // Exit code 128 with this text makes the history request fail in a way that is not retryable,
  // which is the kind of failure that gets stored.
  stub.answer("rev-parse", "", "fatal: not a git repository", 128);
  auto stubbed = testing::make_executor(stub.context(repo.root()), clocks);
  auto once = [&](const std::string& id) {
    return stubbed->handle_workspace_request(
        testing::request_for(*stubbed, id, op::GitHistory{"", "", "", std::nullopt, 5}, "key"));
  };
  const ResponseEnvelope first = once("first");
  ASSERT_NE(error_of(first), nullptr);
  EXPECT_FALSE(error_of(first)->retryable);
  // Taken after the first request, so any git run by the second would raise the count.
  const std::size_t runs = stub.argv_log().size();
  const ResponseEnvelope second = once("second");
  // The stored part is the result alone; the envelope around it is made for each request and
  // carries the new id.
  EXPECT_EQ(second.request_id, "second");
  EXPECT_EQ(*error_of(second), *error_of(first));
  EXPECT_EQ(stub.argv_log().size(), runs);
}

TEST_F(Dispatcher, ARetryableBusyIsNotKeptSoTheRetrySucceeds) {
  repo.write("b.txt", "b\n");
  {
    // Held by the test's own thread, so staging must give up at once; if it waited for the lock,
    // this test would hang.
    std::lock_guard held(*service->git().mutation_lock);
    const ResponseEnvelope busy = run(op::GitStage{{"b.txt"}}, "stage-b");
    EXPECT_EQ(*error_of(busy),
              (WorkspaceError{WorkspaceErrorCode::kBusy, "workspace is busy", true}));
  }
  // Same key as the refused attempt: had the busy answer been stored, it would come back here
  // although the lock is free.
  EXPECT_EQ(kind_of(run(op::GitStage{{"b.txt"}}, "stage-b")), WorkspaceResponseKind::kGitMutation);
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "b.txt\n");
}

// Stored at 0 s with no changes. At 599 s the new file is still not seen; one second later the age
// is exactly 600 s and status runs again. As the replay at 599 s did not keep the entry alive, the
// age counts from the store and not from the last use.
TEST_F(Dispatcher, AStoredAnswerAgesOutAtSixHundredSeconds) {
  auto summary_changes = [&](const std::string& id) {
    return payload_of<WorkspaceResponseKind::kGitStatus>(run(op::GitStatus{}, "status", id))
        .changes.size();
  };
  EXPECT_EQ(summary_changes("1"), 0u);
  repo.write("new.txt", "n\n");
  clocks.advance(599s);
  EXPECT_EQ(summary_changes("2"), 0u);  // the stored answer
  clocks.advance(1s);
  EXPECT_EQ(summary_changes("3"), 1u);  // run again
}

TEST_F(Dispatcher, CancelAnswersAckAndStopsNothing) {
  // Written by the thread and read only after the join, so the two never touch it at the same
  // time.
  ResponseEnvelope status;
  // The cancel may arrive before, during or after the status request. The checks hold in each of
  // these orders, so the test does not depend on timing.
  std::thread running([&] { status = run(op::GitStatus{}, std::nullopt, "target"); });
  EXPECT_EQ(kind_of(run(op::Cancel{"target"}, std::nullopt, "cancel")),
            WorkspaceResponseKind::kAck);
  running.join();
  EXPECT_EQ(status.request_id, "target");
  EXPECT_EQ(kind_of(status), WorkspaceResponseKind::kGitStatus);
}

// The steps build on one another: each works on the branch, tag or staged file the steps before it
// left behind, so their order matters.
TEST_F(Dispatcher, RoutesAgainstRealGit) {
  repo.write("b.txt", "b\n");
  EXPECT_EQ(kind_of(run(op::GitStage{{"b.txt"}})), WorkspaceResponseKind::kGitMutation);
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "b.txt\n");
  // Creates the branch without switching to it, which leaves the switch to the checkout route.
  repo.git({"branch", "feature"});
  const auto switched =
      payload_of<WorkspaceResponseKind::kGitMutation>(run(op::GitCheckout{"feature"}));
  EXPECT_TRUE(switched.operation_id.starts_with("git-"));
  EXPECT_EQ(switched.summary.branch, "feature");
  EXPECT_EQ(kind_of(run(op::GitCreateTag{"v1", "HEAD"})), WorkspaceResponseKind::kGitMutation);
  EXPECT_EQ(repo.git({"tag"}), "v1\n");
  // Acts on "feature", the branch checked out above.
  EXPECT_EQ(kind_of(run(op::GitRenameBranch{"renamed"})), WorkspaceResponseKind::kGitMutation);
  EXPECT_EQ(repo.git({"branch", "--show-current"}), "renamed\n");
  // Works only because "main" is no longer checked out; git refuses to delete the current branch.
  EXPECT_EQ(kind_of(run(op::GitDeleteBranch{"main", true})), WorkspaceResponseKind::kGitMutation);
  // What is left is the branch "renamed" and the tag "v1".
  EXPECT_EQ(payload_of<WorkspaceResponseKind::kGitRefs>(run(op::GitListRefs{})).size(), 2u);
  const auto listed =
      payload_of<WorkspaceResponseKind::kDirectory>(run(op::ListDirectory{"", 0, 100}));
  // The two files a.txt and b.txt; the .git directory is not listed.
  ASSERT_EQ(listed.entries.size(), 2u);
  EXPECT_EQ(listed.entries[0].name, "a.txt");
}

// The stub logs each command it is asked to run, so an empty log at the end proves the arguments
// were refused first.
TEST_F(Dispatcher, ArgumentChecksRefuseWithoutRunningGit) {
  StubGit stub;
  auto stubbed = testing::make_executor(stub.context(repo.root()), clocks);
  struct Case {
    protocol::WorkspaceRequest operation;
    std::string message;
  };
  const Case cases[] = {
      {op::GitCheckout{""}, "invalid ref"},
      {op::GitCheckout{"-f"}, "invalid ref"},
      {op::GitCreateTag{"", "HEAD"}, "invalid tag"},
      {op::GitCreateTag{"v1", ""}, "invalid tag"},
      {op::GitCreateTag{"-v", "HEAD"}, "invalid tag"},
      {op::GitCreateTag{"v1", "-x"}, "invalid tag"},
      {op::GitRenameBranch{""}, "branch name is required"},
      {op::GitDeleteBranch{"", false}, "branch name is required"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own key, from "key-0" to "key-7". These errors are not retryable and so
    // are stored; with a shared key the later cases would only replay the first error.
    const ResponseEnvelope response = stubbed->handle_workspace_request(
        testing::request_for(*stubbed, "r", c.operation, "key-" + std::to_string(n++)));
    ASSERT_NE(error_of(response), nullptr) << c.message;
    EXPECT_EQ(*error_of(response),
              (WorkspaceError{WorkspaceErrorCode::kInvalidRequest, c.message, false}));
  }
  EXPECT_TRUE(stub.argv_log().empty());
}

TEST_F(Dispatcher, ShellRows) {
  const WorkspaceError refused{WorkspaceErrorCode::kUnsupported,
                               "shell synchronization requires terminal_stream_v2", false};
  // No shell exists yet, still the answer is the refusal and not "not found": these three routes
  // never look the shell up.
  EXPECT_EQ(*error_of(run(op::ShellInput{"shell-1", 1, {'a'}})), refused);
  EXPECT_EQ(*error_of(run(op::ShellResize{"shell-1", 1, 1})), refused);
  EXPECT_EQ(*error_of(run(op::ShellSnapshot{"shell-1", 0})), refused);
  EXPECT_EQ(*error_of(run(op::ShellClose{"nope"})),
            (WorkspaceError{WorkspaceErrorCode::kNotFound, "shell was not found", false}));
  // A size of 0 by 0 is accepted, and the width is raised to 1.
  const auto created = payload_of<WorkspaceResponseKind::kShellCreated>(run(op::ShellCreate{0, 0}));
  EXPECT_EQ(created.descriptor.cols, 1);
  EXPECT_EQ(shells.seen().at(0).root, service->files().root);
  const auto listed = payload_of<WorkspaceResponseKind::kShellList>(run(op::ShellList{}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], created.descriptor);
  EXPECT_EQ(kind_of(run(op::ShellCloseAll{})), WorkspaceResponseKind::kAck);
  EXPECT_TRUE(payload_of<WorkspaceResponseKind::kShellList>(run(op::ShellList{})).empty());
  // The fixture's service is built without a previewer, so even a file that exists cannot be read.
  EXPECT_EQ(*error_of(run(op::ReadFile{"a.txt", 0, protocol::ImageVariant::kOriginal})),
            (WorkspaceError{WorkspaceErrorCode::kUnsupported,
                            "file preview is not available in this build", false}));
}

// The relay child's service previews files with the limits it advertises.
TEST_F(Dispatcher, TheRealServiceReadsFilesWithItsOwnLimits) {
  // Larger than the text limit of 524288 but below the 1000000 the request allows, so only the
  // service's own limit can refuse it.
  repo.write("big.txt", std::string(600000, 'x'));
  const auto real = new_workspace_service(service->files().root, service->files().project_id);
  // request_for needs the concrete type. The cast to a reference throws if the factory returns
  // something else, which fails the test.
  auto& executor = dynamic_cast<WorkspaceExecutor&>(*real);
  const auto read = [&](std::string path) {
    return payload_of<WorkspaceResponseKind::kFile>(
        real->handle_workspace_request(testing::request_for(
            executor, "r",
            op::ReadFile{std::move(path), 1000000, protocol::ImageVariant::kOriginal})));
  };
  EXPECT_EQ(
      read("a.txt"),
      (protocol::FilePreview{protocol::FilePreviewText{"a.txt", "plain_text", "a\n", false}}));
  EXPECT_EQ(read("big.txt"),
            (protocol::FilePreview{protocol::FilePreviewTooLarge{"big.txt", 600000, 524288}}));
}

// The project's repository with origin, a bare repository, and a second clone that moves it.
class DispatcherRemote : public Dispatcher {
 protected:
  // Both repositories lie inside the project's root, so they go away with it. The push with -u
  // sets the upstream that later fetches and ahead counts refer to, and the clone comes after it
  // so that it has a "main" to start from.
  void SetUp() override {
    Dispatcher::SetUp();
    repo.git({"init", "-q", "--bare", "-b", "main", remote().string()}, repo.root());
    repo.git({"remote", "add", "origin", remote().string()});
    repo.git({"push", "-q", "-u", "origin", "main"});
    repo.git({"clone", "-q", remote().string(), other().string()}, repo.root());
  }
  fs::path remote() const { return repo.root() / "remote.git"; }
  fs::path other() const { return repo.root() / "other"; }
  // Moves origin one commit ahead while the project's repository knows nothing of it, so its next
  // fetch has something to bring.
  void commit_in_other(const std::string& name) {
    // The temporary stream closes at the end of this statement, so the text is on disk before git
    // adds the file.
    std::ofstream(other() / name) << "x\n";
    repo.git({"add", name}, other());
    repo.git({"commit", "-q", "-m", "add " + name}, other());
    repo.git({"push", "-q"}, other());
  }
};

// Uses the plain fixture, since the one with a remote has already added an origin. The path is
// never created, so the fetch fails.
TEST_F(Dispatcher, AMissingRemoteGivesExactlyOneFailedEvent) {
  repo.git({"remote", "add", "origin", (repo.root() / "no-such-remote.git").string()});
  const ResponseEnvelope failed = run(op::GitRemote{protocol::GitRemoteKind::kFetch});
  ASSERT_NE(error_of(failed), nullptr);
  const std::vector<GitProgressEvent> events = progress();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (GitProgressEvent{"Fetch-1700000000000", "completed",
                                         "[Fetch] FAILED \xC2\xB7 " + error_of(failed)->message,
                                         100, true, false}));
}

TEST_F(DispatcherRemote, AFetchGivesNumberedEventsEndingCompleted) {
  commit_in_other("b.txt");
  const ResponseEnvelope fetched = run(op::GitRemote{protocol::GitRemoteKind::kFetch}, "fetch");
  const auto result = payload_of<WorkspaceResponseKind::kGitMutation>(fetched);
  EXPECT_TRUE(result.operation_id.starts_with("git-"));
  std::vector<EventEnvelope> envelopes = service->drain_workspace_events();
  // At least two events are needed, or the loop below would not see both a "summary" and a
  // "completed" one.
  ASSERT_GE(envelopes.size(), 2u);
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    // Numbers start at 1 and have no gaps, because this fetch is the first thing in the service
    // that emits.
    EXPECT_EQ(envelopes[i].event_seq, i + 1);
    const auto& e = std::get<GitProgressEvent>(envelopes[i].event);
    EXPECT_EQ(e.operation_id, "Fetch-1700000000000");
    EXPECT_TRUE(e.message.starts_with("[Fetch] "));
    const bool last = i + 1 == envelopes.size();
    EXPECT_EQ(e.phase, last ? "completed" : "summary");
    EXPECT_EQ(e.completed, last);
    EXPECT_EQ(e.percent, last ? std::optional<std::uint8_t>(100) : std::nullopt);
    EXPECT_EQ(e.success, last ? std::optional<bool>(true) : std::nullopt);
  }
  // The same key answers from the cache and emits nothing.
  EXPECT_EQ(kind_of(run(op::GitRemote{protocol::GitRemoteKind::kFetch}, "fetch", "again")),
            WorkspaceResponseKind::kGitMutation);
  // The first drain emptied the queue, so an event here could only come from the repeated request.
  EXPECT_TRUE(service->drain_workspace_events().empty());
}

TEST_F(DispatcherRemote, ACommitWhosePushIsRefusedAnswersThePushFailure) {
  const fs::path hook = remote() / "hooks" / "pre-receive";
  std::ofstream(hook) << "#!/bin/sh\necho refused by hook >&2\nexit 1\n";
  // Git skips a hook that is not executable, and the push would then succeed.
  fs::permissions(hook, fs::perms::owner_all);
  repo.write("c.txt", "c\n");
  repo.git({"add", "c.txt"});
  // The flags are amend, then push_after.
  const ResponseEnvelope response = run(op::GitCommit{"add c", false, true});
  ASSERT_NE(error_of(response), nullptr);
  EXPECT_EQ(error_of(response)->code, WorkspaceErrorCode::kConflict);
  EXPECT_NE(error_of(response)->message.find("refused by hook"), std::string::npos);
  // The commit stays in the local history although the answer is an error.
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "add c\n");
  EXPECT_TRUE(service->drain_workspace_events().empty());
}

TEST_F(DispatcherRemote, ACommitWithPushAfterAnswersThePush) {
  repo.write("d.txt", "d\n");
  repo.git({"add", "d.txt"});
  const auto pushed =
      payload_of<WorkspaceResponseKind::kGitMutation>(run(op::GitCommit{"add d", false, true}));
  // Zero commits ahead shows that the summary was taken after the push, not between commit and
  // push.
  EXPECT_EQ(pushed.summary.ahead, 0u);
  EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), repo.git({"rev-parse", "origin/main"}));
  EXPECT_TRUE(service->drain_workspace_events().empty());
}

}  // namespace
}  // namespace quillmox::workspace
