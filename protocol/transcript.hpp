#pragma once
// Transcript paging: the entries that left the screen (scrolled-off rows and screen copies, a
// large copy split into fragments), the chunk that carries a page of them with the attribute
// table, and the request for a page.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/terminal_values.hpp"

namespace quillmox::protocol {

struct WireFragment {
  std::uint64_t frame_id = 0;
  std::uint32_t fragment_index = 0;
  std::uint32_t fragment_count = 0;
  friend bool operator==(const WireFragment&, const WireFragment&) = default;
};

struct TerminalTranscriptEntryV2 {
  std::uint64_t entry_id = 0;
  std::string terminal_run_id;
  std::uint64_t state_seq = 0;
  TerminalTranscriptEntryKind kind = TerminalTranscriptEntryKind::kNormalScrollback;
  std::uint16_t cols = 0;
  std::vector<TerminalRow> rows;
  std::uint64_t captured_at_unix_ms = 0;
  std::optional<WireFragment> frame_fragment;  // the key is left out when absent
  friend bool operator==(const TerminalTranscriptEntryV2&,
                         const TerminalTranscriptEntryV2&) = default;
};

// An entry's parts, borrowed: what the writer (and the size count) work on, so an entry can be
// written or counted before it is assembled.
struct TranscriptEntryView {
  std::uint64_t entry_id = 0;
  std::string_view terminal_run_id;
  std::uint64_t state_seq = 0;
  TerminalTranscriptEntryKind kind = TerminalTranscriptEntryKind::kNormalScrollback;
  std::uint16_t cols = 0;
  std::span<const TerminalRow> rows;
  std::uint64_t captured_at_unix_ms = 0;
  std::optional<WireFragment> frame_fragment;

  static TranscriptEntryView of(const TerminalTranscriptEntryV2& e) {
    return {e.entry_id, e.terminal_run_id,     e.state_seq,     e.kind, e.cols,
            e.rows,     e.captured_at_unix_ms, e.frame_fragment};
  }
};

struct TranscriptChunkV2 {
  std::string terminal_run_id;
  std::optional<std::uint64_t> before_entry_id;  // written as nil when absent
  std::vector<TerminalTranscriptEntryV2> entries;
  std::vector<CellAttr> attrs;
  bool has_more = false;
  friend bool operator==(const TranscriptChunkV2&, const TranscriptChunkV2&) = default;
};

struct RequestTranscriptV2 {
  std::string terminal_run_id;
  std::optional<std::uint64_t> before_entry_id;  // written as nil when absent
  std::uint32_t max_entries = 0;
  friend bool operator==(const RequestTranscriptV2&, const RequestTranscriptV2&) = default;
};

// One entry as an element of `entries`: 0x88, or 0x87 without a fragment.
void write_transcript_entry(Writer& w, const TranscriptEntryView& entry);
void write_transcript_entry(Writer& w, const TerminalTranscriptEntryV2& entry);
// The key "frame_fragment", then the fragment (nil when none; the entry writer never asks).
void write_wire_fragment_field(Writer& w, const std::optional<WireFragment>& fragment);
// The chunk record from its parts (0x85 and the five entries).
void write_transcript_chunk_body(Writer& w, std::string_view terminal_run_id,
                                 std::optional<std::uint64_t> before_entry_id,
                                 std::span<const TerminalTranscriptEntryV2> entries,
                                 std::span<const CellAttr> attrs, bool has_more);
void write_transcript_chunk_body(Writer& w, const TranscriptChunkV2& chunk);
void write_request_transcript_body(Writer& w, const RequestTranscriptV2& request);

Result<TerminalTranscriptEntryKind> decode_transcript_entry_kind(Reader& r);
// The `entries` list of a chunk.
Result<std::vector<TerminalTranscriptEntryV2>> decode_transcript_entry(Reader& r);
// A present `frame_fragment` value: nil is none; else a fragment, which must have
// fragment_index < fragment_count ("invalid transcript fragment coordinates").
Result<std::optional<WireFragment>> decode_wire_fragment_option(Reader& r);
Result<TranscriptChunkV2> decode_transcript_chunk_payload(Reader& r);
Result<RequestTranscriptV2> decode_request_transcript_payload(Reader& r);

}  // namespace quillmox::protocol
