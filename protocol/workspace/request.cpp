/*
 * Turns workspace requests into MessagePack and back: an envelope holds ids, a deadline and an
 * operation, which travels as a map of "op" and, where the operation has fields, "args". Reading
 * an envelope reaches decode_workspace_request, where RequestUnion resolves the tag to an index
 * and kRows turns that index into the decoder for that operation's arguments. That index is also
 * the position in the WorkspaceRequest variant and in the name tables, so these orders must stay
 * in step. Field tables drive both directions, so a record's reader and writer share one
 * description. The tables are constant, and the functions keep no state between calls.
 */
#include "protocol/workspace/request.hpp"

#include <type_traits>
#include <utility>

#include "protocol/msgpack/record.hpp"
#include "protocol/msgpack/tagged.hpp"

namespace quillmox::protocol {
namespace {

namespace op = workspace_op;
namespace target = git_diff_target;
using msgpack::Field;
using msgpack::RecordSpec;
using msgpack::Unexpected;

// Expected-value text for errors, shared by the operation table, the tag record and the envelope's
// "operation" field so that they report the same wording.
constexpr std::string_view kUnionText = "adjacently tagged enum WorkspaceRequest";
constexpr std::string_view kUnionTypeName = "WorkspaceRequest";

// Argument records: maps only on both paths; a str, bin, array, map or extension where an integer
// or boolean is due gives the marker error on the stream (the buffered readers say "invalid type").
constexpr msgpack::RecordPolicy kArgsPolicy{msgpack::Mismatch::kMarker, msgpack::Mismatch::kMarker,
                                            false, false, msgpack::ShortCount::kFieldPosition};
// The envelope: map, array of five, or a bin read byte by byte; a short array is counted by the
// elements it held.
constexpr msgpack::RecordPolicy kEnvelopePolicy{msgpack::Mismatch::kMarker,
                                                msgpack::Mismatch::kMarker, true, true,
                                                msgpack::ShortCount::kElementsPresent};
// The rest of a diff target: buffered maps and sequences.
constexpr msgpack::RecordPolicy kTargetRestPolicy{msgpack::Mismatch::kWrongType,
                                                  msgpack::Mismatch::kWrongType, true, false,
                                                  msgpack::ShortCount::kElementsPresent};

// Views the same bytes without copying or checking for UTF-8, so the result lives only as long as
// the span's data. The lookups that use it only need to compare bytes with known names.
std::string_view as_text(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// ---- Enumerations without data ----

constexpr std::array<std::string_view, 2> kImageVariantNames = {"thumbnail", "original"};
// Position is meaning in these name lists: an enumerator's numeric value is used as the index, and
// an index that was read is cast back. With "fetch", "pull", "push", the text "pull" is found at 1
// and becomes the GitRemoteKind whose value is 1. Reordering a list without its enum would
// silently change which member a name stands for.
constexpr std::array<std::string_view, 3> kGitRemoteKindNames = {"fetch", "pull", "push"};
constexpr std::array<std::string_view, 2> kGitCommitActionKindNames = {"revert", "cherry_pick"};
constexpr std::array<std::string_view, 3> kGitResetModeNames = {"soft", "mixed", "hard"};
// The order here must match both the alternatives of GitDiffTarget, because write_git_diff_target
// picks the name by variant index, and the case numbers in target_from_split.
constexpr std::array<std::string_view, 4> kGitDiffTargetKindNames = {"working_tree", "staged",
                                                                     "path", "commit"};

// These tables have static storage and are passed by reference as template arguments below, which
// lets each enum get its own reader and writer functions without a table parameter at run time.
const msgpack::EnumTable kImageVariantTable{"ImageVariant", kImageVariantNames,
                                            "enum ImageVariant"};
const msgpack::EnumTable kGitRemoteKindTable{"GitRemoteKind", kGitRemoteKindNames,
                                             "enum GitRemoteKind"};
const msgpack::EnumTable kGitCommitActionKindTable{"GitCommitActionKind", kGitCommitActionKindNames,
                                                   "enum GitCommitActionKind"};
const msgpack::EnumTable kGitResetModeTable{"GitResetMode", kGitResetModeNames,
                                            "enum GitResetMode"};
const msgpack::EnumTable kGitDiffTargetKindTable{"GitDiffTarget", kGitDiffTargetKindNames,
                                                 "internally tagged enum GitDiffTarget"};
// The names come from the shared enum_names list. A position found in this table is used directly
// as an index into kRows and the variant, so the list must follow the variant's order.
const msgpack::EnumTable kOperationTable{kUnionTypeName, enum_names::kWorkspaceOperation,
                                         kUnionText};

// Does no range check: the value must be one of the members listed in the table, or the index runs
// past the names.
template <class Enum>
std::string_view enum_name(const msgpack::EnumTable& table, Enum value) {
  return table.names[static_cast<std::size_t>(value)];
}

// The table's find reports a miss by returning its count, so that value is tested before the cast.
// With three names, 3 means unknown and becomes an error that carries the offered name and the
// known ones.
template <class Enum>
Result<Enum> identify_enum_name(const msgpack::EnumTable& table, std::string_view name_bytes) {
  const std::size_t i = table.find(name_bytes);
  if (i == table.count()) return base::fail(msgpack::unknown_variant(name_bytes, table.names));
  return static_cast<Enum>(i);
}

// Table is a template argument so that an instance has the bare signature value_field takes as a
// reader. The cast relies on enumerators being numbered from 0 in table order.
template <class Enum, const msgpack::EnumTable& Table>
Result<Enum> read_enum(Reader& r) {
  QM_TRY_ASSIGN(std::size_t i, msgpack::read_unit_enum(r, Table));
  return static_cast<Enum>(i);
}

// Counterpart of read_enum for a value that was buffered first; both go through the same table, so
// a name gives the same member on either route.
template <class Enum, const msgpack::EnumTable& Table>
Result<Enum> read_enum_buffered(const BufferedValue& v) {
  QM_TRY_ASSIGN(std::size_t i, msgpack::read_unit_enum_buffered(v, Table));
  return static_cast<Enum>(i);
}

// A member is written as its bare name.
template <class Enum, const msgpack::EnumTable& Table>
void write_enum(Writer& w, const Enum& value) {
  w.str(enum_name(Table, value));
}

// Binds a member to its two readers and its writer, all instantiated with one table, so a field
// cannot read with one list of names and write with another. The table's own enum text serves as
// the field's expected-value text.
template <auto Member, class Enum, const msgpack::EnumTable& Table>
constexpr Field<msgpack::detail::owner_t<Member>> enum_field(std::string_view name) {
  return msgpack::value_field<Member, read_enum<Enum, Table>, read_enum_buffered<Enum, Table>,
                              write_enum<Enum, Table>>(name, Table.enum_text);
}

// Gives the string list writer the two-parameter shape that value_field takes as a template
// argument.
void write_paths(Writer& w, const std::vector<std::string>& paths) {
  msgpack::write_string_list(w, paths);
}

// Shared by the stage, unstage and discard records, which keeps their key and list format
// identical.
template <auto Member>
constexpr Field<msgpack::detail::owner_t<Member>> paths_field() {
  return msgpack::value_field<Member, msgpack::decode_string_list_from_stream,
                              msgpack::decode_string_list_from_buffered, write_paths>("paths",
                                                                                      "a sequence");
}

// Writer half of ShellInput's "bytes" field, paired there with decode_bytes_from_stream and
// decode_bytes_from_buffered. A change of format has to be made in those readers as well.
void write_shell_bytes(Writer& w, const std::vector<std::uint8_t>& bytes) {
  msgpack::write_bytes(w, bytes);
}

// One definition of the optional "cursor" entry for GitDiff, GitHistory and GitCommitDetail.
template <auto Member>
constexpr Field<msgpack::detail::owner_t<Member>> cursor_field() {
  return msgpack::optional_string_field<Member>("cursor");
}

// ---- The diff target ----

const Field<target::Path> kTargetPathFields[] = {
    msgpack::string_field<&target::Path::path>("path"),
    msgpack::bool_field<&target::Path::staged>("staged"),
};
// Describes only what remains once "kind" has been split off, so the tag is not among the fields.
// The policy also admits a sequence, which makes the field order part of the format and ties "with
// 2 elements" to the length of the list above.
const RecordSpec<target::Path> kTargetPathSpec{"struct variant GitDiffTarget::Path",
                                               "struct variant GitDiffTarget::Path with 2 elements",
                                               kTargetPathFields, kTargetRestPolicy};
const Field<target::Commit> kTargetCommitFields[] = {
    msgpack::string_field<&target::Commit::oid>("oid")};
// Same arrangement with a single field; the element count in the text has to change if a field is
// added.
const RecordSpec<target::Commit> kTargetCommitSpec{
    "struct variant GitDiffTarget::Commit", "struct variant GitDiffTarget::Commit with 1 element",
    kTargetCommitFields, kTargetRestPolicy};

// Both decoding routes meet here, because the stream route has also buffered the remaining fields
// by this point. The two kinds without fields still have their leftover content checked, so an
// error there fails the whole target instead of being dropped.
Result<GitDiffTarget> target_from_split(const msgpack::KindSplit& split) {
  switch (split.index) {
    case 0:
      QM_TRY(msgpack::check_kind_tagged_unit_content(split.content));
      return GitDiffTarget{target::WorkingTree{}};
    case 1:
      QM_TRY(msgpack::check_kind_tagged_unit_content(split.content));
      return GitDiffTarget{target::Staged{}};
    case 2: {
      QM_TRY_ASSIGN(target::Path path, decode_git_diff_target_path_fields(split.content));
      return GitDiffTarget{std::move(path)};
    }
    // Reached for index 3, "commit", the last name in the table. A fifth kind would land here too
    // and be read as a commit unless it gets its own case.
    default: {
      QM_TRY_ASSIGN(target::Commit commit, decode_git_diff_target_commit_fields(split.content));
      return GitDiffTarget{std::move(commit)};
    }
  }
}

// ---- Argument records ----

// The record of each operation with arguments; null for the six without.
template <class T>
const RecordSpec<T>* const kArgsSpec = nullptr;

// Defines the field array, the record spec and the kArgsSpec specialization for one operation. The
// struct name is also pasted into the error text, so renaming a struct changes that message. The
// second text is empty because kArgsPolicy accepts maps only and no element count is ever
// expected. An operation with fields needs an entry here, since decode_op dereferences its
// kArgsSpec pointer without a test, and the entry must precede the first use of that
// specialization.
#define QM_ARGS_SPEC(Type, ...)                                                           \
  const Field<op::Type> k##Type##Fields[] = {__VA_ARGS__};                                \
  const RecordSpec<op::Type> k##Type##Spec{"struct variant WorkspaceRequest::" #Type, "", \
                                           k##Type##Fields, kArgsPolicy};                 \
  template <>                                                                             \
  const RecordSpec<op::Type>* const kArgsSpec<op::Type> = &k##Type##Spec

QM_ARGS_SPEC(Cancel, msgpack::string_field<&op::Cancel::target_request_id>("target_request_id"));
QM_ARGS_SPEC(ListDirectory, msgpack::string_field<&op::ListDirectory::path>("path"),
             msgpack::int_field<&op::ListDirectory::offset>("offset"),
             msgpack::int_field<&op::ListDirectory::limit>("limit"));
QM_ARGS_SPEC(SearchFiles, msgpack::string_field<&op::SearchFiles::query>("query"),
             msgpack::int_field<&op::SearchFiles::limit>("limit"));
// The image variant travels as its bare name, "thumbnail" or "original", inside the argument map.
QM_ARGS_SPEC(
    ReadFile, msgpack::string_field<&op::ReadFile::path>("path"),
    msgpack::int_field<&op::ReadFile::max_bytes>("max_bytes"),
    (enum_field<&op::ReadFile::image_variant, ImageVariant, kImageVariantTable>("image_variant")));
// The target is a tagged map nested in the arguments, so it brings its own reader for each route.
// If the arguments were buffered, the target is decoded from that buffer and not from the stream.
QM_ARGS_SPEC(GitDiff,
             (msgpack::value_field<&op::GitDiff::target, decode_git_diff_target_from_stream,
                                   decode_git_diff_target_from_buffered, write_git_diff_target>(
                 "target", kGitDiffTargetKindTable.enum_text)),
             cursor_field<&op::GitDiff::cursor>(),
             msgpack::int_field<&op::GitDiff::max_bytes>("max_bytes"));
QM_ARGS_SPEC(GitHistory, msgpack::string_field<&op::GitHistory::query>("query"),
             msgpack::string_field<&op::GitHistory::author>("author"),
             msgpack::string_field<&op::GitHistory::reference>("reference"),
             cursor_field<&op::GitHistory::cursor>(),
             msgpack::int_field<&op::GitHistory::limit>("limit"));
QM_ARGS_SPEC(GitCommitDetail, msgpack::string_field<&op::GitCommitDetail::oid>("oid"),
             cursor_field<&op::GitCommitDetail::cursor>(),
             msgpack::int_field<&op::GitCommitDetail::max_bytes>("max_bytes"));
// The next three records have the same shape and differ only in the struct they fill, so the
// operation name alone tells staging, unstaging and discarding apart.
QM_ARGS_SPEC(GitStage, paths_field<&op::GitStage::paths>());
QM_ARGS_SPEC(GitUnstage, paths_field<&op::GitUnstage::paths>());
QM_ARGS_SPEC(GitDiscard, paths_field<&op::GitDiscard::paths>());
QM_ARGS_SPEC(GitApplyPatch, msgpack::string_field<&op::GitApplyPatch::patch>("patch"),
             msgpack::bool_field<&op::GitApplyPatch::reverse>("reverse"),
             msgpack::bool_field<&op::GitApplyPatch::cached>("cached"));
QM_ARGS_SPEC(GitCheckout, msgpack::string_field<&op::GitCheckout::reference>("reference"));
QM_ARGS_SPEC(GitCreateBranch, msgpack::string_field<&op::GitCreateBranch::name>("name"),
             msgpack::string_field<&op::GitCreateBranch::start_point>("start_point"));
QM_ARGS_SPEC(GitRenameBranch, msgpack::string_field<&op::GitRenameBranch::name>("name"));
QM_ARGS_SPEC(GitDeleteBranch, msgpack::string_field<&op::GitDeleteBranch::name>("name"),
             msgpack::bool_field<&op::GitDeleteBranch::force>("force"));
QM_ARGS_SPEC(GitCreateTag, msgpack::string_field<&op::GitCreateTag::name>("name"),
             msgpack::string_field<&op::GitCreateTag::target>("target"));
QM_ARGS_SPEC(GitCommit, msgpack::string_field<&op::GitCommit::message>("message"),
             msgpack::bool_field<&op::GitCommit::amend>("amend"),
             msgpack::bool_field<&op::GitCommit::push_after>("push_after"));
QM_ARGS_SPEC(GitRemote,
             (enum_field<&op::GitRemote::kind, GitRemoteKind, kGitRemoteKindTable>("kind")));
// "kind" here takes "revert" or "cherry_pick" from its own table; the "kind" of GitRemote is
// checked against a different one.
QM_ARGS_SPEC(GitCommitAction,
             (enum_field<&op::GitCommitAction::kind, GitCommitActionKind,
                         kGitCommitActionKindTable>("kind")),
             msgpack::string_field<&op::GitCommitAction::oid>("oid"));
QM_ARGS_SPEC(GitReset, msgpack::string_field<&op::GitReset::oid>("oid"),
             (enum_field<&op::GitReset::mode, GitResetMode, kGitResetModeTable>("mode")));
QM_ARGS_SPEC(ShellCreate, msgpack::int_field<&op::ShellCreate::cols>("cols"),
             msgpack::int_field<&op::ShellCreate::rows>("rows"));
// The bytes use the request byte-string reader from msgpack, not the decode_record_bytes functions
// that serve workspace results.
QM_ARGS_SPEC(ShellInput, msgpack::string_field<&op::ShellInput::shell_id>("shell_id"),
             msgpack::int_field<&op::ShellInput::input_seq>("input_seq"),
             (msgpack::value_field<&op::ShellInput::bytes, msgpack::decode_bytes_from_stream,
                                   msgpack::decode_bytes_from_buffered, write_shell_bytes>(
                 "bytes", "a sequence")));
QM_ARGS_SPEC(ShellResize, msgpack::string_field<&op::ShellResize::shell_id>("shell_id"),
             msgpack::int_field<&op::ShellResize::cols>("cols"),
             msgpack::int_field<&op::ShellResize::rows>("rows"));
// This is the request's argument struct in workspace_op, not the snapshot record of the same name
// found in results; the op:: prefix inside the macro selects it.
QM_ARGS_SPEC(ShellSnapshot, msgpack::string_field<&op::ShellSnapshot::shell_id>("shell_id"),
             msgpack::int_field<&op::ShellSnapshot::after_output_seq>("after_output_seq"));
QM_ARGS_SPEC(ShellClose, msgpack::string_field<&op::ShellClose::shell_id>("shell_id"));
#undef QM_ARGS_SPEC

// ---- The per-operation rows of the dispatchers ----

template <std::size_t I>
using OpType = std::variant_alternative_t<I, WorkspaceRequest>;

// An operation counts as a unit exactly when its struct is empty. Giving such a struct its first
// member therefore moves it to the record path in decoding and writing, and it then needs a
// QM_ARGS_SPEC entry.
template <std::size_t I>
constexpr bool kIsUnit = std::is_empty_v<OpType<I>>;

template <std::size_t I>
Result<WorkspaceRequest> decode_op(Reader& r) {
  if constexpr (kIsUnit<I>) {
    QM_TRY(msgpack::read_tagged_unit_variant(r, kUnionTypeName,
                                             enum_names::kWorkspaceOperationVariant[I]));
    return WorkspaceRequest{std::in_place_index<I>};
  } else {
    QM_TRY_ASSIGN(OpType<I> args, msgpack::decode_record(r, *kArgsSpec<OpType<I>>));
    return WorkspaceRequest{std::in_place_index<I>, std::move(args)};
  }
}

// Same choice for arguments held in a buffer. The two functions must agree on which operations are
// units, and they do so by asking kIsUnit.
template <std::size_t I>
Result<WorkspaceRequest> decode_op_buffered(const BufferedValue& v) {
  if constexpr (kIsUnit<I>) {
    QM_TRY(msgpack::read_tagged_unit_variant_from_buffered(
        v, kUnionTypeName, enum_names::kWorkspaceOperationVariant[I]));
    return WorkspaceRequest{std::in_place_index<I>};
  } else {
    QM_TRY_ASSIGN(OpType<I> args, msgpack::decode_record_buffered(v, *kArgsSpec<OpType<I>>));
    return WorkspaceRequest{std::in_place_index<I>, std::move(args)};
  }
}

// Looks a key up among the fields of operation I. A unit operation has no fields, so the answer is
// 0 whatever the key.
template <std::size_t I>
std::size_t args_field_of(std::string_view key_bytes) {
  if constexpr (kIsUnit<I>) {
    return 0;
  } else {
    return msgpack::field_position<OpType<I>>(kArgsSpec<OpType<I>>->fields, key_bytes);
  }
}

// Three parallel tables of function pointers that turn a run-time operation index into a call of
// the matching template instance.
struct OpRows {
  std::array<Result<WorkspaceRequest> (*)(Reader&), kWorkspaceOperationCount> decode;
  std::array<Result<WorkspaceRequest> (*)(const BufferedValue&), kWorkspaceOperationCount>
      decode_buffered;
  std::array<std::size_t (*)(std::string_view), kWorkspaceOperationCount> field_of;
};

// Expands the index pack once per table, so entry 2 of each holds the instance for variant
// alternative 2. A new operation gets its rows from the count and needs no edit here.
template <std::size_t... I>
constexpr OpRows make_rows(std::index_sequence<I...>) {
  return OpRows{{decode_op<I>...}, {decode_op_buffered<I>...}, {args_field_of<I>...}};
}
// Built at compile time, so the pointers are in place before any dynamic initialization runs.
constexpr OpRows kRows = make_rows(std::make_index_sequence<kWorkspaceOperationCount>{});

// Makes the compile-time kIsUnit answers available to code that knows the operation only as a
// run-time index.
template <std::size_t... I>
constexpr std::array<bool, kWorkspaceOperationCount> make_unit_flags(std::index_sequence<I...>) {
  return {kIsUnit<I>...};
}
constexpr auto kUnitFlags = make_unit_flags(std::make_index_sequence<kWorkspaceOperationCount>{});

// ---- The tag record ----

struct RequestUnion {
  using Value = WorkspaceRequest;
  static constexpr std::string_view tag_name = "op";
  static constexpr std::string_view content_name = "args";
  static constexpr std::string_view union_text = kUnionText;

  // These forward to the public functions of the same purpose, so decoding a whole request and
  // calling a single step from outside follow the same rules.
  Result<std::size_t> read_tag_value(Reader& r) const { return read_workspace_request_op_value(r); }
  Result<std::size_t> identify(Reader& r) const {
    return identify_workspace_request_op_from_stream(r);
  }
  Result<std::size_t> identify_index(std::uint64_t index) const {
    return identify_workspace_request_op_index(index);
  }
  // Does not check the index; it must be one that an identifying function above returned.
  bool is_unit(std::size_t index) const { return kUnitFlags[index]; }
  Result<WorkspaceRequest> unit(std::size_t index) const {
    // A unit operation without "args" is the same as one with "args": nil.
    static const std::uint8_t kNil[] = {0xc0};
    // Running the normal decoder over a lone nil sends the missing-arguments case through the same
    // code as an explicit nil, so the two cannot drift apart.
    Reader nil(kNil);
    return kRows.decode[index](nil);
  }
  Result<WorkspaceRequest> decode(std::size_t index, Reader& r) const {
    return decode_workspace_request_args_from_stream(index, r);
  }
  Result<WorkspaceRequest> decode_buffered(std::size_t index, const BufferedValue& v) const {
    return decode_workspace_request_args_from_buffered(index, v);
  }
  // A byte offered as the arguments is refused by the operation's own argument reader.
  msgpack::DecodeError refuse_byte(std::size_t index, std::uint8_t byte) const {
    // Encodes the byte as a MessagePack integer and hands it to the operation's decoder just to
    // obtain its error. Byte 5, for instance, is offered as the integer 5, which is neither an
    // argument map nor nil. The buffer is local and outlives the reader that looks into it.
    std::vector<std::uint8_t> wire;
    Writer w(wire);
    w.uint(byte);
    Reader r(wire);
    auto got = kRows.decode[index](r);
    if (!got) return got.error();
    // Reached only if a decoder accepts a bare integer; the function has to return some error, so
    // it reports the broken assumption.
    return base::Error("internal: a byte was taken as workspace request arguments");
  }
};

// ---- The envelope ----

Result<WorkspaceRequest> decode_operation_field(Reader& r) { return decode_workspace_request(r); }

// {"op": name} or {"op": name, "args": record}.
void write_tag_record(Writer& w, const WorkspaceRequest& request) {
  const bool unit = kUnitFlags[request.index()];
  // The optional second key tells the writer whether a content entry follows. When "args" is
  // passed, the argument record must be written straight after, or the key is left without a
  // value.
  w.adjacent_tag("op", workspace_operation_name(request),
                 unit ? std::nullopt : std::optional<std::string_view>("args"));
  if (!unit) write_workspace_request_args(w, request);
}

// The envelope may also arrive as an array of five, so this order is part of the format:
// request_id comes first and operation last. The operation has no buffered reader because
// envelopes are decoded here only from a stream or a byte sequence. Its stream reader leads back
// into decode_workspace_request.
const Field<WorkspaceRequestEnvelope> kEnvelopeFields[] = {
    msgpack::string_field<&WorkspaceRequestEnvelope::request_id>("request_id"),
    msgpack::string_field<&WorkspaceRequestEnvelope::project_id>("project_id"),
    msgpack::int_field<&WorkspaceRequestEnvelope::deadline_unix_ms>("deadline_unix_ms"),
    msgpack::optional_string_field<&WorkspaceRequestEnvelope::idempotency_key>("idempotency_key"),
    msgpack::value_field<&WorkspaceRequestEnvelope::operation, decode_operation_field, nullptr,
                         write_tag_record>("operation", kUnionText),
};
// The "5 elements" in the text must follow the number of fields above.
const RecordSpec<WorkspaceRequestEnvelope> kEnvelopeSpec{
    "struct WorkspaceRequestEnvelope", "struct WorkspaceRequestEnvelope with 5 elements",
    kEnvelopeFields, kEnvelopePolicy};

}  // namespace

// ---- Tables ----

const msgpack::EnumTable& image_variant_table() { return kImageVariantTable; }
const msgpack::EnumTable& git_remote_kind_table() { return kGitRemoteKindTable; }
const msgpack::EnumTable& git_commit_action_kind_table() { return kGitCommitActionKindTable; }
const msgpack::EnumTable& git_reset_mode_table() { return kGitResetModeTable; }
const msgpack::EnumTable& git_diff_target_kind_table() { return kGitDiffTargetKindTable; }
const msgpack::EnumTable& workspace_operation_table() { return kOperationTable; }

// Needs the name list and the variant alternatives in the same order, as the variant's index
// selects the name.
std::string_view workspace_operation_name(const WorkspaceRequest& request) {
  return enum_names::kWorkspaceOperation[request.index()];
}

// Accepts any index: the bound is tested first, so the flag array is not read out of range. An
// index past the end gives false, the same answer as an operation with arguments.
bool is_unit_workspace_operation(std::size_t index) {
  return index < kWorkspaceOperationCount && kUnitFlags[index];
}

// ---- Enumerations ----

Result<ImageVariant> identify_image_variant(std::string_view name_bytes) {
  return identify_enum_name<ImageVariant>(kImageVariantTable, name_bytes);
}
// Works on a name already extracted from its encoding; the from_stream functions further down read
// the encoded value themselves.
Result<GitRemoteKind> identify_git_remote_kind(std::string_view name_bytes) {
  return identify_enum_name<GitRemoteKind>(kGitRemoteKindTable, name_bytes);
}
Result<GitCommitActionKind> identify_git_commit_action_kind(std::string_view name_bytes) {
  return identify_enum_name<GitCommitActionKind>(kGitCommitActionKindTable, name_bytes);
}
Result<GitResetMode> identify_git_reset_mode(std::string_view name_bytes) {
  return identify_enum_name<GitResetMode>(kGitResetModeTable, name_bytes);
}

Result<ImageVariant> decode_image_variant_from_stream(Reader& r) {
  return read_enum<ImageVariant, kImageVariantTable>(r);
}
Result<GitRemoteKind> decode_git_remote_kind_from_stream(Reader& r) {
  return read_enum<GitRemoteKind, kGitRemoteKindTable>(r);
}
Result<GitCommitActionKind> decode_git_commit_action_kind_from_stream(Reader& r) {
  return read_enum<GitCommitActionKind, kGitCommitActionKindTable>(r);
}
Result<GitResetMode> decode_git_reset_mode_from_stream(Reader& r) {
  return read_enum<GitResetMode, kGitResetModeTable>(r);
}

// ---- The diff target ----

Result<std::size_t> identify_git_diff_target_kind(std::string_view name) {
  const std::size_t i = kGitDiffTargetKindTable.find(name);
  // A result equal to the count, 4 here, means the name was not found.
  if (i == kGitDiffTargetKindTable.count())
    return base::fail(msgpack::unknown_variant(name, kGitDiffTargetKindNames));
  return i;
}

// The bytes need not be valid UTF-8; they are only compared with the table, and a mismatch takes
// the ordinary unknown-name path.
Result<std::size_t> identify_git_diff_target_kind_bytes(std::span<const std::uint8_t> name) {
  return identify_git_diff_target_kind(as_text(name));
}

Result<std::size_t> identify_git_diff_target_kind_from_stream(Reader& r) {
  return msgpack::identify_variant(r, kGitDiffTargetKindTable);
}

Result<std::size_t> identify_git_diff_target_kind_from_buffered(const BufferedValue& v) {
  return msgpack::identify_variant_buffered(v, kGitDiffTargetKindTable);
}

// Works in two steps: the split finds the kind and collects the other entries in a buffer, then
// target_from_split decodes them for that kind. An error in either step ends the decoding.
Result<GitDiffTarget> decode_git_diff_target_from_stream(Reader& r) {
  QM_TRY_ASSIGN(msgpack::KindSplit split,
                msgpack::split_kind_tagged_msgpack_map(r, kGitDiffTargetKindTable));
  return target_from_split(split);
}

Result<GitDiffTarget> decode_git_diff_target_from_buffered(const BufferedValue& v) {
  QM_TRY_ASSIGN(msgpack::KindSplit split,
                msgpack::split_kind_tagged_buffered_map(v, kGitDiffTargetKindTable));
  return target_from_split(split);
}

// Expects the content left after the split, without "kind". It is also the step target_from_split
// uses for kind 2.
Result<target::Path> decode_git_diff_target_path_fields(const BufferedValue& rest) {
  return msgpack::decode_record_buffered(rest, kTargetPathSpec);
}

Result<target::Commit> decode_git_diff_target_commit_fields(const BufferedValue& rest) {
  return msgpack::decode_record_buffered(rest, kTargetCommitSpec);
}

// The name comes from the variant index while the record spec comes from the alternative's type. A
// Path with path "a.txt" and staged true gives kind "path" plus those two entries; WorkingTree and
// Staged both take the last branch.
void write_git_diff_target(Writer& w, const GitDiffTarget& t) {
  const std::string_view kind = kGitDiffTargetKindNames[t.index()];
  if (const auto* path = std::get_if<target::Path>(&t)) {
    msgpack::write_tagged_record(w, "kind", kind, kTargetPathSpec, *path);
  } else if (const auto* commit = std::get_if<target::Commit>(&t)) {
    msgpack::write_tagged_record(w, "kind", kind, kTargetCommitSpec, *commit);
  } else {
    w.adjacent_tag("kind", kind, std::nullopt);  // a kind without fields: the tag alone
  }
}

// ---- Writing ----

void write_workspace_request_args(Writer& w, const WorkspaceRequest& request) {
  std::visit(
      [&](const auto& args) {
        using T = std::remove_cvref_t<decltype(args)>;
        // Writes nothing for a unit operation. A caller must therefore not write an "args" key for
        // one, which is why write_tag_record tests the unit flag first.
        if constexpr (!std::is_empty_v<T>) msgpack::write_record(w, *kArgsSpec<T>, args);
      },
      request);
}

// Writes one key and its value only; the map around it, with its entry count, is the caller's to
// open. No step here reports a failure, so the returned Status is the default one.
Status write_workspace_operation_field(Writer& w, const WorkspaceRequest& request) {
  w.key("operation");
  write_tag_record(w, request);
  return {};
}

Status write_workspace_request_envelope(Writer& w, const WorkspaceRequestEnvelope& envelope) {
  msgpack::write_record(w, kEnvelopeSpec, envelope);
  return {};
}

// ---- Reading ----

Result<WorkspaceRequestEnvelope> decode_workspace_request_envelope(Reader& r) {
  // The operation nested in the envelope is decoded as part of this call, so an error in its tag
  // or arguments fails the whole envelope.
  return msgpack::decode_record(r, kEnvelopeSpec);
}

std::size_t identify_workspace_request_envelope_field(std::string_view key_bytes) {
  return msgpack::field_position<WorkspaceRequestEnvelope>(kEnvelopeFields, key_bytes);
}

// Returns only whether decoding failed; an envelope that decodes is discarded.
Status decode_workspace_request_envelope_from_byte_seq(std::span<const std::uint8_t> bytes) {
  QM_TRY(msgpack::decode_record_from_byte_seq(bytes, kEnvelopeSpec));
  return {};
}

Result<WorkspaceRequest> decode_workspace_request(Reader& r) {
  // RequestUnion has no data members, so a temporary is enough. It supplies the tag names and the
  // callbacks for arguments taken from the stream, held in a buffer, or left out.
  return msgpack::decode_adjacently_tagged(r, RequestUnion{});
}

Status decode_workspace_request_from_byte_seq(std::span<const std::uint8_t> bytes) {
  return msgpack::decode_adjacently_tagged_byte_seq(bytes, RequestUnion{});
}

// Reads the operation name as a complete enum value, while
// identify_workspace_request_op_from_stream below uses the variant identifier reader. They are
// separate entry points over the same table.
Result<std::size_t> read_workspace_request_op_value(Reader& r) {
  return msgpack::read_unit_enum(r, kOperationTable);
}

Result<std::size_t> identify_workspace_request_op_from_stream(Reader& r) {
  return msgpack::identify_variant(r, kOperationTable);
}

// For a name already in hand. The index returned is below the table's count, so it can be passed
// on to the argument decoders.
Result<std::size_t> identify_workspace_request_op(std::string_view name) {
  const std::size_t i = kOperationTable.find(name);
  if (i == kOperationTable.count())
    return base::fail(msgpack::unknown_variant(name, kOperationTable.names));
  return i;
}

Result<std::size_t> identify_workspace_request_op_bytes(std::span<const std::uint8_t> name) {
  return identify_workspace_request_op(as_text(name));
}

Result<std::size_t> identify_workspace_request_op_index(std::uint64_t index) {
  // Compares at 64 bits before narrowing. Where size_t has 32 bits, 4294967296 would otherwise
  // become 0 and select the first operation. An index equal to the count is already refused.
  if (index >= kWorkspaceOperationCount) {
    return base::fail(msgpack::invalid_value(
        Unexpected::of_unsigned(index), msgpack::variant_index_text(kWorkspaceOperationCount)));
  }
  return static_cast<std::size_t>(index);
}

// Precondition: index is below kWorkspaceOperationCount, as the identify functions above guarantee
// on success. The table is read without a check.
Result<WorkspaceRequest> decode_workspace_request_args_from_stream(std::size_t index, Reader& r) {
  return kRows.decode[index](r);
}

// Has the same precondition on index. Use it when the arguments had to be buffered before the
// operation was known.
Result<WorkspaceRequest> decode_workspace_request_args_from_buffered(std::size_t index,
                                                                     const BufferedValue& v) {
  return kRows.decode_buffered[index](v);
}

// The index is unchecked here too. A unit operation answers 0 for any key, so ask
// is_unit_workspace_operation first if that must be told apart from a real field.
std::size_t identify_workspace_request_args_field(std::size_t index, std::string_view key_bytes) {
  return kRows.field_of[index](key_bytes);
}

}  // namespace quillmox::protocol
