// Where each of the app's operations goes, and the few argument checks the dispatcher makes itself.
#include <array>
#include <string_view>
#include <utility>

#include "protocol/workspace/payloads.hpp"
#include "protocol/workspace/response.hpp"
#include "workspace/directory_listing.hpp"
#include "workspace/executor/workspace_executor.hpp"
#include "workspace/git/git_commands.hpp"
#include "workspace/git/git_mutations.hpp"
#include "workspace/git/git_queries.hpp"
#include "workspace/git/git_remote.hpp"
#include "workspace/git/git_status.hpp"

namespace quillmox::workspace {
namespace {

namespace op = protocol::workspace_op;
using protocol::GitProgressEvent;
using protocol::GitRemoteKind;
using protocol::WorkspaceErrorCode;
using Kind = protocol::WorkspaceResponseKind;
using Answer = protocol::WorkspaceResult;

// The app plans its paging and previews by these numbers, so a change here must match what the
// handlers really enforce; a test pins each value.
const protocol::WorkspaceCapabilities kCapabilities{.files = true,
                                                    .git_read = true,
                                                    .git_write = true,
                                                    .shell = true,
                                                    .directory_page_size = 100,
                                                    .directory_entry_limit = 1000,
                                                    .git_history_page_size = 20,
                                                    .text_preview_limit = 524288,
                                                    .image_preview_limit = 1048576,
                                                    .shell_limit = 3};
// The same text and image limits the capabilities advertise.
const PreviewLimits kPreviewLimits{
    .text_limit = 524288, .image_limit = 1048576, .database_limit = 67108864};

// Indexed by the numeric value of GitRemoteKind, so the order here must follow the order of that
// enum.
constexpr std::array<std::string_view, 3> kRemoteLabels = {"Fetch", "Pull", "Push"};

// Turns a handler's typed result into the wire answer: an error passes through unchanged, a value
// is wrapped as the payload of kind K. The result is taken by value so that large payloads are
// moved, not copied.
template <Kind K, class T>
Answer answer(WorkspaceResult<T> result) {
  if (!result) return std::move(result.error());
  return protocol::make_workspace_response<K>(std::move(*result));
}

// For operations with nothing to report: a default-built response is the plain acknowledgement, so
// success carries no payload.
Answer ack(const WorkspaceResult<void>& result) {
  if (!result) return result.error();
  return protocol::WorkspaceResponse{};
}

Answer mutation(WorkspaceResult<protocol::GitMutationResult> result) {
  return answer<Kind::kGitMutation>(std::move(result));
}

// Git would read a leading '-' as an option, so a ref such as "-f" must be refused before it
// reaches a command line. The empty test comes first because front() on an empty view is
// undefined.
bool empty_or_option(std::string_view text) { return text.empty() || text.front() == '-'; }

std::string_view remote_label(GitRemoteKind kind) {
  return kRemoteLabels[static_cast<std::size_t>(kind)];
}

// Progress events share one id of their own, taken before the operation starts; the answer keeps
// the "git-" id of the mutation.
Answer remote_with_progress(WorkspaceExecutor& service, GitRemoteKind kind) {
  // For a fetch at 1700000000000 ms this gives "Fetch-1700000000000"; when the wall clock has no
  // value the number is 0. The id is made of kind and millisecond alone, so two fetches in the
  // same millisecond share it.
  const std::string operation_id =
      std::string(remote_label(kind)) + "-" + std::to_string(service.wall_unix_ms().value_or(0));
  // Returns only once the git command is over, so the events below report its output afterwards,
  // not while it runs.
  WorkspaceResult<GitRemoteOutcome> outcome = handle_git_remote(service.git(), kind);
  if (!outcome) {
    // A failure gives this single closing event and no output lines. The message is copied into it
    // first, because the error itself is moved into the answer right after.
    service.events().emit_workspace_event(GitProgressEvent{
        operation_id, "completed",
        "[" + std::string(remote_label(kind)) + "] FAILED \xC2\xB7 " + outcome.error().message, 100,
        true, false});
    return std::move(outcome.error());
  }
  const std::size_t count = outcome->lines.size();
  // One event for each output line. With three lines, the first two are "summary" without percent
  // or success, and the third is "completed" with 100 and true. With no lines, no event is emitted
  // at all.
  for (std::size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    service.events().emit_workspace_event(
        GitProgressEvent{operation_id, last ? "completed" : "summary", std::move(outcome->lines[i]),
                         last ? std::optional<std::uint8_t>(100) : std::nullopt, last,
                         last ? std::optional<bool>(true) : std::nullopt});
  }
  // The loop moved only the lines out of the outcome; its result is still whole here.
  return mutation(std::move(outcome->result));
}

// One overload per operation, in the wire order of the operations.
struct Router {
  // Borrowed for the length of one visit; the router owns nothing and keeps no state between
  // requests.
  WorkspaceExecutor& service;

  Answer operator()(const op::Capabilities&) const {
    return protocol::make_workspace_response<Kind::kCapabilities>(kCapabilities);
  }
  // Nothing is stopped: the targeted request still completes.
  Answer operator()(const op::Cancel&) const { return ack({}); }
  Answer operator()(const op::ListDirectory& a) const {
    return answer<Kind::kDirectory>(
        list_project_directory(service.files(), a.path, a.offset, a.limit));
  }
  Answer operator()(const op::SearchFiles& a) const {
    return answer<Kind::kFileSearch>(search_project_files(service.files(), a.query, a.limit));
  }
  Answer operator()(const op::ReadFile& a) const {
    // The previewer is optional: a service built without one refuses each file read, and a retry
    // would not help, hence the false.
    if (!service.previewer())
      return workspace_error(WorkspaceErrorCode::kUnsupported, kPreviewUnavailableText, false);
    // The app's max_bytes does not lift the fixed limits: a text file of 600000 bytes asked for
    // with max_bytes 1000000 is still answered as too large, with 524288 as the limit.
    return answer<Kind::kFile>(
        service.previewer()(service.files(), a.path, a.max_bytes, a.image_variant, kPreviewLimits));
  }
  Answer operator()(const op::GitSummary&) const {
    return answer<Kind::kGitSummary>(handle_git_summary(service.git()));
  }
  Answer operator()(const op::GitStatus&) const {
    return answer<Kind::kGitStatus>(handle_git_status(service.git()));
  }
  Answer operator()(const op::GitDiff& a) const {
    return answer<Kind::kGitDiff>(handle_git_diff(service.git(), a.target, a.cursor, a.max_bytes));
  }
  Answer operator()(const op::GitHistory& a) const {
    return answer<Kind::kGitHistory>(
        handle_git_history(service.git(), a.query, a.author, a.reference, a.cursor, a.limit));
  }
  Answer operator()(const op::GitCommitDetail& a) const {
    return answer<Kind::kGitCommitDetail>(
        handle_git_commit_detail(service.git(), a.oid, a.cursor, a.max_bytes));
  }
  Answer operator()(const op::GitListRefs&) const {
    return answer<Kind::kGitRefs>(handle_git_list_refs(service.git()));
  }
  Answer operator()(const op::GitStage& a) const {
    return mutation(run_git_path_mutation(service.git(), stage_leading_args(), a.paths));
  }
  Answer operator()(const op::GitUnstage& a) const {
    return mutation(handle_git_unstage(service.git(), a.paths));
  }
  Answer operator()(const op::GitDiscard& a) const {
    return mutation(handle_git_discard(service.git(), a.paths));
  }
  Answer operator()(const op::GitApplyPatch& a) const {
    return mutation(handle_git_apply_patch(service.git(), a.patch, a.cached, a.reverse));
  }
  Answer operator()(const op::GitCheckout& a) const {
    // Checked here because the reference goes straight into the argument list of the command.
    if (empty_or_option(a.reference)) return invalid_request_error(kInvalidRefText);
    return mutation(run_git_mutation(service.git(), switch_args(a.reference, false)));
  }
  Answer operator()(const op::GitCreateBranch& a) const {
    return mutation(handle_git_create_branch(service.git(), a.name, a.start_point));
  }
  Answer operator()(const op::GitRenameBranch& a) const {
    // An empty name is refused before git is run. The check must pass first, as the name becomes
    // an argument of the command below.
    if (WorkspaceResult<void> checked = check_branch_name(service.git(), a.name); !checked)
      return checked.error();
    // Only the new name is passed: the branch that is checked out is the one renamed.
    return mutation(run_git_mutation(service.git(), rename_branch_args(a.name)));
  }
  Answer operator()(const op::GitDeleteBranch& a) const {
    if (WorkspaceResult<void> checked = check_branch_name(service.git(), a.name); !checked)
      return checked.error();
    return mutation(run_git_mutation(service.git(), delete_branch_args(a.name, a.force)));
  }
  Answer operator()(const op::GitCreateTag& a) const {
    // Both values end up as arguments of one command, so either of them could be taken for an
    // option.
    if (empty_or_option(a.name) || empty_or_option(a.target))
      return invalid_request_error(kInvalidTagText);
    return mutation(run_git_mutation(service.git(), tag_args(a.name, a.target)));
  }
  // With push_after the push's outcome is the answer (the commit stays made); no events.
  Answer operator()(const op::GitCommit& a) const {
    WorkspaceResult<protocol::GitMutationResult> committed =
        handle_git_commit(service.git(), a.message, a.amend);
    // A failed commit ends here, so nothing is pushed after it; without push_after the commit's
    // own result is the answer.
    if (!committed || !a.push_after) return mutation(std::move(committed));
    WorkspaceResult<GitRemoteOutcome> pushed =
        handle_git_remote(service.git(), GitRemoteKind::kPush);
    // The app sees only the push error, though the commit exists by now. Sending the same commit
    // request again would therefore not simply repeat the push.
    if (!pushed) return std::move(pushed.error());
    return mutation(std::move(pushed->result));
  }
  Answer operator()(const op::GitRemote& a) const { return remote_with_progress(service, a.kind); }
  Answer operator()(const op::GitCommitAction& a) const {
    return mutation(handle_git_commit_action(service.git(), a.kind, a.oid));
  }
  Answer operator()(const op::GitReset& a) const {
    return mutation(handle_git_reset(service.git(), a.oid, a.mode));
  }
  Answer operator()(const op::ShellList&) const {
    // Listing cannot fail, so the plain list is wrapped as a success to fit the shared helper.
    return answer<Kind::kShellList>(
        WorkspaceResult<std::vector<ShellDescriptor>>(service.shells().list_shells()));
  }
  Answer operator()(const op::ShellCreate& a) const {
    return answer<Kind::kShellCreated>(service.shells().create_workspace_shell(a.cols, a.rows));
  }
  // The running shell's input, size and screen travel in the terminal stream.
  Answer operator()(const op::ShellInput&) const { return shell_sync_refused(); }
  Answer operator()(const op::ShellResize&) const { return shell_sync_refused(); }
  Answer operator()(const op::ShellSnapshot&) const { return shell_sync_refused(); }
  Answer operator()(const op::ShellClose& a) const {
    return ack(service.shells().close_shell(a.shell_id));
  }
  Answer operator()(const op::ShellCloseAll&) const {
    return ack(service.shells().close_all_shells());
  }

  // Refuses without looking at the shell id, so an unknown shell gets the same answer as a running
  // one.
  static Answer shell_sync_refused() {
    return workspace_error(WorkspaceErrorCode::kUnsupported, kShellSyncRefusedText, false);
  }
};

}  // namespace

// Picks the overload by the type held in the request. Each type the variant can hold needs an
// overload above, or the visit does not compile, so an operation cannot be left without a route
// unnoticed.
protocol::WorkspaceResult route_workspace_operation(WorkspaceExecutor& service,
                                                    const protocol::WorkspaceRequest& operation) {
  return std::visit(Router{service}, operation);
}

}  // namespace quillmox::workspace
