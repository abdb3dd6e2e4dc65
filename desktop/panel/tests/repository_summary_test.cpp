// The repository summary and the divergence parser, on real repositories made with the git CLI.
#include "desktop/panel/repository_summary.hpp"

#include <signal.h>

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
using workspace::testing::GitFixture;

// Takes effect before the first test, so writing to a child that has already gone gives an error
// and does not end the program.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

std::string summary_of(PanelDesktop& desktop, const fs::path& project) {
  return desktop.ok("git_repository_summary", "{\"project\":" + js(project.string()) + "}");
}

// Builds the expected answer as text, so the tests also fix the order of the keys and the lack of
// spaces. An empty branch, upstream or operation stands for null; an empty JSON string cannot be
// expressed here.
std::string summary(bool repo, std::string_view branch, std::string_view upstream, int ahead,
                    int behind, std::string_view operation) {
  const auto text = [](std::string_view t) { return t.empty() ? std::string("null") : js(t); };
  return std::string("{\"is_repo\":") + (repo ? "true" : "false") + ",\"branch\":" + text(branch) +
         ",\"upstream\":" + text(upstream) + ",\"ahead\":" + std::to_string(ahead) +
         ",\"behind\":" + std::to_string(behind) + ",\"operation\":" + text(operation) + "}";
}

TEST(RepositorySummary, PlainFolderDetachedHeadAndNoUpstream) {
  GitFixture git;
  PanelDesktop desktop(git.environment());
  fs::create_directories(git.root() / "plain");
  // A folder outside any repository is a successful answer with is_repo false and everything else
  // null or zero. Only a project path that cannot be resolved is an error, as the last check
  // shows.
  EXPECT_EQ(summary_of(desktop, git.root() / "plain"), summary(false, "", "", 0, 0, ""));

  git.write("a.txt", "a\n");
  git.commit_all("first");
  EXPECT_EQ(summary_of(desktop, git.repo()), summary(true, "main", "", 0, 0, ""));
  // Detached, HEAD names a commit and not a branch, so the branch becomes null while is_repo stays
  // true.
  git.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(summary_of(desktop, git.repo()), summary(true, "", "", 0, 0, ""));
  EXPECT_EQ(desktop.error("git_repository_summary", R"({"project":"/nonexistent-qm"})"),
            "No such file or directory (os error 2)");
}

TEST(RepositorySummary, AheadAndBehindTheUpstream) {
  GitFixture git;
  PanelDesktop desktop(git.environment());
  git.write("a.txt", "a\n");
  git.commit_all("first");
  git.push_from_other_clone(git.add_bare_origin("origin.git"), "b.txt");
  for (const char* name : {"c.txt", "d.txt"}) {
    git.write(name, name);
    git.commit_all(std::string("mine ") + name);
  }
  // Until this fetch the local origin/main does not know the other clone's commit. Afterwards main
  // has two commits of its own and lacks one, hence 2 ahead and 1 behind.
  git.git({"fetch", "-q"});
  EXPECT_EQ(summary_of(desktop, git.repo()), summary(true, "main", "origin/main", 2, 1, ""));
}

TEST(RepositorySummary, OperationMarkersInGitsOrderAndARealConflict) {
  // Entries ending in a slash are created as directories and the others as files, all inside .git.
  struct MarkerCase {
    std::vector<std::string> entries;
    std::string_view operation;
  };
  // The rows with two entries fix the precedence: a rebase directory wins over MERGE_HEAD, and
  // CHERRY_PICK_HEAD wins over REVERT_HEAD.
  const MarkerCase cases[] = {
      {{"rebase-merge/"}, "rebase"},
      {{"MERGE_HEAD"}, "merge"},
      {{"rebase-apply/", "MERGE_HEAD"}, "rebase"},
      {{"CHERRY_PICK_HEAD", "REVERT_HEAD"}, "cherry_pick"},
      {{"REVERT_HEAD"}, "revert"},
  };
  for (const MarkerCase& c : cases) {
    // Each case gets a new repository, so a marker left by one row cannot decide the next.
    GitFixture git;
    PanelDesktop desktop(git.environment());
    git.write("a.txt", "a\n");
    git.commit_all("first");
    for (const std::string& entry : c.entries) {
      const fs::path path = git.repo() / ".git" / entry;
      if (entry.ends_with('/')) {
        fs::create_directories(path);
      } else {
        std::ofstream(path) << "0000000000000000000000000000000000000000\n";
      }
    }
    EXPECT_EQ(summary_of(desktop, git.repo()), summary(true, "main", "", 0, 0, c.operation))
        << c.entries.front();
  }

  GitFixture git;
  PanelDesktop desktop(git.environment());
  git.write("a.txt", "base\n");
  git.commit_all("base");
  git.git({"checkout", "-q", "-b", "side"});
  git.write("a.txt", "side\n");
  git.commit_all("side");
  git.git({"checkout", "-q", "main"});
  git.write("a.txt", "main\n");
  git.commit_all("main");
  // Both branches changed the same line of a.txt since "base", so the cherry-pick stops on a
  // conflict with a non-zero exit. Git then leaves its own marker behind, which checks the
  // hand-made ones above against real behaviour.
  EXPECT_NE(git.git_run({"cherry-pick", "side"}).status.code, 0u);
  EXPECT_EQ(summary_of(desktop, git.repo()), summary(true, "main", "", 0, 0, "cherry_pick"));
}

TEST(RepositorySummary, AbsoluteAndRelativeGitDirectories) {
  GitFixture git;
  PanelDesktop desktop(git.environment());
  // An absolute git directory: kept elsewhere, named by the work tree's .git file.
  const fs::path work = git.root() / "work";
  // The work tree will hold only a small .git file that points here, so a summary that looked for
  // markers under work/.git would find none.
  const fs::path store = git.root() / "store.git";
  fs::create_directories(work);
  git.git({"init", "-q", "-b", "main", "--separate-git-dir", store.string(), work.string()},
          git.root());
  // The marker goes into the separate store. Its content is no commit id, yet the operation is
  // still reported: the file's presence is enough.
  std::ofstream(store / "MERGE_HEAD") << "x\n";
  EXPECT_EQ(summary_of(desktop, work), summary(true, "main", "", 0, 0, "merge"));
  // At the top of a work tree git names its directory relatively (".git").
  std::ofstream(git.repo() / ".git" / "REVERT_HEAD") << "x\n";
  // Confirms that this case really exercises a relative answer. Such a path has meaning only from
  // the project directory, not from wherever the test program was started.
  EXPECT_EQ(git.git({"rev-parse", "--git-dir"}), ".git\n");
  EXPECT_EQ(summary_of(desktop, git.repo()), summary(true, "main", "", 0, 0, "revert"));
}

TEST(RepositorySummary, MissingGitIsTheFirstRunsError) {
  GitFixture git;
  // A changed copy: the fixture keeps its working environment, and only the desktop's git runs
  // fail to find the program.
  platform::Environment no_git = git.environment();
  no_git.set("PATH", "/nonexistent-qm");
  PanelDesktop desktop(no_git);
  EXPECT_EQ(
      desktop.error("git_repository_summary", "{\"project\":" + js(git.repo().string()) + "}"),
      "git_not_installed");
}

TEST(ParseAheadBehind, Table) {
  // Without counts the row expects a failure with the given error; with counts, the error text is
  // unused.
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> counts;
    std::string_view error;
  };
  // Fields are split at white space, ahead first. A leading plus is accepted, but a lone sign or a
  // minus is an invalid digit. 4294967295 is the largest u32 and one more is too large. A third
  // field is ignored. "x" reports its bad digit and not the missing second count, so ahead is
  // parsed before behind is looked for.
  const Case cases[] = {
      {"3\t5\n", std::pair{3u, 5u}, ""},
      {"3", std::nullopt, "missing behind count"},
      {"", std::nullopt, "missing ahead count"},
      {"+4 1", std::pair{4u, 1u}, ""},
      {"-1 0", std::nullopt, "invalid digit found in string"},
      {"+ 1", std::nullopt, "invalid digit found in string"},
      {"4294967296 0", std::nullopt, "number too large to fit in target type"},
      {"4294967295 0", std::pair{4294967295u, 0u}, ""},
      {"1 2 3", std::pair{1u, 2u}, ""},
      {"x", std::nullopt, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_ahead_behind(c.text);
    if (c.counts) {
      // Stops the test before the value is read, since a failed parse has no counts to compare.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.counts) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace quillmox::desktop::panel
