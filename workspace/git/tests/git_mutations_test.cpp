/*
 * Runs the git mutations against real repositories and checks both what they return and what they
 * leave behind in files, index and log. The tests on the shared fixture start from one commit with
 * two tracked files, and a success must carry a summary equal to one queried right after it. The
 * stub git takes over where a test needs a git that quits early or waits for a signal. Holding the
 * lock in the test itself shows which checks come before it and which calls answer busy.
 */
#include "workspace/git/git_mutations.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "workspace/git/git_queries.hpp"
#include "workspace/git/git_status.hpp"
#include "workspace/git/tests/git_fixture.hpp"

namespace quillmox::workspace {
namespace {

using protocol::GitChange;
using protocol::GitMutationResult;
using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;
using testing::GitFixture;
namespace fs = std::filesystem;

// Tests compare errors with this whole value rather than with the code alone.
const WorkspaceError kBusy{WorkspaceErrorCode::kBusy, "workspace is busy", true};

WorkspaceError invalid(std::string message) {
  return WorkspaceError{WorkspaceErrorCode::kInvalidRequest, std::move(message), false};
}

// A success: its id and a summary that matches the repository as it is now.
void expect_fresh_result(const WorkspaceResult<GitMutationResult>& result, const GitContext& git) {
  // ASSERT needs a function returning void and leaves only this helper; the test that called it
  // goes on.
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->operation_id.starts_with("git-")) << result->operation_id;
  // More than 10 characters means at least 7 after the four of "git-".
  EXPECT_GT(result->operation_id.size(), 10u);
  // Queried at the time of the check, so a test must not touch the repository between the mutation
  // and this call, or the summaries differ.
  auto now = handle_git_summary(git);
  ASSERT_TRUE(now);
  EXPECT_EQ(result->summary, *now);
}

// Keeps the status order, by path and staged first, so tests can compare whole lists. A failed
// status is recorded as a test failure before the empty list is returned, so it cannot pass for a
// clean tree.
std::vector<GitChange> changes(const GitContext& git) {
  auto status = handle_git_status(git);
  EXPECT_TRUE(status) << status.error().message;
  return status ? status->changes : std::vector<GitChange>{};
}

// GoogleTest builds a new object for each test, so each gets its own repository, and a change to
// the environment in `git` ends with the test.
class GitMutations : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("tracked.txt", "tracked\n");
    repo.write("dir/kept.txt", "kept\n");
    repo.commit_all("base");
    git = repo.context();
  }
  GitFixture repo;
  GitContext git;
};

// Unstaging must move the change back to the work tree, not lose it. The second half does the same
// in a repository with no commits, where there is no HEAD to take the old entry from.
TEST_F(GitMutations, StageAndUnstageWithAndWithoutCommits) {
  repo.write("tracked.txt", "changed\n");
  const auto staged = run_git_path_mutation(git, {"add"}, {"tracked.txt"});
  expect_fresh_result(staged, git);
  EXPECT_EQ(staged->summary.staged_count, 1u);
  expect_fresh_result(handle_git_unstage(git, {"tracked.txt"}), git);
  EXPECT_EQ(changes(git),
            (std::vector<GitChange>{{"tracked.txt", std::nullopt, "modified", false}}));

  EXPECT_EQ(run_git_path_mutation(git, {"add"}, {}).error(),
            invalid("at least one path is required"));
  // One missing path is enough to refuse a request that also names a good one.
  EXPECT_EQ(run_git_path_mutation(git, {"add"}, {"tracked.txt", "gone.txt"}).error().code,
            WorkspaceErrorCode::kNotFound);

  GitFixture fresh;
  fresh.write("new.txt", "new\n");
  fresh.git({"add", "new.txt"});
  expect_fresh_result(handle_git_unstage(fresh.context(), {"new.txt"}), fresh.context());
  // With no commit to compare with, leaving the index makes the file untracked; its content must
  // survive.
  EXPECT_EQ(changes(fresh.context()),
            (std::vector<GitChange>{{"new.txt", std::nullopt, "untracked", false}}));
  EXPECT_EQ(fresh.read("new.txt"), "new\n");
}

// Git would normally read ":(top)x" as "x from the top level", which matches no file here. Taken
// literally it stages the odd file alone. It sorts first because ":" comes before "t" in byte
// order.
TEST_F(GitMutations, PathspecMagicInARequestPathIsJustAName) {
  repo.write("tracked.txt", "changed\n");
  repo.write(":(top)x", "odd\n");
  expect_fresh_result(run_git_path_mutation(git, {"add"}, {":(top)x"}), git);
  EXPECT_EQ(changes(git),
            (std::vector<GitChange>{{":(top)x", std::nullopt, "added", true},
                                    {"tracked.txt", std::nullopt, "modified", false}}));
}

// The request mixes the cases: a tracked file is restored, a folder with no tracked files is
// deleted whole, and a folder with some gets those restored while its untracked files stay.
TEST_F(GitMutations, DiscardRestoresTrackedPathsAndDeletesUntrackedOnes) {
  repo.write("tracked.txt", "changed\n");
  repo.write("new-dir/a/b.txt", "untracked\n");
  repo.write("dir/untracked.txt", "stays\n");
  repo.write("dir/kept.txt", "changed\n");
  expect_fresh_result(handle_git_discard(git, {"tracked.txt", "new-dir", "dir"}), git);
  EXPECT_EQ(repo.read("tracked.txt"), "tracked\n");
  EXPECT_EQ(repo.read("dir/kept.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(repo.repo() / "new-dir"));
  EXPECT_TRUE(fs::exists(repo.repo() / "dir/untracked.txt"));
}

TEST_F(GitMutations, DiscardNeverTouchesTheRootOrGitDirectoryOrFollowsALink) {
  // Both nested folders stand for a repository inside the project; the capital in .Git matters
  // because some file systems treat the two spellings as one name.
  fs::create_directories(repo.repo() / "sub/.git");
  fs::create_directories(repo.repo() / "sub2/.Git/x");
  fs::create_directory_symlink("dir", repo.repo() / "link");
  repo.write("inner/file.txt", "x");
  // A link's target is resolved from the folder that holds the link, so "../dir" in inner and
  // "dir" at the top both lead to the tracked folder.
  fs::create_directory_symlink("../dir", repo.repo() / "inner/link");
  // Three spellings of the root, then .git at the top and deeper down, in another case, and with
  // "." parts and a final slash, which must not get it past the check.
  for (const char* path : {"", ".", "./", ".git", "sub2/.Git/x", "sub/.git", "./sub/./.git/"}) {
    auto refused = handle_git_discard(git, {path});
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().code, WorkspaceErrorCode::kPathOutsideProject) << path;
  }
  EXPECT_TRUE(fs::exists(repo.repo() / ".git/HEAD"));
  EXPECT_TRUE(fs::exists(repo.repo() / "tracked.txt"));

  // The link goes as a link; the tracked folder it points to keeps its files.
  expect_fresh_result(handle_git_discard(git, {"link"}), git);
  // symlink_status looks at the link itself; a plain exists on the path would follow it and report
  // on the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo.repo() / "link")));
  EXPECT_EQ(repo.read("dir/kept.txt"), "kept\n");
  // A folder is deleted without following the links inside it.
  expect_fresh_result(handle_git_discard(git, {"inner"}), git);
  EXPECT_FALSE(fs::exists(repo.repo() / "inner"));
  EXPECT_EQ(repo.read("dir/kept.txt"), "kept\n");
}

TEST_F(GitMutations, PatchSizesAreCheckedBeforeTheLockAndPatchesApply) {
  {
    // With the lock held here, an answer other than busy must come from a check made before the
    // lock is tried. The block's end releases it for the calls that follow.
    auto held = lock_git_mutations(git);
    ASSERT_TRUE(held);
    EXPECT_EQ(handle_git_apply_patch(git, "", false, false).error(), invalid("invalid patch size"));
    // 2097152 bytes, or 2 MiB, is the largest size let through: one byte more is a size error,
    // while exactly that many gets as far as the lock and is busy.
    EXPECT_EQ(handle_git_apply_patch(git, std::string(2097153, 'x'), false, false).error(),
              invalid("invalid patch size"));
    EXPECT_EQ(handle_git_apply_patch(git, std::string(2097152, 'x'), false, false).error(), kBusy);
  }
  repo.write("tracked.txt", "patched\n");
  // The diff is taken while the file is changed and the file then put back, so the patch applies
  // to the committed content.
  const std::string patch = repo.git({"diff"});
  repo.git({"checkout", "--", "tracked.txt"});
  // The first flag applies the patch to the index alone. The index then holds "patched" and the
  // file still "tracked", so the path is listed twice: staged against HEAD and unstaged against
  // the index.
  expect_fresh_result(handle_git_apply_patch(git, patch, true, false), git);
  EXPECT_EQ(changes(git),
            (std::vector<GitChange>{{"tracked.txt", std::nullopt, "modified", true},
                                    {"tracked.txt", std::nullopt, "modified", false}}));
  // The second flag applies the patch in reverse, which brings the index back to HEAD.
  expect_fresh_result(handle_git_apply_patch(git, patch, true, true), git);
  EXPECT_TRUE(changes(git).empty());
  auto bad = handle_git_apply_patch(git, "not a patch\n", false, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, WorkspaceErrorCode::kConflict);
}

// A git that ends without taking the patch has not applied it: the write's failure is the answer.
TEST(GitApplyPatchInput, APatchGitDidNotTakeIsAnIoError) {
  testing::StubGit stub;
  platform::testing::TempDir project("qm-apply");
  // The stub exits with 0 without reading its input. The 1 MiB patch is within the size limit but
  // larger than the 64 KiB a Linux pipe holds by default, so it cannot be written in full unread,
  // and the zero exit must not count as success.
  stub.run_first("apply", "exit 0");
  auto unread =
      handle_git_apply_patch(stub.context(project.path()), std::string(1048576, 'p'), false, false);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(),
            (WorkspaceError{WorkspaceErrorCode::kInternal, "workspace I/O failed", true}));
}

TEST_F(GitMutations, BranchesNamesAndStartPoints) {
  EXPECT_EQ(handle_git_create_branch(git, "", "").error(), invalid("branch name is required"));
  EXPECT_EQ(handle_git_create_branch(git, "a..b", "").error(), invalid("invalid branch name"));
  // Git would take a name or a start point beginning with "-" for an option, so both are refused
  // as invalid requests.
  EXPECT_EQ(handle_git_create_branch(git, "-d", "").error(), invalid("invalid branch name"));
  EXPECT_EQ(handle_git_create_branch(git, "ok", "-x").error(), invalid("invalid start point"));
  const auto created = handle_git_create_branch(git, "feature", "");
  expect_fresh_result(created, git);
  // Creating a branch also switches to it, and the returned summary already names it.
  EXPECT_EQ(created->summary.branch, "feature");
  // This start point is well formed, so only git can tell that it does not exist; the answer is a
  // conflict rather than an invalid request.
  auto missing = handle_git_create_branch(git, "other", "no-such-ref");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, WorkspaceErrorCode::kConflict);
  EXPECT_TRUE(check_branch_name(git, "feature/ok"));
}

TEST_F(GitMutations, CommitMessagesAndTheirFile) {
  EXPECT_EQ(handle_git_commit(git, "   \n\t", false).error(), invalid("invalid commit message"));
  // 1048577 is one byte over 1 MiB.
  EXPECT_EQ(handle_git_commit(git, std::string(1048577, 'm'), false).error(),
            invalid("invalid commit message"));
  const fs::path tmp = repo.root() / "tmp";
  fs::create_directories(tmp);
  // Points temporary files at an empty folder outside the repository, so a message file left
  // behind by any of the commits below shows up in the last check.
  git.environment->set("TMPDIR", tmp.string());

  repo.write("tracked.txt", "second\n");
  repo.git({"add", "tracked.txt"});
  const auto committed = handle_git_commit(git, "second commit\n", false);
  expect_fresh_result(committed, git);
  // %B prints the message with its own newline and log ends the entry with another, hence two.
  EXPECT_EQ(repo.git({"log", "-1", "--pretty=%B"}), "second commit\n\n");
  expect_fresh_result(handle_git_commit(git, "amended", true), git);
  // Amending replaces the second commit, so base and the amended one make 2.
  EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}), "2\n");
  EXPECT_EQ(repo.git({"log", "-1", "--pretty=%s"}), "amended\n");

  // The amended commit took up the last staged change, so git itself refuses here.
  auto nothing = handle_git_commit(git, "nothing to commit", false);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, WorkspaceErrorCode::kConflict);
  {
    auto held = lock_git_mutations(git);
    EXPECT_EQ(handle_git_commit(git, "busy", false).error(), kBusy);
  }
  EXPECT_TRUE(fs::is_empty(tmp)) << "the file is gone after success, refusal and busy";
}

TEST(GitCommitMessageFile, IsExclusive0600AndNeverFollowsAPlantedLink) {
  GitFixture repo;
  const fs::path dir = repo.root() / "tmp";
  fs::create_directories(dir);
  std::ofstream(repo.root() / "victim") << "untouched";
  // The link sits on the first name the function will try. Following it would overwrite the victim
  // file, so the name must count as taken.
  fs::create_symlink(repo.root() / "victim", dir / "quillmox-workspace-commit-5.txt");
  std::uint64_t clock = 5;
  // The clock keeps returning 5, so the 6 in the expected name comes from the function moving on
  // to the next number, not from time passing.
  auto file = create_commit_message_file(dir.string(), "message", [&] { return clock; });
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->path(), (dir / "quillmox-workspace-commit-6.txt").string());
  EXPECT_EQ(platform::testing::read_file(file->path()), "message");
  struct stat info {};
  ASSERT_EQ(::stat(file->path().c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(platform::testing::read_file(repo.root() / "victim"), "untouched");
  // The path is copied first because the move hands the file to `gone`, whose end at the closing
  // brace must delete it.
  const std::string path = file->path();
  { auto gone = std::move(*file); }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(GitMutations, ResetRevertAndCherryPick) {
  // --short=4 asks for at least four characters; the cut also drops the newline.
  const std::string base = repo.git({"rev-parse", "--short=4", "HEAD"}).substr(0, 4);
  repo.write("tracked.txt", "two\n");
  repo.commit_all("two");
  // Long enough for an id, as the four characters of `base` are, but not hexadecimal.
  EXPECT_EQ(handle_git_reset(git, "xyz1", protocol::GitResetMode::kHard).error(),
            invalid("invalid commit id"));
  expect_fresh_result(handle_git_reset(git, base, protocol::GitResetMode::kHard), git);
  EXPECT_EQ(repo.read("tracked.txt"), "tracked\n");

  repo.write("tracked.txt", "three\n");
  repo.commit_all("three");
  // Keeps the 40 hex digits of the id without the newline.
  const std::string three = repo.git({"rev-parse", "HEAD"}).substr(0, 40);
  // No editor can be opened: git keeps its default message.
  git.environment->set("GIT_EDITOR", "false");
  const auto reverted =
      handle_git_commit_action(git, protocol::GitCommitActionKind::kRevert, three);
  expect_fresh_result(reverted, git);
  EXPECT_EQ(repo.read("tracked.txt"), "tracked\n");
  EXPECT_EQ(repo.git({"log", "-1", "--pretty=%s"}), "Revert \"three\"\n");
  // After the revert the file again has the content that "three" was made on, so picking the same
  // commit applies without a conflict.
  expect_fresh_result(
      handle_git_commit_action(git, protocol::GitCommitActionKind::kCherryPick, three), git);
  EXPECT_EQ(repo.read("tracked.txt"), "three\n");
}

// The first thread holds the lock while its stubbed git add waits for a release file. Eight resets
// must then be refused and a query must succeed before the test writes that file.
TEST(GitMutationLock, ExactlyOneOfManyConcurrentMutationsProceedsWhileQueriesRun) {
  testing::StubGit stub;
  platform::testing::TempDir project("qm-lock");
  // Staging refuses a path that does not exist, so the file is needed for the first mutation to
  // get as far as git.
  std::ofstream(project.path() / "a.txt") << "a";
  const GitContext git = stub.context(project.path());
  stub.run_first("add",
                 "touch \"$stub/started\"; while [ ! -f \"$stub/release\" ]; do sleep 0.01; done");
  // Only holds the lock; the second mutation is checked.
  std::thread first([&] { (void)run_git_path_mutation(git, {"add"}, {"a.txt"}); });
  // Waits up to 2000 times 10 ms, about 20 seconds. Once the file appears git is running, so the
  // first mutation already has the lock.
  for (int i = 0; i < 2000 && !fs::exists(stub.dir() / "started"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(stub.dir() / "started"));
  std::atomic<int> busy = 0;
  std::vector<std::thread> others;
  for (int i = 0; i < 8; ++i) {
    others.emplace_back([&] {
      // "abcd" passes the check of the commit id, so each reset gets as far as the lock.
      auto result = handle_git_reset(git, "abcd", protocol::GitResetMode::kSoft);
      if (!result && result.error() == kBusy) ++busy;
    });
  }
  // Joined before the release file exists: a reset that waited for the lock instead of answering
  // busy would hang here.
  for (auto& t : others) t.join();
  EXPECT_EQ(busy.load(), 8);
  EXPECT_TRUE(handle_git_list_refs(git));
  std::ofstream(stub.dir() / "release") << "";
  first.join();
  // Once the first mutation has returned, the lock can be taken again.
  EXPECT_TRUE(lock_git_mutations(git));
}

}  // namespace
}  // namespace quillmox::workspace
