#pragma once
// The records inside workspace results: directory entries, archive members, database objects and
// columns, content pages, git changes, references, summaries and history items, shell descriptors
// and snapshots. Each has an element writer, an exact size (the writer run over the counting
// sink) and decoders for the routes it can arrive on: straight from the stream, and from a value
// buffered before its type was known.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msgpack/buffered_value.hpp"
#include "protocol/msgpack/reader.hpp"
#include "protocol/msgpack/record.hpp"
#include "protocol/msgpack/writer.hpp"

namespace quillmox::protocol {

using msgpack::BufferedValue;
using msgpack::Reader;
using msgpack::Result;
using msgpack::Status;
using msgpack::Writer;

struct DirectoryEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_unix_seconds;  // left out of the map when absent
  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

struct ArchiveEntry {
  std::string path;
  bool is_directory = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_unix_seconds;  // left out of the map when absent
  friend bool operator==(const ArchiveEntry&, const ArchiveEntry&) = default;
};

struct DatabaseColumn {
  std::string name;
  std::string declared_type;
  bool nullable = false;
  bool primary_key = false;
  friend bool operator==(const DatabaseColumn&, const DatabaseColumn&) = default;
};

struct DatabaseObject {
  std::string name;
  std::string kind;                       // "table", "view" or "index"; any text is read
  std::optional<std::string> table_name;  // left out of the map when absent
  std::vector<DatabaseColumn> columns;
  friend bool operator==(const DatabaseObject&, const DatabaseObject&) = default;
};

struct ContentPage {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> next_cursor;  // nil when absent
  bool truncated = false;
  friend bool operator==(const ContentPage&, const ContentPage&) = default;
};

struct GitChange {
  std::string path;
  std::optional<std::string> old_path;  // nil when absent
  std::string status;
  bool staged = false;
  friend bool operator==(const GitChange&, const GitChange&) = default;
};

struct GitRef {
  std::string name;
  std::string short_name;
  std::string kind;
  bool current = false;
  std::string oid;
  friend bool operator==(const GitRef&, const GitRef&) = default;
};

struct GitSummary {
  std::string branch;
  std::optional<std::string> upstream;  // nil when absent
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::uint32_t staged_count = 0;
  std::uint32_t unstaged_count = 0;
  std::uint32_t untracked_count = 0;
  std::string fingerprint;
  friend bool operator==(const GitSummary&, const GitSummary&) = default;
};

struct GitHistoryItem {
  std::string oid;
  std::string short_oid;
  std::string subject;
  std::string author;
  std::uint64_t authored_at_unix_ms = 0;
  std::vector<std::string> decorations;
  std::vector<std::string> parent_oids;
  friend bool operator==(const GitHistoryItem&, const GitHistoryItem&) = default;
};

struct ShellDescriptor {
  std::string shell_id;
  std::string title;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t last_output_seq = 0;
  bool exited = false;
  std::optional<std::int32_t> exit_code;  // nil when absent
  friend bool operator==(const ShellDescriptor&, const ShellDescriptor&) = default;
};

struct ShellSnapshot {
  ShellDescriptor descriptor;
  std::uint64_t first_output_seq = 0;
  std::uint64_t last_output_seq = 0;
  std::vector<std::uint8_t> bytes;
  bool complete_screen = false;
  friend bool operator==(const ShellSnapshot&, const ShellSnapshot&) = default;
};

// ---- Shared readers of these records ----

// The record byte string: a bin, or an array of integers 0 to 255 (an element of another kind is
// the marker error); a str is refused against "a sequence". Not the request byte-string reader.
Result<std::vector<std::uint8_t>> decode_record_bytes_from_stream(Reader& r);
Result<std::vector<std::uint8_t>> decode_record_bytes_from_head(Reader& r,
                                                                const msgpack::Head& head);
// Its buffered twin: a byte array (a bin, or a str that was not UTF-8) or a list of integers.
Result<std::vector<std::uint8_t>> decode_record_bytes_from_buffered(const BufferedValue& v);

// The record text list: an array of texts; on the stream an empty bin is an empty list and a
// non-empty one fails at its first byte against "a string".
Result<std::vector<std::string>> decode_record_string_list_from_stream(Reader& r);
Result<std::vector<std::string>> decode_record_string_list_from_buffered(const BufferedValue& v);

// ---- Writers ----

void write_directory_entry(Writer& w, const DirectoryEntry& entry);
void write_directory_entries_field(Writer& w,
                                   std::span<const DirectoryEntry> entries);  // "entries"
void write_archive_entry(Writer& w, const ArchiveEntry& entry);
void write_database_column(Writer& w, const DatabaseColumn& column);
void write_database_object(Writer& w, const DatabaseObject& object);
void write_database_objects_field(Writer& w, std::span<const DatabaseObject> objects);  // "objects"
// The page's map alone, and the keyed form: the enclosing key ("value", "diff"), then the map.
void write_content_page_record(Writer& w, const ContentPage& page);
void write_content_page(Writer& w, std::string_view key, const ContentPage& page);
void write_git_change(Writer& w, const GitChange& change);
// The key ("changes", "changed_paths"), then the array of changes.
void write_git_changes_field(Writer& w, std::string_view key, std::span<const GitChange> changes);
inline void write_git_change_list_field(Writer& w, std::string_view key,
                                        std::span<const GitChange> changes) {
  write_git_changes_field(w, key, changes);
}
void write_git_ref(Writer& w, const GitRef& ref);
void write_git_summary_record(Writer& w, const GitSummary& summary);
void write_git_summary(Writer& w, std::string_view key,
                       const GitSummary& summary);  // "value", "summary"
void write_text_list_field(Writer& w, std::string_view key, std::span<const std::string> texts);
void write_git_history_item(Writer& w, const GitHistoryItem& item);
void write_shell_descriptor(Writer& w, const ShellDescriptor& descriptor);
void write_shell_snapshot_record(Writer& w, const ShellSnapshot& snapshot);
// The whole value entry of a shell_created or shell_snapshot response: "value", then the map.
void write_shell_snapshot(Writer& w, const ShellSnapshot& snapshot);
void write_shell_limit_field(Writer& w, std::uint8_t shell_limit);  // "shell_limit"

// ---- Exact sizes (each the writer above over the counting sink) ----

std::uint64_t directory_entry_encoded_size(const DirectoryEntry& entry);
std::uint64_t archive_entry_encoded_size(const ArchiveEntry& entry);
std::uint64_t database_column_encoded_size(const DatabaseColumn& column);
std::uint64_t database_object_encoded_size(const DatabaseObject& object);
// With the enclosing key.
std::uint64_t content_page_encoded_size(std::string_view key, const ContentPage& page);
std::uint64_t git_change_encoded_size(const GitChange& change);
std::uint64_t git_ref_encoded_size(const GitRef& ref);
// With the enclosing key.
std::uint64_t git_summary_encoded_size(std::string_view key, const GitSummary& summary);
std::uint64_t git_history_item_encoded_size(const GitHistoryItem& item);
std::uint64_t shell_descriptor_encoded_size(const ShellDescriptor& descriptor);
// The value entry, its "value" key included.
std::uint64_t shell_snapshot_encoded_size(const ShellSnapshot& snapshot);

// ---- Decoders ----

Result<std::vector<DirectoryEntry>> decode_directory_entry_list_from_stream(Reader& r);
Result<std::vector<DirectoryEntry>> decode_directory_entry_list_from_buffered(
    const BufferedValue& v);
// Archive and database records only ever arrive inside a buffered file preview.
Result<std::vector<ArchiveEntry>> decode_archive_entry_list_from_buffered(const BufferedValue& v);
Result<std::vector<DatabaseObject>> decode_database_object_list_from_buffered(
    const BufferedValue& v);
Result<std::vector<DatabaseColumn>> decode_database_column_list_from_buffered(
    const BufferedValue& v);
Result<ContentPage> decode_content_page_from_stream(Reader& r);
Result<ContentPage> decode_content_page_from_buffered(const BufferedValue& v);
Result<std::vector<GitChange>> decode_git_change_list_from_stream(Reader& r);
Result<std::vector<GitChange>> decode_git_change_list_from_buffered(const BufferedValue& v);
Result<std::vector<GitRef>> decode_git_ref_list_from_stream(Reader& r);
Result<std::vector<GitRef>> decode_git_ref_list_from_buffered(const BufferedValue& v);
Result<GitSummary> decode_git_summary_from_stream(Reader& r);
Result<GitSummary> decode_git_summary_from_buffered(const BufferedValue& v);
Result<GitHistoryItem> decode_git_history_item_from_stream(Reader& r);
Result<GitHistoryItem> decode_git_history_item_from_buffered(const BufferedValue& v);
Result<std::vector<GitHistoryItem>> decode_git_history_item_list_from_stream(Reader& r);
Result<std::vector<GitHistoryItem>> decode_git_history_item_list_from_buffered(
    const BufferedValue& v);
Result<ShellDescriptor> decode_shell_descriptor_from_stream(Reader& r);
Result<ShellDescriptor> decode_shell_descriptor_from_buffered(const BufferedValue& v);
Result<std::vector<ShellDescriptor>> decode_shell_descriptor_list_from_stream(Reader& r);
Result<std::vector<ShellDescriptor>> decode_shell_descriptor_list_from_buffered(
    const BufferedValue& v);
Result<ShellSnapshot> decode_shell_snapshot_from_stream(Reader& r);
Result<ShellSnapshot> decode_shell_snapshot_from_buffered(const BufferedValue& v);

// Single records of the lists above, for the element tables of the tests and the file preview.
Result<DirectoryEntry> decode_directory_entry_from_stream(Reader& r);
Result<DirectoryEntry> decode_directory_entry_from_buffered(const BufferedValue& v);
Result<ArchiveEntry> decode_archive_entry_from_buffered(const BufferedValue& v);
Result<DatabaseObject> decode_database_object_from_buffered(const BufferedValue& v);
Result<DatabaseColumn> decode_database_column_from_buffered(const BufferedValue& v);
Result<GitChange> decode_git_change_from_stream(Reader& r);
Result<GitChange> decode_git_change_from_buffered(const BufferedValue& v);
Result<GitRef> decode_git_ref_from_stream(Reader& r);
Result<GitRef> decode_git_ref_from_buffered(const BufferedValue& v);

}  // namespace quillmox::protocol
