#pragma once
// A workspace request of the paired app: the envelope (request id, project, deadline, optional
// idempotency key) around one operation, the operation tag {"op", "args"} with its 31
// operations, and the argument record of each operation that takes one. Each operation's value
// type is an alternative of `WorkspaceRequest` at the operation's index; the six operations
// without arguments are empty structs.
//
// Decoding takes more than writing puts out: keys by index, skipped keys, the tag record in
// either key order (the arguments are buffered when they come first, and then read by the
// buffered twin of each reader) and the envelope and tag record in array form. Argument records
// are maps only. Nothing here checks content (paths, ids, sizes): the workspace service does.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/msgpack/buffered_value.hpp"
#include "protocol/msgpack/enum_table.hpp"
#include "protocol/msgpack/reader.hpp"
#include "protocol/msgpack/writer.hpp"

namespace quillmox::protocol {

using msgpack::BufferedValue;
using msgpack::Reader;
using msgpack::Result;
using msgpack::Status;
using msgpack::Writer;

// ---- Enumerations without data ----

enum class ImageVariant : std::uint8_t { kThumbnail, kOriginal };
enum class GitRemoteKind : std::uint8_t { kFetch, kPull, kPush };
enum class GitCommitActionKind : std::uint8_t { kRevert, kCherryPick };
enum class GitResetMode : std::uint8_t { kSoft, kMixed, kHard };

const msgpack::EnumTable& image_variant_table();
const msgpack::EnumTable& git_remote_kind_table();
const msgpack::EnumTable& git_commit_action_kind_table();
const msgpack::EnumTable& git_reset_mode_table();

// A member by its exact name; else the unknown-variant error (bad UTF-8 shown as U+FFFD).
Result<ImageVariant> identify_image_variant(std::string_view name_bytes);
Result<GitRemoteKind> identify_git_remote_kind(std::string_view name_bytes);
Result<GitCommitActionKind> identify_git_commit_action_kind(std::string_view name_bytes);
Result<GitResetMode> identify_git_reset_mode(std::string_view name_bytes);

// One member from the stream: a name or an index, or a one-entry map from either to nil.
Result<ImageVariant> decode_image_variant_from_stream(Reader& r);
Result<GitRemoteKind> decode_git_remote_kind_from_stream(Reader& r);
Result<GitCommitActionKind> decode_git_commit_action_kind_from_stream(Reader& r);
Result<GitResetMode> decode_git_reset_mode_from_stream(Reader& r);

// ---- The diff target ----

namespace git_diff_target {
struct WorkingTree {
  friend bool operator==(const WorkingTree&, const WorkingTree&) = default;
};
struct Staged {
  friend bool operator==(const Staged&, const Staged&) = default;
};
struct Path {
  std::string path;
  bool staged = false;
  friend bool operator==(const Path&, const Path&) = default;
};
struct Commit {
  std::string oid;
  friend bool operator==(const Commit&, const Commit&) = default;
};
}  // namespace git_diff_target

// "kind"-tagged: {"kind": "path", "path": ..., "staged": ...}; index = the kind's index.
using GitDiffTarget = std::variant<git_diff_target::WorkingTree, git_diff_target::Staged,
                                   git_diff_target::Path, git_diff_target::Commit>;

const msgpack::EnumTable& git_diff_target_kind_table();
Result<std::size_t> identify_git_diff_target_kind(std::string_view name);
Result<std::size_t> identify_git_diff_target_kind_bytes(std::span<const std::uint8_t> name);
Result<std::size_t> identify_git_diff_target_kind_from_stream(Reader& r);
Result<std::size_t> identify_git_diff_target_kind_from_buffered(const BufferedValue& v);
Result<GitDiffTarget> decode_git_diff_target_from_stream(Reader& r);
Result<GitDiffTarget> decode_git_diff_target_from_buffered(const BufferedValue& v);
// The rest of a target (a buffered map or sequence) after its kind.
Result<git_diff_target::Path> decode_git_diff_target_path_fields(const BufferedValue& rest);
Result<git_diff_target::Commit> decode_git_diff_target_commit_fields(const BufferedValue& rest);
void write_git_diff_target(Writer& w, const GitDiffTarget& target);

// ---- The operations ----

namespace workspace_op {
#define QM_WORKSPACE_OP_EQ(T) friend bool operator==(const T&, const T&) = default
struct Capabilities {
  QM_WORKSPACE_OP_EQ(Capabilities);
};
struct Cancel {
  std::string target_request_id;
  QM_WORKSPACE_OP_EQ(Cancel);
};
struct ListDirectory {
  std::string path;
  std::uint16_t offset = 0;
  std::uint16_t limit = 0;
  QM_WORKSPACE_OP_EQ(ListDirectory);
};
struct SearchFiles {
  std::string query;
  std::uint16_t limit = 0;
  QM_WORKSPACE_OP_EQ(SearchFiles);
};
struct ReadFile {
  std::string path;
  std::uint32_t max_bytes = 0;
  ImageVariant image_variant = ImageVariant::kThumbnail;
  QM_WORKSPACE_OP_EQ(ReadFile);
};
struct GitSummary {
  QM_WORKSPACE_OP_EQ(GitSummary);
};
struct GitStatus {
  QM_WORKSPACE_OP_EQ(GitStatus);
};
struct GitDiff {
  GitDiffTarget target;
  std::optional<std::string> cursor;
  std::uint32_t max_bytes = 0;
  QM_WORKSPACE_OP_EQ(GitDiff);
};
struct GitHistory {
  std::string query;
  std::string author;
  std::string reference;
  std::optional<std::string> cursor;
  std::uint16_t limit = 0;
  QM_WORKSPACE_OP_EQ(GitHistory);
};
struct GitCommitDetail {
  std::string oid;
  std::optional<std::string> cursor;
  std::uint32_t max_bytes = 0;
  QM_WORKSPACE_OP_EQ(GitCommitDetail);
};
struct GitListRefs {
  QM_WORKSPACE_OP_EQ(GitListRefs);
};
struct GitStage {
  std::vector<std::string> paths;
  QM_WORKSPACE_OP_EQ(GitStage);
};
struct GitUnstage {
  std::vector<std::string> paths;
  QM_WORKSPACE_OP_EQ(GitUnstage);
};
struct GitDiscard {
  std::vector<std::string> paths;
  QM_WORKSPACE_OP_EQ(GitDiscard);
};
struct GitApplyPatch {
  std::string patch;
  bool reverse = false;
  bool cached = false;
  QM_WORKSPACE_OP_EQ(GitApplyPatch);
};
struct GitCheckout {
  std::string reference;
  QM_WORKSPACE_OP_EQ(GitCheckout);
};
struct GitCreateBranch {
  std::string name;
  std::string start_point;  // empty when the request names none
  QM_WORKSPACE_OP_EQ(GitCreateBranch);
};
struct GitRenameBranch {
  std::string name;
  QM_WORKSPACE_OP_EQ(GitRenameBranch);
};
struct GitDeleteBranch {
  std::string name;
  bool force = false;
  QM_WORKSPACE_OP_EQ(GitDeleteBranch);
};
struct GitCreateTag {
  std::string name;
  std::string target;
  QM_WORKSPACE_OP_EQ(GitCreateTag);
};
struct GitCommit {
  std::string message;
  bool amend = false;
  bool push_after = false;
  QM_WORKSPACE_OP_EQ(GitCommit);
};
struct GitRemote {
  GitRemoteKind kind = GitRemoteKind::kFetch;
  QM_WORKSPACE_OP_EQ(GitRemote);
};
struct GitCommitAction {
  GitCommitActionKind kind = GitCommitActionKind::kRevert;
  std::string oid;
  QM_WORKSPACE_OP_EQ(GitCommitAction);
};
struct GitReset {
  std::string oid;
  GitResetMode mode = GitResetMode::kSoft;
  QM_WORKSPACE_OP_EQ(GitReset);
};
struct ShellList {
  QM_WORKSPACE_OP_EQ(ShellList);
};
struct ShellCreate {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  QM_WORKSPACE_OP_EQ(ShellCreate);
};
struct ShellInput {
  std::string shell_id;
  std::uint64_t input_seq = 0;
  std::vector<std::uint8_t> bytes;
  QM_WORKSPACE_OP_EQ(ShellInput);
};
struct ShellResize {
  std::string shell_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  QM_WORKSPACE_OP_EQ(ShellResize);
};
struct ShellSnapshot {
  std::string shell_id;
  std::uint64_t after_output_seq = 0;
  QM_WORKSPACE_OP_EQ(ShellSnapshot);
};
struct ShellClose {
  std::string shell_id;
  QM_WORKSPACE_OP_EQ(ShellClose);
};
struct ShellCloseAll {
  QM_WORKSPACE_OP_EQ(ShellCloseAll);
};
#undef QM_WORKSPACE_OP_EQ
}  // namespace workspace_op

// The operation; its index is the operation's index on the wire.
using WorkspaceRequest =
    std::variant<workspace_op::Capabilities, workspace_op::Cancel, workspace_op::ListDirectory,
                 workspace_op::SearchFiles, workspace_op::ReadFile, workspace_op::GitSummary,
                 workspace_op::GitStatus, workspace_op::GitDiff, workspace_op::GitHistory,
                 workspace_op::GitCommitDetail, workspace_op::GitListRefs, workspace_op::GitStage,
                 workspace_op::GitUnstage, workspace_op::GitDiscard, workspace_op::GitApplyPatch,
                 workspace_op::GitCheckout, workspace_op::GitCreateBranch,
                 workspace_op::GitRenameBranch, workspace_op::GitDeleteBranch,
                 workspace_op::GitCreateTag, workspace_op::GitCommit, workspace_op::GitRemote,
                 workspace_op::GitCommitAction, workspace_op::GitReset, workspace_op::ShellList,
                 workspace_op::ShellCreate, workspace_op::ShellInput, workspace_op::ShellResize,
                 workspace_op::ShellSnapshot, workspace_op::ShellClose,
                 workspace_op::ShellCloseAll>;
inline constexpr std::size_t kWorkspaceOperationCount = std::variant_size_v<WorkspaceRequest>;

namespace enum_names {
// Wire names, index order.
inline constexpr std::array<std::string_view, kWorkspaceOperationCount> kWorkspaceOperation = {
    "capabilities",      "cancel",
    "list_directory",    "search_files",
    "read_file",         "git_summary",
    "git_status",        "git_diff",
    "git_history",       "git_commit_detail",
    "git_list_refs",     "git_stage",
    "git_unstage",       "git_discard",
    "git_apply_patch",   "git_checkout",
    "git_create_branch", "git_rename_branch",
    "git_delete_branch", "git_create_tag",
    "git_commit",        "git_remote",
    "git_commit_action", "git_reset",
    "shell_list",        "shell_create",
    "shell_input",       "shell_resize",
    "shell_snapshot",    "shell_close",
    "shell_close_all"};
// The variant names used in error texts ("unit variant WorkspaceRequest::GitSummary").
inline constexpr std::array<std::string_view, kWorkspaceOperationCount> kWorkspaceOperationVariant =
    {"Capabilities", "Cancel",          "ListDirectory",   "SearchFiles",     "ReadFile",
     "GitSummary",   "GitStatus",       "GitDiff",         "GitHistory",      "GitCommitDetail",
     "GitListRefs",  "GitStage",        "GitUnstage",      "GitDiscard",      "GitApplyPatch",
     "GitCheckout",  "GitCreateBranch", "GitRenameBranch", "GitDeleteBranch", "GitCreateTag",
     "GitCommit",    "GitRemote",       "GitCommitAction", "GitReset",        "ShellList",
     "ShellCreate",  "ShellInput",      "ShellResize",     "ShellSnapshot",   "ShellClose",
     "ShellCloseAll"};
}  // namespace enum_names

const msgpack::EnumTable& workspace_operation_table();
std::string_view workspace_operation_name(const WorkspaceRequest& request);
// Whether the operation at `index` carries no argument record.
bool is_unit_workspace_operation(std::size_t index);

struct WorkspaceRequestEnvelope {
  std::string request_id;
  std::string project_id;
  std::uint64_t deadline_unix_ms = 0;
  std::optional<std::string> idempotency_key;
  WorkspaceRequest operation;
  friend bool operator==(const WorkspaceRequestEnvelope&,
                         const WorkspaceRequestEnvelope&) = default;
};

// ---- Writing ----

// The map of five entries; an absent idempotency key is written as nil.
Status write_workspace_request_envelope(Writer& w, const WorkspaceRequestEnvelope& envelope);
// The key "operation", then {"op": name} or {"op": name, "args": record}.
Status write_workspace_operation_field(Writer& w, const WorkspaceRequest& request);
// The argument record alone (nothing for an operation without one).
void write_workspace_request_args(Writer& w, const WorkspaceRequest& request);

// ---- Reading ----

Result<WorkspaceRequestEnvelope> decode_workspace_request_envelope(Reader& r);
// The envelope's field by key name: 0 to 4, or 5 for an ignored key.
std::size_t identify_workspace_request_envelope_field(std::string_view key_bytes);
// A bin met where the envelope is due, read as the sequence of its bytes; it always fails.
Status decode_workspace_request_envelope_from_byte_seq(std::span<const std::uint8_t> bytes);

// One tag record, in any accepted form.
Result<WorkspaceRequest> decode_workspace_request(Reader& r);
// A bin met where the tag record is due, read as [op, args] over its bytes; it always fails.
Status decode_workspace_request_from_byte_seq(std::span<const std::uint8_t> bytes);
// The value of "op": an identifier, or a one-entry map from one to nil.
Result<std::size_t> read_workspace_request_op_value(Reader& r);
// A bare identifier: a name (str or bin) or an index.
Result<std::size_t> identify_workspace_request_op_from_stream(Reader& r);
Result<std::size_t> identify_workspace_request_op(std::string_view name);
Result<std::size_t> identify_workspace_request_op_bytes(std::span<const std::uint8_t> name);
Result<std::size_t> identify_workspace_request_op_index(std::uint64_t index);

// The value of "args" for the operation at `index`: straight from the input, or buffered.
Result<WorkspaceRequest> decode_workspace_request_args_from_stream(std::size_t index, Reader& r);
Result<WorkspaceRequest> decode_workspace_request_args_from_buffered(std::size_t index,
                                                                     const BufferedValue& v);

// An argument record's field by key name (compared byte for byte): its position, or the field
// count for an ignored key. 0 for an operation without arguments.
std::size_t identify_workspace_request_args_field(std::size_t index, std::string_view key_bytes);

}  // namespace quillmox::protocol
