#pragma once
// Exact encoded sizes of messages, counted by the writers themselves over the counting sink (no
// buffer, no allocation). The walk functions add to a running total and pass a count failure on;
// the size functions return kSizeFailure (2^64 - 1) when the walk fails.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/encoded_size.hpp"
#include "protocol/plain_msg.hpp"

namespace quillmox::protocol {

Status count_plain_msg_size(const PlainMsg& message, std::uint64_t& total);
Status patch_body_encoded_size(const TerminalPatchV2& patch, std::uint64_t& total);
Status snapshot_body_encoded_size(const TerminalSnapshotV2& snapshot, std::uint64_t& total);
Status cell_runs_encoded_size(std::span<const CellRun> runs, std::uint64_t& total);

std::uint64_t plain_msg_encoded_size(const PlainMsg& message);
// The `terminal_patch_v2` message carrying the patch: 19 + the record.
std::uint64_t terminal_patch_msg_encoded_size(const TerminalPatchV2& patch);
// The `terminal_snapshot_v2` message carrying the snapshot: 22 + the record.
std::uint64_t terminal_snapshot_msg_encoded_size(const TerminalSnapshotV2& snapshot);
std::uint64_t terminal_row_encoded_size(const TerminalRow& row);
// The parts of a row's size, for a builder that counts while it builds: the row without its runs'
// contents (given the run count), one run without its cells, and one cell. A row's size is its
// header, plus per run its header, its cells' sizes and its texts' bytes.
std::uint64_t terminal_row_header_encoded_size(std::uint64_t line_id, std::uint64_t run_count);
std::uint64_t cell_run_header_encoded_size(std::uint32_t attr_id, std::uint64_t cell_count);
// One cell, its text's bytes left out (a run counts those at once).
std::uint64_t terminal_cell_frame_encoded_size(std::uint64_t text_size, std::uint8_t width);
// One entry on its own, from its parts.
std::uint64_t transcript_entry_encoded_size(const TranscriptEntryView& entry);
// The `transcript_chunk_v2` message with these parts; `has_more` costs one byte either way.
std::uint64_t transcript_chunk_msg_encoded_size(std::string_view terminal_run_id,
                                                std::optional<std::uint64_t> before_entry_id,
                                                std::span<const TerminalTranscriptEntryV2> entries,
                                                std::span<const CellAttr> attrs);

// The terminal records' own names for the same counts: one cell run, the `attrs` field (key
// included), one attribute, and a chunk from its parts. (The terminal core counts one patch
// operation itself, with the same writer.)
std::uint64_t cell_run_encoded_size_exact(const CellRun& run);
std::uint64_t attrs_field_encoded_size(std::span<const CellAttr> attrs);
std::uint64_t cell_attr_encoded_size_exact(const CellAttr& attr);
inline std::uint64_t transcript_chunk_parts_encoded_size(
    std::string_view terminal_run_id, std::optional<std::uint64_t> before_entry_id,
    std::span<const TerminalTranscriptEntryV2> entries, std::span<const CellAttr> attrs) {
  return transcript_chunk_msg_encoded_size(terminal_run_id, before_entry_id, entries, attrs);
}

}  // namespace quillmox::protocol
