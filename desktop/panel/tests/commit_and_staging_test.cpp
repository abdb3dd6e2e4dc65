// Commit creation, staging, unstaging, discarding and patches, on a project in a subdirectory of
// its repository with a sibling beside it; stub gits for what only the arguments or files show.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/panel/staging.hpp"
#include "desktop/panel/tests/panel_fixture.hpp"
#include "platform/tests/temp_dir.hpp"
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

// Set during static initialisation, before a test runs. With SIGPIPE ignored, writing to a git
// that has closed its input returns an error instead of ending the test process. The comma
// expression lets the call serve as an initialiser.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// out starts as "[", so a size above 1 means a path has already been written and a comma is due:
// {"a", "b"} gives ["a","b"].
std::string paths_json(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (const std::string& path : paths) out += (out.size() > 1 ? "," : "") + js(path);
  return out + "]";
}

// project is inserted as it stands, so callers pass it already quoted, as js() returns it; message
// is plain text and is quoted here.
std::string commit_body(const std::string& project, std::string_view message, bool amend = false) {
  return "{\"project\":" + project + ",\"message\":" + js(message) +
         ",\"amend\":" + (amend ? "true" : "false") + "}";
}

std::string paths_body(const std::string& project, const std::vector<std::string>& paths) {
  return "{\"project\":" + project + ",\"paths\":" + paths_json(paths) + "}";
}

// A stub git that copies the commit message file and records its mode.
struct CommitStub : StubGit {
  CommitStub() {
    // The arguments are "commit", "-F" and the file, so $3 is the message file. Content, mode and
    // path are recorded while the stub runs, because the file is gone once the command has
    // answered.
    run_first("commit",
              "cp \"$3\" \"$stub/message\"; stat -c %a \"$3\" > \"$stub/mode\"; "
              "echo \"$3\" > \"$stub/path\"");
    answer("commit", "[main abc1234] done\n 1 file changed\n", "", 0);
  }
};

// Covers the size and blank rules for the message, then how the text reaches git: through a
// private temporary file that is removed afterwards.
TEST(CreateCommit, MessageRulesAndTheMessageFile) {
  CommitStub stub;
  platform::testing::TempDir temp("qm-panel-tmp");
  GitSetup setup = testing::setup_with(stub.environment(), temp.path().string());
  commands::test_support::Desktop host;
  host.ctx().state.git = setup;
  const std::string p = js(stub.dir().string());
  const auto call = [&](std::string body) { return host.call("git_create_commit", body).answer; };

  // The project does not exist either, so getting the message's error proves that the message is
  // checked first. White space alone counts as no message.
  EXPECT_EQ(call(commit_body("\"/nonexistent-qm\"", " \n\t ")).text, "commit message is required");
  // 1048577 is one byte over the limit of 1048576, which is accepted below.
  EXPECT_EQ(call(commit_body("\"/nonexistent-qm\"", std::string(1048577, 'm'))).text,
            "commit message is too large");
  // Neither refusal may have started git.
  EXPECT_TRUE(stub.argv_log().empty());
  // Exactly at the limit. The answer is JSON text, so the inner line break shows as an escape, and
  // git's final line break has been trimmed.
  EXPECT_EQ(call(commit_body(p, std::string(1048576, 'm'))).text,
            "\"[main abc1234] done\\n 1 file changed\"");
  // The blank lines and spaces around the text must reach the file byte for byte: only the check
  // for a blank message may ignore them.
  const std::string message = "\n\n  Subject line  \n\nBody\n\n";
  EXPECT_TRUE(call(commit_body(p, message, true)).ok);
  EXPECT_EQ(stub.file("message"), message);
  // Read and write for the owner alone, since the message sits in a directory that others may
  // share.
  EXPECT_EQ(stub.file("mode"), "600\n");
  EXPECT_EQ(stub.argv_log().back(), "[commit] [-F] [" + trimmed(stub.file("path")) + "] [--amend]");
  // The name carries the process id; the part after it depends on the clock, which the next test
  // fixes.
  EXPECT_TRUE(trimmed(stub.file("path"))
                  .starts_with(temp.path().string() + "/quillmox-commit-" +
                               std::to_string(::getpid()) + "-"));
  // Both commits that ran have removed their message files.
  EXPECT_TRUE(fs::is_empty(temp.path()));
  // A project at the top of its repository makes no staged-paths run.
  for (const std::string& run : stub.argv_log()) EXPECT_FALSE(run.starts_with("[diff]")) << run;
}

TEST(CreateCommit, APlantedLinkAtTheNameIsLeftAlone) {
  CommitStub stub;
  platform::testing::TempDir temp("qm-panel-tmp");
  // A fixed clock makes the file name predictable, so the test can occupy that name before the
  // command runs.
  const auto fixed =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789));
  GitSetup setup = testing::setup_with(stub.environment(), temp.path().string());
  setup.clock = [fixed] { return fixed; };
  const fs::path target = temp.path() / "victim.txt";
  std::ofstream(target) << "keep me\n";
  const fs::path predicted =
      temp.path() / ("quillmox-commit-" + std::to_string(::getpid()) + "-1700000000123456789.txt");
  fs::create_symlink(target, predicted);
  commands::test_support::Desktop host;
  host.ctx().state.git = setup;
  EXPECT_TRUE(
      host.call("git_create_commit", commit_body(js(stub.dir().string()), "msg")).answer.ok);
  // The link was neither followed nor replaced, and the message still reached git through a file
  // of another name.
  EXPECT_EQ(platform::testing::read_file(target), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(predicted));
  EXPECT_EQ(stub.file("message"), "msg");
  EXPECT_NE(trimmed(stub.file("path")), predicted.string());

  // The file name uses the time since the epoch, so a clock five seconds before it yields an error
  // instead of a name.
  const auto before_epoch = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  host.ctx().state.git.clock = [before_epoch] { return before_epoch; };
  EXPECT_EQ(host.call("git_create_commit", commit_body(js(stub.dir().string()), "msg")).answer.text,
            "second time provided was later than self");
}

// A commit takes in the whole index, so anything staged beyond the project's directory must stop
// it. The test goes on to an empty index, a normal commit, an amended one and a plain directory.
TEST(CreateCommit, StagedPathsOutsideTheProjectAreRefused) {
  Projects git;
  PanelDesktop desktop(git.environment());
  const std::string head = git.head();
  git.write("sib/other.txt", "changed\n");
  git.git({"add", "sib/other.txt"});
  EXPECT_EQ(desktop.error("git_create_commit", commit_body(git.p(), "mine")),
            "staged files exist outside the session project");
  git.git({"reset", "-q"});
  // PROJ differs from proj only in case and must count as a different directory.
  git.write("PROJ/f.txt", "case\n");
  git.git({"add", "PROJ/f.txt"});
  EXPECT_EQ(desktop.error("git_create_commit", commit_body(git.p(), "mine")),
            "staged files exist outside the session project");
  // Neither refused commit may have moved HEAD.
  EXPECT_EQ(git.head(), head);
  git.git({"reset", "-q"});

  // Nothing staged: git explains on its standard output; the answer is its standard error.
  EXPECT_EQ(desktop.error("git_create_commit", commit_body(git.p(), "mine")),
            trimmed(git.git_run({"commit", "-m", "mine"}, git.proj()).errors));
  git.write("proj/tracked.txt", "two\n");
  git.git({"add", "proj/tracked.txt"});
  const std::string made = desktop.ok("git_create_commit", commit_body(git.p(), "mine\n"));
  EXPECT_NE(made.find("mine"), std::string::npos) << made;
  EXPECT_EQ(trimmed(git.git({"log", "-1", "--format=%s"})), "mine");
  const std::string first_commit = git.head();
  git.write("proj/tracked.txt", "three\n");
  git.git({"add", "proj/tracked.txt"});
  desktop.ok("git_create_commit", commit_body(git.p(), "amended", true));
  EXPECT_NE(git.head(), first_commit);
  // An amended commit replaces the earlier one: the hash changes, but the parent is still the head
  // from the start of the test.
  EXPECT_EQ(trimmed(git.git({"rev-parse", "HEAD~1"})), head);
  EXPECT_EQ(trimmed(git.git({"log", "-1", "--format=%s"})), "amended");

  fs::create_directories(git.root() / "plain");
  EXPECT_EQ(
      desktop.error("git_create_commit", commit_body(js((git.root() / "plain").string()), "m")),
      "current project is not a Git repository");
}

TEST(RepoPaths, Table) {
  for (const char* bad : {"", "/a", "\\a", "C:x", "c:", "a/../b", "..", "\\\\s\\x"}) {
    // A valid path comes first, to show that the check goes on past it.
    EXPECT_EQ(validate_repo_paths({"ok", bad}).error(), "invalid repository path") << bad;
  }
  // ":/" passes as text; it is the literal reading of paths in the git run that keeps it from
  // meaning the repository's top.
  for (const char* good : {".", "./a", "a/./b", "...", "..a", ":/"}) {
    EXPECT_TRUE(validate_repo_paths({good})) << good;
  }
  EXPECT_EQ(validate_repo_paths({}).error(), "at least one path is required");
}

// Pins the exact arguments, and which error wins when both the project and the paths are bad.
TEST(Staging, ArgumentsAndOrders) {
  StubGit stub;
  PanelDesktop desktop(stub.environment());
  const std::string p = js(stub.dir().string());
  EXPECT_EQ(desktop.error("git_stage_paths", paths_body(p, {"a", "../b"})),
            "invalid repository path");
  EXPECT_TRUE(stub.argv_log().empty());
  const std::string bad = "\"/nonexistent-qm\"";
  EXPECT_EQ(desktop.error("git_stage_paths", paths_body(bad, {})), "at least one path is required");
  EXPECT_EQ(desktop.error("git_discard_paths", paths_body(bad, {})),
            "at least one path is required");
  // Unlike the two calls above, unstaging resolves the project before it checks the paths, so the
  // missing directory is reported.
  EXPECT_EQ(desktop.error("git_unstage_paths", paths_body(bad, {})),
            "No such file or directory (os error 2)");
  EXPECT_EQ(desktop.ok("git_stage_paths", paths_body(p, {"a", "b c"})), "null");
  EXPECT_EQ(stub.argv_log().back(), "[--literal-pathspecs] [add] [--] [a] [b c]");
  stub.answer("add", "", "  fatal: nope \n", 1);
  EXPECT_EQ(desktop.error("git_stage_paths", paths_body(p, {"a"})), "fatal: nope");
}

TEST(Staging, StageAndUnstageInARealRepository) {
  Projects git;
  PanelDesktop desktop(git.environment());
  git.write("proj/tracked.txt", "two\n");
  git.write("sib/other.txt", "changed\n");
  // ":/" names a file of that name, never the repository's top.
  (void)desktop.call("git_stage_paths", paths_body(git.p(), {":/"}));
  EXPECT_EQ(git.staged(), "");
  // "." is taken from the project's directory, so the changed file in the sibling stays unstaged.
  EXPECT_EQ(desktop.ok("git_stage_paths", paths_body(git.p(), {"."})), "null");
  EXPECT_EQ(git.staged(), "proj/tracked.txt\n");
  EXPECT_EQ(desktop.ok("git_unstage_paths", paths_body(git.p(), {"tracked.txt"})), "null");
  EXPECT_EQ(git.staged(), "");

  // The test makes no commit in this second repository. Unstaging must leave the file on disk as
  // untracked, and a path that was never added must not fail the run.
  GitFixture fresh;
  PanelDesktop fresh_desktop(fresh.environment());
  fresh.write("new.txt", "n\n");
  fresh.git({"add", "new.txt"});
  const std::string r = js(fresh.repo().string());
  EXPECT_EQ(fresh_desktop.ok("git_unstage_paths", paths_body(r, {"new.txt", "never-added.txt"})),
            "null");
  EXPECT_EQ(fresh.git({"status", "--porcelain"}), "?? new.txt\n");
}

// Walks through what a discard restores, deletes, skips and refuses, checking after each refusal
// that the named entry is still on disk.
TEST(Discard, TrackedUntrackedLinksAndRefusals) {
  Projects git;
  PanelDesktop desktop(git.environment());
  const fs::path proj = git.proj();
  git.write("proj/tracked.txt", "changed\n");
  git.write("proj/loose.txt", "l\n");
  git.write("proj/dir/inner.txt", "i\n");
  fs::create_symlink(git.root() / "outside.txt", proj / "dir" / "outward");
  std::ofstream(git.root() / "outside.txt") << "outside\n";
  // One list mixes a changed tracked file, an untracked file, an untracked directory holding an
  // outward link, and a path that does not exist.
  EXPECT_EQ(desktop.ok("git_discard_paths",
                       paths_body(git.p(), {"tracked.txt", "loose.txt", "dir", "gone.txt"})),
            "null");
  EXPECT_EQ(git.read("proj/tracked.txt"), "one\n");
  EXPECT_FALSE(fs::exists(proj / "loose.txt"));
  EXPECT_FALSE(fs::exists(proj / "dir"));
  // Deleting the directory removed the link inside it without following it.
  EXPECT_EQ(platform::testing::read_file(git.root() / "outside.txt"), "outside\n");

  // An outward link stops the list there; what came before stays discarded.
  git.write("proj/first.txt", "f\n");
  fs::create_symlink(git.root() / "outside.txt", proj / "outlink");
  EXPECT_EQ(desktop.error("git_discard_paths", paths_body(git.p(), {"first.txt", "outlink"})),
            "path escapes project root");
  EXPECT_FALSE(fs::exists(proj / "first.txt"));
  EXPECT_TRUE(fs::is_symlink(proj / "outlink"));

  // A link inside goes alone; its target stays. A link among the middle components is refused.
  git.write("proj/real/kept.txt", "k\n");
  fs::create_directory_symlink(proj / "real", proj / "linkdir");
  fs::create_symlink(proj / "real" / "kept.txt", proj / "inlink");
  EXPECT_EQ(desktop.ok("git_discard_paths", paths_body(git.p(), {"inlink"})), "null");
  EXPECT_FALSE(fs::is_symlink(proj / "inlink"));
  EXPECT_EQ(git.read("proj/real/kept.txt"), "k\n");
  EXPECT_EQ(desktop.error("git_discard_paths", paths_body(git.p(), {"linkdir/kept.txt"})),
            "path escapes project root");
  EXPECT_TRUE(fs::exists(proj / "real" / "kept.txt"));
  // A dangling link is skipped.
  fs::create_symlink(proj / "nowhere", proj / "dangling");
  EXPECT_EQ(desktop.ok("git_discard_paths", paths_body(git.p(), {"dangling"})), "null");

  git.init(proj / "sub");
  // The project is the repository's top here, so ".git" names its own data and "sub/.git" that of
  // a nested repository.
  for (const char* refused : {".git", "sub/.git"}) {
    EXPECT_EQ(desktop.error("git_discard_paths", paths_body(js(git.repo().string()), {refused})),
              "path escapes project root");
  }
  EXPECT_TRUE(fs::exists(git.repo() / ".git" / "HEAD"));
  EXPECT_TRUE(fs::exists(proj / "sub" / ".git" / "HEAD"));

  GitFixture empty;
  PanelDesktop empty_desktop(empty.environment());
  empty.write("u.txt", "u\n");
  // "." names the project itself, which is refused even though its content is untracked.
  EXPECT_EQ(empty_desktop.error("git_discard_paths", paths_body(js(empty.repo().string()), {"."})),
            "path escapes project root");
  EXPECT_TRUE(fs::exists(empty.repo() / "u.txt"));

  fs::create_directories(git.root() / "plain");
  std::ofstream(git.root() / "plain" / "keep.txt") << "k\n";
  const std::string refusal = desktop.error(
      "git_discard_paths", paths_body(js((git.root() / "plain").string()), {"keep.txt"}));
  // Outside a repository git's own error comes back, and the file must not have been deleted.
  EXPECT_NE(refusal.find("not a git repository"), std::string::npos) << refusal;
  EXPECT_TRUE(fs::exists(git.root() / "plain" / "keep.txt"));
}

std::string patch_body(const std::string& project, const std::string& patch, bool cached,
                       bool reverse) {
  return "{\"project\":" + project + ",\"patch\":" + js(patch) +
         ",\"cached\":" + (cached ? "true" : "false") +
         ",\"reverse\":" + (reverse ? "true" : "false") + "}";
}

// The stub shows the size limits, the argument order and how the patch and git's output streams
// are handled together.
TEST(ApplyPatch, SizesArgumentsAndStreams) {
  StubGit stub;
  PanelDesktop desktop(stub.environment());
  const std::string p = js(stub.dir().string());
  const std::string bad = "\"/nonexistent-qm\"";
  // The missing project shows that the size is checked first. Both ends are tried: an empty patch
  // and 2097153 bytes, one more than the 2097152 accepted below.
  EXPECT_EQ(desktop.error("git_apply_patch", patch_body(bad, "", false, false)),
            "invalid patch size");
  EXPECT_EQ(
      desktop.error("git_apply_patch", patch_body(bad, std::string(2097153, 'p'), false, false)),
      "invalid patch size");
  stub.run_first("apply", "cat > \"$stub/patch\"");
  EXPECT_EQ(desktop.ok("git_apply_patch", patch_body(p, std::string(2097152, 'p'), true, true)),
            "null");
  EXPECT_EQ(stub.file("patch").size(), 2097152u);
  EXPECT_EQ(stub.argv_log().back(),
            "[apply] [--recount] [--whitespace=nowarn] [--cached] [--reverse]");
  const std::string env = stub.file("env.log");
  EXPECT_EQ(env.find("GIT_TERMINAL_PROMPT"), std::string::npos);
  // git writes a mebibyte of complaints before it reads its input: nothing stalls.
  stub.run_first("apply", "head -c 1048576 /dev/zero | tr '\\0' e >&2; cat > \"$stub/patch\"");
  // The stub reads its input only after a mebibyte of errors, more than a pipe holds by default on
  // Linux. Writing the whole patch before draining the errors would leave both sides waiting for
  // each other.
  EXPECT_EQ(desktop.ok("git_apply_patch", patch_body(p, std::string(1048576, 'q'), false, false)),
            "null");
  EXPECT_EQ(stub.file("patch"), std::string(1048576, 'q'));
  // A git that ends without taking the patch: the write's error, not git's success.
  stub.run_first("apply", "exit 0");
  // The patch is too large for a pipe's default buffer on Linux, so the write cannot complete
  // before the stub exits.
  EXPECT_EQ(
      desktop.error("git_apply_patch", patch_body(p, std::string(1048576, 'q'), false, false)),
      "Broken pipe (os error 32)");
  stub.run_first("apply", "echo ' error: bad patch ' >&2; exit 1");
  EXPECT_EQ(desktop.error("git_apply_patch", patch_body(p, "x", false, false)), "error: bad patch");

  // The only directory on this PATH does not exist, so git cannot be found.
  platform::Environment no_git;
  no_git.set("PATH", "/nonexistent-qm");
  PanelDesktop missing(no_git);
  EXPECT_EQ(missing.error("git_apply_patch", patch_body(p, "x", false, false)),
            "program not found");
}

TEST(ApplyPatch, ARealDiffAppliedAndReversed) {
  Projects git;
  PanelDesktop desktop(git.environment());
  git.write("proj/tracked.txt", "two\n");
  // git writes the paths in a diff from the repository's top even when run below it, so the patch
  // is applied with the top as project.
  const std::string diff = git.git({"diff", "--", "tracked.txt"}, git.proj());
  // Restores the file, so the change now exists only in the diff text.
  git.git({"checkout", "--", "proj/tracked.txt"});
  EXPECT_EQ(desktop.ok("git_apply_patch", patch_body(js(git.repo().string()), diff, true, false)),
            "null");
  EXPECT_EQ(git.staged(), "proj/tracked.txt\n");
  // The same patch, reversed against the index, takes the staged change out again.
  EXPECT_EQ(desktop.ok("git_apply_patch", patch_body(js(git.repo().string()), diff, true, true)),
            "null");
  EXPECT_EQ(git.staged(), "");
}

}  // namespace
}  // namespace quillmox::desktop::panel
