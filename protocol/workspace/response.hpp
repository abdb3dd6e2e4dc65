#pragma once
// The answer to a workspace request: the envelope, its success-or-error result, the error with
// its code, and the union of the fifteen response kinds. The union code only frames a kind's
// payload; each kind's payload is written and read through one row of a codec table, so a kind's
// payload codec is added by filling its row.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/msgpack/buffered_value.hpp"
#include "protocol/msgpack/enum_table.hpp"
#include "protocol/msgpack/reader.hpp"
#include "protocol/msgpack/record.hpp"
#include "protocol/msgpack/writer.hpp"
#include "protocol/workspace/payloads.hpp"

namespace quillmox::protocol {

using msgpack::BufferedValue;
using msgpack::Reader;
using msgpack::Result;
using msgpack::Status;
using msgpack::Writer;

enum class WorkspaceErrorCode : std::uint8_t {
  kUnsupported,
  kInvalidRequest,
  kPermissionDenied,
  kPathOutsideProject,
  kNotFound,
  kTooLarge,
  kBinary,
  kGitNotInstalled,
  kNotGitRepository,
  kConflict,
  kTimeout,
  kBusy,
  kCancelled,
  kInternal,
};

enum class WorkspaceResponseKind : std::uint8_t {
  kCapabilities,
  kDirectory,
  kFileSearch,
  kFile,
  kGitSummary,
  kGitStatus,
  kGitDiff,
  kGitHistory,
  kGitCommitDetail,
  kGitRefs,
  kGitMutation,
  kShellList,
  kShellCreated,
  kShellSnapshot,
  kAck,
};
inline constexpr std::size_t kWorkspaceResponseKindCount = 15;

namespace enum_names {
inline constexpr std::array<std::string_view, 14> kWorkspaceErrorCode = {"unsupported",
                                                                         "invalid_request",
                                                                         "permission_denied",
                                                                         "path_outside_project",
                                                                         "not_found",
                                                                         "too_large",
                                                                         "binary",
                                                                         "git_not_installed",
                                                                         "not_git_repository",
                                                                         "conflict",
                                                                         "timeout",
                                                                         "busy",
                                                                         "cancelled",
                                                                         "internal"};
inline constexpr std::array<std::string_view, kWorkspaceResponseKindCount> kWorkspaceResponseKind =
    {"capabilities",      "directory",      "file_search",  "file",
     "git_summary",       "git_status",     "git_diff",     "git_history",
     "git_commit_detail", "git_refs",       "git_mutation", "shell_list",
     "shell_created",     "shell_snapshot", "ack"};
}  // namespace enum_names

const msgpack::EnumTable& workspace_error_code_table();
const msgpack::EnumTable& workspace_response_kind_table();
std::string_view workspace_response_kind_name(WorkspaceResponseKind kind);

struct WorkspaceError {
  WorkspaceErrorCode code = WorkspaceErrorCode::kInternal;
  std::string message;
  bool retryable = false;
  friend bool operator==(const WorkspaceError&, const WorkspaceError&) = default;
};

// The payload of every response kind, at the kind's index: the alternative held is the kind, so
// the two cannot disagree. `ack` carries nothing; shell_created and shell_snapshot carry the same
// record (alternatives are reached by index, never by type).
using WorkspacePayload =
    std::variant<WorkspaceCapabilities, DirectoryPage, FileSearchPage, FilePreview, GitSummary,
                 GitStatus, ContentPage, GitHistoryPage, GitCommitDetail, std::vector<GitRef>,
                 GitMutationResult, std::vector<ShellDescriptor>, ShellSnapshot, ShellSnapshot,
                 std::monostate>;
static_assert(std::variant_size_v<WorkspacePayload> == kWorkspaceResponseKindCount);

template <WorkspaceResponseKind K>
inline constexpr std::size_t kWorkspacePayloadIndex = static_cast<std::size_t>(K);

// The payload type of kind K.
template <WorkspaceResponseKind K>
using WorkspacePayloadOf = std::variant_alternative_t<kWorkspacePayloadIndex<K>, WorkspacePayload>;

// A response: its kind is the one of the payload it holds (`ack` by default).
struct WorkspaceResponse {
  WorkspacePayload payload{
      std::in_place_index<kWorkspacePayloadIndex<WorkspaceResponseKind::kAck>>};
  WorkspaceResponseKind kind() const { return static_cast<WorkspaceResponseKind>(payload.index()); }
};

template <WorkspaceResponseKind K>
WorkspaceResponse make_workspace_response(WorkspacePayloadOf<K> payload) {
  return WorkspaceResponse{
      WorkspacePayload(std::in_place_index<kWorkspacePayloadIndex<K>>, std::move(payload))};
}
// The payload of a response of kind K; null when the response is of another kind.
template <WorkspaceResponseKind K>
const WorkspacePayloadOf<K>* workspace_payload(const WorkspaceResponse& response) {
  return std::get_if<kWorkspacePayloadIndex<K>>(&response.payload);
}

// `Ok` (index 0) or `Err` (index 1).
using WorkspaceResult = std::variant<WorkspaceResponse, WorkspaceError>;

struct WorkspaceResponseEnvelope {
  std::string request_id;
  std::string project_id;
  WorkspaceResult result;
};

// ---- The per-kind payload seam ----

// How one kind's payload is written and read. A row left empty (no decoder) makes its kind fail
// with an internal error on both paths, and writing it fails likewise. A row reads and writes the
// payload alternative of its own kind; a decoded payload of another kind is an internal fault.
struct WorkspaceResponseKindCodec {
  // Writes the payload (the counting sink runs the same code); null: the kind has no payload.
  Status (*write)(Writer&, const WorkspacePayload&) = nullptr;
  Result<WorkspacePayload> (*decode)(Reader&) = nullptr;  // the tag came first
  Result<WorkspacePayload> (*decode_buffered)(const BufferedValue&) = nullptr;  // content first
  // Wanted when a bin byte is offered as the payload ("unit variant WorkspaceResponse::Ack").
  std::string_view byte_text;
};
using WorkspaceResponseCodecs = std::array<WorkspaceResponseKindCodec, kWorkspaceResponseKindCount>;

// The program's rows, indexed by kind.
const WorkspaceResponseCodecs& workspace_response_codecs();
// Fills the rows of every kind that carries a payload (all but `ack`); defined with the payload
// codecs.
void fill_workspace_payload_codecs(WorkspaceResponseCodecs& rows);

// ---- Writing ----

Status write_workspace_response(
    Writer& w, const WorkspaceResponse& response,
    const WorkspaceResponseCodecs& codecs = workspace_response_codecs());
void write_workspace_error(Writer& w, const WorkspaceError& error);
// The result as a one-entry map {"Ok": response} or {"Err": error}; the _field form writes the
// key "result" first.
Status write_workspace_result(Writer& w, const WorkspaceResult& result,
                              const WorkspaceResponseCodecs& codecs = workspace_response_codecs());
Status write_workspace_result_field(
    Writer& w, const WorkspaceResult& result,
    const WorkspaceResponseCodecs& codecs = workspace_response_codecs());

// {"request_id", "project_id", "result"}.
Status write_workspace_response_envelope(Writer& w, const WorkspaceResponseEnvelope& envelope);

// ---- Reading ----

Result<WorkspaceResponseEnvelope> decode_workspace_response_envelope(Reader& r);
Result<WorkspaceResult> decode_workspace_result(Reader& r);
Result<WorkspaceError> decode_workspace_error(Reader& r);
Result<WorkspaceErrorCode> decode_workspace_error_code(Reader& r);
Result<WorkspaceResponse> decode_workspace_response(
    Reader& r, const WorkspaceResponseCodecs& codecs = workspace_response_codecs());

// The value of the `kind` key: a kind identifier, or a one-entry map from it to nil.
Result<WorkspaceResponseKind> read_workspace_response_kind_value(Reader& r);
// A bare kind identifier: a name (str or bin) or an index.
Result<WorkspaceResponseKind> identify_workspace_response_kind_from_stream(Reader& r);
Result<WorkspaceResponseKind> identify_workspace_response_kind(std::string_view name);
Result<WorkspaceResponseKind> identify_workspace_response_kind_bytes(
    std::span<const std::uint8_t> name);
Result<WorkspaceResponseKind> identify_workspace_response_kind_index(std::uint64_t index);

Result<WorkspacePayload> decode_workspace_response_value_from_stream(
    WorkspaceResponseKind kind, Reader& r,
    const WorkspaceResponseCodecs& codecs = workspace_response_codecs());
Result<WorkspacePayload> decode_workspace_response_value_from_buffered(
    WorkspaceResponseKind kind, const BufferedValue& v,
    const WorkspaceResponseCodecs& codecs = workspace_response_codecs());
// A bin met where the union is expected: read as [kind, value] over its bytes; always fails.
Status decode_workspace_response_from_byte_seq(
    std::span<const std::uint8_t> bytes,
    const WorkspaceResponseCodecs& codecs = workspace_response_codecs());

// Field identification by name: the field's position, or the field count for any other key.
std::size_t identify_workspace_response_envelope_field(std::string_view key_bytes);
std::size_t identify_workspace_error_field(std::string_view key_bytes);

// The `Result` variant identifier: 0 `Ok`, 1 `Err`.
Result<std::size_t> identify_result_variant(std::string_view key_bytes);
Result<std::size_t> identify_result_variant_from_stream(Reader& r);

Result<WorkspaceErrorCode> identify_workspace_error_code(std::string_view name);
Result<WorkspaceErrorCode> identify_workspace_error_code_bytes(std::span<const std::uint8_t> name);
Result<WorkspaceErrorCode> identify_workspace_error_code_index(std::uint64_t index);
Result<WorkspaceErrorCode> identify_workspace_error_code_from_stream(Reader& r);

// The bin forms of the two records; non-empty input always fails.
Status decode_workspace_response_envelope_from_byte_seq(std::span<const std::uint8_t> bytes);
Status decode_workspace_error_from_byte_seq(std::span<const std::uint8_t> bytes);

}  // namespace quillmox::protocol
