#pragma once
// Test helpers: real repositories made with the git CLI in a temporary folder under an isolated
// environment (no global or system configuration, HOME in the folder, fixed names and dates), and
// a stub git that logs how it was run and replays canned answers.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/piped_child.hpp"
#include "platform/tests/temp_dir.hpp"
#include "workspace/git/git_runner.hpp"

namespace quillmox::workspace::testing {

namespace fs = std::filesystem;

class GitFixture {
 public:
  GitFixture();

  const fs::path& root() const { return root_; }  // the canonical temporary folder
  fs::path repo() const { return root_ / "repo"; }
  platform::Environment environment() const;

  // The real git CLI in `cwd` (the repository by default); fails the test on a non-zero exit.
  std::string git(const std::vector<std::string>& args, const fs::path& cwd = {}) const;
  platform::CapturedRun git_run(const std::vector<std::string>& args,
                                const fs::path& cwd = {}) const;
  // `git init -b main` in `dir`.
  void init(const fs::path& dir) const;

  void write(const std::string& relative, const std::string& content) const;
  std::string read(const std::string& relative) const;
  void commit_all(const std::string& message) const;
  // `content` committed as `file` on `branch` (made from HEAD when new), then back on main.
  void commit_on_branch(const std::string& branch, const std::string& file,
                        const std::string& content) const;
  // A bare repository `name` beside the repository, main pushed to it as main's upstream.
  fs::path add_bare_origin(const std::string& name) const;
  // A second clone of `origin` commits `file` and pushes: the upstream moves one commit on.
  void push_from_other_clone(const fs::path& origin, const std::string& file) const;
  // Moves a tracked file's modification time back a minute: the next status refreshes its index
  // entry, and a git allowed to take the index lock writes the index anew.
  void age(const std::string& relative) const;
  // The index file's inode: git replaces the index by renaming its lock file over it.
  ino_t index_inode() const;

  GitContext context(const fs::path& project = {}) const;

 private:
  platform::testing::TempDir dir_{"qm-git"};
  fs::path root_;
};

// A `git` shell script first on PATH. It passes over the options every run starts with and
// answers the work-tree check (its working directory) and the configuration listing (empty)
// without logging them. Each other run appends "[arg] [arg] ..." to argv.log, its working
// directory to cwd.log, and writes its environment to env.log and its stdin's target to
// stdin.log. It answers with the files out-{key}, err-{key} and exit-{key} when present, the key
// being its first argument, or the second after "--literal-pathspecs"; sleep-{key} makes it sleep
// that many seconds first.
class StubGit {
 public:
  StubGit();
  const fs::path& dir() const { return dir_.path(); }
  // PATH = the stub's folder, then /usr/bin:/bin; HOME the folder.
  platform::Environment environment() const;
  GitContext context(const fs::path& project) const;

  void answer(const std::string& key, const std::string& out, const std::string& err = {},
              int exit_code = 0) const;
  void sleep_first(const std::string& key, const std::string& seconds) const;
  void run_first(const std::string& key, const std::string& shell_line) const;
  std::vector<std::string> argv_log() const;
  std::string file(const std::string& name) const;

 private:
  platform::testing::TempDir dir_{"qm-stub-git"};
};

}  // namespace quillmox::workspace::testing
