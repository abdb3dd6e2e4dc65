#include "protocol/workspace/payloads.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Field;
using msgpack::Head;
using msgpack::RecordSpec;

// The response payloads follow the workspace message rules: an integer field refuses a str, bin
// or container as a wrong type, not with the marker error.
constexpr msgpack::RecordPolicy kPolicy = msgpack::kWorkspaceRecordPolicy;

Result<std::uint16_t> u16_from_head(Reader& r, const Head& head) {
  return msgpack::int_from_head<std::uint16_t>(r, head, msgpack::Mismatch::kWrongType);
}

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
constexpr RecordSpec<WorkspaceCapabilities> kCapabilitiesSpec{
    "struct WorkspaceCapabilities", "struct WorkspaceCapabilities with 10 elements",
    kCapabilitiesFields, kPolicy};

constexpr Field<DirectoryPage> kDirectoryPageFields[] = {
    msgpack::string_field<&DirectoryPage::path>("path"),
    msgpack::value_field<&DirectoryPage::entries, &decode_directory_entry_list_from_stream,
                         &decode_directory_entry_list_from_buffered>("entries", "a sequence"),
    msgpack::optional_field<&DirectoryPage::next_offset, &u16_from_head,
                            &msgpack::decode_u16_from_buffered>("next_offset"),
    msgpack::bool_field<&DirectoryPage::has_more>("has_more"),
    msgpack::bool_field<&DirectoryPage::capped>("capped"),
};
constexpr RecordSpec<DirectoryPage> kDirectoryPageSpec{
    "struct DirectoryPage", "struct DirectoryPage with 5 elements", kDirectoryPageFields, kPolicy};

constexpr Field<FileSearchPage> kFileSearchPageFields[] = {
    msgpack::value_field<&FileSearchPage::entries, &decode_directory_entry_list_from_stream,
                         &decode_directory_entry_list_from_buffered>("entries", "a sequence"),
    msgpack::bool_field<&FileSearchPage::capped>("capped"),
};
constexpr RecordSpec<FileSearchPage> kFileSearchPageSpec{"struct FileSearchPage",
                                                         "struct FileSearchPage with 2 elements",
                                                         kFileSearchPageFields, kPolicy};

constexpr Field<GitStatus> kGitStatusFields[] = {
    msgpack::string_field<&GitStatus::branch>("branch"),
    msgpack::value_field<&GitStatus::changes, &decode_git_change_list_from_stream,
                         &decode_git_change_list_from_buffered>("changes", "a sequence"),
    msgpack::string_field<&GitStatus::fingerprint>("fingerprint"),
};
constexpr RecordSpec<GitStatus> kGitStatusSpec{
    "struct GitStatus", "struct GitStatus with 3 elements", kGitStatusFields, kPolicy};

constexpr Field<GitHistoryPage> kGitHistoryPageFields[] = {
    msgpack::value_field<&GitHistoryPage::items, &decode_git_history_item_list_from_stream,
                         &decode_git_history_item_list_from_buffered>("items", "a sequence"),
    msgpack::optional_field<&GitHistoryPage::next_cursor, &msgpack::string_from_head,
                            &msgpack::decode_string_from_buffered>("next_cursor"),
};
constexpr RecordSpec<GitHistoryPage> kGitHistoryPageSpec{"struct GitHistoryPage",
                                                         "struct GitHistoryPage with 2 elements",
                                                         kGitHistoryPageFields, kPolicy};

constexpr Field<GitCommitDetail> kGitCommitDetailFields[] = {
    msgpack::value_field<&GitCommitDetail::item, &decode_git_history_item_from_stream,
                         &decode_git_history_item_from_buffered>("item", "struct GitHistoryItem"),
    msgpack::string_field<&GitCommitDetail::body>("body"),
    msgpack::value_field<&GitCommitDetail::changed_paths, &decode_git_change_list_from_stream,
                         &decode_git_change_list_from_buffered>("changed_paths", "a sequence"),
    msgpack::value_field<&GitCommitDetail::diff, &decode_content_page_from_stream,
                         &decode_content_page_from_buffered>("diff", "struct ContentPage"),
};
constexpr RecordSpec<GitCommitDetail> kGitCommitDetailSpec{"struct GitCommitDetail",
                                                           "struct GitCommitDetail with 4 elements",
                                                           kGitCommitDetailFields, kPolicy};

constexpr Field<GitMutationResult> kGitMutationResultFields[] = {
    msgpack::string_field<&GitMutationResult::operation_id>("operation_id"),
    msgpack::value_field<&GitMutationResult::summary, &decode_git_summary_from_stream,
                         &decode_git_summary_from_buffered>("summary", "struct GitSummary"),
};
constexpr RecordSpec<GitMutationResult> kGitMutationResultSpec{
    "struct GitMutationResult", "struct GitMutationResult with 2 elements",
    kGitMutationResultFields, kPolicy};

void write_git_ref_list(Writer& w, const std::vector<GitRef>& refs) {
  w.array_header(refs.size());
  for (const GitRef& ref : refs) write_git_ref(w, ref);
}

void write_shell_descriptor_list(Writer& w, const std::vector<ShellDescriptor>& shells) {
  w.array_header(shells.size());
  for (const ShellDescriptor& d : shells) write_shell_descriptor(w, d);
}

// One row of the codec table: the payload type's writer and its two decoders.
template <class T, void (*Write)(Writer&, const T&), Result<T> (*Decode)(Reader&),
          Result<T> (*DecodeBuffered)(const BufferedValue&)>
WorkspaceResponseKindCodec row(std::string_view byte_text) {
  WorkspaceResponseKindCodec out;
  out.write = [](Writer& w, const std::any& payload) -> Status {
    const T* value = std::any_cast<T>(&payload);
    if (!value)
      return base::fail(base::Error("internal: workspace response payload of the wrong type"));
    Write(w, *value);
    return {};
  };
  out.decode = [](Reader& r) -> Result<std::any> {
    QM_TRY_ASSIGN(T value, Decode(r));
    return std::any(std::move(value));
  };
  out.decode_buffered = [](const BufferedValue& v) -> Result<std::any> {
    QM_TRY_ASSIGN(T value, DecodeBuffered(v));
    return std::any(std::move(value));
  };
  out.byte_text = byte_text;
  return out;
}

}  // namespace

void write_workspace_capabilities(Writer& w, const WorkspaceCapabilities& c) {
  w.map_header(10);
  msgpack::write_bool_field(w, "files", c.files);
  msgpack::write_bool_field(w, "git_read", c.git_read);
  msgpack::write_bool_field(w, "git_write", c.git_write);
  msgpack::write_bool_field(w, "shell", c.shell);
  msgpack::write_u32_field(w, "directory_page_size", c.directory_page_size);
  msgpack::write_u32_field(w, "directory_entry_limit", c.directory_entry_limit);
  msgpack::write_u32_field(w, "git_history_page_size", c.git_history_page_size);
  msgpack::write_u32_field(w, "text_preview_limit", c.text_preview_limit);
  msgpack::write_u32_field(w, "image_preview_limit", c.image_preview_limit);
  write_shell_limit_field(w, c.shell_limit);
}

void write_directory_page(Writer& w, const DirectoryPage& page) {
  w.map_header(5);
  msgpack::write_string_field(w, "path", page.path);
  write_directory_entries_field(w, page.entries);
  w.key("next_offset");
  if (page.next_offset) {
    w.uint(*page.next_offset);
  } else {
    w.nil();
  }
  msgpack::write_bool_field(w, "has_more", page.has_more);
  msgpack::write_bool_field(w, "capped", page.capped);
}

void write_file_search_page(Writer& w, const FileSearchPage& page) {
  w.map_header(2);
  write_directory_entries_field(w, page.entries);
  msgpack::write_bool_field(w, "capped", page.capped);
}

void write_git_status(Writer& w, const GitStatus& status) {
  w.map_header(3);
  msgpack::write_string_field(w, "branch", status.branch);
  write_git_changes_field(w, "changes", status.changes);
  msgpack::write_string_field(w, "fingerprint", status.fingerprint);
}

void write_git_history_page(Writer& w, const GitHistoryPage& page) {
  w.map_header(2);
  w.key("items");
  w.array_header(page.items.size());
  for (const GitHistoryItem& item : page.items) write_git_history_item(w, item);
  w.key("next_cursor");
  if (page.next_cursor) {
    w.str(*page.next_cursor);
  } else {
    w.nil();
  }
}

void write_git_commit_detail(Writer& w, const GitCommitDetail& detail) {
  w.map_header(4);
  w.key("item");
  write_git_history_item(w, detail.item);
  msgpack::write_string_field(w, "body", detail.body);
  write_git_changes_field(w, "changed_paths", detail.changed_paths);
  write_content_page(w, "diff", detail.diff);
}

void write_git_mutation_result(Writer& w, const GitMutationResult& result) {
  w.map_header(2);
  msgpack::write_string_field(w, "operation_id", result.operation_id);
  write_git_summary(w, "summary", result.summary);
}

Result<WorkspaceCapabilities> decode_workspace_capabilities_from_stream(Reader& r) {
  return msgpack::decode_record(r, kCapabilitiesSpec);
}
Result<WorkspaceCapabilities> decode_workspace_capabilities_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kCapabilitiesSpec);
}
Result<DirectoryPage> decode_directory_page_from_stream(Reader& r) {
  return msgpack::decode_record(r, kDirectoryPageSpec);
}
Result<DirectoryPage> decode_directory_page_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kDirectoryPageSpec);
}
Result<FileSearchPage> decode_file_search_page_from_stream(Reader& r) {
  return msgpack::decode_record(r, kFileSearchPageSpec);
}
Result<FileSearchPage> decode_file_search_page_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kFileSearchPageSpec);
}
Result<GitStatus> decode_git_status_from_stream(Reader& r) {
  return msgpack::decode_record(r, kGitStatusSpec);
}
Result<GitStatus> decode_git_status_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kGitStatusSpec);
}
Result<GitHistoryPage> decode_git_history_page_from_stream(Reader& r) {
  return msgpack::decode_record(r, kGitHistoryPageSpec);
}
Result<GitHistoryPage> decode_git_history_page_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kGitHistoryPageSpec);
}
Result<GitCommitDetail> decode_git_commit_detail_from_stream(Reader& r) {
  return msgpack::decode_record(r, kGitCommitDetailSpec);
}
Result<GitCommitDetail> decode_git_commit_detail_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kGitCommitDetailSpec);
}
Result<GitMutationResult> decode_git_mutation_result_from_stream(Reader& r) {
  return msgpack::decode_record(r, kGitMutationResultSpec);
}
Result<GitMutationResult> decode_git_mutation_result_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kGitMutationResultSpec);
}

void fill_workspace_payload_codecs(WorkspaceResponseCodecs& rows) {
  using K = WorkspaceResponseKind;
  auto at = [&](K kind) -> WorkspaceResponseKindCodec& {
    return rows[static_cast<std::size_t>(kind)];
  };
  at(K::kCapabilities) =
      row<WorkspaceCapabilities, write_workspace_capabilities,
          decode_workspace_capabilities_from_stream, decode_workspace_capabilities_from_buffered>(
          "struct WorkspaceCapabilities");
  at(K::kDirectory) = row<DirectoryPage, write_directory_page, decode_directory_page_from_stream,
                          decode_directory_page_from_buffered>("struct DirectoryPage");
  at(K::kFileSearch) =
      row<FileSearchPage, write_file_search_page, decode_file_search_page_from_stream,
          decode_file_search_page_from_buffered>("struct FileSearchPage");
  at(K::kFile) = row<FilePreview, write_file_preview, decode_file_preview_from_stream,
                     decode_file_preview_from_buffered>("internally tagged enum FilePreview");
  at(K::kGitSummary) = row<GitSummary, write_git_summary_record, decode_git_summary_from_stream,
                           decode_git_summary_from_buffered>("struct GitSummary");
  at(K::kGitStatus) = row<GitStatus, write_git_status, decode_git_status_from_stream,
                          decode_git_status_from_buffered>("struct GitStatus");
  at(K::kGitDiff) = row<ContentPage, write_content_page_record, decode_content_page_from_stream,
                        decode_content_page_from_buffered>("struct ContentPage");
  at(K::kGitHistory) =
      row<GitHistoryPage, write_git_history_page, decode_git_history_page_from_stream,
          decode_git_history_page_from_buffered>("struct GitHistoryPage");
  at(K::kGitCommitDetail) =
      row<GitCommitDetail, write_git_commit_detail, decode_git_commit_detail_from_stream,
          decode_git_commit_detail_from_buffered>("struct GitCommitDetail");
  at(K::kGitRefs) = row<std::vector<GitRef>, write_git_ref_list, decode_git_ref_list_from_stream,
                        decode_git_ref_list_from_buffered>("a sequence");
  at(K::kGitMutation) =
      row<GitMutationResult, write_git_mutation_result, decode_git_mutation_result_from_stream,
          decode_git_mutation_result_from_buffered>("struct GitMutationResult");
  at(K::kShellList) =
      row<std::vector<ShellDescriptor>, write_shell_descriptor_list,
          decode_shell_descriptor_list_from_stream, decode_shell_descriptor_list_from_buffered>(
          "a sequence");
  const auto snapshot =
      row<ShellSnapshot, write_shell_snapshot_record, decode_shell_snapshot_from_stream,
          decode_shell_snapshot_from_buffered>("struct ShellSnapshot");
  at(K::kShellCreated) = snapshot;
  at(K::kShellSnapshot) = snapshot;
}

}  // namespace quillmox::protocol
