/*
 * Runs the status and summary handlers against real repositories built by GitFixture, and against
 * scripted records from StubGit where real git would not give them. Results are checked against
 * hand-written change lists, against a separate Python reader of git's porcelain output, and
 * against a fingerprint recomputed with sha256sum. Both readers are reduced to the same text rows,
 * so a difference shows up as a plain vector mismatch. The order of fixture calls matters: each
 * write, add, mv or rm sets how a path differs between HEAD, index and work tree.
 */
#include "workspace/git/git_status.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "workspace/git/tests/git_fixture.hpp"

namespace quillmox::workspace {
namespace {

using protocol::GitChange;
using testing::GitFixture;
namespace fs = std::filesystem;

// An independent reading of `git status --porcelain=v1 -z`, one "path|old|status|staged" line per
// entry, sorted.
constexpr std::string_view kPythonReader = R"(
import subprocess, sys
out = subprocess.run(['git', 'status', '--porcelain=v1', '-z', '--untracked-files=all', '--', '.'],
                     capture_output=True, check=True).stdout
prefix = subprocess.run(['git', 'rev-parse', '--show-prefix'], capture_output=True,
                        check=True).stdout.decode().strip()
records = [r for r in out.split(b'\0') if r]
rel = lambda p: p[len(prefix):] if p.startswith(prefix) else '../' + p
words = {'A': 'added', 'C': 'copied', 'D': 'deleted', 'R': 'renamed', 'U': 'conflict'}
rows, i = [], 0
while i < len(records):
    r = records[i]; i += 1
    x, y, path = chr(r[0]), chr(r[1]), rel(r[3:].decode())
    old = ''
    if 'R' in (x, y) or 'C' in (x, y):
        old = rel(records[i].decode()); i += 1
    if x == '?' and y == '?':
        rows.append((path, old, 'untracked', 0)); continue
    if x != ' ': rows.append((path, old, words.get(x, 'modified'), 1))
    if y != ' ': rows.append((path, old, words.get(y, 'modified'), 0))
for path, old, status, staged in sorted(rows):
    print('%s|%s|%s|%d' % (path, old, status, staged))
)";

// Gives a change the same text the Python script prints, so a missing old path becomes an empty
// field: an unstaged edit of m.txt is "m.txt||modified|0", a staged rename is
// "r_new.txt|r_old.txt|renamed|1".
std::vector<std::string> rows_of(std::vector<GitChange> changes) {
  std::vector<std::string> rows;
  for (const GitChange& c : changes) {
    rows.push_back(c.path + "|" + c.old_path.value_or("") + "|" + c.status + "|" +
                   (c.staged ? "1" : "0"));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Runs the script in `cwd`, because the script asks git for the prefix of its working directory
// and strips it from each path. It must be the directory the handler was given, or the two sides
// name files differently.
std::vector<std::string> python_rows(const GitFixture& repo, const fs::path& cwd) {
  platform::ChildCommand command("python3");
  command.args({"-c", std::string(kPythonReader)}).cwd(cwd.string());
  command.base_environment(repo.environment());
  auto run = platform::run_captured(command);
  // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void. After a
  // failed start the rows are empty, and the caller's comparison goes on with those.
  EXPECT_TRUE(run && run->status.code == 0) << (run ? run->errors : run.error().error.full_text());
  std::vector<std::string> rows;
  std::istringstream in(run ? run->output : "");
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  // Python sorted tuples, but rows_of sorts joined text, where the "|" takes part: as tuples "a"
  // comes before "a.txt", as text "a.txt|" comes before "a|" because "." is below "|". Sorting
  // again gives both sides one order.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The bytes go in through standard input, so they may hold NUL. The tool prints the digest first
// and a file name after it; 64 hex digits are the 32 bytes of the digest. A run that could not be
// made gives "", which matches no digest.
std::string sha256sum(const GitFixture& repo, const std::string& bytes) {
  platform::ChildCommand command("sha256sum");
  platform::CaptureOptions options;
  options.input = bytes;
  command.base_environment(repo.environment());
  auto run = platform::run_captured(command, options);
  return run ? run->output.substr(0, 64) : "";
}

TEST(GitStatus, ACleanTreeHasTheFingerprintOfTheBranchAlone) {
  GitFixture repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("one");
  auto status = handle_git_status(repo.context());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->branch, "main");
  EXPECT_TRUE(status->changes.empty());
  EXPECT_EQ(status->fingerprint, sha256sum(repo, "main"));

  auto summary = handle_git_summary(repo.context());
  ASSERT_TRUE(summary);
  // Compares the whole record, so all five counts must be zero, there must be no upstream, and the
  // fingerprint must be the one the status query gave.
  EXPECT_EQ(*summary,
            (protocol::GitSummary{"main", std::nullopt, 0, 0, 0, 0, 0, status->fingerprint}));
}

// A status run while the agent commits must not hold the index lock the commit needs: a stale
// entry is refreshed in memory only, where git's own status writes the index anew.
TEST(GitStatus, StatusLeavesTheIndexLockToTheAgentsOwnGit) {
  GitFixture repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("one");
  repo.age("a.txt");
  // Git replaces its index by renaming a new file over it, so a rewrite shows as another inode
  // number even when the content is the same.
  const ino_t before = repo.index_inode();
  ASSERT_TRUE(handle_git_status(repo.context()));
  EXPECT_EQ(repo.index_inode(), before);
  // The control for the check above: if plain git did not rewrite the index here, the entry was
  // not stale and the unchanged inode would prove nothing.
  repo.git({"status", "--porcelain"});
  EXPECT_NE(repo.index_inode(), before) << "git's own status no longer writes a stale index";
}

TEST(GitStatus, EveryKindOfChangeAgreesWithAnIndependentReader) {
  GitFixture repo;
  // Each file holds its own name, so no two contents are equal and each renamed file has just one
  // exact source.
  for (const char* name : {"m.txt", "mm.txt", "r_old.txt", "rm_old.txt", "t.txt", "d.txt"}) {
    repo.write(name, std::string(name) + " has enough content to be recognised as renamed\n");
  }
  repo.commit_all("base");
  repo.write("m.txt", "changed\n");
  // Staging one text and then writing another makes the file differ both between HEAD and index
  // and between index and work tree, so one path gives two changes.
  repo.write("mm.txt", "staged\n");
  repo.git({"add", "mm.txt"});
  repo.write("mm.txt", "and again\n");
  repo.git({"mv", "r_old.txt", "r_new.txt"});
  repo.git({"mv", "rm_old.txt", "rm_new.txt"});
  repo.write("rm_new.txt", "rm_old.txt has enough content to be recognised as renamed\nmore\n");
  // Added to the index and then removed from disk: a staged "added" and an unstaged "deleted". Its
  // text must stay unlike that of d.txt, which is staged as deleted below, or git could pair the
  // two as a rename.
  repo.write("ad.txt", "added then deleted\n");
  repo.git({"add", "ad.txt"});
  fs::remove(repo.repo() / "ad.txt");
  fs::remove(repo.repo() / "t.txt");
  // A regular file replaced by a link is a type change, which git marks with T. It has no word of
  // its own and is reported as "modified".
  fs::create_symlink("m.txt", repo.repo() / "t.txt");
  // Leaves the index but stays on disk, so the same path is both a staged deletion and an
  // untracked file.
  repo.git({"rm", "-q", "--cached", "d.txt"});
  repo.write("sub/dir/x.bin", "x");
  repo.write("sub/y.bin", "y");

  auto status = handle_git_status(repo.context());
  ASSERT_TRUE(status) << status.error().message;
  // The order is part of the check: by path, and for one path the staged change before the
  // unstaged or untracked one.
  const std::vector<GitChange> expected = {
      {"ad.txt", std::nullopt, "added", true},
      {"ad.txt", std::nullopt, "deleted", false},
      {"d.txt", std::nullopt, "deleted", true},
      {"d.txt", std::nullopt, "untracked", false},
      {"m.txt", std::nullopt, "modified", false},
      {"mm.txt", std::nullopt, "modified", true},
      {"mm.txt", std::nullopt, "modified", false},
      {"r_new.txt", "r_old.txt", "renamed", true},
      {"rm_new.txt", "rm_old.txt", "renamed", true},
      {"rm_new.txt", "rm_old.txt", "modified", false},
      {"sub/dir/x.bin", std::nullopt, "untracked", false},
      {"sub/y.bin", std::nullopt, "untracked", false},
      {"t.txt", std::nullopt, "modified", false},
  };
  EXPECT_EQ(status->changes, expected);
  EXPECT_EQ(rows_of(status->changes), python_rows(repo, repo.repo()));

  // Rebuilds the hashed bytes: the branch, then for each change its path, status, one flag byte
  // and old path, with no separators. It begins "mainad.txtadded", byte 1, "ad.txtdeleted", byte
  // 0. The flag is added as a char, so the zero byte is kept and hashed.
  std::string hashed = "main";
  for (const GitChange& c : expected) {
    hashed += c.path + c.status + (c.staged ? '\x01' : '\x00') + c.old_path.value_or("");
  }
  EXPECT_EQ(status->fingerprint, sha256sum(repo, hashed));

  auto summary = handle_git_summary(repo.context());
  ASSERT_TRUE(summary);
  // Counts are of changes, not files: ad, d, mm, r_new and rm_new are staged; ad, m, mm, rm_new
  // and t are unstaged; d and the two files under sub are untracked. That is 5 + 5 + 3 = 13, so no
  // change is counted twice.
  EXPECT_EQ(summary->staged_count, 5u);
  EXPECT_EQ(summary->unstaged_count, 5u);
  EXPECT_EQ(summary->untracked_count, 3u);
  EXPECT_EQ(summary->staged_count + summary->unstaged_count + summary->untracked_count,
            expected.size());
  EXPECT_EQ(summary->fingerprint, status->fingerprint);
}

TEST(GitStatus, AMergeConflictGivesOneConflictPerSideAndADetachedHeadHasNoBranch) {
  GitFixture repo;
  repo.write("c.txt", "base\n");
  repo.commit_all("base");
  repo.commit_on_branch("other", "c.txt", "other\n");
  repo.write("c.txt", "main\n");
  repo.commit_all("main");
  EXPECT_NE(repo.git_run({"merge", "-q", "other"}).status.code, 0u);
  auto status = handle_git_status(repo.context());
  ASSERT_TRUE(status) << status.error().message;
  // Both branches changed the same line, so git puts U in both status columns, and each column
  // gives its own change.
  EXPECT_EQ(status->changes, (std::vector<GitChange>{{"c.txt", std::nullopt, "conflict", true},
                                                     {"c.txt", std::nullopt, "conflict", false}}));
  EXPECT_EQ(rows_of(status->changes), python_rows(repo, repo.repo()));

  // Git refuses to switch while the index holds unmerged entries, so the merge has to be undone
  // before the detached checkout.
  repo.git({"merge", "--abort"});
  repo.git({"checkout", "-q", "--detach"});
  repo.write("c.txt", "dirty\n");
  auto detached = handle_git_status(repo.context());
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->branch, "");
  // With no branch the hashed text starts at the path. The length is given because a plain C
  // string would stop at the NUL: 5 bytes of path, 8 of status and 1 flag byte make 14.
  EXPECT_EQ(detached->fingerprint, sha256sum(repo, std::string("c.txtmodified\0", 14)));
}

TEST(GitStatus, AProjectInASubdirectorySeesOnlyItsOwnChangesRelativeToItself) {
  GitFixture repo;
  repo.write("proj/in.txt", "in\n");
  repo.write("other.txt", "out\n");
  repo.commit_all("base");
  repo.write("proj/in.txt", "changed\n");
  repo.write("other.txt", "changed\n");
  // Staging the file outside the project too means it would appear in the result if the query were
  // not limited to the project.
  repo.git({"add", "proj/in.txt", "other.txt"});
  repo.write("proj/deep/new.txt", "new\n");
  const fs::path project = repo.repo() / "proj";

  auto status = handle_git_status(repo.context(project));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->changes,
            (std::vector<GitChange>{{"deep/new.txt", std::nullopt, "untracked", false},
                                    {"in.txt", std::nullopt, "modified", true}}));
  EXPECT_EQ(rows_of(status->changes), python_rows(repo, project));
}

TEST(GitStatus, RenameRecordsNeedTheirOriginalPathInsideTheProject) {
  // git limits its rename detection to the project's pathspec, so these records come from a stub
  // whose repository top level is the project's parent.
  testing::StubGit stub;
  platform::testing::TempDir top("qm-top");
  fs::create_directories(top.path() / "proj");
  // Answers only a call that asks for the top level, with the parent of the working directory;
  // other rev-parse calls fall through the case.
  stub.run_first("rev-parse",
                 "case \"$*\" in *--show-toplevel*) dirname \"$(pwd)\"; exit 0;; esac");
  const GitContext git = stub.context(top.path() / "proj");
  // The lengths keep the NUL bytes inside the literals. The cases are a rename whose source lies
  // outside the project, a rename with no record left for its source, and a directory that shares
  // only its first letters with "proj".
  struct Case {
    std::string records;
    protocol::WorkspaceErrorCode code;
  } cases[] = {
      {std::string("R  proj/new.txt\0old.txt\0", 24),
       protocol::WorkspaceErrorCode::kPathOutsideProject},
      {std::string("RM proj/new.txt\0", 16), protocol::WorkspaceErrorCode::kInvalidRequest},
      {std::string(" M project2/x\0", 14), protocol::WorkspaceErrorCode::kPathOutsideProject},
  };
  for (const Case& c : cases) {
    stub.answer("status", c.records);
    auto status = handle_git_status(git);
    ASSERT_FALSE(status) << c.records;
    EXPECT_EQ(status.error().code, c.code) << c.records;
  }
  // The source of a copy follows its record, so "proj/a" must be used up as the old path of "b"
  // and not read as a record. The records come as b, z, y and are expected as b, y, z, so the
  // handler sorts them itself.
  stub.answer("status", std::string("C  proj/b\0proj/a\0?? proj/z\0 M proj/y\0", 37));
  auto status = handle_git_status(git);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->changes, (std::vector<GitChange>{{"b", "a", "copied", true},
                                                     {"y", std::nullopt, "modified", false},
                                                     {"z", std::nullopt, "untracked", false}}));
  EXPECT_EQ(stub.file("cwd.log").substr(0, git.project.root.size()), git.project.root);
}

TEST(GitStatus, SummaryCountsAheadAndBehindAndFailsOnAnUnbornHeadWithAnUpstream) {
  GitFixture repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("one");
  const fs::path remote = repo.add_bare_origin("remote.git");
  repo.push_from_other_clone(remote, "b.txt");
  // Fetching moves origin/main to the other clone's commit without merging it. That one commit is
  // the "behind"; the two made below are the "ahead".
  repo.git({"fetch", "-q"});
  for (const char* name : {"c.txt", "d.txt"}) {
    repo.write(name, name);
    repo.commit_all(name);
  }
  auto summary = handle_git_summary(repo.context());
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->upstream, "origin/main");
  EXPECT_EQ(summary->ahead, 2u);
  EXPECT_EQ(summary->behind, 1u);

  // The fetch gives this repository an origin/main and the configuration makes it the upstream,
  // but main has no commit yet, so there is nothing to count from.
  GitFixture unborn;
  unborn.git({"remote", "add", "origin", remote.string()});
  unborn.git({"fetch", "-q", "origin"});
  unborn.git({"config", "branch.main.remote", "origin"});
  unborn.git({"config", "branch.main.merge", "refs/heads/main"});
  auto failed = handle_git_summary(unborn.context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, protocol::WorkspaceErrorCode::kConflict);
}

TEST(GitStatus, OutsideARepositoryTheQueriesSaySo) {
  GitFixture repo;
  const fs::path plain = repo.root() / "plain";
  fs::create_directories(plain);
  GitContext git = repo.context(plain);
  // Stops git from searching for a repository in the fixture's root or above it, so the result
  // does not depend on where the temporary directory lies.
  git.environment->set("GIT_CEILING_DIRECTORIES", repo.root().string());
  const protocol::WorkspaceError expected{protocol::WorkspaceErrorCode::kNotGitRepository,
                                          "current project is not a Git repository", false};
  EXPECT_EQ(handle_git_status(git).error(), expected);
  EXPECT_EQ(handle_git_summary(git).error(), expected);
}

// The arguments are the project root, the repository top level and a path relative to that top
// level. "proj/a/b.txt" loses "proj/", while "project2/x" is refused although it starts with the
// same letters.
TEST(GitStatus, RelativizingKeepsWholeComponents) {
  EXPECT_EQ(relativize_status_path("/r/proj", "/r", "proj/a/b.txt"), "a/b.txt");
  EXPECT_EQ(relativize_status_path("/r", "/r", "x.txt"), "x.txt");
  EXPECT_FALSE(relativize_status_path("/r/proj", "/r", "project2/x"));
  EXPECT_FALSE(relativize_status_path("/r/proj", "/r", "other.txt"));
}

}  // namespace
}  // namespace quillmox::workspace
