/*
 * Holds the field tables of the records shared by workspace payloads and file previews, along with
 * their byte and string-list readers, writers and size functions. A table ties struct members to
 * wire keys, a spec adds the texts and the policy, and the codec aliases from the header do the
 * reading and writing. The free writers pass a value on to its codec, and the size functions run
 * those same writers through a measuring helper, so a change to a table reaches the encoding and
 * its measured size together. Records that contain others refer to the inner record's codec.
 */
#include "protocol/workspace/records.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Field;
using msgpack::Head;
using msgpack::Mismatch;
using msgpack::RecordSpec;
using ByteVector = std::vector<std::uint8_t>;

// Differs from the policy in payloads.cpp: here a wrongly typed integer gets the marker error. The
// policy belongs to a record's spec, so these records keep it even when a payload with the other
// policy contains them.
constexpr msgpack::RecordPolicy kPolicy = msgpack::kWorkspaceResultRecordPolicy;

// The stream reader for optional integers, which name their reader explicitly. Mismatch::kMarker
// keeps them in step with the plain int_field members under kPolicy; the Int chosen must also
// match the buffered reader and the writer listed beside it.
template <class Int>
Result<Int> int_from_head_marker(Reader& r, const Head& head) {
  return msgpack::int_from_head<Int>(r, head, Mismatch::kMarker);
}

// Measures by running the writer given to it instead of computing lengths separately, so the cost
// grows with the value, and a size is right just as long as the same writer later produces the
// bytes.
template <class WriteFn>
std::uint64_t size_of(WriteFn&& write) {
  return msgpack::encoded_size_with(write);
}

// Records inside a file preview are read from buffered values only; the stream half of their
// list fields is never reached.
Result<std::vector<DatabaseColumn>> no_stream_columns(Reader&) {
  // The field template still needs a stream function of this type. It ignores the reader and
  // consumes nothing, so reading a DatabaseObject from a stream fails at columns with this
  // internal error; making that path work means supplying a real list reader.
  return base::fail(base::Error("internal: database columns are read from buffered values only"));
}

}  // namespace

// ---- Record tables (the specs are named by the header's codecs) ----

constexpr Field<DirectoryEntry> kDirectoryEntryFields[] = {
    msgpack::string_field<&DirectoryEntry::name>("name"),
    msgpack::string_field<&DirectoryEntry::path>("path"),
    msgpack::bool_field<&DirectoryEntry::is_directory>("is_directory"),
    msgpack::int_field<&DirectoryEntry::size>("size"),
    msgpack::omitted_when_absent<&DirectoryEntry::modified_unix_seconds>(
        msgpack::optional_field<
            &DirectoryEntry::modified_unix_seconds, &int_from_head_marker<std::uint64_t>,
            &msgpack::decode_u64_from_buffered, &msgpack::write_as<std::uint64_t>>(
            "modified_unix_seconds")),
};

// The text counts five fields including the timestamp, although that one is wrapped in
// omitted_when_absent. An entry without a timestamp is therefore written as four pairs, not as
// five with a nil.
constexpr RecordSpec<DirectoryEntry> kDirectoryEntrySpec{"struct DirectoryEntry",
                                                         "struct DirectoryEntry with 5 elements",
                                                         kDirectoryEntryFields, kPolicy};

// The same as a directory entry without the name: an archive member is identified by its path
// alone. The timestamp is again left out when absent.
constexpr Field<ArchiveEntry> kArchiveEntryFields[] = {
    msgpack::string_field<&ArchiveEntry::path>("path"),
    msgpack::bool_field<&ArchiveEntry::is_directory>("is_directory"),
    msgpack::int_field<&ArchiveEntry::size>("size"),
    msgpack::omitted_when_absent<&ArchiveEntry::modified_unix_seconds>(
        msgpack::optional_field<
            &ArchiveEntry::modified_unix_seconds, &int_from_head_marker<std::uint64_t>,
            &msgpack::decode_u64_from_buffered, &msgpack::write_as<std::uint64_t>>(
            "modified_unix_seconds")),
};
constexpr RecordSpec<ArchiveEntry> kArchiveEntrySpec{
    "struct ArchiveEntry", "struct ArchiveEntry with 4 elements", kArchiveEntryFields, kPolicy};

// Used as the element type of DatabaseObject's columns, which are written as a list and read back
// through the buffered list reader.
constexpr Field<DatabaseColumn> kDatabaseColumnFields[] = {
    msgpack::string_field<&DatabaseColumn::name>("name"),
    msgpack::string_field<&DatabaseColumn::declared_type>("declared_type"),
    msgpack::bool_field<&DatabaseColumn::nullable>("nullable"),
    msgpack::bool_field<&DatabaseColumn::primary_key>("primary_key"),
};
constexpr RecordSpec<DatabaseColumn> kDatabaseColumnSpec{"struct DatabaseColumn",
                                                         "struct DatabaseColumn with 4 elements",
                                                         kDatabaseColumnFields, kPolicy};

// The columns field pairs a failing stream reader with a working buffered one, so this record can
// be decoded from a BufferedValue but not straight from a Reader. table_name is left out when
// absent, which leaves three pairs for an object without one.
constexpr Field<DatabaseObject> kDatabaseObjectFields[] = {
    msgpack::string_field<&DatabaseObject::name>("name"),
    msgpack::string_field<&DatabaseObject::kind>("kind"),
    msgpack::omitted_when_absent<&DatabaseObject::table_name>(
        msgpack::optional_field<&DatabaseObject::table_name, &msgpack::string_from_head,
                                &msgpack::decode_string_from_buffered,
                                &msgpack::write_as<std::string>>("table_name")),
    msgpack::value_field<&DatabaseObject::columns, &no_stream_columns,
                         &DatabaseColumnCodec::list_from_buffered,
                         &DatabaseColumnCodec::write_list>("columns", "a sequence"),
};
constexpr RecordSpec<DatabaseObject> kDatabaseObjectSpec{"struct DatabaseObject",
                                                         "struct DatabaseObject with 4 elements",
                                                         kDatabaseObjectFields, kPolicy};

// The bytes go out through write_bytes but are read by the shared byte readers below, whose
// expected type is given as a sequence. next_cursor and truncated are separate fields, and this
// table does not tie one to the other.
constexpr Field<ContentPage> kContentPageFields[] = {
    msgpack::value_field<&ContentPage::bytes, &decode_record_bytes_from_stream,
                         &decode_record_bytes_from_buffered, &msgpack::write_bytes>("bytes",
                                                                                    "a sequence"),
    msgpack::optional_field<&ContentPage::next_cursor, &msgpack::string_from_head,
                            &msgpack::decode_string_from_buffered, &msgpack::write_as<std::string>>(
        "next_cursor"),
    msgpack::bool_field<&ContentPage::truncated>("truncated"),
};
constexpr RecordSpec<ContentPage> kContentPageSpec{
    "struct ContentPage", "struct ContentPage with 3 elements", kContentPageFields, kPolicy};

// old_path uses optional_field without omitted_when_absent, so its key is written with nil when
// there is no old path. Adding the wrapper would change the encoded form and size of every change
// that lacks one.
constexpr Field<GitChange> kGitChangeFields[] = {
    msgpack::string_field<&GitChange::path>("path"),
    msgpack::optional_field<&GitChange::old_path, &msgpack::string_from_head,
                            &msgpack::decode_string_from_buffered, &msgpack::write_as<std::string>>(
        "old_path"),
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

// Only upstream is optional here; the counts are plain integers, so a branch with no upstream
// still carries ahead and behind values.
constexpr Field<GitSummary> kGitSummaryFields[] = {
    msgpack::string_field<&GitSummary::branch>("branch"),
    msgpack::optional_field<&GitSummary::upstream, &msgpack::string_from_head,
                            &msgpack::decode_string_from_buffered, &msgpack::write_as<std::string>>(
        "upstream"),
    msgpack::int_field<&GitSummary::ahead>("ahead"),
    msgpack::int_field<&GitSummary::behind>("behind"),
    msgpack::int_field<&GitSummary::staged_count>("staged_count"),
    msgpack::int_field<&GitSummary::unstaged_count>("unstaged_count"),
    msgpack::int_field<&GitSummary::untracked_count>("untracked_count"),
    msgpack::string_field<&GitSummary::fingerprint>("fingerprint"),
};
constexpr RecordSpec<GitSummary> kGitSummarySpec{
    "struct GitSummary", "struct GitSummary with 8 elements", kGitSummaryFields, kPolicy};

// Both string lists use the shared list readers, and an empty list is a value of its own, not an
// absent field: a commit with no parents still has its parent_oids key.
constexpr Field<GitHistoryItem> kGitHistoryItemFields[] = {
    msgpack::string_field<&GitHistoryItem::oid>("oid"),
    msgpack::string_field<&GitHistoryItem::short_oid>("short_oid"),
    msgpack::string_field<&GitHistoryItem::subject>("subject"),
    msgpack::string_field<&GitHistoryItem::author>("author"),
    msgpack::int_field<&GitHistoryItem::authored_at_unix_ms>("authored_at_unix_ms"),
    msgpack::value_field<&GitHistoryItem::decorations, &decode_record_string_list_from_stream,
                         &decode_record_string_list_from_buffered, &msgpack::write_string_list>(
        "decorations", "a sequence"),
    msgpack::value_field<&GitHistoryItem::parent_oids, &decode_record_string_list_from_stream,
                         &decode_record_string_list_from_buffered, &msgpack::write_string_list>(
        "parent_oids", "a sequence"),
};
constexpr RecordSpec<GitHistoryItem> kGitHistoryItemSpec{"struct GitHistoryItem",
                                                         "struct GitHistoryItem with 7 elements",
                                                         kGitHistoryItemFields, kPolicy};

// exited and exit_code are separate: the code is an optional signed 32-bit value, so an exited
// shell without a code can be represented, and so can a negative code.
constexpr Field<ShellDescriptor> kShellDescriptorFields[] = {
    msgpack::string_field<&ShellDescriptor::shell_id>("shell_id"),
    msgpack::string_field<&ShellDescriptor::title>("title"),
    msgpack::int_field<&ShellDescriptor::cols>("cols"),
    msgpack::int_field<&ShellDescriptor::rows>("rows"),
    msgpack::int_field<&ShellDescriptor::last_output_seq>("last_output_seq"),
    msgpack::bool_field<&ShellDescriptor::exited>("exited"),
    msgpack::optional_field<&ShellDescriptor::exit_code, &int_from_head_marker<std::int32_t>,
                            &msgpack::decode_i32_from_buffered, &msgpack::write_as<std::int32_t>>(
        "exit_code"),
};
constexpr RecordSpec<ShellDescriptor> kShellDescriptorSpec{"struct ShellDescriptor",
                                                           "struct ShellDescriptor with 7 elements",
                                                           kShellDescriptorFields, kPolicy};

// The descriptor is nested as a record of its own rather than flattened, so last_output_seq occurs
// twice, once inside it and once here. They are different members, and nothing in the table makes
// them equal; whoever fills a snapshot has to set both.
constexpr Field<ShellSnapshot> kShellSnapshotFields[] = {
    msgpack::value_field<&ShellSnapshot::descriptor, &ShellDescriptorCodec::from_stream,
                         &ShellDescriptorCodec::from_buffered, &ShellDescriptorCodec::write>(
        "descriptor", "struct ShellDescriptor"),
    msgpack::int_field<&ShellSnapshot::first_output_seq>("first_output_seq"),
    msgpack::int_field<&ShellSnapshot::last_output_seq>("last_output_seq"),
    msgpack::value_field<&ShellSnapshot::bytes, &decode_record_bytes_from_stream,
                         &decode_record_bytes_from_buffered, &msgpack::write_bytes>("bytes",
                                                                                    "a sequence"),
    msgpack::bool_field<&ShellSnapshot::complete_screen>("complete_screen"),
};
constexpr RecordSpec<ShellSnapshot> kShellSnapshotSpec{
    "struct ShellSnapshot", "struct ShellSnapshot with 5 elements", kShellSnapshotFields, kPolicy};

// ---- Shared readers ----

Result<ByteVector> decode_record_bytes_from_head(Reader& r, const Head& head) {
  // For callers that have already taken the value's head from the reader. The head must be the
  // latest one read, since the bytes that belong to it are still to be consumed.
  return msgpack::bytes_from_head(r, head);
}

// Takes the head first and then shares the path above; if the head cannot be read, QM_TRY returns
// that error and no byte vector is built.
Result<ByteVector> decode_record_bytes_from_stream(Reader& r) {
  Head head;
  QM_TRY(r.next(head));
  return decode_record_bytes_from_head(r, head);
}

Result<ByteVector> decode_record_bytes_from_buffered(const BufferedValue& v) {
  // A byte value is copied directly into an owned vector: data holding 1, 2, 3 gives three
  // elements, and empty data gives an empty vector, not an error. Other kinds go to the general
  // decoder, which decides whether to accept them.
  if (v.kind == BufferedValue::Kind::kBytes) return ByteVector(v.data.begin(), v.data.end());
  return msgpack::decode_bytes_from_buffered(v);
}

Result<std::vector<std::string>> decode_record_string_list_from_stream(Reader& r) {
  // Reads the elements one at a time as MessagePack strings; the last argument is the text for
  // what an element should be.
  return msgpack::decode_list<std::string>(r, msgpack::read_msgpack_string, "a string");
}

Result<std::vector<std::string>> decode_record_string_list_from_buffered(const BufferedValue& v) {
  return msgpack::decode_string_list_from_buffered(v);
}

// ---- Writers ----

void write_directory_entry(Writer& w, const DirectoryEntry& entry) {
  DirectoryEntryCodec::write(w, entry);
}

void write_archive_entry(Writer& w, const ArchiveEntry& entry) {
  ArchiveEntryCodec::write(w, entry);
}

void write_database_column(Writer& w, const DatabaseColumn& column) {
  DatabaseColumnCodec::write(w, column);
}

void write_database_object(Writer& w, const DatabaseObject& object) {
  DatabaseObjectCodec::write(w, object);
}

void write_content_page_record(Writer& w, const ContentPage& page) {
  ContentPageCodec::write(w, page);
}

// Writes a key and then the page, for use as one field of a map that is already open. No map
// header is written here, so the caller must count this pair in its own; MessagePack puts the pair
// count before the pairs.
void write_content_page(Writer& w, std::string_view key, const ContentPage& page) {
  w.key(key);
  write_content_page_record(w, page);
}

void write_git_change(Writer& w, const GitChange& change) { GitChangeCodec::write(w, change); }

void write_git_ref(Writer& w, const GitRef& ref) { GitRefCodec::write(w, ref); }

void write_git_summary_record(Writer& w, const GitSummary& summary) {
  GitSummaryCodec::write(w, summary);
}

// The keyed form, also for use inside an open map. Use write_git_summary_record where the summary
// stands alone, or a stray key would precede it.
void write_git_summary(Writer& w, std::string_view key, const GitSummary& summary) {
  w.key(key);
  write_git_summary_record(w, summary);
}

void write_git_history_item(Writer& w, const GitHistoryItem& item) {
  GitHistoryItemCodec::write(w, item);
}

void write_shell_descriptor(Writer& w, const ShellDescriptor& descriptor) {
  ShellDescriptorCodec::write(w, descriptor);
}

void write_shell_snapshot_record(Writer& w, const ShellSnapshot& snapshot) {
  ShellSnapshotCodec::write(w, snapshot);
}

// Unlike the other keyed writers this one fixes its key, so it suits an enclosing map that stores
// its payload under "value". The row for snapshot payloads uses the codec directly and adds no
// key.
void write_shell_snapshot(Writer& w, const ShellSnapshot& snapshot) {
  w.key("value");
  write_shell_snapshot_record(w, snapshot);
}

// ---- Sizes ----

std::uint64_t directory_entry_encoded_size(const DirectoryEntry& entry) {
  // Counts the entry alone, without the header of any list around it. A caller adding up entries
  // to fit a limit has to allow for that header separately.
  return size_of([&](Writer& w) { write_directory_entry(w, entry); });
}
std::uint64_t archive_entry_encoded_size(const ArchiveEntry& entry) {
  return size_of([&](Writer& w) { write_archive_entry(w, entry); });
}
std::uint64_t database_column_encoded_size(const DatabaseColumn& column) {
  return size_of([&](Writer& w) { write_database_column(w, column); });
}
// Includes the nested columns, because the writer being measured writes them too.
std::uint64_t database_object_encoded_size(const DatabaseObject& object) {
  return size_of([&](Writer& w) { write_database_object(w, object); });
}
// Covers the key as well as the page, matching write_content_page, so the result depends on the
// key's length. Adding the key again would count it twice.
std::uint64_t content_page_encoded_size(std::string_view key, const ContentPage& page) {
  return size_of([&](Writer& w) { write_content_page(w, key, page); });
}
std::uint64_t git_change_encoded_size(const GitChange& change) {
  return size_of([&](Writer& w) { write_git_change(w, change); });
}
std::uint64_t git_ref_encoded_size(const GitRef& ref) {
  return size_of([&](Writer& w) { write_git_ref(w, ref); });
}
// Key included, as for a content page; the caller must pass the same key that it will write.
std::uint64_t git_summary_encoded_size(std::string_view key, const GitSummary& summary) {
  return size_of([&](Writer& w) { write_git_summary(w, key, summary); });
}
std::uint64_t git_history_item_encoded_size(const GitHistoryItem& item) {
  return size_of([&](Writer& w) { write_git_history_item(w, item); });
}
std::uint64_t shell_descriptor_encoded_size(const ShellDescriptor& descriptor) {
  return size_of([&](Writer& w) { write_shell_descriptor(w, descriptor); });
}
// Measures the keyed writer, so "value" is part of the result: in MessagePack's shortest form that
// is 6 bytes, one header byte and five letters, on top of the snapshot. The descriptor's size
// function, by contrast, has no key in it.
std::uint64_t shell_snapshot_encoded_size(const ShellSnapshot& snapshot) {
  return size_of([&](Writer& w) { write_shell_snapshot(w, snapshot); });
}

}  // namespace quillmox::protocol
