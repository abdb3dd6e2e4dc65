/*
 * Runs push, fetch and pull through handle_git_remote against a bare repository on disk and
 * compares the report lines it returns word for word. The project repository is the one under
 * test; a second clone commits and pushes to origin, so that the project has something to fetch or
 * pull. The byte escapes in the expected lines are a middle dot and a right arrow in UTF-8.
 */
#include "workspace/git/git_remote.hpp"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "workspace/git/tests/git_fixture.hpp"

namespace quillmox::workspace {
namespace {

using protocol::GitRemoteKind;
using protocol::WorkspaceErrorCode;
using testing::GitFixture;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// The project repository with origin, a bare repository, and a second clone that moves it.
class GitRemote : public ::testing::Test {
 protected:
  // The order matters: the bare repository must exist before the push, the push creates main there
  // and sets the project's upstream, and only then does the clone have a branch to check out.
  void SetUp() override {
    repo.git({"init", "-q", "--bare", "-b", "main", remote().string()}, repo.root());
    repo.write("a.txt", "a\n");
    repo.commit_all("initial");
    repo.git({"remote", "add", "origin", remote().string()});
    repo.git({"push", "-q", "-u", "origin", "main"});
    repo.git({"clone", "-q", remote().string(), other().string()}, repo.root());
  }
  fs::path remote() const { return repo.root() / "remote.git"; }
  fs::path other() const { return repo.root() / "other"; }

  std::string head(const fs::path& where = {}) const {
    return repo.git({"rev-parse", "HEAD"}, where).substr(0, 7);
  }
  // The stream truncates the file, so committing the same name again replaces its content. Nothing
  // is pushed here.
  void commit_in(const fs::path& where, const std::string& name,
                 const std::string& content = "x\n") const {
    std::ofstream(where / name) << content;
    repo.git({"add", name}, where);
    repo.git({"commit", "-q", "-m", "add " + name}, where);
  }
  // On an error the check fails and no lines come back, so the caller's comparison fails too
  // instead of reading a missing outcome.
  Lines run(GitRemoteKind kind) const {
    auto outcome = handle_git_remote(repo.context(), kind);
    EXPECT_TRUE(outcome) << outcome.error().message;
    if (!outcome) return {};
    EXPECT_TRUE(outcome->result.operation_id.starts_with("git-"));
    return outcome->lines;
  }

  GitFixture repo;
};

TEST_F(GitRemote, PushOfNoneOneAndTwoCommits) {
  EXPECT_EQ(run(GitRemoteKind::kPush),
            (Lines{"[Push] origin/main \xC2\xB7 OK \xC2\xB7 nothing to push"}));
  const std::string before = head();
  commit_in(repo.repo(), "b.txt");
  EXPECT_EQ(run(GitRemoteKind::kPush),
            (Lines{"[Push] origin/main \xC2\xB7 1 commit \xC2\xB7 " + before + " \xE2\x86\x92 " +
                   head() + " \xC2\xB7 OK"}));
  const std::string second = head();
  commit_in(repo.repo(), "c.txt");
  commit_in(repo.repo(), "d.txt");
  EXPECT_EQ(run(GitRemoteKind::kPush),
            (Lines{"[Push] origin/main \xC2\xB7 2 commits \xC2\xB7 " + second + " \xE2\x86\x92 " +
                   head() + " \xC2\xB7 OK"}));
  // Looks at the remote itself, so a report that claims success without a push is caught.
  EXPECT_EQ(repo.git({"rev-parse", "main"}, remote()), repo.git({"rev-parse", "HEAD"}));
}

TEST_F(GitRemote, APushThatSetsUpTheUpstreamNamesRemoteAndBranch) {
  // With this setting a plain push of a branch that has no upstream creates origin/feature and
  // tracks it.
  repo.git({"config", "push.autoSetupRemote", "true"});
  repo.git({"switch", "-q", "-c", "feature"});
  commit_in(repo.repo(), "f.txt");
  EXPECT_EQ(run(GitRemoteKind::kPush),
            (Lines{"[Push] origin/feature \xC2\xB7 OK \xC2\xB7 nothing to push"}));
  EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/feature\n");
}

TEST_F(GitRemote, FetchUnchangedNewChangedAndPruned) {
  const Lines unchanged = {"[Fetch] origin/main", "[Fetch] OK \xC2\xB7 remote refs unchanged"};
  EXPECT_EQ(run(GitRemoteKind::kFetch), unchanged);

  repo.git({"push", "-q", "origin", "HEAD:refs/heads/dev"}, other());
  EXPECT_EQ(
      run(GitRemoteKind::kFetch),
      (Lines{"[Fetch] origin/main", "[Fetch] OK \xC2\xB7 1 remote ref \xC2\xB7 1 new remote ref"}));

  for (const char* branch : {"a", "b", "c"}) {
    repo.git({"push", "-q", "origin", std::string("HEAD:refs/heads/") + branch}, other());
  }
  // Only brings the three branches; the fetch after the next pushes is checked.
  (void)run(GitRemoteKind::kFetch);
  // Five known refs move from the old id to the new one and zz-new is added, which makes six. The
  // report spells out just the first three by name, a, b and c; dev, main and zz-new appear in the
  // count alone.
  const std::string old_id = head(other());
  commit_in(other(), "moved.txt");
  const std::string new_id = head(other());
  for (const char* branch : {"a", "b", "c", "dev", "main"}) {
    repo.git({"push", "-q", "origin", std::string("HEAD:refs/heads/") + branch}, other());
  }
  repo.git({"push", "-q", "origin", "HEAD:refs/heads/zz-new"}, other());
  const std::string arrow = " " + old_id + " \xE2\x86\x92 " + new_id;
  EXPECT_EQ(
      run(GitRemoteKind::kFetch),
      (Lines{"[Fetch] origin/main", "[Fetch] OK \xC2\xB7 6 remote refs \xC2\xB7 origin/a" + arrow +
                                        "; origin/b" + arrow + "; origin/c" + arrow}));

  repo.git({"push", "-q", "origin", "--delete", "dev"}, other());
  // The fetch prunes origin/dev, yet the report reads as unchanged, so the ref is looked up to
  // prove it is gone.
  EXPECT_EQ(run(GitRemoteKind::kFetch), unchanged);
  EXPECT_FALSE(repo.git_run({"rev-parse", "--verify", "origin/dev"}).status.code == 0);
}

TEST_F(GitRemote, PullUpToDateTwoAndFiveCommits) {
  EXPECT_EQ(run(GitRemoteKind::kPull),
            (Lines{"[Pull] origin/main", "[Pull] OK \xC2\xB7 already up to date"}));

  commit_in(other(), "one.txt", "1\n2\n");
  commit_in(other(), "two.txt", "3\n");
  repo.git({"push", "-q"}, other());
  const std::string log = repo.git({"log", "--format=%h %s", "-n", "2"}, other());
  const std::string newest = log.substr(0, log.find('\n'));
  // The length leaves out the first newline and the last one: for "abc\ndef\n" it is 8 - 3 - 2 =
  // 3, which gives "def".
  const std::string older = log.substr(log.find('\n') + 1, log.size() - log.find('\n') - 2);
  EXPECT_EQ(
      run(GitRemoteKind::kPull),
      (Lines{"[Pull] origin/main", "[Pull] OK \xC2\xB7 2 commits \xC2\xB7 2 files \xC2\xB7 +3/-0",
             "[Pull] " + newest + "; " + older}));

  // Each commit overwrites the one line of five.txt, so across all five the net change is one file
  // with one added line. The report names three commits and then "2 more", which makes three
  // separators.
  for (int i = 0; i < 5; ++i) commit_in(other(), "five.txt", std::to_string(i) + "\n");
  repo.git({"push", "-q"}, other());
  const Lines lines = run(GitRemoteKind::kPull);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[Pull] OK \xC2\xB7 5 commits \xC2\xB7 1 file \xC2\xB7 +1/-0");
  EXPECT_TRUE(lines[2].ends_with("; 2 more")) << lines[2];
  EXPECT_EQ(std::count(lines[2].begin(), lines[2].end(), ';'), 3);
}

TEST_F(GitRemote, PullIntoAnEmptyRepositoryAndARefusedPull) {
  // There is no commit yet, so the upstream is set through the two config entries, and the
  // expected report carries no counts.
  GitFixture empty;
  empty.git({"remote", "add", "origin", remote().string()});
  empty.git({"config", "branch.main.remote", "origin"});
  empty.git({"config", "branch.main.merge", "refs/heads/main"});
  auto pulled = handle_git_remote(empty.context(), GitRemoteKind::kPull);
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(pulled->lines, (Lines{"[Pull] origin/main", "[Pull] OK"}));

  // Both sides now have a commit the other lacks, so the pull cannot fast-forward.
  commit_in(other(), "theirs.txt");
  repo.git({"push", "-q"}, other());
  commit_in(repo.repo(), "mine.txt");
  auto refused = handle_git_remote(repo.context(), GitRemoteKind::kPull);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, WorkspaceErrorCode::kConflict);
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_NE(refused.error().message.find("fast-forward"), std::string::npos)
      << refused.error().message;
}

TEST_F(GitRemote, CredentialsInAFailingRemoteUrlAreHidden) {
  // The path does not exist, so the fetch fails without a network.
  repo.git({"remote", "set-url", "origin", "file://user:secret@/nowhere/repo.git"});
  auto failed = handle_git_remote(repo.context(), GitRemoteKind::kFetch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, WorkspaceErrorCode::kConflict);
  EXPECT_EQ(failed.error().message.find("secret"), std::string::npos) << failed.error().message;
}

}  // namespace
}  // namespace quillmox::workspace
