/*
 * Describes the response payload records as constant field tables and connects every payload type
 * to the response codec table. A field table binds struct members to wire keys and to the
 * functions that read and write them; a spec adds the record's texts and policy, and the header's
 * codec aliases turn the spec into read and write functions. The row templates wrap those typed
 * functions so that they work on the WorkspacePayload variant. fill_workspace_payload_codecs then
 * stores one row per kind, at the index equal to the kind's numeric value.
 */
#include "protocol/workspace/payloads.hpp"

#include <utility>

#include "protocol/workspace/response.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Field;
using msgpack::Head;
using msgpack::RecordSpec;

// The response payloads follow the workspace message rules: an integer field refuses a str, bin
// or container as a wrong type, not with the marker error.
constexpr msgpack::RecordPolicy kPolicy = msgpack::kWorkspaceRecordPolicy;

// An optional field is given its stream reader explicitly, so the mismatch mode has to be picked
// here to agree with kPolicy. With Mismatch::kMarker, a string sent as next_offset would be
// reported differently from a string sent as directory_page_size.
Result<std::uint16_t> u16_from_head(Reader& r, const Head& head) {
  return msgpack::int_from_head<std::uint16_t>(r, head, msgpack::Mismatch::kWrongType);
}

}  // namespace

// ---- Payload tables (the specs are named by the header's codecs) ----

constexpr Field<WorkspaceCapabilities> kCapabilitiesFields[] = {
    msgpack::bool_field<&WorkspaceCapabilities::files>("files"),
    msgpack::bool_field<&WorkspaceCapabilities::git_read>("git_read"),
    msgpack::bool_field<&WorkspaceCapabilities::git_write>("git_write"),
    msgpack::bool_field<&WorkspaceCapabilities::shell>("shell"),
    msgpack::int_field<&WorkspaceCapabilities::directory_page_size>("directory_page_size"),
    msgpack::int_field<&WorkspaceCapabilities::directory_entry_limit>("directory_entry_limit"),
    msgpack::int_field<&WorkspaceCapabilities::git_history_page_size>("git_history_page_size"),
    msgpack::int_field<&WorkspaceCapabilities::text_preview_limit>("text_preview_limit"),
    msgpack::int_field<&WorkspaceCapabilities::image_preview_limit>("image_preview_limit"),
    msgpack::int_field<&WorkspaceCapabilities::shell_limit>("shell_limit"),
};
// The specs are constexpr, which alone would give them internal linkage; the earlier extern
// declarations in the header make them external, so the codecs named there refer to these objects.
// The element count in the second text is typed by hand and must follow the table: ten fields
// here, ten in the text.
constexpr RecordSpec<WorkspaceCapabilities> kWorkspaceCapabilitiesSpec{
    "struct WorkspaceCapabilities", "struct WorkspaceCapabilities with 10 elements",
    kCapabilitiesFields, kPolicy};

// The entries field passes the list functions of DirectoryEntryCodec, so an entry is read by the
// rules of its own spec in records.cpp, not by kPolicy below. The stream reader, buffered reader
// and writer of next_offset all work on std::uint16_t; widening the member means changing the
// three together.
constexpr Field<DirectoryPage> kDirectoryPageFields[] = {
    msgpack::string_field<&DirectoryPage::path>("path"),
    msgpack::value_field<&DirectoryPage::entries, &DirectoryEntryCodec::list_from_stream,
                         &DirectoryEntryCodec::list_from_buffered,
                         &DirectoryEntryCodec::write_list>("entries", "a sequence"),
    msgpack::optional_field<&DirectoryPage::next_offset, &u16_from_head,
                            &msgpack::decode_u16_from_buffered, &msgpack::write_as<std::uint16_t>>(
        "next_offset"),
    msgpack::bool_field<&DirectoryPage::has_more>("has_more"),
    msgpack::bool_field<&DirectoryPage::capped>("capped"),
};
constexpr RecordSpec<DirectoryPage> kDirectoryPageSpec{
    "struct DirectoryPage", "struct DirectoryPage with 5 elements", kDirectoryPageFields, kPolicy};

// Shares the entry codec with DirectoryPage but has no path or offset field, so a search result
// offers no position to continue from; capped is the sole flag beside the list.
constexpr Field<FileSearchPage> kFileSearchPageFields[] = {
    msgpack::value_field<&FileSearchPage::entries, &DirectoryEntryCodec::list_from_stream,
                         &DirectoryEntryCodec::list_from_buffered,
                         &DirectoryEntryCodec::write_list>("entries", "a sequence"),
    msgpack::bool_field<&FileSearchPage::capped>("capped"),
};
constexpr RecordSpec<FileSearchPage> kFileSearchPageSpec{"struct FileSearchPage",
                                                         "struct FileSearchPage with 2 elements",
                                                         kFileSearchPageFields, kPolicy};

// Changes use the same GitChange codec as a commit's changed_paths, so altering that record alters
// both payloads.
constexpr Field<GitStatus> kGitStatusFields[] = {
    msgpack::string_field<&GitStatus::branch>("branch"),
    msgpack::value_field<&GitStatus::changes, &GitChangeCodec::list_from_stream,
                         &GitChangeCodec::list_from_buffered, &GitChangeCodec::write_list>(
        "changes", "a sequence"),
    msgpack::string_field<&GitStatus::fingerprint>("fingerprint"),
};
constexpr RecordSpec<GitStatus> kGitStatusSpec{
    "struct GitStatus", "struct GitStatus with 3 elements", kGitStatusFields, kPolicy};

// The cursor is an optional string, unlike the numeric next_offset of a directory page. It is
// carried as text and nothing here parses it.
constexpr Field<GitHistoryPage> kGitHistoryPageFields[] = {
    msgpack::value_field<&GitHistoryPage::items, &GitHistoryItemCodec::list_from_stream,
                         &GitHistoryItemCodec::list_from_buffered,
                         &GitHistoryItemCodec::write_list>("items", "a sequence"),
    msgpack::optional_field<&GitHistoryPage::next_cursor, &msgpack::string_from_head,
                            &msgpack::decode_string_from_buffered, &msgpack::write_as<std::string>>(
        "next_cursor"),
};
constexpr RecordSpec<GitHistoryPage> kGitHistoryPageSpec{"struct GitHistoryPage",
                                                         "struct GitHistoryPage with 2 elements",
                                                         kGitHistoryPageFields, kPolicy};

// Nests two whole records, item and diff, beside a list of changes. The text passed with a nested
// record, such as "struct ContentPage", repeats the first text of that record's spec, so renaming
// one calls for renaming the other.
constexpr Field<GitCommitDetail> kGitCommitDetailFields[] = {
    msgpack::value_field<&GitCommitDetail::item, &GitHistoryItemCodec::from_stream,
                         &GitHistoryItemCodec::from_buffered, &GitHistoryItemCodec::write>(
        "item", "struct GitHistoryItem"),
    msgpack::string_field<&GitCommitDetail::body>("body"),
    msgpack::value_field<&GitCommitDetail::changed_paths, &GitChangeCodec::list_from_stream,
                         &GitChangeCodec::list_from_buffered, &GitChangeCodec::write_list>(
        "changed_paths", "a sequence"),
    msgpack::value_field<&GitCommitDetail::diff, &ContentPageCodec::from_stream,
                         &ContentPageCodec::from_buffered, &ContentPageCodec::write>(
        "diff", "struct ContentPage"),
};
constexpr RecordSpec<GitCommitDetail> kGitCommitDetailSpec{"struct GitCommitDetail",
                                                           "struct GitCommitDetail with 4 elements",
                                                           kGitCommitDetailFields, kPolicy};

constexpr Field<GitMutationResult> kGitMutationResultFields[] = {
    msgpack::string_field<&GitMutationResult::operation_id>("operation_id"),
    msgpack::value_field<&GitMutationResult::summary, &GitSummaryCodec::from_stream,
                         &GitSummaryCodec::from_buffered, &GitSummaryCodec::write>(
        "summary", "struct GitSummary"),
};
// The nested summary keeps the policy of its own spec, kWorkspaceResultRecordPolicy, while this
// outer record uses kPolicy. A badly typed ahead count inside the summary is therefore judged by a
// different rule from an integer in WorkspaceCapabilities.
constexpr RecordSpec<GitMutationResult> kGitMutationResultSpec{
    "struct GitMutationResult", "struct GitMutationResult with 2 elements",
    kGitMutationResultFields, kPolicy};

namespace {

// One row of the response codec table: kind K's payload writer and its two decoders.
template <class Codec>
void write_list_of(Writer& w, const std::vector<typename Codec::Value>& values) {
  // Gives the list writer the exact signature that row demands for its Write argument: a Writer
  // and a const reference to the payload type, here a vector of the codec's values.
  Codec::write_list(w, values);
}

// Builds the type-erased functions for kind K from three typed ones. The functions are template
// arguments, so the lambdas need no captures, and a function whose payload type differs from
// WorkspacePayloadOf<K> fails to compile.
template <WorkspaceResponseKind K, void (*Write)(Writer&, const WorkspacePayloadOf<K>&),
          Result<WorkspacePayloadOf<K>> (*Decode)(Reader&),
          Result<WorkspacePayloadOf<K>> (*DecodeBuffered)(const BufferedValue&)>
WorkspaceResponseKindCodec row(std::string_view byte_text) {
  // The position of K's alternative in the variant, which is separate from the row's position in
  // the codec table.
  constexpr std::size_t kIndex = kWorkspacePayloadIndex<K>;
  WorkspaceResponseKindCodec out;
  out.write = [](Writer& w, const WorkspacePayload& payload) -> Status {
    const auto* value = std::get_if<kIndex>(&payload);
    // get_if gives null when the variant holds another alternative, so a kind paired with the
    // wrong payload returns an error before anything is written.
    if (!value)
      return base::fail(base::Error("internal: workspace response payload of the wrong type"));
    Write(w, *value);
    return {};
  };
  out.decode = [](Reader& r) -> Result<WorkspacePayload> {
    QM_TRY_ASSIGN(auto value, Decode(r));
    // Built by index rather than by type because two alternatives hold a ShellSnapshot; naming the
    // type would be ambiguous and would not compile. The index also records which of the two kinds
    // was decoded.
    return WorkspacePayload(std::in_place_index<kIndex>, std::move(value));
  };
  out.decode_buffered = [](const BufferedValue& v) -> Result<WorkspacePayload> {
    QM_TRY_ASSIGN(auto value, DecodeBuffered(v));
    // The same index as in the stream path, so both ways of decoding a kind give the same
    // alternative.
    return WorkspacePayload(std::in_place_index<kIndex>, std::move(value));
  };
  out.byte_text = byte_text;
  return out;
}

// The row of a record read through its codec.
template <WorkspaceResponseKind K, class Codec>
WorkspaceResponseKindCodec record_row(std::string_view byte_text) {
  return row<K, &Codec::write, &Codec::from_stream, &Codec::from_buffered>(byte_text);
}

// The row of a list of records.
template <WorkspaceResponseKind K, class Codec>
WorkspaceResponseKindCodec list_row() {
  // The payload is the bare list with no record around it, hence the sequence text in place of a
  // struct name.
  return row<K, &write_list_of<Codec>, &Codec::list_from_stream, &Codec::list_from_buffered>(
      "a sequence");
}

}  // namespace

void write_workspace_capabilities(Writer& w, const WorkspaceCapabilities& c) {
  WorkspaceCapabilitiesCodec::write(w, c);
}
void write_directory_page(Writer& w, const DirectoryPage& page) {
  DirectoryPageCodec::write(w, page);
}
void write_file_search_page(Writer& w, const FileSearchPage& page) {
  FileSearchPageCodec::write(w, page);
}
void write_git_status(Writer& w, const GitStatus& status) { GitStatusCodec::write(w, status); }
void write_git_history_page(Writer& w, const GitHistoryPage& page) {
  GitHistoryPageCodec::write(w, page);
}
void write_git_commit_detail(Writer& w, const GitCommitDetail& detail) {
  GitCommitDetailCodec::write(w, detail);
}
void write_git_mutation_result(Writer& w, const GitMutationResult& result) {
  GitMutationResultCodec::write(w, result);
}

// Overwrites the rows of the kinds listed below and leaves other elements of the array as they
// were. A new payload kind needs its own assignment here.
void fill_workspace_payload_codecs(WorkspaceResponseCodecs& rows) {
  using K = WorkspaceResponseKind;
  // The kind's numeric value is the array index, so rows must be longer than the largest kind
  // used. The kind passed to at and the one in the template argument must match by hand; the
  // compiler does not compare them.
  auto at = [&](K kind) -> WorkspaceResponseKindCodec& {
    return rows[static_cast<std::size_t>(kind)];
  };
  at(K::kCapabilities) =
      record_row<K::kCapabilities, WorkspaceCapabilitiesCodec>("struct WorkspaceCapabilities");
  at(K::kDirectory) = record_row<K::kDirectory, DirectoryPageCodec>("struct DirectoryPage");
  at(K::kFileSearch) = record_row<K::kFileSearch, FileSearchPageCodec>("struct FileSearchPage");
  // A preview is a tagged enum, not a plain record, so it has no RecordSpec codec and passes its
  // free functions to row directly. The text equals the one in file_preview_kind_table.
  at(K::kFile) = row<K::kFile, write_file_preview, decode_file_preview_from_stream,
                     decode_file_preview_from_buffered>("internally tagged enum FilePreview");
  at(K::kGitSummary) = record_row<K::kGitSummary, GitSummaryCodec>("struct GitSummary");
  at(K::kGitStatus) = record_row<K::kGitStatus, GitStatusCodec>("struct GitStatus");
  // A diff answer is a bare ContentPage, the same record that GitCommitDetail nests under its diff
  // key.
  at(K::kGitDiff) = record_row<K::kGitDiff, ContentPageCodec>("struct ContentPage");
  at(K::kGitHistory) = record_row<K::kGitHistory, GitHistoryPageCodec>("struct GitHistoryPage");
  at(K::kGitCommitDetail) =
      record_row<K::kGitCommitDetail, GitCommitDetailCodec>("struct GitCommitDetail");
  // An empty ref list is still a payload of this kind: the vector alternative is selected by
  // index, whatever its length.
  at(K::kGitRefs) = list_row<K::kGitRefs, GitRefCodec>();
  at(K::kGitMutation) =
      record_row<K::kGitMutation, GitMutationResultCodec>("struct GitMutationResult");
  at(K::kShellList) = list_row<K::kShellList, ShellDescriptorCodec>();
  // The two shell kinds share a record, each in its own alternative.
  at(K::kShellCreated) = record_row<K::kShellCreated, ShellSnapshotCodec>("struct ShellSnapshot");
  at(K::kShellSnapshot) = record_row<K::kShellSnapshot, ShellSnapshotCodec>("struct ShellSnapshot");
}

}  // namespace quillmox::protocol
