/*
 * Builds throwaway repositories by running the real git in a temporary folder, and a second kind
 * of folder whose shell script named git logs its calls and replays canned answers. On the real
 * side each command goes through git_run, which gives the child the fixture's environment, and git
 * adds the check of the exit code. The stub and its script share state through files in one
 * folder: a test writes the answer files before the run and reads the logs after it. Both sides
 * hand out a GitContext made of a canonical project root and their own environment.
 */
#include "workspace/git/tests/git_fixture.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quillmox::workspace::testing {

// The class declares dir_ before root_, so the temporary folder exists when its path is made
// canonical, and repo() in the body can already use root_.
GitFixture::GitFixture() : root_(fs::canonical(dir_.path())) { init(repo()); }

platform::Environment GitFixture::environment() const {
  platform::Environment env;
  env.set("PATH", "/usr/bin:/bin");
  env.set("HOME", root_.string());
  env.set("TMPDIR", root_.string());
  env.set("GIT_CONFIG_GLOBAL", "/dev/null");
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  env.set("GIT_AUTHOR_NAME", "Ada Author");
  env.set("GIT_AUTHOR_EMAIL", "ada@example.com");
  // With names, addresses and both dates fixed, the same tree, parents and message give the same
  // commit id on each run.
  env.set("GIT_AUTHOR_DATE", "1700000000 +0000");
  env.set("GIT_COMMITTER_NAME", "Cy Committer");
  env.set("GIT_COMMITTER_EMAIL", "cy@example.com");
  env.set("GIT_COMMITTER_DATE", "1700000000 +0000");
  return env;
}

platform::CapturedRun GitFixture::git_run(const std::vector<std::string>& args,
                                          const fs::path& cwd) const {
  platform::ChildCommand command("git");
  command.args(args).cwd((cwd.empty() ? repo() : cwd).string());
  command.base_environment(environment());
  auto run = platform::run_captured(command);
  // Only a git that could not be run fails the test here; a non-zero exit goes back to the caller,
  // which commit_on_branch needs for its probe. The streamed text is evaluated only on failure, so
  // error() is not called on a good run.
  EXPECT_TRUE(run) << run.error().error.full_text();
  return run ? std::move(*run) : platform::CapturedRun{};
}

std::string GitFixture::git(const std::vector<std::string>& args, const fs::path& cwd) const {
  const platform::CapturedRun run = git_run(args, cwd);
  std::string shown;
  for (const auto& arg : args) shown += " " + arg;
  EXPECT_EQ(run.status.code, 0u) << "git" << shown << ": " << run.errors;
  // The output keeps its final newline; callers that want a bare commit id cut it off themselves.
  return run.output;
}

void GitFixture::init(const fs::path& dir) const {
  fs::create_directories(dir);
  git({"init", "-q", "-b", "main"}, dir);
}

void GitFixture::write(const std::string& relative, const std::string& content) const {
  const fs::path path = repo() / relative;
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // the next git command runs.
  std::ofstream(path, std::ios::binary) << content;
}

std::string GitFixture::read(const std::string& relative) const {
  return platform::testing::read_file(repo() / relative);
}

// Takes in new, changed and deleted files alike. With nothing to commit git exits non-zero, and
// that fails the test.
void GitFixture::commit_all(const std::string& message) const {
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
}

void GitFixture::commit_on_branch(const std::string& branch, const std::string& file,
                                  const std::string& content) const {
  // The full ref name keeps a tag or a commit id that looks the same from counting as the branch.
  if (git_run({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).status.code == 0) {
    git({"switch", "-q", branch});
  } else {
    git({"switch", "-q", "-c", branch});
  }
  write(file, content);
  commit_all(branch + " work");
  git({"switch", "-q", "main"});
}

fs::path GitFixture::add_bare_origin(const std::string& name) const {
  const fs::path origin = root_ / name;
  // Naming main here makes the bare repository's HEAD point at it, so a later clone checks main
  // out. The push below needs a commit on main already.
  git({"init", "-q", "--bare", "-b", "main", origin.string()}, root_);
  git({"remote", "add", "origin", origin.string()});
  git({"push", "-q", "-u", "origin", "main"});
  return origin;
}

void GitFixture::push_from_other_clone(const fs::path& origin, const std::string& file) const {
  // The folder name is fixed, so this works once per fixture: git refuses to clone into a folder
  // that has files. The fixture's own repository learns of the new commit only when it fetches.
  const fs::path other = root_ / "other";
  git({"clone", "-q", origin.string(), other.string()}, root_);
  std::ofstream(other / file) << file << "\n";
  git({"add", file}, other);
  git({"commit", "-q", "-m", "theirs"}, other);
  git({"push", "-q", "origin", "main"}, other);
}

void GitFixture::age(const std::string& relative) const {
  const fs::path path = repo() / relative;
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::minutes(1));
}

ino_t GitFixture::index_inode() const {
  struct stat info {};
  EXPECT_EQ(::stat((repo() / ".git" / "index").c_str(), &info), 0);
  return info.st_ino;
}

GitContext GitFixture::context(const fs::path& project) const {
  const std::string root = fs::canonical(project.empty() ? repo() : project).string();
  GitContext git;
  // The root and its id come from the same canonical string. A project folder that does not exist
  // makes fs::canonical throw.
  git.project = ProjectRoot{root, project_id_of_path(root)};
  git.environment = environment();
  return git;
}

namespace {

// Skipping the leading options turns "--no-pager -c a=b add x" into "add x", with the key "add".
// The logs are written before the run-{key} file is sourced, so an exit in that file still leaves
// a record but skips the sleep and the canned answer. That file also sees $stub, $key and the
// arguments.
constexpr std::string_view kStubScript = R"SH(#!/bin/sh
stub=$(dirname "$0")
# The hardening every run starts with, and the two checks before each run, are not the caller's.
while [ "$1" = "--no-pager" ] || [ "$1" = "-c" ]; do
  [ "$1" = "-c" ] && shift
  shift
done
case "$*" in
  "rev-parse --path-format=absolute --show-toplevel") pwd; exit 0;;
  "config --list --show-scope -z") exit 0;;
esac
{ for a in "$@"; do printf '[%s] ' "$a"; done; printf '\n'; } >> "$stub/argv.log"
pwd >> "$stub/cwd.log"
env > "$stub/env.log"
readlink /proc/self/fd/0 > "$stub/stdin.log"
key=$1
[ "$1" = "--literal-pathspecs" ] && key=$2
[ -f "$stub/run-$key" ] && . "$stub/run-$key"
[ -f "$stub/sleep-$key" ] && sleep "$(cat "$stub/sleep-$key")"
[ -f "$stub/out-$key" ] && cat "$stub/out-$key"
[ -f "$stub/err-$key" ] && cat "$stub/err-$key" >&2
[ -f "$stub/exit-$key" ] && exit "$(cat "$stub/exit-$key")"
exit 0
)SH";

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

StubGit::StubGit() {
  const fs::path script = dir() / "git";
  write_text(script, kStubScript);
  fs::permissions(script, fs::perms::owner_all);
  // The status query canonicalises the top level it is told: the working directory.
  run_first("rev-parse", "case \"$*\" in *--show-toplevel*) pwd; exit 0;; esac");
}

platform::Environment StubGit::environment() const {
  platform::Environment env;
  // The stub's folder comes first so that its git is found; the other two supply cat, sleep and
  // the rest of the script's tools.
  env.set("PATH", dir().string() + ":/usr/bin:/bin");
  env.set("HOME", dir().string());
  env.set("LANG", "C.UTF-8");
  env.set("QUILLMOX_GUI_STATE_TOKEN", "secret");
  return env;
}

GitContext StubGit::context(const fs::path& project) const {
  const std::string root = fs::canonical(project).string();
  GitContext git;
  git.project = ProjectRoot{root, project_id_of_path(root)};
  git.environment = environment();
  return git;
}

// Writes all three files each time, so a second answer for a key leaves nothing of the first; run-
// and sleep- files stay as they were.
void StubGit::answer(const std::string& key, const std::string& out, const std::string& err,
                     int exit_code) const {
  write_text(dir() / ("out-" + key), out);
  write_text(dir() / ("err-" + key), err);
  write_text(dir() / ("exit-" + key), std::to_string(exit_code));
}

void StubGit::sleep_first(const std::string& key, const std::string& seconds) const {
  write_text(dir() / ("sleep-" + key), seconds);
}

void StubGit::run_first(const std::string& key, const std::string& shell_line) const {
  write_text(dir() / ("run-" + key), shell_line + "\n");
}

std::vector<std::string> StubGit::argv_log() const {
  std::vector<std::string> lines;
  std::istringstream in(file("argv.log"));
  for (std::string line; std::getline(in, line);) {
    // The script prints a space after each argument: "add a.txt" is logged as "[add] [a.txt] " and
    // returned without the last space.
    if (line.ends_with(' ')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string StubGit::file(const std::string& name) const {
  return platform::testing::read_file(dir() / name);
}

}  // namespace quillmox::workspace::testing
