/*
 * Tests how git is started and how its failures are worded, with a stub git found through PATH
 * instead of the real one. The stub logs its arguments, environment, input and folder to files,
 * and a test can give it a fixed answer or a shell script to run first. Tests call the runner or a
 * handler and then read those files to see what git was given. The last two tests need no process:
 * they feed strings to the cleaning and parsing functions.
 */
#include "workspace/git/git_runner.hpp"

#include <sys/syscall.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "workspace/git/git_mutations.hpp"
#include "workspace/git/git_queries.hpp"
#include "workspace/git/git_remote.hpp"
#include "workspace/git/git_status.hpp"
#include "workspace/git/tests/git_fixture.hpp"

namespace quillmox::workspace {
namespace {

using namespace std::chrono_literals;
using protocol::WorkspaceErrorCode;
using testing::StubGit;
namespace fs = std::filesystem;
namespace target = protocol::git_diff_target;

// A project folder with a file and a folder the path checks can resolve.
struct StubProject {
  // The stub and the project folder are declared before the context, so they are destroyed after
  // it.
  StubGit stub;
  platform::testing::TempDir project{"qm-stub-project"};
  GitContext git;
  StubProject() {
    fs::create_directories(project.path() / "dir");
    std::ofstream(project.path() / "a.txt") << "a";
    std::ofstream(project.path() / "dir" / "b.txt") << "b";
    git = stub.context(project.path());
  }
};

// Waits up to 2000 times 10 ms, about 20 seconds. The last look at the path turns a timeout into
// false.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 2000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(path);
}

TEST(GitRunner, GitRunsInTheProjectWithItsThreeVariablesNoBridgeVariablesAndNoInput) {
  StubProject p;
  ASSERT_TRUE(run_git_expect_success(p.git, {"status"}));
  const std::string env = p.stub.file("env.log");
  // The newline in each entry makes the value match to its end: "LC_ALL=C\n" is not found in a
  // line that reads LC_ALL=C.UTF-8.
  for (const char* line : {"GIT_TERMINAL_PROMPT=0\n", "GCM_INTERACTIVE=Never\n", "LC_ALL=C\n",
                           "LANG=C.UTF-8\n", "GIT_OPTIONAL_LOCKS=0\n"}) {
    EXPECT_NE(env.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(env.find("QUILLMOX_GUI_"), std::string::npos);
  EXPECT_EQ(p.stub.file("stdin.log"), "/dev/null\n");
  EXPECT_EQ(p.stub.file("cwd.log"), p.git.project.root + "\n");
}

TEST(GitRunner, StartFailuresMapToTheirErrors) {
  // This git is on the path but may only be read, not executed, which must be told apart from no
  // git at all.
  platform::testing::TempDir plain("qm-plain-git");
  std::ofstream(plain.path() / "git") << "#!/bin/sh\n";
  fs::permissions(plain.path() / "git", fs::perms::owner_read);
  StubProject p;

  // A case without a project keeps the valid folder, so its failure comes from PATH. The last case
  // is the reverse: the stub git can be found but the folder to run in is missing, and the error
  // must speak of the path and not of git.
  struct Case {
    std::string path;
    std::optional<std::string> project;
    WorkspaceErrorCode code;
    std::string message;
    bool retryable;
  } cases[] = {
      {"", std::nullopt, WorkspaceErrorCode::kGitNotInstalled, "git is not installed", false},
      {plain.path().string(), std::nullopt, WorkspaceErrorCode::kPermissionDenied,
       "permission denied", false},
      {p.stub.dir().string(), p.git.project.root + "/missing", WorkspaceErrorCode::kNotFound,
       "path was not found", false},
  };
  for (const Case& c : cases) {
    GitContext git = p.git;
    git.environment->set("PATH", c.path);
    if (c.project) git.project.root = *c.project;
    auto run = run_git_capture(git, {"status"});
    ASSERT_FALSE(run) << c.message;
    EXPECT_EQ(run.error().code, c.code) << c.message;
    EXPECT_EQ(run.error().message, c.message);
    EXPECT_EQ(run.error().retryable, c.retryable) << c.message;
    // Every query and operation answers the same.
    auto status = handle_git_status(git);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, c.code);
  }
}

TEST(GitRunner, ExactArgumentListsPerOperation) {
  StubProject p;
  p.stub.answer("log", "");
  // The stub gives this answer to every rev-parse, whatever is asked. That is why fetch goes on to
  // verify 0123abcd as if it were the upstream's name, and why the commit diff finds a parent and
  // uses abc1^!.
  p.stub.answer("rev-parse", "0123abcd\n");
  const std::string history_format =
      "--pretty=format:%H%x00%h%x00%P%x00%D%x00%an%x00%at%x00%aI%x00%s";
  // first_runs is compared with the start of the log only, so a handler may run more git commands
  // afterwards. Each argument stands in its own brackets, which shows where one ends. In the
  // history case the cursor "+5" becomes --skip=5, and a limit of 2 asks for -n3, one commit more
  // than the page holds, enough to tell whether another page follows.
  struct Case {
    std::string name;
    std::function<void(const GitContext&)> run;
    std::vector<std::string> first_runs;
  } cases[] = {
      // Each case checks the git command line it runs, not its answer.
      {"stage",
       [](const GitContext& g) {
         (void)run_git_path_mutation(g, {"add"}, {"a.txt", "dir"});
       },
       {"[--literal-pathspecs] [add] [--] [a.txt] [dir]"}},
      {"unstage",
       [](const GitContext& g) { (void)handle_git_unstage(g, {"dir/b.txt"}); },
       {"[rev-parse] [--verify] [HEAD]",
        "[--literal-pathspecs] [restore] [--staged] [--] [dir/b.txt]"}},
      {"discard",
       [](const GitContext& g) { (void)handle_git_discard(g, {"a.txt"}); },
       {"[--literal-pathspecs] [ls-files] [--error-unmatch] [--] [a.txt]",
        "[--literal-pathspecs] [restore] [--worktree] [--] [a.txt]"}},
      {"apply",
       [](const GitContext& g) { (void)handle_git_apply_patch(g, "x", true, true); },
       {"[apply] [--recount] [--whitespace=nowarn] [--cached] [--reverse]"}},
      {"branch",
       [](const GitContext& g) { (void)handle_git_create_branch(g, "feature", "main"); },
       {"[check-ref-format] [--branch] [feature]", "[switch] [-c] [feature] [main]"}},
      {"reset",
       [](const GitContext& g) {
         (void)handle_git_reset(g, "abc1", protocol::GitResetMode::kHard);
       },
       {"[reset] [--hard] [abc1]"}},
      {"revert",
       [](const GitContext& g) {
         (void)handle_git_commit_action(g, protocol::GitCommitActionKind::kRevert, "abc1");
       },
       {"[revert] [abc1]"}},
      {"cherry-pick",
       [](const GitContext& g) {
         (void)handle_git_commit_action(g, protocol::GitCommitActionKind::kCherryPick, "ABCD");
       },
       {"[cherry-pick] [ABCD]"}},
      {"diff path",
       [](const GitContext& g) {
         (void)handle_git_diff(g, target::Path{"a.txt", true}, {}, 10);
       },
       {"[--literal-pathspecs] [diff] [--no-textconv] [--no-ext-diff] [--ignore-submodules=dirty] "
        "[--no-color] [--cached] [--] "
        "[a.txt]"}},
      {"diff staged",
       [](const GitContext& g) { (void)handle_git_diff(g, target::Staged{}, {}, 10); },
       {"[diff] [--no-textconv] [--no-ext-diff] [--ignore-submodules=dirty] [--no-color] "
        "[--cached]"}},
      {"diff commit",
       [](const GitContext& g) { (void)handle_git_diff(g, target::Commit{"abc1"}, {}, 10); },
       {"[rev-parse] [--verify] [abc1^]",
        "[diff] [--no-textconv] [--no-ext-diff] [--ignore-submodules=dirty] [--no-color] "
        "[abc1^!]"}},
      {"history",
       [](const GitContext& g) { (void)handle_git_history(g, "q", "a", "main..feature", "+5", 2); },
       {"[rev-parse] [--git-dir]", "[log] [--no-textconv] [--no-ext-diff] [--skip=5] [-n3] [-z] [" +
                                       history_format +
                                       "] [--grep=q] [--author=a] [main..feature]"}},
      {"status",
       [](const GitContext& g) { (void)handle_git_status(g); },
       {"[rev-parse] [--git-dir]", "[branch] [--show-current]",
        "[status] [--ignore-submodules=dirty] [--porcelain=v1] [-z] [--untracked-files=all] [--] "
        "[.]",
        "[rev-parse] [--show-toplevel]"}},
      {"refs",
       [](const GitContext& g) { (void)handle_git_list_refs(g); },
       {"[branch] [--show-current]",
        "[for-each-ref] [--format=%(refname)%09%(refname:short)%09%(objectname)] [refs/heads] "
        "[refs/remotes] [refs/tags]"}},
      {"fetch",
       [](const GitContext& g) { (void)handle_git_remote(g, protocol::GitRemoteKind::kFetch); },
       {"[branch] [--show-current]",
        "[rev-parse] [--abbrev-ref] [--symbolic-full-name] [@{upstream}]",
        "[rev-parse] [--verify] [HEAD]", "[rev-parse] [--verify] [0123abcd]",
        "[rev-list] [--count] [@{upstream}..HEAD]",
        "[for-each-ref] [--format=%(refname:short)%09%(objectname)] [refs/remotes]",
        "[fetch] [--upload-pack=git-upload-pack] [--progress] [--prune]"}},
  };
  for (const Case& c : cases) {
    // The log grows with every run, so it is removed to let each case start from its own first
    // command.
    fs::remove(p.stub.dir() / "argv.log");
    c.run(p.git);
    const std::vector<std::string> log = p.stub.argv_log();
    // Must stop the test here: with a shorter log the iterator below would pass the end.
    ASSERT_GE(log.size(), c.first_runs.size()) << c.name;
    const std::vector<std::string> first(log.begin(), log.begin() + c.first_runs.size());
    EXPECT_EQ(first, c.first_runs) << c.name;
  }
  // The patch reached git's input through a pipe.
  fs::remove(p.stub.dir() / "argv.log");
  p.stub.run_first("apply", "cat > \"$stub/patch.log\"");
  // The patch git was given is checked, not the answer.
  (void)handle_git_apply_patch(p.git, "the patch", false, false);
  EXPECT_EQ(p.stub.file("patch.log"), "the patch");
}

TEST(GitRunner, CommitMessageFileIsTheFileGitIsGiven) {
  StubProject p;
  platform::testing::TempDir tmp("qm-commit-tmp");
  // Sends the message file to a folder of the test's own, where its name and its removal can be
  // checked.
  p.git.environment->set("TMPDIR", tmp.path().string());
  // The arguments are commit, -F and the file, so $3 is its path. Content and mode are copied
  // while git runs, because the file no longer exists once the call returns.
  p.stub.run_first("commit",
                   "cat \"$3\" > \"$stub/message.log\"; stat -c %a \"$3\" > \"$stub/mode.log\"");
  // The message git was given is checked, not the answer.
  (void)handle_git_commit(p.git, "  fix\n", true);
  const std::vector<std::string> log = p.stub.argv_log();
  ASSERT_FALSE(log.empty());
  const std::string prefix =
      "[commit] [-F] [" + tmp.path().string() + "/quillmox-workspace-commit-";
  EXPECT_TRUE(log[0].starts_with(prefix)) << log[0];
  EXPECT_TRUE(log[0].ends_with(".txt] [--amend]")) << log[0];
  EXPECT_EQ(p.stub.file("message.log"), "  fix\n");
  EXPECT_EQ(p.stub.file("mode.log"), "600\n");
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "the file is gone afterwards";
}

TEST(GitRunner, ASecondMutationIsBusyWhileOneRunsAndSucceedsAfter) {
  StubProject p;
  // The script reports that it has started and then waits for the release file. This keeps the
  // first mutation, and with it the lock, in place for as long as the test needs.
  p.stub.run_first(
      "add", "touch \"$stub/started\"; while [ ! -f \"$stub/release\" ]; do sleep 0.01; done");
  WorkspaceResult<protocol::GitMutationResult> first = tl::unexpected(protocol::WorkspaceError{});
  std::thread holder([&] { first = run_git_path_mutation(p.git, {"add"}, {"a.txt"}); });
  // Only when the stub has started is the lock known to be taken; an earlier second call could get
  // it first.
  ASSERT_TRUE(wait_for_file(p.stub.dir() / "started"));

  // A different operation is used on purpose: the lock covers mutations as a whole, and the second
  // call is refused at once rather than queued.
  auto second = handle_git_reset(p.git, "abc1", protocol::GitResetMode::kSoft);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            (protocol::WorkspaceError{WorkspaceErrorCode::kBusy, "workspace is busy", true}));
  // Queries do not wait for the lock.
  EXPECT_TRUE(handle_git_list_refs(p.git));

  std::ofstream(p.stub.dir() / "release") << "";
  holder.join();
  auto again = lock_git_mutations(p.git);
  EXPECT_TRUE(again) << "the lock is free once the first has answered";
}

TEST(GitRunner, AGrandchildHoldingStandardErrorDoesNotHangTheRun) {
  StubProject p;
  // The background sleep inherits standard error and keeps it open after the stub has exited. A
  // runner that read until end of file would wait the full 30 seconds; this one must give up after
  // a grace, keep exit code 0 and set drain_cut_short. The process id is saved so that the test
  // can end the sleep.
  p.stub.run_first("status", "sleep 30 >&2 & echo $! > \"$stub/grandchild\"");
  const auto started = std::chrono::steady_clock::now();
  auto run = run_git_capture(p.git, {"status"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status.code, 0u);
  EXPECT_TRUE(run->drain_cut_short);
  EXPECT_LT(took, 15s) << "the grace, far below the grandchild's 30 s";
  const pid_t grandchild = std::stoi(p.stub.file("grandchild"));
  ::kill(grandchild, SIGKILL);
}

TEST(GitRunner, FailureTextsAreCleanedForThePhone) {
  // The limit is 4096 bytes including the 3-byte ellipsis: 5000 bytes are cut to 4093 plus the
  // ellipsis, while a text of exactly 4096 stays whole.
  const std::string long_text(5000, 'x');
  const std::string exact(4096, 'y');
  // Grows to 4101 bytes. A cut at 4093 would split a character, so the text ends at 4092, which is
  // 1364 whole characters, before the ellipsis is added.
  std::string multibyte;
  while (multibyte.size() < 4100) multibyte += "\xE2\x82\xAC";  // 3-byte characters
  // A carriage return ends a line, and paired with a newline it still makes one break. Escape
  // sequences go, even unfinished ones, and other control characters go except the tab. In a URL
  // everything up to the last @ before the path or query is replaced, so a@b@c becomes
  // [redacted]@c, but an @ inside the path stays. Text with nothing left gets a fixed message.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Counting 10%\rCounting 20%\r\nfatal: broken\n",
       "Counting 10%\nCounting 20%\nfatal: broken"},
      {"one\n\rtwo", "one\ntwo"},
      {"\x1b[31mred\x1b[0m text", "red text"},
      {"end\x1b", "end"},
      {"a\x1b"
       "b c",
       "a c"},
      {"cut \x1b[1;3", "cut"},
      {"tab\tkept \x07"
       "bell\x7f \xc2\x85"
       "next",
       "tab\tkept bell next"},
      {"lines  \n  keep lead  \n\n", "lines\n  keep lead"},
      {"fatal: https://u:p@host/x failed", "fatal: https://[redacted]@host/x failed"},
      {"ssh://git@host:22/r and http://a@b@c?x",
       "ssh://[redacted]@host:22/r and http://[redacted]@c?x"},
      {"see https://host/path@v2 now", "see https://host/path@v2 now"},
      {"'https://tok@h' \"git://x@y\"", "'https://[redacted]@h' \"git://[redacted]@y\""},
      {long_text, std::string(4093, 'x') + "\xE2\x80\xA6"},
      {exact, exact},
      {multibyte, multibyte.substr(0, 4092) + "\xE2\x80\xA6"},
      {std::string(4090, 'z') + "      " + "tail", std::string(4090, 'z') + "\xE2\x80\xA6"},
      {" \t\r\n \x1b[2K ", "Git command failed"},
      {"", "Git command failed"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_git_error_text(c.in), c.out) << c.in.substr(0, 60);
  }
}

TEST(GitRunner, CommitIdsAndNumbers) {
  // An id is 4 to 64 hexadecimal digits in either case; the lists here and below sit on both sides
  // of each bound.
  for (const std::string& good :
       std::vector<std::string>{"abcd", "ABCD", "0123456789abcdef", std::string(64, 'f')}) {
    EXPECT_TRUE(check_commit_id(good)) << good;
  }
  for (const std::string& bad :
       std::vector<std::string>{"abc", std::string(65, 'a'), "abcg", "-abc", "ab cd", ""}) {
    auto checked = check_commit_id(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error(), (protocol::WorkspaceError{WorkspaceErrorCode::kInvalidRequest,
                                                         "invalid commit id", false}));
  }
  // One leading plus is allowed, but no minus, space or exponent. The largest 64-bit value is
  // read, and one more gives no value instead of wrapping to 0.
  EXPECT_EQ(parse_unsigned_decimal("+5"), 5u);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "-", "-5", "1e3", "++1", "18446744073709551616", " 1"}) {
    EXPECT_EQ(parse_unsigned_decimal(bad), std::nullopt) << bad;
  }
  // This is 2 to the power of 32, one more than 32 bits can hold.
  EXPECT_EQ(parse_u32_decimal("4294967296"), std::nullopt);
}

}  // namespace
}  // namespace quillmox::workspace
