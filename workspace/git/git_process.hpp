#pragma once
// The one git layer under both git front ends, the phone's workspace service and the desktop's
// workspace panel: how git is started, hardened and bounded, the repository checks, the argument
// lists that carry request paths, the discard, and the commit message file. Each front end keeps
// only its own texts and shapes: it maps a `GitFault` to its answer and a run to its reply.
//
// A repository the user did not write is opened safely: no run of git starts a program the
// repository's own configuration names (fsmonitor, textconv, external diff, filter and merge
// drivers, signature and transport programs), and no run starts in a repository whose work tree
// lies outside the folder git is asked about.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "platform/child_command.hpp"
#include "platform/environment.hpp"
#include "platform/piped_child.hpp"

namespace quillmox::workspace {

using GitArgs = std::vector<std::string>;
// A finished git run: the exit code (128 + n for a signal n) and both streams.
using GitRun = platform::CapturedRun;

// Where git runs and what it inherits.
struct GitPlace {
  std::string dir;
  // Absent: this process's environment. The bridge variables never reach git.
  std::optional<platform::Environment> environment;
  // LC_ALL=C, for callers that read git's messages in one language.
  bool c_locale = false;
  // GIT_TERMINAL_PROMPT=0, GCM_INTERACTIVE=Never and GIT_OPTIONAL_LOCKS=0; the panel's patch runs
  // inherit the environment unchanged.
  bool quiet = true;
};

// How one run is bounded. Nothing set: no cap, no time-out, standard input on the null device.
struct GitRunOptions {
  // Written to git's standard input in the loop that drains its output.
  std::optional<std::string> input;
  // The bytes kept of each stream; more is a failure once git has ended.
  std::optional<std::size_t> output_cap;
  // The whole run, the reads after git's exit included; then git's process group is killed.
  std::optional<std::chrono::seconds> timeout;
};

enum class GitFaultKind {
  kNotInstalled,      // no program "git" on the search path
  kStartFailed,       // `start` says why
  kTimedOut,          // the time-out of the options passed
  kOutputExceeded,    // a stream went past the options' cap
  kInputFailed,       // `os_code`: the input did not all reach git
  kGitFailed,         // `run`: git ended with an exit code that refuses the operation
  kEscapesProject,    // the path leaves the project, names it whole, or passes through .git
  kNestedRepository,  // `path`: an untracked repository of its own, which a discard keeps
  kMissing,           // nothing is there to discard
  kIo,                // `os_code`: a file system call failed
  kWorkTreeOutside,   // `path`: the repository's work tree, which does not hold the project
};

struct GitFault {
  GitFaultKind kind;
  int os_code = 0;
  std::optional<platform::ChildError> start;
  GitRun run;
  std::string path;
};

template <class T>
using GitResult = base::Result<T, GitFault>;

inline constexpr std::string_view kLiteralPathspecs = "--literal-pathspecs";

// The texts both front ends answer alike.
inline constexpr std::string_view kNestedRepositoryText =
    "refusing to discard a nested repository: ";
inline constexpr std::string_view kPathRequiredText = "at least one path is required";
inline constexpr std::string_view kInvalidPatchSizeText = "invalid patch size";
inline constexpr std::string_view kBranchNameRequiredText = "branch name is required";
inline constexpr std::string_view kInvalidBranchNameText = "invalid branch name";
inline constexpr std::string_view kInvalidCommitIdText = "invalid commit id";
inline constexpr std::string_view kWorkTreeOutsideText =
    "the repository's work tree is outside the project: ";

// A patch for git apply is 1 to 2097152 bytes (2 MiB), held in memory whole.
inline constexpr std::size_t kPatchLimit = 2097152;
bool is_patch_size_allowed(std::size_t size) noexcept;

// `min_digits` to 64 ASCII hex digits, either case: never a name or an expression.
bool is_hex_commit_id(std::string_view text, std::size_t min_digits) noexcept;

// kBranchNameRequiredText for an empty name, kInvalidBranchNameText when
// "check-ref-format --branch" refuses it, none for a name git accepts.
GitResult<std::optional<std::string_view>> branch_name_refusal(const GitPlace& place,
                                                               std::string_view name,
                                                               const GitRunOptions& options);

// A configuration key set for one run, above every file git reads.
struct GitConfigOverride {
  std::string key;
  std::string value;
  friend bool operator==(const GitConfigOverride&, const GitConfigOverride&) = default;
};

// What `git config --list --show-scope -z` lists as the repository's own (local and worktree
// scope, included files too) and names a program, set back to the user's value from the other
// scopes or, without one, to git's default or nothing: filter drivers, merge drivers, the ssh,
// askpass, editor and signing programs, credential helpers.
std::vector<GitConfigOverride> local_program_overrides(std::string_view listing);

// "git" in `place.dir` with `args`, hardened: no pager, no fsmonitor, no signature shown, no ext
// transport, no implicit bare repository, no replace refs or grafts, --no-textconv and
// --no-ext-diff on every command that can print a patch, git's own upload and receive packs for
// fetch, pull and push, and `overrides` above the repository's configuration. Quiet unless asked
// otherwise (no prompt can wait for an answer, and a background read must not hold the index lock
// the user's or an agent's own git needs), with LC_ALL=C when asked.
platform::ChildCommand git_command_in(const GitPlace& place, const GitArgs& args,
                                      const std::vector<GitConfigOverride>& overrides);

// Runs git to its end, in a session of its own (no terminal to prompt on). Before it, two
// hardened runs that start nothing: the work tree git reports must be `place.dir` or hold it
// (kWorkTreeOutside otherwise), and the repository's configuration is read for the programs it
// names, which the run then overrides (a listing git refuses is kGitFailed). The exit code is not
// judged; a start failure, the time-out, a stream over the cap and input that did not reach git
// are faults. Once git has exited, what is still coming is read until the time-out, or for 2 s
// when there is none, so a helper holding git's pipes cannot hang the caller.
GitResult<GitRun> run_git_process(const GitPlace& place, const GitArgs& args,
                                  GitRunOptions options = {});

// Exit code 0, or kGitFailed with the run.
GitResult<GitRun> run_git_succeeding(const GitPlace& place, const GitArgs& args,
                                     GitRunOptions options = {});

// Whether `place` lies in a git repository (rev-parse --git-dir).
GitResult<bool> is_git_repository(const GitPlace& place, const GitRunOptions& options);

// The canonical top level of the work tree `place` lies in; none outside a work tree.
GitResult<std::optional<std::string>> git_top_level(const GitPlace& place,
                                                    const GitRunOptions& options);

// Whether HEAD names a commit (a new repository has none).
GitResult<bool> has_head_commit(const GitPlace& place, const GitRunOptions& options);

// --literal-pathspecs, `leading`, "--" and the paths: a page or request path is a name, never a
// pathspec with magic.
GitArgs literal_path_args(const GitArgs& leading, const std::vector<std::string>& paths);

// Unstaging: "restore" "--staged" with a HEAD commit, else "rm" "--cached" "--quiet"
// "--ignore-unmatch", which leaves the files in the working tree.
GitArgs unstage_leading_args(bool has_head);

// "apply" "--recount" "--whitespace=nowarn", then "--cached" and "--reverse" when set.
GitArgs apply_patch_args(bool cached, bool reverse);

// The staged paths of the repository at `top` (both sides of a rename) that do not lie below
// `position` ("a/b", components relative to the top); a commit from a project below the top must
// not take them along.
GitResult<std::vector<std::string>> staged_paths_outside(const GitPlace& top,
                                                         std::string_view position,
                                                         const GitRunOptions& options);

// The components of `path` after those of `base`, joined by "/"; "/" and "\" both separate,
// empty components are dropped. None when `base` is not a leading part of `path` by whole
// components.
std::optional<std::string> path_below(std::string_view path, std::string_view base);

// A request path a discard may act on: not the project itself, no ".git" component in any letter
// case. "/" separates (the path is normalised first).
bool is_discardable_path(std::string_view path);

// One path of a discard, in the project at `place.dir` (canonical): a path git knows is restored
// from the index; an untracked one is deleted, the entry itself (a link as a link, only when it
// leads inside: ProjectDirectory's rule), reached from the root by descriptors through no link,
// never inside or holding another repository. Faults:
// kEscapesProject (also a link that leads outside), kNestedRepository, kMissing (nothing there,
// or a link to nothing), kIo, kGitFailed and the runner's.
GitResult<void> discard_git_path(const GitPlace& place, const std::string& path,
                                 const GitRunOptions& options);

// A commit message in a file of its own, removed when the object goes.
class CommitMessageFile {
 public:
  explicit CommitMessageFile(std::string path) : path_(std::move(path)) {}
  CommitMessageFile(CommitMessageFile&& other) noexcept;
  CommitMessageFile& operator=(CommitMessageFile&&) = delete;
  ~CommitMessageFile();
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// `name(stamp)` in `dir`, created exclusively, without following a link and with mode 0600
// (nothing planted at the name is written through, and no one else reads it), holding `message`
// as it is. A name already taken is retried with a later stamp, 16 times at most.
base::Result<CommitMessageFile, std::error_code> create_commit_message_file(
    std::string_view dir, std::string_view message,
    const std::function<std::string(std::uint64_t)>& name,
    const std::function<std::uint64_t()>& stamp);

// $TMPDIR of `environment` (this process's when absent), else /tmp.
std::string temporary_directory(const std::optional<platform::Environment>& environment);

}  // namespace quillmox::workspace
