/*
 * Defines plain value structs for the payloads and, for each, a writer function, a record spec and
 * a codec built from that spec. The numeric and flag members start at zero or false, and equality
 * compares member by member, so a decoded payload can be compared directly with the one that was
 * written. A new payload record needs its struct here, its spec declared before the codec alias
 * that names it, and its field table in payloads.cpp.
 */
#pragma once
// The payloads of the response kinds: capabilities, directory and search pages, the git status,
// history page, commit detail and mutation result (records of their own, or those of
// records.hpp); payloads.cpp also fills the rows of the response codec table that write and read
// every payload kind.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/workspace/file_preview.hpp"
#include "protocol/workspace/records.hpp"

namespace quillmox::protocol {

// A default value reports no feature and zero limits, so code that fills it must set whatever it
// wants to offer. The widths bound what can be sent: the page sizes and entry limit stop at 65535
// and shell_limit at 255, while the preview limits use 32 bits.
struct WorkspaceCapabilities {
  bool files = false;
  bool git_read = false;
  bool git_write = false;
  bool shell = false;
  std::uint16_t directory_page_size = 0;
  std::uint16_t directory_entry_limit = 0;
  std::uint16_t git_history_page_size = 0;
  std::uint32_t text_preview_limit = 0;
  std::uint32_t image_preview_limit = 0;
  std::uint8_t shell_limit = 0;
  friend bool operator==(const WorkspaceCapabilities&, const WorkspaceCapabilities&) = default;
};

// The offset and the two flags are independent members; the struct does not enforce that has_more
// agrees with next_offset, so whoever builds a page must keep them consistent.
struct DirectoryPage {
  std::string path;
  std::vector<DirectoryEntry> entries;
  std::optional<std::uint16_t> next_offset;  // nil when absent
  bool has_more = false;
  bool capped = false;
  friend bool operator==(const DirectoryPage&, const DirectoryPage&) = default;
};

struct FileSearchPage {
  std::vector<DirectoryEntry> entries;
  bool capped = false;
  friend bool operator==(const FileSearchPage&, const FileSearchPage&) = default;
};

struct GitStatus {
  std::string branch;
  std::vector<GitChange> changes;
  std::string fingerprint;
  friend bool operator==(const GitStatus&, const GitStatus&) = default;
};

struct GitHistoryPage {
  std::vector<GitHistoryItem> items;
  std::optional<std::string> next_cursor;  // nil when absent
  friend bool operator==(const GitHistoryPage&, const GitHistoryPage&) = default;
};

// Owns its item, changes and diff by value, so copying a detail copies the diff's bytes too.
struct GitCommitDetail {
  GitHistoryItem item;
  std::string body;
  std::vector<GitChange> changed_paths;
  ContentPage diff;
  friend bool operator==(const GitCommitDetail&, const GitCommitDetail&) = default;
};

struct GitMutationResult {
  std::string operation_id;
  GitSummary summary;
  friend bool operator==(const GitMutationResult&, const GitMutationResult&) = default;
};

void write_workspace_capabilities(Writer& w, const WorkspaceCapabilities& capabilities);
void write_directory_page(Writer& w, const DirectoryPage& page);
void write_file_search_page(Writer& w, const FileSearchPage& page);
void write_git_status(Writer& w, const GitStatus& status);
void write_git_history_page(Writer& w, const GitHistoryPage& page);
void write_git_commit_detail(Writer& w, const GitCommitDetail& detail);
void write_git_mutation_result(Writer& w, const GitMutationResult& result);

// The payload tables and their codecs (see records.hpp).
extern const msgpack::RecordSpec<WorkspaceCapabilities> kWorkspaceCapabilitiesSpec;
// RecordCodec takes the spec object itself as a template argument, so these names need external
// linkage and the same type as the definitions.
extern const msgpack::RecordSpec<DirectoryPage> kDirectoryPageSpec;
extern const msgpack::RecordSpec<FileSearchPage> kFileSearchPageSpec;
extern const msgpack::RecordSpec<GitStatus> kGitStatusSpec;
extern const msgpack::RecordSpec<GitHistoryPage> kGitHistoryPageSpec;
extern const msgpack::RecordSpec<GitCommitDetail> kGitCommitDetailSpec;
extern const msgpack::RecordSpec<GitMutationResult> kGitMutationResultSpec;

using WorkspaceCapabilitiesCodec = msgpack::RecordCodec<kWorkspaceCapabilitiesSpec>;
using DirectoryPageCodec = msgpack::RecordCodec<kDirectoryPageSpec>;
using FileSearchPageCodec = msgpack::RecordCodec<kFileSearchPageSpec>;
using GitStatusCodec = msgpack::RecordCodec<kGitStatusSpec>;
using GitHistoryPageCodec = msgpack::RecordCodec<kGitHistoryPageSpec>;
using GitCommitDetailCodec = msgpack::RecordCodec<kGitCommitDetailSpec>;
using GitMutationResultCodec = msgpack::RecordCodec<kGitMutationResultSpec>;

}  // namespace quillmox::protocol
