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
void write_archive_entry(Writer& w, const ArchiveEntry& entry);
void write_database_column(Writer& w, const DatabaseColumn& column);
void write_database_object(Writer& w, const DatabaseObject& object);
// The page's map alone, and the keyed form: the enclosing key ("value", "diff"), then the map.
void write_content_page_record(Writer& w, const ContentPage& page);
void write_content_page(Writer& w, std::string_view key, const ContentPage& page);
void write_git_change(Writer& w, const GitChange& change);
void write_git_ref(Writer& w, const GitRef& ref);
void write_git_summary_record(Writer& w, const GitSummary& summary);
void write_git_summary(Writer& w, std::string_view key,
                       const GitSummary& summary);  // "value", "summary"
void write_git_history_item(Writer& w, const GitHistoryItem& item);
void write_shell_descriptor(Writer& w, const ShellDescriptor& descriptor);
void write_shell_snapshot_record(Writer& w, const ShellSnapshot& snapshot);
// The whole value entry of a shell_created or shell_snapshot response: "value", then the map.
void write_shell_snapshot(Writer& w, const ShellSnapshot& snapshot);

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

// ---- Record tables and their codecs ----
// Each codec reads one record or a list of them from the stream (from_stream, list_from_stream)
// or from a buffered value (from_buffered, list_from_buffered), and writes the record's map.
// Archive and database records only ever arrive inside a buffered file preview.

extern const msgpack::RecordSpec<DirectoryEntry> kDirectoryEntrySpec;
extern const msgpack::RecordSpec<ArchiveEntry> kArchiveEntrySpec;
extern const msgpack::RecordSpec<DatabaseColumn> kDatabaseColumnSpec;
extern const msgpack::RecordSpec<DatabaseObject> kDatabaseObjectSpec;
extern const msgpack::RecordSpec<ContentPage> kContentPageSpec;
extern const msgpack::RecordSpec<GitChange> kGitChangeSpec;
extern const msgpack::RecordSpec<GitRef> kGitRefSpec;
extern const msgpack::RecordSpec<GitSummary> kGitSummarySpec;
extern const msgpack::RecordSpec<GitHistoryItem> kGitHistoryItemSpec;
extern const msgpack::RecordSpec<ShellDescriptor> kShellDescriptorSpec;
extern const msgpack::RecordSpec<ShellSnapshot> kShellSnapshotSpec;

using DirectoryEntryCodec = msgpack::RecordCodec<kDirectoryEntrySpec>;
using ArchiveEntryCodec = msgpack::RecordCodec<kArchiveEntrySpec>;
using DatabaseColumnCodec = msgpack::RecordCodec<kDatabaseColumnSpec>;
using DatabaseObjectCodec = msgpack::RecordCodec<kDatabaseObjectSpec>;
using ContentPageCodec = msgpack::RecordCodec<kContentPageSpec>;
using GitChangeCodec = msgpack::RecordCodec<kGitChangeSpec>;
using GitRefCodec = msgpack::RecordCodec<kGitRefSpec>;
using GitSummaryCodec = msgpack::RecordCodec<kGitSummarySpec>;
using GitHistoryItemCodec = msgpack::RecordCodec<kGitHistoryItemSpec>;
using ShellDescriptorCodec = msgpack::RecordCodec<kShellDescriptorSpec>;
using ShellSnapshotCodec = msgpack::RecordCodec<kShellSnapshotSpec>;

}  // namespace quillmox::protocol
