#include "protocol/workspace/records.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Field;
using msgpack::Head;
using msgpack::Mismatch;
using msgpack::RecordSpec;
using ByteVector = std::vector<std::uint8_t>;

constexpr msgpack::RecordPolicy kPolicy = msgpack::kWorkspaceResultRecordPolicy;

template <class Int>
Result<Int> int_from_head_marker(Reader& r, const Head& head) {
  return msgpack::int_from_head<Int>(r, head, Mismatch::kMarker);
}

template <class WriteFn>
std::uint64_t size_of(WriteFn&& write) {
  return msgpack::encoded_size_with(write);
}

// ---- Record tables ----

constexpr Field<DirectoryEntry> kDirectoryEntryFields[] = {
    msgpack::string_field<&DirectoryEntry::name>("name"),
    msgpack::string_field<&DirectoryEntry::path>("path"),
    msgpack::bool_field<&DirectoryEntry::is_directory>("is_directory"),
    msgpack::int_field<&DirectoryEntry::size>("size"),
    msgpack::with_default(
        msgpack::optional_field<&DirectoryEntry::modified_unix_seconds,
                                &int_from_head_marker<std::uint64_t>,
                                &msgpack::decode_u64_from_buffered>("modified_unix_seconds"),
        +[](DirectoryEntry& e) { e.modified_unix_seconds = std::nullopt; }),
};
constexpr RecordSpec<DirectoryEntry> kDirectoryEntrySpec{"struct DirectoryEntry",
                                                         "struct DirectoryEntry with 5 elements",
                                                         kDirectoryEntryFields, kPolicy};

constexpr Field<ArchiveEntry> kArchiveEntryFields[] = {
    msgpack::string_field<&ArchiveEntry::path>("path"),
    msgpack::bool_field<&ArchiveEntry::is_directory>("is_directory"),
    msgpack::int_field<&ArchiveEntry::size>("size"),
    msgpack::with_default(
        msgpack::optional_field<&ArchiveEntry::modified_unix_seconds,
                                &int_from_head_marker<std::uint64_t>,
                                &msgpack::decode_u64_from_buffered>("modified_unix_seconds"),
        +[](ArchiveEntry& e) { e.modified_unix_seconds = std::nullopt; }),
};
constexpr RecordSpec<ArchiveEntry> kArchiveEntrySpec{
    "struct ArchiveEntry", "struct ArchiveEntry with 4 elements", kArchiveEntryFields, kPolicy};

constexpr Field<DatabaseColumn> kDatabaseColumnFields[] = {
    msgpack::string_field<&DatabaseColumn::name>("name"),
    msgpack::string_field<&DatabaseColumn::declared_type>("declared_type"),
    msgpack::bool_field<&DatabaseColumn::nullable>("nullable"),
    msgpack::bool_field<&DatabaseColumn::primary_key>("primary_key"),
};
constexpr RecordSpec<DatabaseColumn> kDatabaseColumnSpec{"struct DatabaseColumn",
                                                         "struct DatabaseColumn with 4 elements",
                                                         kDatabaseColumnFields, kPolicy};

// Records inside a file preview are read from buffered values only; the stream half of their
// list fields is never reached.
Result<std::vector<DatabaseColumn>> no_stream_columns(Reader&) {
  return base::fail(base::Error("internal: database columns are read from buffered values only"));
}

constexpr Field<DatabaseObject> kDatabaseObjectFields[] = {
    msgpack::string_field<&DatabaseObject::name>("name"),
    msgpack::string_field<&DatabaseObject::kind>("kind"),
    msgpack::with_default(
        msgpack::optional_field<&DatabaseObject::table_name, &msgpack::string_from_head,
                                &msgpack::decode_string_from_buffered>("table_name"),
        +[](DatabaseObject& o) { o.table_name = std::nullopt; }),
    msgpack::value_field<&DatabaseObject::columns, &no_stream_columns,
                         &decode_database_column_list_from_buffered>("columns", "a sequence"),
};
constexpr RecordSpec<DatabaseObject> kDatabaseObjectSpec{"struct DatabaseObject",
                                                         "struct DatabaseObject with 4 elements",
                                                         kDatabaseObjectFields, kPolicy};

constexpr Field<ContentPage> kContentPageFields[] = {
    msgpack::value_field<&ContentPage::bytes, &decode_record_bytes_from_stream,
                         &decode_record_bytes_from_buffered>("bytes", "a sequence"),
    msgpack::optional_field<&ContentPage::next_cursor, &msgpack::string_from_head,
                            &msgpack::decode_string_from_buffered>("next_cursor"),
    msgpack::bool_field<&ContentPage::truncated>("truncated"),
};
constexpr RecordSpec<ContentPage> kContentPageSpec{
    "struct ContentPage", "struct ContentPage with 3 elements", kContentPageFields, kPolicy};

constexpr Field<GitChange> kGitChangeFields[] = {
    msgpack::string_field<&GitChange::path>("path"),
    msgpack::optional_field<&GitChange::old_path, &msgpack::string_from_head,
                            &msgpack::decode_string_from_buffered>("old_path"),
    msgpack::string_field<&GitChange::status>("status"),
    msgpack::bool_field<&GitChange::staged>("staged"),
};
constexpr RecordSpec<GitChange> kGitChangeSpec{
    "struct GitChange", "struct GitChange with 4 elements", kGitChangeFields, kPolicy};

constexpr Field<GitRef> kGitRefFields[] = {
    msgpack::string_field<&GitRef::name>("name"),
    msgpack::string_field<&GitRef::short_name>("short_name"),
    msgpack::string_field<&GitRef::kind>("kind"),
    msgpack::bool_field<&GitRef::current>("current"),
    msgpack::string_field<&GitRef::oid>("oid"),
};
// A ref is read by the workspace message rules; it has no integer field, so the two policies agree.
constexpr RecordSpec<GitRef> kGitRefSpec{"struct GitRef", "struct GitRef with 5 elements",
                                         kGitRefFields, msgpack::kWorkspaceRecordPolicy};

constexpr Field<GitSummary> kGitSummaryFields[] = {
    msgpack::string_field<&GitSummary::branch>("branch"),
    msgpack::optional_field<&GitSummary::upstream, &msgpack::string_from_head,
                            &msgpack::decode_string_from_buffered>("upstream"),
    msgpack::int_field<&GitSummary::ahead>("ahead"),
    msgpack::int_field<&GitSummary::behind>("behind"),
    msgpack::int_field<&GitSummary::staged_count>("staged_count"),
    msgpack::int_field<&GitSummary::unstaged_count>("unstaged_count"),
    msgpack::int_field<&GitSummary::untracked_count>("untracked_count"),
    msgpack::string_field<&GitSummary::fingerprint>("fingerprint"),
};
constexpr RecordSpec<GitSummary> kGitSummarySpec{
    "struct GitSummary", "struct GitSummary with 8 elements", kGitSummaryFields, kPolicy};

constexpr Field<GitHistoryItem> kGitHistoryItemFields[] = {
    msgpack::string_field<&GitHistoryItem::oid>("oid"),
    msgpack::string_field<&GitHistoryItem::short_oid>("short_oid"),
    msgpack::string_field<&GitHistoryItem::subject>("subject"),
    msgpack::string_field<&GitHistoryItem::author>("author"),
    msgpack::int_field<&GitHistoryItem::authored_at_unix_ms>("authored_at_unix_ms"),
    msgpack::value_field<&GitHistoryItem::decorations, &decode_record_string_list_from_stream,
                         &decode_record_string_list_from_buffered>("decorations", "a sequence"),
    msgpack::value_field<&GitHistoryItem::parent_oids, &decode_record_string_list_from_stream,
                         &decode_record_string_list_from_buffered>("parent_oids", "a sequence"),
};
constexpr RecordSpec<GitHistoryItem> kGitHistoryItemSpec{"struct GitHistoryItem",
                                                         "struct GitHistoryItem with 7 elements",
                                                         kGitHistoryItemFields, kPolicy};

constexpr Field<ShellDescriptor> kShellDescriptorFields[] = {
    msgpack::string_field<&ShellDescriptor::shell_id>("shell_id"),
    msgpack::string_field<&ShellDescriptor::title>("title"),
    msgpack::int_field<&ShellDescriptor::cols>("cols"),
    msgpack::int_field<&ShellDescriptor::rows>("rows"),
    msgpack::int_field<&ShellDescriptor::last_output_seq>("last_output_seq"),
    msgpack::bool_field<&ShellDescriptor::exited>("exited"),
    msgpack::optional_field<&ShellDescriptor::exit_code, &int_from_head_marker<std::int32_t>,
                            &msgpack::decode_i32_from_buffered>("exit_code"),
};
constexpr RecordSpec<ShellDescriptor> kShellDescriptorSpec{"struct ShellDescriptor",
                                                           "struct ShellDescriptor with 7 elements",
                                                           kShellDescriptorFields, kPolicy};

constexpr Field<ShellSnapshot> kShellSnapshotFields[] = {
    msgpack::value_field<&ShellSnapshot::descriptor, &decode_shell_descriptor_from_stream,
                         &decode_shell_descriptor_from_buffered>("descriptor",
                                                                 "struct ShellDescriptor"),
    msgpack::int_field<&ShellSnapshot::first_output_seq>("first_output_seq"),
    msgpack::int_field<&ShellSnapshot::last_output_seq>("last_output_seq"),
    msgpack::value_field<&ShellSnapshot::bytes, &decode_record_bytes_from_stream,
                         &decode_record_bytes_from_buffered>("bytes", "a sequence"),
    msgpack::bool_field<&ShellSnapshot::complete_screen>("complete_screen"),
};
constexpr RecordSpec<ShellSnapshot> kShellSnapshotSpec{
    "struct ShellSnapshot", "struct ShellSnapshot with 5 elements", kShellSnapshotFields, kPolicy};

// ---- Lists ----

template <class T>
Result<std::vector<T>> record_list_from_buffered(const BufferedValue& v,
                                                 const RecordSpec<T>& spec) {
  return msgpack::decode_list_buffered<T>(
      v, [&](const BufferedValue& e) { return msgpack::decode_record_buffered(e, spec); });
}

void write_optional_text(Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.str(*text);
  } else {
    w.nil();
  }
}

}  // namespace

// ---- Shared readers ----

Result<ByteVector> decode_record_bytes_from_head(Reader& r, const Head& head) {
  return msgpack::bytes_from_head(r, head);
}

Result<ByteVector> decode_record_bytes_from_stream(Reader& r) {
  Head head;
  QM_TRY(r.next(head));
  return decode_record_bytes_from_head(r, head);
}

Result<ByteVector> decode_record_bytes_from_buffered(const BufferedValue& v) {
  if (v.kind == BufferedValue::Kind::kBytes) return ByteVector(v.data.begin(), v.data.end());
  return msgpack::decode_bytes_from_buffered(v);
}

Result<std::vector<std::string>> decode_record_string_list_from_stream(Reader& r) {
  return msgpack::decode_list<std::string>(r, msgpack::read_msgpack_string, "a string");
}

Result<std::vector<std::string>> decode_record_string_list_from_buffered(const BufferedValue& v) {
  return msgpack::decode_string_list_from_buffered(v);
}

// ---- Writers ----

void write_directory_entry(Writer& w, const DirectoryEntry& entry) {
  w.map_header(entry.modified_unix_seconds ? 5 : 4);
  msgpack::write_string_field(w, "name", entry.name);
  msgpack::write_string_field(w, "path", entry.path);
  msgpack::write_bool_field(w, "is_directory", entry.is_directory);
  msgpack::write_u64_field(w, "size", entry.size);
  if (entry.modified_unix_seconds)
    msgpack::write_u64_field(w, "modified_unix_seconds", *entry.modified_unix_seconds);
}

void write_directory_entries_field(Writer& w, std::span<const DirectoryEntry> entries) {
  w.key("entries");
  w.array_header(entries.size());
  for (const DirectoryEntry& e : entries) write_directory_entry(w, e);
}

void write_archive_entry(Writer& w, const ArchiveEntry& entry) {
  w.map_header(entry.modified_unix_seconds ? 4 : 3);
  msgpack::write_string_field(w, "path", entry.path);
  msgpack::write_bool_field(w, "is_directory", entry.is_directory);
  msgpack::write_u64_field(w, "size", entry.size);
  if (entry.modified_unix_seconds)
    msgpack::write_u64_field(w, "modified_unix_seconds", *entry.modified_unix_seconds);
}

void write_database_column(Writer& w, const DatabaseColumn& column) {
  w.map_header(4);
  msgpack::write_string_field(w, "name", column.name);
  msgpack::write_string_field(w, "declared_type", column.declared_type);
  msgpack::write_bool_field(w, "nullable", column.nullable);
  msgpack::write_bool_field(w, "primary_key", column.primary_key);
}

void write_database_object(Writer& w, const DatabaseObject& object) {
  w.map_header(object.table_name ? 4 : 3);
  msgpack::write_string_field(w, "name", object.name);
  msgpack::write_string_field(w, "kind", object.kind);
  if (object.table_name) msgpack::write_string_field(w, "table_name", *object.table_name);
  w.key("columns");
  w.array_header(object.columns.size());
  for (const DatabaseColumn& c : object.columns) write_database_column(w, c);
}

void write_database_objects_field(Writer& w, std::span<const DatabaseObject> objects) {
  w.key("objects");
  w.array_header(objects.size());
  for (const DatabaseObject& o : objects) write_database_object(w, o);
}

void write_content_page_record(Writer& w, const ContentPage& page) {
  w.map_header(3);
  w.key("bytes");
  w.bytes(page.bytes);
  w.key("next_cursor");
  write_optional_text(w, page.next_cursor);
  msgpack::write_bool_field(w, "truncated", page.truncated);
}

void write_content_page(Writer& w, std::string_view key, const ContentPage& page) {
  w.key(key);
  write_content_page_record(w, page);
}

void write_git_change(Writer& w, const GitChange& change) {
  w.map_header(4);
  msgpack::write_string_field(w, "path", change.path);
  w.key("old_path");
  write_optional_text(w, change.old_path);
  msgpack::write_string_field(w, "status", change.status);
  msgpack::write_bool_field(w, "staged", change.staged);
}

void write_git_changes_field(Writer& w, std::string_view key, std::span<const GitChange> changes) {
  w.key(key);
  w.array_header(changes.size());
  for (const GitChange& c : changes) write_git_change(w, c);
}

void write_git_ref(Writer& w, const GitRef& ref) {
  w.map_header(5);
  msgpack::write_string_field(w, "name", ref.name);
  msgpack::write_string_field(w, "short_name", ref.short_name);
  msgpack::write_string_field(w, "kind", ref.kind);
  msgpack::write_bool_field(w, "current", ref.current);
  msgpack::write_string_field(w, "oid", ref.oid);
}

void write_git_summary_record(Writer& w, const GitSummary& summary) {
  w.map_header(8);
  msgpack::write_string_field(w, "branch", summary.branch);
  w.key("upstream");
  write_optional_text(w, summary.upstream);
  msgpack::write_u32_field(w, "ahead", summary.ahead);
  msgpack::write_u32_field(w, "behind", summary.behind);
  msgpack::write_u32_field(w, "staged_count", summary.staged_count);
  msgpack::write_u32_field(w, "unstaged_count", summary.unstaged_count);
  msgpack::write_u32_field(w, "untracked_count", summary.untracked_count);
  msgpack::write_string_field(w, "fingerprint", summary.fingerprint);
}

void write_git_summary(Writer& w, std::string_view key, const GitSummary& summary) {
  w.key(key);
  write_git_summary_record(w, summary);
}

void write_text_list_field(Writer& w, std::string_view key, std::span<const std::string> texts) {
  w.key(key);
  w.array_header(texts.size());
  for (const std::string& t : texts) w.str(t);
}

void write_git_history_item(Writer& w, const GitHistoryItem& item) {
  w.map_header(7);
  msgpack::write_string_field(w, "oid", item.oid);
  msgpack::write_string_field(w, "short_oid", item.short_oid);
  msgpack::write_string_field(w, "subject", item.subject);
  msgpack::write_string_field(w, "author", item.author);
  msgpack::write_u64_field(w, "authored_at_unix_ms", item.authored_at_unix_ms);
  write_text_list_field(w, "decorations", item.decorations);
  write_text_list_field(w, "parent_oids", item.parent_oids);
}

void write_shell_descriptor(Writer& w, const ShellDescriptor& descriptor) {
  w.map_header(7);
  msgpack::write_string_field(w, "shell_id", descriptor.shell_id);
  msgpack::write_string_field(w, "title", descriptor.title);
  msgpack::write_u64_field(w, "cols", descriptor.cols);
  msgpack::write_u64_field(w, "rows", descriptor.rows);
  msgpack::write_u64_field(w, "last_output_seq", descriptor.last_output_seq);
  msgpack::write_bool_field(w, "exited", descriptor.exited);
  w.key("exit_code");
  if (descriptor.exit_code) {
    w.sint(*descriptor.exit_code);
  } else {
    w.nil();
  }
}

void write_shell_snapshot_record(Writer& w, const ShellSnapshot& snapshot) {
  w.map_header(5);
  w.key("descriptor");
  write_shell_descriptor(w, snapshot.descriptor);
  msgpack::write_u64_field(w, "first_output_seq", snapshot.first_output_seq);
  msgpack::write_u64_field(w, "last_output_seq", snapshot.last_output_seq);
  msgpack::write_bytes_field(w, snapshot.bytes);
  msgpack::write_bool_field(w, "complete_screen", snapshot.complete_screen);
}

void write_shell_snapshot(Writer& w, const ShellSnapshot& snapshot) {
  w.key("value");
  write_shell_snapshot_record(w, snapshot);
}

void write_shell_limit_field(Writer& w, std::uint8_t shell_limit) {
  msgpack::write_u64_field(w, "shell_limit", shell_limit);
}

// ---- Sizes ----

std::uint64_t directory_entry_encoded_size(const DirectoryEntry& entry) {
  return size_of([&](Writer& w) { write_directory_entry(w, entry); });
}
std::uint64_t archive_entry_encoded_size(const ArchiveEntry& entry) {
  return size_of([&](Writer& w) { write_archive_entry(w, entry); });
}
std::uint64_t database_column_encoded_size(const DatabaseColumn& column) {
  return size_of([&](Writer& w) { write_database_column(w, column); });
}
std::uint64_t database_object_encoded_size(const DatabaseObject& object) {
  return size_of([&](Writer& w) { write_database_object(w, object); });
}
std::uint64_t content_page_encoded_size(std::string_view key, const ContentPage& page) {
  return size_of([&](Writer& w) { write_content_page(w, key, page); });
}
std::uint64_t git_change_encoded_size(const GitChange& change) {
  return size_of([&](Writer& w) { write_git_change(w, change); });
}
std::uint64_t git_ref_encoded_size(const GitRef& ref) {
  return size_of([&](Writer& w) { write_git_ref(w, ref); });
}
std::uint64_t git_summary_encoded_size(std::string_view key, const GitSummary& summary) {
  return size_of([&](Writer& w) { write_git_summary(w, key, summary); });
}
std::uint64_t git_history_item_encoded_size(const GitHistoryItem& item) {
  return size_of([&](Writer& w) { write_git_history_item(w, item); });
}
std::uint64_t shell_descriptor_encoded_size(const ShellDescriptor& descriptor) {
  return size_of([&](Writer& w) { write_shell_descriptor(w, descriptor); });
}
std::uint64_t shell_snapshot_encoded_size(const ShellSnapshot& snapshot) {
  return size_of([&](Writer& w) { write_shell_snapshot(w, snapshot); });
}

// ---- Decoders ----

Result<DirectoryEntry> decode_directory_entry_from_stream(Reader& r) {
  return msgpack::decode_record(r, kDirectoryEntrySpec);
}
Result<DirectoryEntry> decode_directory_entry_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kDirectoryEntrySpec);
}
Result<std::vector<DirectoryEntry>> decode_directory_entry_list_from_stream(Reader& r) {
  return msgpack::decode_record_list(r, kDirectoryEntrySpec, kDirectoryEntrySpec.struct_text);
}
Result<std::vector<DirectoryEntry>> decode_directory_entry_list_from_buffered(
    const BufferedValue& v) {
  return record_list_from_buffered(v, kDirectoryEntrySpec);
}

Result<ArchiveEntry> decode_archive_entry_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kArchiveEntrySpec);
}
Result<std::vector<ArchiveEntry>> decode_archive_entry_list_from_buffered(const BufferedValue& v) {
  return record_list_from_buffered(v, kArchiveEntrySpec);
}
Result<DatabaseColumn> decode_database_column_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kDatabaseColumnSpec);
}
Result<std::vector<DatabaseColumn>> decode_database_column_list_from_buffered(
    const BufferedValue& v) {
  return record_list_from_buffered(v, kDatabaseColumnSpec);
}
Result<DatabaseObject> decode_database_object_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kDatabaseObjectSpec);
}
Result<std::vector<DatabaseObject>> decode_database_object_list_from_buffered(
    const BufferedValue& v) {
  return record_list_from_buffered(v, kDatabaseObjectSpec);
}

Result<ContentPage> decode_content_page_from_stream(Reader& r) {
  return msgpack::decode_record(r, kContentPageSpec);
}
Result<ContentPage> decode_content_page_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kContentPageSpec);
}

Result<GitChange> decode_git_change_from_stream(Reader& r) {
  return msgpack::decode_record(r, kGitChangeSpec);
}
Result<GitChange> decode_git_change_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kGitChangeSpec);
}
Result<std::vector<GitChange>> decode_git_change_list_from_stream(Reader& r) {
  return msgpack::decode_record_list(r, kGitChangeSpec, kGitChangeSpec.struct_text);
}
Result<std::vector<GitChange>> decode_git_change_list_from_buffered(const BufferedValue& v) {
  return record_list_from_buffered(v, kGitChangeSpec);
}

Result<GitRef> decode_git_ref_from_stream(Reader& r) {
  return msgpack::decode_record(r, kGitRefSpec);
}
Result<GitRef> decode_git_ref_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kGitRefSpec);
}
Result<std::vector<GitRef>> decode_git_ref_list_from_stream(Reader& r) {
  return msgpack::decode_record_list(r, kGitRefSpec, kGitRefSpec.struct_text);
}
Result<std::vector<GitRef>> decode_git_ref_list_from_buffered(const BufferedValue& v) {
  return record_list_from_buffered(v, kGitRefSpec);
}

Result<GitSummary> decode_git_summary_from_stream(Reader& r) {
  return msgpack::decode_record(r, kGitSummarySpec);
}
Result<GitSummary> decode_git_summary_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kGitSummarySpec);
}

Result<GitHistoryItem> decode_git_history_item_from_stream(Reader& r) {
  return msgpack::decode_record(r, kGitHistoryItemSpec);
}
Result<GitHistoryItem> decode_git_history_item_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kGitHistoryItemSpec);
}
Result<std::vector<GitHistoryItem>> decode_git_history_item_list_from_stream(Reader& r) {
  return msgpack::decode_record_list(r, kGitHistoryItemSpec, kGitHistoryItemSpec.struct_text);
}
Result<std::vector<GitHistoryItem>> decode_git_history_item_list_from_buffered(
    const BufferedValue& v) {
  return record_list_from_buffered(v, kGitHistoryItemSpec);
}

Result<ShellDescriptor> decode_shell_descriptor_from_stream(Reader& r) {
  return msgpack::decode_record(r, kShellDescriptorSpec);
}
Result<ShellDescriptor> decode_shell_descriptor_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kShellDescriptorSpec);
}
Result<std::vector<ShellDescriptor>> decode_shell_descriptor_list_from_stream(Reader& r) {
  return msgpack::decode_record_list(r, kShellDescriptorSpec, kShellDescriptorSpec.struct_text);
}
Result<std::vector<ShellDescriptor>> decode_shell_descriptor_list_from_buffered(
    const BufferedValue& v) {
  return record_list_from_buffered(v, kShellDescriptorSpec);
}

Result<ShellSnapshot> decode_shell_snapshot_from_stream(Reader& r) {
  return msgpack::decode_record(r, kShellSnapshotSpec);
}
Result<ShellSnapshot> decode_shell_snapshot_from_buffered(const BufferedValue& v) {
  return msgpack::decode_record_buffered(v, kShellSnapshotSpec);
}

}  // namespace quillmox::protocol
