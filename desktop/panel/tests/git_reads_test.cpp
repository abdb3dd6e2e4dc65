// Status, diffs and history of a project that sits in a subdirectory of its repository, with a
// sibling project beside it; a stub git where only the argument list shows a rule.
#include "desktop/panel/git_reads.hpp"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/panel/tests/panel_fixture.hpp"
#include "workspace/git/tests/git_fixture.hpp"

namespace quillmox::desktop::panel {
namespace {

namespace fs = std::filesystem;
using testing::js;
using testing::PanelDesktop;
using testing::Projects;
using testing::trimmed;
using workspace::testing::GitFixture;
using workspace::testing::StubGit;

// Checks the panel's read-only git commands mostly against git's own output for the same
// repository, so the expected values follow the installed git. The functions of git_reads.hpp are
// called directly where typed results are easier to compare, and through PanelDesktop where the
// JSON shape or the error text matters. The project is a subdirectory, so a recurring check is
// that paths come out relative to it and that the sibling's files stay out. StubGit supplies
// output that a real repository would hardly give, such as a diff of an exact size or a malformed
// log record. SIGPIPE is ignored before the tests start, so a write to a closed pipe fails instead
// of ending the process.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// git's own porcelain records below `prefix`, parsed here: "XY path" with renames' second
// record skipped; paths relative to `prefix`, a trailing "/" dropped.
std::vector<WorkspaceGitChange> reference_changes(const std::string& output,
                                                  const std::string& prefix) {
  // With -z each record ends in NUL and paths are not quoted, so splitting at NUL is enough even
  // for names with spaces. Bytes after the last NUL would be dropped.
  std::vector<std::string> records;
  std::string current;
  for (char c : output) {
    if (c == '\0') {
      records.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  std::vector<WorkspaceGitChange> changes;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& r = records[i];
    // Two status columns and a space come before the path: "R  proj/renamed.txt" leaves
    // "proj/renamed.txt", and then "renamed.txt" once the prefix is gone.
    std::string path = r.substr(3);
    if (path.ends_with('/')) path.pop_back();
    if (path.starts_with(prefix)) path = path.substr(prefix.size());
    const auto column = [](char c) -> std::optional<std::string> {
      return c == ' ' ? std::nullopt : std::optional<std::string>(std::string(1, c));
    };
    if (r[0] == '?') {
      changes.push_back({path, std::nullopt, "?"});
    } else {
      changes.push_back({path, column(r[0]), column(r[1])});
    }
    // A rename or copy is followed by its source path as a record of its own: "R
    // proj/renamed.txt", then "proj/moved.txt". Without the skip the source would be parsed as
    // another change, with its first letters taken for status columns.
    if (r[0] == 'R' || r[0] == 'C') ++i;
  }
  return changes;
}

TEST(GitStatus, TheSubdirectoryProjectAgainstGitsOwnRecords) {
  Projects git;
  PanelDesktop desktop(git.environment());
  git.write("proj/tracked.txt", "two\n");
  git.write("proj/staged.txt", "new\n");
  git.git({"add", "proj/staged.txt"});
  git.write("proj/untracked/deep.txt", "u\n");
  git.git({"mv", "proj/moved.txt", "proj/renamed.txt"});
  // git does not look into a nested repository; it reports the directory as a single untracked
  // entry with a trailing slash.
  git.init(git.proj() / "nested");
  // Both kinds of change in the sibling, a tracked edit and a new file, must stay out of the
  // project's status.
  git.write("sib/other.txt", "changed\n");
  git.write("sib/new.txt", "n\n");

  // Running in the project with "." as the pathspec limits the records to it, but porcelain paths
  // stay relative to the top of the repository. That is why the "proj/" prefix is removed
  // afterwards.
  const std::string porcelain =
      git.git({"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."}, git.proj());
  const auto expected = reference_changes(porcelain, "proj/");
  // The five are tracked.txt, staged.txt, untracked/deep.txt, nested and renamed.txt. Fixing the
  // count keeps the comparison below from passing on two empty lists.
  ASSERT_EQ(expected.size(), 5u) << porcelain;
  auto status = workspace_git_status(testing::setup_with(git.environment()), git.proj().string());
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->is_repo);
  EXPECT_EQ(status->branch, "main");
  EXPECT_EQ(status->changes, expected);
  const std::string answer = desktop.ok("git_workspace_status", "{\"project\":" + git.p() + "}");
  EXPECT_NE(answer.find(R"({"path":"nested","index_status":null,"worktree_status":"?"})"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find(R"({"path":"renamed.txt","index_status":"R","worktree_status":null})"),
            std::string::npos);
  EXPECT_EQ(answer.find("sib"), std::string::npos);
  // Only the new name of a rename is reported; the old one does not appear in any field.
  EXPECT_EQ(answer.find("moved.txt"), std::string::npos);
}

// The panel refreshes on a timer while the user's or an agent's git commits: its status must not
// hold the index lock (a stale entry is refreshed in memory; git's own status writes the index).
TEST(GitStatus, TheRefreshLeavesTheIndexLockToTheUsersOwnGit) {
  Projects git;
  git.age("proj/tracked.txt");
  // git replaces its index by writing a lock file and renaming it into place, so a rewritten index
  // shows up as a different inode.
  const ino_t before = git.index_inode();
  auto status = workspace_git_status(testing::setup_with(git.environment()), git.proj().string());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(git.index_inode(), before);
  // The counter-check: a plain status does rewrite the index in this state. If it did not, the
  // unchanged inode above would prove nothing.
  git.git({"status", "--porcelain"});
  EXPECT_NE(git.index_inode(), before) << "git's own status no longer writes a stale index";
}

TEST(GitStatus, BranchAndRepositoryStates) {
  Projects git;
  PanelDesktop desktop(git.environment());
  git.git({"checkout", "-q", "--detach"});
  // A detached HEAD is reported as the branch "HEAD", while a repository with no commits yet,
  // below, has a null branch. A caller can tell the two apart.
  EXPECT_EQ(desktop.ok("git_workspace_status", "{\"project\":" + git.p() + "}"),
            R"({"is_repo":true,"branch":"HEAD","changes":[]})");
  fs::create_directories(git.root() / "fresh");
  git.init(git.root() / "fresh");
  EXPECT_EQ(desktop.ok("git_workspace_status",
                       "{\"project\":" + js((git.root() / "fresh").string()) + "}"),
            R"({"is_repo":true,"branch":null,"changes":[]})");
  fs::create_directories(git.root() / "plain");
  // A directory outside any repository is a normal answer with is_repo false; a project path that
  // is a file, below, is an error.
  EXPECT_EQ(desktop.ok("git_workspace_status",
                       "{\"project\":" + js((git.root() / "plain").string()) + "}"),
            R"({"is_repo":false,"branch":null,"changes":[]})");
  std::ofstream(git.root() / "file") << "x";
  EXPECT_EQ(desktop.error("git_workspace_status",
                          "{\"project\":" + js((git.root() / "file").string()) + "}"),
            "project root is not a directory");
}

TEST(GitStatus, ParserTable) {
  // An empty error means the output must parse and yield the listed changes; otherwise the parse
  // must fail with exactly that text.
  struct Case {
    std::string output;
    std::vector<WorkspaceGitChange> changes;
    std::string error;
  };
  using std::nullopt;
  const Case cases[] = {
      {std::string("?? a\0", 5), {{"a", nullopt, "?"}}, ""},
      {std::string(" M b\0", 5), {{"b", nullopt, "M"}}, ""},
      {std::string("R  n\0o\0 M z\0", 12), {{"n", "R", nullopt}, {"z", nullopt, "M"}}, ""},
      {std::string("R  n\0", 5), {}, "missing original path for renamed git entry"},
      {std::string("ab\0", 3), {}, "invalid git status output"},
      {std::string("XY_c\0", 5), {}, "invalid git status output"},
      {std::string("!! x\0?? y", 9), {{"y", nullopt, "?"}}, ""},
      {std::string("", 0), {}, ""},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_porcelain_status(c.output);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, c.changes);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  // Backslashes become slashes and the trailing slash goes, so the result has the same form as the
  // other relative paths.
  EXPECT_EQ(path_below("/r/proj/a\\b/", "/r/proj"), "a/b");
  // "/r/project" begins with the characters of "/r/proj" but is another directory, so the prefix
  // must end at a path separator.
  EXPECT_EQ(path_below("/r/project/a", "/r/proj"), std::nullopt);
}

// The project must already be a quoted JSON string, while the path is quoted here. That lets
// callers pass raw bytes, including a NUL, as the path.
std::string diff_body(const std::string& project, std::string_view path, bool staged) {
  return "{\"project\":" + project + ",\"relativePath\":" + js(path) +
         ",\"staged\":" + (staged ? "true" : "false") + "}";
}

TEST(GitDiffs, StagedUnstagedAndLiteralPaths) {
  Projects git;
  PanelDesktop desktop(git.environment());
  git.write("proj/tracked.txt", "two\n");
  git.write("sib/other.txt", "changed\n");
  const std::string unstaged =
      git.git({"diff", "--no-ext-diff", "--no-color", "--", "tracked.txt"}, git.proj());
  // size_bytes is the length of the diff text, not of the file it describes.
  EXPECT_EQ(desktop.ok("git_workspace_diff", diff_body(git.p(), "tracked.txt", false)),
            "{\"kind\":\"text\",\"content\":" + js(unstaged) +
                ",\"mime_type\":null,\"size_bytes\":" + std::to_string(unstaged.size()) + "}");
  // Nothing is staged yet, so the staged diff is an empty text and not an error.
  EXPECT_EQ(desktop.ok("git_workspace_diff", diff_body(git.p(), "tracked.txt", true)),
            R"({"kind":"text","content":"","mime_type":null,"size_bytes":0})");
  git.git({"add", "proj/tracked.txt"});
  // The change has moved to the index, and "./tracked.txt" is accepted as another spelling of the
  // same file.
  EXPECT_NE(
      desktop.ok("git_workspace_diff", diff_body(git.p(), "./tracked.txt", true)).find("+two"),
      std::string::npos);
  // Pathspec magic is a plain name: nothing of the sibling shows.
  EXPECT_EQ(
      desktop.call("git_workspace_diff", diff_body(git.p(), ":/", false)).text.find("other.txt"),
      std::string::npos);
  // The third path is built with an explicit length so that its NUL byte survives, and it is
  // refused with the same message as a path that leaves the project.
  for (const std::string& bad : {std::string(".."), std::string("/a"), std::string("a\0b", 3)}) {
    EXPECT_EQ(desktop.error("git_workspace_diff", diff_body(git.p(), bad, false)),
              "path is outside the current project");
  }
}

TEST(GitDiffs, SizeLimitAndCommitIds) {
  StubGit stub;
  PanelDesktop desktop(stub.environment());
  const std::string p = js(stub.dir().string());
  // 1048576 bytes, 1 MiB, is the largest diff still sent as text. One byte more gives "too_large"
  // with empty content, though the true size is still reported.
  stub.answer("diff", std::string(1048576, 'd'));
  const std::string exact = desktop.ok("git_workspace_diff", diff_body(p, "f", false));
  EXPECT_TRUE(exact.ends_with(R"(","mime_type":null,"size_bytes":1048576})"));
  stub.answer("diff", std::string(1048577, 'd'));
  EXPECT_EQ(desktop.ok("git_workspace_diff", diff_body(p, "f", true)),
            R"({"kind":"too_large","content":"","mime_type":null,"size_bytes":1048577})");
  // The last entry belongs to the staged request, hence --cached. --literal-pathspecs stands
  // before "diff" because it is an option of git itself, not of the subcommand.
  EXPECT_EQ(stub.argv_log().back(),
            "[--literal-pathspecs] [diff] [--no-textconv] [--no-ext-diff] "
            "[--ignore-submodules=dirty] [--no-color] [--cached] "
            "[--] [f]");
  // One digit too few, one too many, and a valid length with a non-hex letter. The project does
  // not exist, so these answers also show that the id is checked first.
  for (const std::string& id :
       {std::string(6, 'a'), std::string(65, 'a'), std::string("abcdefz")}) {
    EXPECT_EQ(desktop.error("git_workspace_commit_diff",
                            "{\"project\":\"/nonexistent-qm\",\"commit\":" + js(id) + "}"),
              "invalid commit id");
  }

  Projects git;
  PanelDesktop real(git.environment());
  const std::string head = trimmed(git.git({"rev-parse", "HEAD"}));
  const std::string shown = real.ok("git_workspace_commit_diff",
                                    "{\"project\":" + git.p() + ",\"commit\":" + js(head) + "}");
  // A commit's diff is limited to the project as well, but the paths in it remain relative to the
  // top of the repository.
  EXPECT_NE(shown.find("proj/tracked.txt"), std::string::npos);
  EXPECT_EQ(shown.find("sib/other.txt"), std::string::npos);
  EXPECT_EQ(real.error("git_workspace_commit_diff",
                       "{\"project\":" + git.p() + ",\"commit\":\"1234567\"}"),
            trimmed(git.git_run({"show", "--no-ext-diff", "--no-color", "--format=fuller",
                                 "1234567", "--", "."},
                                git.proj())
                        .errors));
}

// Query, author and reference are inserted as raw JSON: null by default, otherwise a string that
// brings its own quotes, as in "\" Ada \"".
std::string history_body(const std::string& project, std::uint64_t skip, std::uint64_t limit,
                         std::string_view query = "null", std::string_view author = "null",
                         std::string_view reference = "null") {
  return "{\"project\":" + project + ",\"skip\":" + std::to_string(skip) +
         ",\"limit\":" + std::to_string(limit) + ",\"query\":" + std::string(query) +
         ",\"author\":" + std::string(author) + ",\"reference\":" + std::string(reference) + "}";
}

TEST(GitHistory, TheArgumentList) {
  StubGit stub;
  PanelDesktop desktop(stub.environment());
  const std::string p = js(stub.dir().string());
  const std::string format = "[--pretty=format:%H%x00%h%x00%P%x00%D%x00%an%x00%at%x00%aI%x00%s]";
  // A limit of 0 is raised to 1, and a skip of 4000000000 passes through whole, though it is too
  // large for a signed 32-bit integer. The blank query adds no --grep and the author is trimmed.
  // With no reference given, git reads the local branches and HEAD.
  EXPECT_EQ(
      desktop.ok("git_workspace_history", history_body(p, 4000000000, 0, "\"  \"", "\" Ada \"")),
      "[]");
  EXPECT_EQ(stub.argv_log().back(),
            "[log] [--no-textconv] [--no-ext-diff] [--skip=4000000000] [-n1] [-z] " + format +
                " [--author=Ada] [--branches] [HEAD] [--] [.]");
  // A limit of 1000 is cut to 100, and both the query and the reference are trimmed.
  desktop.ok("git_workspace_history", history_body(p, 0, 1000, "\" fix \"", "null", "\" main \""));
  const auto log = stub.argv_log();
  // The reference is first resolved to a commit by a run of its own, just before the log.
  // --end-of-options keeps a name with a leading dash from being read as an option there.
  EXPECT_EQ(log[log.size() - 2],
            "[rev-parse] [--verify] [--quiet] [--end-of-options] [main^{commit}]");
  EXPECT_EQ(log.back(), "[log] [--no-textconv] [--no-ext-diff] [--skip=0] [-n100] [-z] " + format +
                            " [--grep=fix] [main] [--] [.]");
  // Bytes that are not UTF-8 come out replaced; decorations are split and trimmed; a record
  // whose ids are not full object ids is passed over, and the others stay.
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  // A one-character string, because appending the literal "\0" would add nothing.
  const std::string nul(1, '\0');
  // Each record has the eight fields of the format, separated by NUL, and -z puts a NUL between
  // records too, so records can only be told apart by counting fields. In the first one the two
  // spaces between the parents must not yield an empty parent, and the date comes from the seventh
  // field, "D", not from the sixth, "1". The second record's ids are "h1" and "h", so it is left
  // out.
  stub.answer("log", a + nul + "aaaa" + nul + b + "  " + c + nul + " HEAD -> main, , tag: 1.0 " +
                         nul + "A" + nul + "1" + nul + "D" + nul + "caf\xff" + nul + "h1" + nul +
                         "h" + nul + nul + nul + "B" + nul + "1" + nul + "D" + nul + "short ids");
  EXPECT_EQ(desktop.ok("git_workspace_history", history_body(p, 0, 1)),
            "[{\"hash\":\"" + a + "\",\"short_hash\":\"aaaa\",\"parents\":[\"" + b + "\",\"" + c +
                "\"],\"refs\":[\"HEAD -> main\",\"tag: 1.0\"],\"author\":\"A\",\"date\":\"D\","
                "\"subject\":\"caf\uFFFD\"}]");
  stub.answer("log", "");
  const std::size_t runs = stub.argv_log().size();
  // "--all" would be an option to git log, so it must be refused before a log runs; the count
  // below shows that none did.
  EXPECT_EQ(
      desktop.error("git_workspace_history", history_body(p, 0, 5, "null", "null", "\"--all\"")),
      "invalid history reference");
  EXPECT_EQ(stub.argv_log().size(), runs + 1);  // the HEAD check only
  // Written out by hand because history_body takes unsigned numbers and cannot produce -1.
  EXPECT_EQ(
      desktop.error(
          "git_workspace_history",
          R"({"project":"x","skip":-1,"limit":1,"query":null,"author":null,"reference":null})"),
      "invalid args `skip` for command `git_workspace_history`: invalid value: integer `-1`, "
      "expected u32");
  // 4294967296 is 2^32, one more than a u32 can hold. Such a limit is an argument error and is not
  // cut to 100 as 1000 was.
  EXPECT_EQ(
      desktop.error(
          "git_workspace_history",
          R"({"project":"x","skip":1,"limit":4294967296,"query":null,"author":null,"reference":null})"),
      "invalid args `limit` for command `git_workspace_history`: invalid value: integer "
      "`4294967296`, expected u32");
}

TEST(GitHistory, EntriesOfARealRepository) {
  Projects git;
  PanelDesktop desktop(git.environment());
  const std::string root = trimmed(git.git({"rev-parse", "HEAD"}));
  git.commit_on_branch("side", "proj/side.txt", "s\n");
  // Gives main a change of its own inside the project. Without it the merge would match the side
  // branch there, and git's path-limited history would leave the merge out.
  git.write("proj/mainline.txt", "m\n");
  git.commit_all("mainline work");
  git.write("sib/only-sibling.txt", "x\n");
  git.commit_all("sibling only");
  git.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  git.git({"tag", "1.0"});
  const std::string merge = trimmed(git.git({"rev-parse", "HEAD"}));

  // The four expected entries are the root, the side commit, the mainline commit and the merge.
  auto history = workspace_git_history(testing::setup_with(git.environment()), git.proj().string(),
                                       0, 10, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 4u);  // the sibling's commit is not the project's
  EXPECT_EQ((*history)[0].hash, merge);
  EXPECT_EQ((*history)[0].parents.size(), 2u);
  // "HEAD -> main" stays a single entry; only the commas between decorations split them.
  EXPECT_EQ((*history)[0].refs, (std::vector<std::string>{"HEAD -> main", "tag: 1.0"}));
  EXPECT_EQ((*history)[0].subject, "merge side");
  EXPECT_EQ((*history)[0].author, "Ada Author");
  EXPECT_EQ((*history)[0].date, "2023-11-14T22:13:20+00:00");
  // Every commit has the same date, so where the root stands among the branches' tips is git's
  // tie order; that it is there without parents is the point.
  const auto first = std::ranges::find(*history, root, &HistoryEntry::hash);
  ASSERT_NE(first, history->end());
  EXPECT_TRUE(first->parents.empty());
  for (const HistoryEntry& entry : *history) EXPECT_NE(entry.subject, "sibling only");

  // Without a reference every local branch is read; naming one reads that one alone.
  git.commit_on_branch("elsewhere", "proj/elsewhere.txt", "e\n");
  // A failed read gives an empty list, so it shows up as a wrong count in the checks below.
  const auto subjects = [&](std::optional<std::string> reference) {
    auto entries =
        workspace_git_history(testing::setup_with(git.environment()), git.proj().string(), 0, 10,
                              std::nullopt, std::nullopt, std::move(reference));
    std::vector<std::string> found;
    if (entries) {
      for (const HistoryEntry& entry : *entries) found.push_back(entry.subject);
    }
    return found;
  };
  const std::vector<std::string> all = subjects(std::nullopt);
  // The four commits from before plus the one on "elsewhere", which main does not contain.
  EXPECT_EQ(all.size(), 5u);
  EXPECT_NE(std::ranges::find(all, "elsewhere work"), all.end());
  const std::vector<std::string> on_main = subjects(std::string("main"));
  EXPECT_EQ(on_main.size(), 4u);
  EXPECT_EQ(std::ranges::find(on_main, "elsewhere work"), on_main.end());

  // The tree exists in the repository but is not a commit, so a reference must be checked for its
  // type and not just for being there.
  const std::string tree = trimmed(git.git({"rev-parse", "HEAD^{tree}"}));
  EXPECT_EQ(
      desktop.error("git_workspace_history", history_body(git.p(), 0, 5, "null", "null", js(tree))),
      "invalid history reference");

  git.write("proj/unit.txt", "u\n");
  git.git({"add", "-A"});
  // The literal is split because a hex escape takes in every hex digit that follows: "\x1fb" would
  // be read as one escape.
  git.git({"commit", "-q", "-m",
           "a\x1f"
           "b"});
  // A unit separator in a subject is a character like any other.
  EXPECT_NE(
      desktop.ok("git_workspace_history", history_body(git.p(), 0, 1, "null", "null", "\"main\""))
          .find("a\\u001fb"),
      std::string::npos);

  fs::create_directories(git.root() / "fresh");
  git.init(git.root() / "fresh");
  // A repository without commits has no history to read, and the answer is an empty list instead
  // of git's complaint.
  EXPECT_EQ(
      desktop.ok("git_workspace_history", history_body(js((git.root() / "fresh").string()), 0, 5)),
      "[]");
  fs::create_directories(git.root() / "plain");
  // Outside a repository the history is empty too, whereas the reference listing passes on git's
  // error for such a directory.
  EXPECT_EQ(
      desktop.ok("git_workspace_history", history_body(js((git.root() / "plain").string()), 0, 5)),
      "[]");
}

}  // namespace
}  // namespace quillmox::desktop::panel
