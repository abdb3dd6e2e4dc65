/*
 * Runs git as a child process and turns each outcome into a `GitRun` or a `GitFault`. A command
 * passes through `run_git_process`, which first asks git for its work tree and its configuration
 * listing and then starts the command with the overrides drawn from that listing. Those two checks
 * and the command itself share `run_hardened`, which builds the child through `git_command_in`,
 * bounds it and sorts its failures. The query functions read exit codes on top of this, while the
 * argument builders, the path comparison and the commit message file hold no state between calls.
 */
#include "workspace/git/git_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <utility>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "workspace/git_output.hpp"
#include "workspace/project_paths.hpp"

namespace quillmox::workspace {
namespace {

// Bounds the search for a free name in `create_commit_message_file`; once all of them are taken
// the caller gets EEXIST.
constexpr int kMessageFileAttempts = 16;

// For faults that carry no child error, run or path; the places that have one of these build the
// `GitFault` themselves.
tl::unexpected<GitFault> fault(GitFaultKind kind, int os_code = 0) {
  return tl::unexpected(GitFault{kind, os_code, std::nullopt, {}, {}});
}

tl::unexpected<GitFault> start_fault(platform::ChildError error) {
  if (error.kind == platform::ChildErrorKind::kProgramNotFound) {
    return fault(GitFaultKind::kNotInstalled);
  }
  // Read before `error` is moved into the fault, so the number never comes from a moved-from
  // object.
  const int os_code = error.os_code;
  return tl::unexpected(GitFault{GitFaultKind::kStartFailed, os_code, std::move(error), {}, {}});
}

// The views point into `path`, so the text behind it must outlive the result. "/a//b/" gives "a"
// and "b": a component is kept only when it has at least one character.
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character, so that the end of the text closes a final component
  // that has no separator after it.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Copies into an owned string because the trimmed view refers to the temporary that `utf8_lossy`
// returns, which is gone after this statement.
std::string trimmed_output(const GitRun& run) {
  return std::string(base::trim_white_space(base::utf8_lossy(run.output)));
}

// The generic category makes errno values comparable with `std::errc`.
std::error_code os_error(int code) { return std::error_code(code, std::generic_category()); }

// A single write may take only part of the bytes, so the rest is offered again until none is left.
// A signal that interrupts the call before anything is written is no failure.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A write that takes nothing is reported as EIO, since errno is not set for it and trying
    // again could loop for ever.
    if (written <= 0) return os_error(written < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Before every command: nothing the repository names may run, and no signature is checked.
const GitArgs kHardeningArgs = {"--no-pager",
                                "-c",
                                "core.fsmonitor=false",
                                "-c",
                                "log.showSignature=false",
                                "-c",
                                "protocol.ext.allow=never",
                                "-c",
                                "safe.bareRepository=explicit",
                                "-c",
                                "advice.graftFileDeprecated=false",
                                "-c",
                                "diff.ignoreSubmodules=dirty"};

// What a command is given right after its name so that the repository's configuration names
// none of its programs: patches without textconv or external diff programs, and the other side
// of a fetch or push started as git's own (a remote's uploadpack or receivepack of the
// configuration would run here for a remote on this machine, and cannot be overridden there).
// A submodule's work tree is not looked into for uncommitted changes: git would run a status in
// it under the submodule's own configuration, whose programs no setting here reaches (its commit
// changes still show).
struct CommandGuard {
  std::string_view command;
  // Unused places hold an empty string, which `with_repository_programs_off` drops, so git never
  // receives an empty argument from here.
  std::array<std::string_view, 3> options;
};
constexpr std::string_view kSubmoduleCommitsOnly = "--ignore-submodules=dirty";
// Looked up by the exact command name; a command without an entry keeps its arguments unchanged,
// so a newly used command that prints patches or talks to a remote needs one. The array size is
// written out and must grow with the list.
constexpr std::array<CommandGuard, 11> kCommandGuards{{
    {"diff", {"--no-textconv", "--no-ext-diff", kSubmoduleCommitsOnly}},
    {"show", {"--no-textconv", "--no-ext-diff", ""}},
    {"log", {"--no-textconv", "--no-ext-diff", ""}},
    {"diff-tree", {"--no-textconv", "--no-ext-diff", ""}},
    {"diff-index", {"--no-textconv", "--no-ext-diff", kSubmoduleCommitsOnly}},
    {"diff-files", {"--no-textconv", "--no-ext-diff", kSubmoduleCommitsOnly}},
    {"whatchanged", {"--no-textconv", "--no-ext-diff", ""}},
    {"status", {kSubmoduleCommitsOnly, "", ""}},
    {"fetch", {"--upload-pack=git-upload-pack", "", ""}},
    {"pull", {"--upload-pack=git-upload-pack", "", ""}},
    {"push", {"--receive-pack=git-receive-pack", "", ""}},
}};

// Puts the guard's options directly after the command name, ahead of the caller's own options and
// of any "--", after which git would read them as paths. {"diff", "--cached"} becomes "diff",
// "--no-textconv", "--no-ext-diff", "--ignore-submodules=dirty", "--cached".
GitArgs with_repository_programs_off(const GitArgs& args) {
  GitArgs out = args;
  // The first argument without a leading dash counts as the command. Options in front of it must
  // therefore be single words, as `kLiteralPathspecs` is: the separate value of an option such as
  // "-c" would be taken for the command name.
  const auto command = std::find_if(out.begin(), out.end(),
                                    [](const std::string& arg) { return !arg.starts_with("-"); });
  if (command == out.end()) return out;
  const auto guard = std::find_if(kCommandGuards.begin(), kCommandGuards.end(),
                                  [&](const CommandGuard& g) { return g.command == *command; });
  if (guard == kCommandGuards.end()) return out;
  GitArgs options;
  for (const std::string_view option : guard->options) {
    if (!option.empty()) options.emplace_back(option);
  }
  out.insert(command + 1, options.begin(), options.end());
  return out;
}

// The overrides as GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n after those the environment already
// holds: a key is passed whole, whatever characters its subsection has.
void set_overrides(platform::ChildCommand& command, const GitPlace& place,
                   const std::vector<GitConfigOverride>& overrides) {
  if (overrides.empty()) return;
  const platform::Environment current =
      place.environment ? *place.environment : platform::Environment::of_current_process();
  // Stays 0 when the variable is absent or does not start with a number, and numbering then begins
  // at 0. With a count of 2 in the environment and one override, the override becomes entry 2 and
  // the count is set to 3; entries 0 and 1 stay in force, and git lets the later entry win for a
  // single-valued key.
  std::size_t count = 0;
  if (const auto given = current.get("GIT_CONFIG_COUNT")) {
    std::from_chars(given->data(), given->data() + given->size(), count);
  }
  for (const GitConfigOverride& entry : overrides) {
    command.env("GIT_CONFIG_KEY_" + std::to_string(count), entry.key);
    command.env("GIT_CONFIG_VALUE_" + std::to_string(count), entry.value);
    ++count;
  }
  command.env("GIT_CONFIG_COUNT", std::to_string(count));
}

// Starts git without the work tree and configuration checks. Those checks call it directly with no
// overrides; going through `run_git_process` instead would make them call themselves without end.
GitResult<GitRun> run_hardened(const GitPlace& place, const GitArgs& args,
                               const std::vector<GitConfigOverride>& overrides,
                               GitRunOptions options) {
  platform::ChildCommand command = git_command_in(place, args, overrides);
  platform::CaptureOptions capture;
  capture.input = std::move(options.input);
  capture.output_cap = options.output_cap;
  // The cap holds for each stream on its own, so a cap of 1000 bytes can keep up to 2000 in all.
  capture.errors_cap = options.output_cap;
  if (options.timeout) {
    capture.timeout = *options.timeout;
    // A grandchild holding the pipes after git's exit is waited for until the same deadline.
    capture.drain_after_exit = *options.timeout;
  }
  auto run = platform::run_captured(command, capture);
  if (!run) return start_fault(std::move(run).error());
  // Without a time-out, pipes still held after the exit end the reading and nothing more.
  if (run->timed_out || (options.timeout && run->drain_cut_short)) {
    return fault(GitFaultKind::kTimedOut);
  }
  if (run->input_error != 0) return fault(GitFaultKind::kInputFailed, run->input_error);
  if (run->output_truncated || run->errors_truncated) return fault(GitFaultKind::kOutputExceeded);
  return std::move(*run);
}

// The work tree of the repository `place` lies in must be `place.dir` or hold it; a core.worktree
// or a .git file may put it anywhere. Outside a work tree there is nothing to check.
GitResult<void> check_work_tree(const GitPlace& place, const GitRunOptions& options) {
  QM_TRY_ASSIGN(
      const GitRun run,
      run_hardened(place, {"rev-parse", "--path-format=absolute", "--show-toplevel"}, {}, options));
  // A non-zero exit is taken as "no work tree here" and lets the command go on; a fault from the
  // run itself has already been returned above.
  if (run.status.code != 0) return {};
  const std::string reported = trimmed_output(run);
  // If the reported path cannot be made canonical the check fails, and git's own text serves only
  // to name the work tree in the fault.
  auto top = canonical_path(reported);
  const std::string& work_tree = top ? *top : reported;
  // The result is tested for presence, not content: equal paths give an empty string, which still
  // passes. With `place.dir` "/p/app", a top of "/p" gives "app" and passes, while "/q" gives
  // none. `place.dir` is compared as text, so it must be canonical already.
  if (top && path_below(place.dir, work_tree)) return {};
  return tl::unexpected(
      GitFault{GitFaultKind::kWorkTreeOutside, 0, std::nullopt, {}, base::utf8_lossy(work_tree)});
}

// What the command must set above the repository's configuration; reading it runs nothing.
GitResult<std::vector<GitConfigOverride>> repository_overrides(const GitPlace& place,
                                                               const GitRunOptions& options) {
  QM_TRY_ASSIGN(GitRun run,
                run_hardened(place, {"config", "--list", "--show-scope", "-z"}, {}, options));
  // Without a listing it is unknown which programs need overriding, so the command is not started
  // at all.
  if (run.status.code != 0) {
    return tl::unexpected(GitFault{GitFaultKind::kGitFailed, 0, std::nullopt, std::move(run), {}});
  }
  return local_program_overrides(run.output);
}

}  // namespace

platform::ChildCommand git_command_in(const GitPlace& place, const GitArgs& args,
                                      const std::vector<GitConfigOverride>& overrides) {
  platform::ChildCommand command("git");
  command.cwd(place.dir);
  if (place.environment) command.base_environment(*place.environment);
  // These come before the caller's arguments because git accepts "-c" and "--no-pager" only ahead
  // of the command name.
  command.args(kHardeningArgs);
  command.args(with_repository_programs_off(args));
  // Replacement refs and grafts would show another commit under a commit's id.
  command.env("GIT_NO_REPLACE_OBJECTS", "1");
  command.env("GIT_GRAFT_FILE", "/dev/null");
  set_overrides(command, place, overrides);
  if (place.quiet) {
    command.env("GIT_TERMINAL_PROMPT", "0");
    command.env("GCM_INTERACTIVE", "Never");
    command.env("GIT_OPTIONAL_LOCKS", "0");
  }
  if (place.c_locale) command.env("LC_ALL", "C");
  return command;
}

GitResult<GitRun> run_git_process(const GitPlace& place, const GitArgs& args,
                                  GitRunOptions options) {
  // The checks get no standard input, as it belongs to the command alone. Each run has the full
  // time-out to itself, so a limit of 10 s allows about 30 s for the whole call. The cap applies
  // to the checks too: a configuration listing larger than it ends the call with kOutputExceeded
  // before the command starts.
  const GitRunOptions checks{std::nullopt, options.output_cap, options.timeout};
  QM_TRY(check_work_tree(place, checks));
  QM_TRY_ASSIGN(const std::vector<GitConfigOverride> overrides,
                repository_overrides(place, checks));
  return run_hardened(place, args, overrides, std::move(options));
}

GitResult<GitRun> run_git_succeeding(const GitPlace& place, const GitArgs& args,
                                     GitRunOptions options) {
  QM_TRY_ASSIGN(GitRun run, run_git_process(place, args, std::move(options)));
  if (run.status.code != 0) {
    // The run moves into the fault, so a caller can still read git's exit code and messages from
    // it.
    return tl::unexpected(GitFault{GitFaultKind::kGitFailed, 0, std::nullopt, std::move(run), {}});
  }
  return run;
}

GitResult<bool> is_git_repository(const GitPlace& place, const GitRunOptions& options) {
  QM_TRY_ASSIGN(const GitRun run, run_git_process(place, {"rev-parse", "--git-dir"}, options));
  // Any non-zero exit reads as false, while a start failure, a time-out or a work tree outside the
  // folder stays a fault and is not mistaken for "no repository".
  return run.status.code == 0;
}

GitResult<std::optional<std::string>> git_top_level(const GitPlace& place,
                                                    const GitRunOptions& options) {
  QM_TRY_ASSIGN(const GitRun run,
                run_git_process(place, {"rev-parse", "--show-toplevel"}, options));
  if (run.status.code != 0) return std::nullopt;
  auto canonical = canonical_path(trimmed_output(run));
  // git named a top level that the file system could not resolve, which is an error and not the
  // same as being outside a work tree.
  if (!canonical) return fault(GitFaultKind::kIo, canonical.error().value());
  return std::optional<std::string>(std::move(*canonical));
}

GitResult<bool> has_head_commit(const GitPlace& place, const GitRunOptions& options) {
  QM_TRY_ASSIGN(const GitRun run,
                run_git_process(place, {"rev-parse", "--verify", "HEAD"}, options));
  // In a repository without commits HEAD points to a branch that does not exist yet, so "--verify"
  // ends with a non-zero exit.
  return run.status.code == 0;
}

bool is_patch_size_allowed(std::size_t size) noexcept { return size >= 1 && size <= kPatchLimit; }

// "abc123" passes with `min_digits` 4 and fails with 7; "HEAD" fails on its first letter. A
// minimum of 0 would let an empty text through.
bool is_hex_commit_id(std::string_view text, std::size_t min_digits) noexcept {
  const auto is_hex_digit = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  return text.size() >= min_digits && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), is_hex_digit);
}

// Two levels of answer: a fault means git could not be asked, a text inside a successful result is
// the refusal, and an empty optional means the name is accepted. An empty name is refused without
// starting git.
GitResult<std::optional<std::string_view>> branch_name_refusal(const GitPlace& place,
                                                               std::string_view name,
                                                               const GitRunOptions& options) {
  if (name.empty()) return std::optional<std::string_view>(kBranchNameRequiredText);
  QM_TRY_ASSIGN(
      const GitRun run,
      run_git_process(place, {"check-ref-format", "--branch", std::string(name)}, options));
  if (run.status.code != 0) return std::optional<std::string_view>(kInvalidBranchNameText);
  return std::optional<std::string_view>();
}

// The pathspec option belongs to git itself and must stand before the command name that opens
// `leading`. The "--" keeps a path such as "-x" from being read as an option.
GitArgs literal_path_args(const GitArgs& leading, const std::vector<std::string>& paths) {
  GitArgs args = {std::string(kLiteralPathspecs)};
  args.insert(args.end(), leading.begin(), leading.end());
  args.emplace_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

GitArgs unstage_leading_args(bool has_head) {
  // "restore --staged" takes the index content from HEAD and so needs a commit to read. Without
  // one, every index entry is new, and removing it from the index is the same as unstaging it.
  if (has_head) return {"restore", "--staged"};
  return {"rm", "--cached", "--quiet", "--ignore-unmatch"};
}

GitArgs apply_patch_args(bool cached, bool reverse) {
  // "--recount" makes git work out the line counts of the hunk headers itself, so a patch cut down
  // to some of its lines still applies.
  GitArgs args = {"apply", "--recount", "--whitespace=nowarn"};
  if (cached) args.emplace_back("--cached");
  if (reverse) args.emplace_back("--reverse");
  return args;
}

GitResult<std::vector<std::string>> staged_paths_outside(const GitPlace& top,
                                                         std::string_view position,
                                                         const GitRunOptions& options) {
  // Without --no-renames a staged rename lists only its new path, and a file moved in from a
  // sibling would leave the sibling with the commit unseen.
  QM_TRY_ASSIGN(
      const GitRun staged,
      run_git_succeeding(top, {"diff", "--cached", "--name-only", "--no-renames", "-z"}, options));
  std::vector<std::string> outside;
  // NUL-separated names arrive unquoted, so a path with a newline or a quote is one record and
  // compares as it is. For position "a/b", "a/b/x" is left out and "a/bc/x" is listed; an empty
  // position lists nothing, as every path lies below it.
  for (const std::string_view path : split_nul_records(staged.output)) {
    std::string text = base::utf8_lossy(path);
    if (!path_below(text, position)) outside.push_back(std::move(text));
  }
  return outside;
}

// "a/b/c" below "a" is "b/c", "ab/c" below "a" is none, and equal paths give an empty string. Only
// text is compared: "." and ".." count as ordinary components, so both paths must be normalised
// beforehand.
std::optional<std::string> path_below(std::string_view path, std::string_view base) {
  const auto parts = components_of(path);
  const auto base_parts = components_of(base);
  if (base_parts.size() > parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < base_parts.size(); ++i) {
    if (parts[i] != base_parts[i]) return std::nullopt;
  }
  std::string below;
  for (std::size_t i = base_parts.size(); i < parts.size(); ++i) {
    if (!below.empty()) below.push_back('/');
    below += base::utf8_lossy(parts[i]);
  }
  return below;
}

// The source's path is emptied explicitly, because its destructor still runs and would otherwise
// delete the file the new object now owns.
CommitMessageFile::CommitMessageFile(CommitMessageFile&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

CommitMessageFile::~CommitMessageFile() {
  // An empty path marks an object that owns no file. A failed removal is ignored, since a
  // destructor has no way to report it.
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Result<CommitMessageFile, std::error_code> create_commit_message_file(
    std::string_view dir, std::string_view message,
    const std::function<std::string(std::uint64_t)>& name,
    const std::function<std::uint64_t()>& stamp) {
  std::uint64_t last = 0;
  for (int attempt = 0; attempt < kMessageFileAttempts; ++attempt) {
    const std::uint64_t now = stamp();
    // The clock may stand still or step back between attempts, and a repeated stamp would only try
    // the taken name again. Readings of 100, 100 and 99 give the stamps 100, 101 and 102.
    last = attempt == 0 || now > last ? now : last + 1;
    std::string path = join_path(dir, name(last));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return tl::unexpected(os_error(errno));
    // Takes ownership before the first byte is written, so each error return below also removes
    // the incomplete file.
    CommitMessageFile file(std::move(path));
    const std::error_code written = write_all(fd, message);
    // Closed before either error is looked at, so the descriptor is not leaked when the write
    // failed; the write error is the one reported when both fail.
    const int closed = ::close(fd);
    if (written) return tl::unexpected(written);
    if (closed != 0) return tl::unexpected(os_error(errno));
    return file;
  }
  return tl::unexpected(os_error(EEXIST));
}

std::string temporary_directory(const std::optional<platform::Environment>& environment) {
  const platform::Environment current =
      environment ? *environment : platform::Environment::of_current_process();
  const auto dir = current.get("TMPDIR");
  // An empty TMPDIR counts as unset, as it would otherwise make the message file's directory an
  // empty path.
  return dir && !dir->empty() ? std::string(*dir) : std::string("/tmp");
}

}  // namespace quillmox::workspace
