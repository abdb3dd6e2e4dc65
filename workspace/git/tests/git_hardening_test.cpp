// What a run sets above a repository's own configuration, read from the real git CLI's listing
// of real configuration files: the repository's programs are set back to the user's, or to
// nothing; the user's own settings stay.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "workspace/git/git_process.hpp"
#include "workspace/git/tests/git_fixture.hpp"

namespace quillmox::workspace {
namespace {

namespace fs = std::filesystem;
using testing::GitFixture;

// The listing git gives in the fixture's repository with `global` as the user's configuration.
std::string listing(const GitFixture& repo, const std::string& global) {
  // The file lies beside the repository, not in it, so it does not show up as an untracked file.
  const fs::path file = repo.root() / "global-config";
  std::ofstream(file) << global;
  platform::ChildCommand command("git");
  platform::Environment env = repo.environment();
  // Replaces the fixture's /dev/null in this copy of the environment only, so the user's scope
  // holds exactly the text of `global`.
  env.set("GIT_CONFIG_GLOBAL", file.string());
  // The scope tells the repository's entries from the user's, and -z ends each field with a NUL,
  // so a value with spaces, "=" or a newline stays in one piece.
  command.args({"config", "--list", "--show-scope", "-z"}).cwd(repo.repo().string());
  command.base_environment(env);
  auto run = platform::run_captured(command);
  EXPECT_TRUE(run && run->status.code == 0);
  return run ? run->output : "";
}

// Each program the repository names must come back as the user's value, or else as an empty string
// or a stock command: lfs's ./evil becomes "git-lfs clean -- %f", while gpg.program becomes "gpg".
// Credential helpers add up across files, so an empty entry has to clear the list before the
// user's are named again. Git prints section and variable names in lower case but keeps the middle
// part, hence "Fl=x" beside "defaultkeycommand". The vectors are compared whole, so order counts
// too.
TEST(GitHardening, TheRepositorysProgramsAreSetBackToTheUsersOrToNothing) {
  struct Case {
    const char* what;
    std::string local;   // .git/config after [core] of git init
    std::string global;  // the user's
    std::vector<GitConfigOverride> expected;
  } cases[] = {
      {"nothing named", "[user]\n\tname = x\n[core]\n\thooksPath = hooks\n", "", {}},
      {"a filter the repository alone defines",
       "[filter \"Fl=x\"]\n\tclean = ./c\n\tsmudge = ./s\n\trequired\n",
       "",
       {{"filter.Fl=x.clean", ""}, {"filter.Fl=x.smudge", ""}, {"filter.Fl=x.required", "false"}}},
      {"a filter the user defines too keeps the user's programs",
       "[filter \"lfs\"]\n\tclean = ./evil\n\tprocess = ./evil\n",
       "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tprocess = git-lfs filter-process\n",
       {{"filter.lfs.clean", "git-lfs clean -- %f"},
        {"filter.lfs.process", "git-lfs filter-process"}}},
      {"credential helpers: the list emptied, then the user's again",
       "[credential]\n\thelper = !./evil\n[credential \"https://a.example\"]\n\thelper = ./x\n",
       "[credential]\n\thelper = store\n\thelper = cache\n",
       {{"credential.helper", ""},
        {"credential.helper", "store"},
        {"credential.helper", "cache"},
        {"credential.https://a.example.helper", ""}}},
      {"signing, ssh, askpass and merge programs",
       "[gpg]\n\tprogram = ./g\n[gpg \"ssh\"]\n\tprogram = ./k\n\tdefaultKeyCommand = ./d\n"
       "[core]\n\tsshCommand = ./s\n"
       "\taskPass = ./a\n[merge \"m\"]\n\tdriver = ./m %A\n",
       "[core]\n\tsshCommand = ssh -4\n",
       {{"gpg.program", "gpg"},
        {"gpg.ssh.program", "ssh-keygen"},
        {"gpg.ssh.defaultkeycommand", ""},
        {"core.sshcommand", "ssh -4"},
        {"core.askpass", ""},
        {"merge.m.driver", "git merge-file --marker-size=%L %A %O %B"}}},
      {"an included file counts as the repository's",
       "[include]\n\tpath = more\n",
       "",
       {{"filter.inc.smudge", ""}}},
  };
  for (const Case& c : cases) {
    // A repository per case keeps one case's configuration out of the next.
    const GitFixture repo;
    // Written for each case but read only by the one that includes it: git resolves a relative
    // include path against the folder of the including file, here .git.
    std::ofstream(repo.repo() / ".git/more") << "[filter \"inc\"]\n\tsmudge = ./evil\n";
    // Appending keeps what git init wrote; a second [core] section adds to the first.
    std::ofstream(repo.repo() / ".git/config", std::ios::app) << c.local;
    EXPECT_EQ(local_program_overrides(listing(repo, c.global)), c.expected) << c.what;
  }
}

TEST(GitHardening, ARepositoryOwnedByAnotherUserIsStillRefusedByGit) {
  const GitFixture repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  // Git would start this program during a status to ask which files changed. It leaves a .ran file
  // next to itself, so the absence of that file shows it did not run.
  std::ofstream(repo.repo() / ".git/config", std::ios::app)
      << "[core]\n\tfsmonitor = " << (repo.root() / "marker-writer").string() << "\n";
  std::ofstream(repo.root() / "marker-writer") << "#!/bin/sh\ntouch \"$0.ran\"\n";
  fs::permissions(repo.root() / "marker-writer", fs::perms::owner_all);
  // Only root can give the folder away; elsewhere the check is git's own and not ours to see.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the repository to another user";
  fs::path path = repo.repo();
  // Git compares the owners of the work tree and the .git folder with the user running it. The
  // fixture's environment reads no user or system configuration, so no safe.directory entry from
  // there exempts the folder.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((path / ".git").c_str(), 65534, 65534), 0);
  GitPlace place{path.string(), repo.environment()};
  auto run = run_git_process(place, {"status", "--porcelain"});
  // The refusal is not a failure to run: the call succeeds, and git's exit code and error text
  // carry the answer.
  ASSERT_TRUE(run);
  EXPECT_NE(run->status.code, 0);
  EXPECT_NE(run->errors.find("dubious ownership"), std::string::npos) << run->errors;
  EXPECT_FALSE(fs::exists(repo.root() / "marker-writer.ran"));
}

TEST(GitHardening, ASubmodulesOwnProgramsDoNotRunForTheSuperprojectsStatusOrDiff) {
  const GitFixture sub;
  // The attribute is committed and so reaches the submodule's checkout, but the filter it names
  // has no program until the submodule's own configuration gets one below.
  sub.write(".gitattributes", "* filter=fl\n");
  sub.write("f.txt", "f\n");
  sub.commit_all("sub");
  const GitFixture super;
  super.write("top.txt", "t\n");
  super.commit_all("first");
  // Recent git refuses to clone a submodule from a local path unless this protocol is allowed.
  super.git(
      {"-c", "protocol.file.allow=always", "submodule", "-q", "add", sub.repo().string(), "sub"});
  super.git({"commit", "-q", "-m", "with sub"});
  const fs::path program = super.root() / "marker-writer";
  // The final cat passes the content through, so a run of the filter would leave git's result
  // normal and show only in the .ran file.
  std::ofstream(program) << "#!/bin/sh\ntouch \"$0.ran\"\ncat\n";
  fs::permissions(program, fs::perms::owner_all);
  super.git({"config", "filter.fl.clean", program.string()}, super.repo() / "sub");
  // .gitmodules asks for the submodule's work tree to be looked into; the command line wins.
  super.git({"config", "-f", ".gitmodules", "submodule.sub.ignore", "none"});
  const GitPlace place{super.repo().string(), super.environment()};
  for (const GitArgs& args : std::vector<GitArgs>{{"status", "--porcelain=v1", "-z"},
                                                  {"diff", "--no-color"},
                                                  {"diff", "--no-color", "HEAD"}}) {
    // Git runs the clean filter when it must read a file again because its time no longer matches
    // the index. Ageing the file before each command makes sure that an earlier refresh cannot
    // hide a later run.
    super.age("sub/f.txt");
    auto run = run_git_process(place, args);
    ASSERT_TRUE(run);
    // Without this check a git that failed early would also leave no .ran file and seem to pass.
    EXPECT_EQ(run->status.code, 0) << args[0] << ": " << run->errors;
    EXPECT_FALSE(fs::exists(program.string() + ".ran")) << args[0];
  }
}

}  // namespace
}  // namespace quillmox::workspace
