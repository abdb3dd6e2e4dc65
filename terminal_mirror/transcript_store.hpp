#pragma once
// The transcript: a bounded store of the entries that left the screen (scrolled-off rows) and of
// copies of whole screens (frames, a large one cut into fragments), with the answer to a paging
// request. Entry ids start at 1 and only grow; totals saturate; eviction happens only on push and
// removes a fragmented frame as a whole. The oldest entries can be kept compressed (cold) and are
// decoded whenever they are read, so what a reader gets never depends on it.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/transcript.hpp"

namespace quillmox::terminal_mirror {

struct TranscriptLimits {
  // The store as a whole, inclusive.
  std::uint64_t max_entries = 2000;
  std::uint64_t max_bytes = 33554432;
  std::uint64_t max_cells = 1048576;
  // One entry (a fragment of a frame, or a group of scrolled-off rows): encoded bytes and
  // TerminalCell values.
  std::uint64_t entry_max_bytes = 524288;
  std::uint64_t entry_max_cells = 262144;
};

// The frame recorded last, so that a screen drawn again unchanged costs a comparison.
struct LastFrameRecord {
  std::uint64_t frame_id = 0;  // the entry_id of the frame's first entry
  std::uint64_t row_count = 0;
  std::uint64_t hash = 0;
  std::uint32_t fragment_count = 0;
  std::uint16_t cols = 0;
  protocol::TerminalTranscriptEntryKind kind =
      protocol::TerminalTranscriptEntryKind::kNormalScrollback;
  friend bool operator==(const LastFrameRecord&, const LastFrameRecord&) = default;
};

class TranscriptStore {
 public:
  explicit TranscriptStore(TranscriptLimits limits = {}) : limits_(limits) {}

  const TranscriptLimits& limits() const { return limits_; }
  std::uint64_t next_entry_id() const { return next_entry_id_; }
  std::uint64_t encoded_total() const { return encoded_total_; }
  std::uint64_t cell_total() const { return cell_total_; }
  const std::optional<LastFrameRecord>& last_frame() const { return last_frame_; }
  void clear_last_frame() { last_frame_.reset(); }

  // Oldest first, entry_id ascending: the entries [first, end), decoded.
  std::vector<protocol::TerminalTranscriptEntryV2> entries(std::size_t first,
                                                           std::size_t end) const;
  std::vector<protocol::TerminalTranscriptEntryV2> entries() const { return entries(0, size()); }
  // Calls `visit` with each entry of [first, end) in order, decoding a cold chunk at a time, so a
  // reader of the whole store never holds all of it decoded at once.
  void visit_entries(
      std::size_t first, std::size_t end,
      const std::function<void(const protocol::TerminalTranscriptEntryV2&)>& visit) const;
  std::size_t size() const { return slots_.size(); }
  // The exact encoded size of the stored entry at `index`.
  std::uint64_t entry_size(std::size_t index) const { return slots_[index].measure.bytes; }
  std::uint64_t entry_id(std::size_t index) const { return slots_[index].entry_id; }
  // How many of the oldest entries are kept compressed.
  std::size_t cold_size() const { return cold_entries_; }

  // Compresses the entries older than the newest `hot_rows` rows and than the last frame, in
  // chunks of at least `batch_rows` rows; a shorter tail waits for more. For a quiet stretch: the
  // rows that another holder (the history) still shares would only be copied.
  void compress_cold(std::size_t hot_rows, std::size_t batch_rows = kColdBatchRows);
  static constexpr std::size_t kColdBatchRows = 256;

  // Rewrites every row of every entry (the attribute-table compaction renumbers ids) and counts
  // the sizes again. The last frame record goes: its hash no longer describes the rewritten rows.
  // Cold entries are decoded for it and stay decoded until the next compress_cold.
  void rewrite_rows(const std::function<void(protocol::TerminalRow&)>& rewrite);

 private:
  struct Measure {
    std::uint64_t bytes = 0;
    std::uint64_t cells = 0;
  };
  // What the store keeps of every entry, hot or cold: what eviction and planning consult.
  struct Slot {
    std::uint64_t entry_id = 0;
    std::uint64_t frame_id = 0;  // its fragment's frame id, else its own id
    bool fragmented = false;
    Measure measure;
  };
  // Consecutive entries as one compressed list of entries in their wire form.
  struct ColdChunk {
    std::size_t count = 0;
    std::vector<std::uint8_t> bytes;
  };
  friend void push_transcript_entry(TranscriptStore&, protocol::TerminalTranscriptEntryV2);
  friend void push_counted_transcript_entry(TranscriptStore&, protocol::TerminalTranscriptEntryV2,
                                            std::uint64_t, std::uint64_t);
  friend bool pop_transcript_entry(TranscriptStore&);
  friend void record_screen_frame(TranscriptStore&, protocol::TerminalTranscriptEntryKind,
                                  std::span<const protocol::TerminalRow>, std::uint64_t,
                                  std::string_view, std::uint16_t, std::uint64_t);
  void push_measured(protocol::TerminalTranscriptEntryV2 entry, Measure measure);
  bool over_limits() const;
  bool evict_oldest();
  void pop_oldest();
  // Decodes every cold entry back into hot_.
  void thaw();
  std::vector<protocol::TerminalTranscriptEntryV2> decode_chunk(const ColdChunk& chunk) const;

  TranscriptLimits limits_;
  std::deque<Slot> slots_;  // one per entry
  // The entries, oldest first: the first cold_entries_ in cold_ (the front chunk's first
  // cold_skip_ already evicted), the others in hot_.
  std::deque<ColdChunk> cold_;
  std::size_t cold_entries_ = 0;
  std::size_t cold_skip_ = 0;
  std::deque<protocol::TerminalTranscriptEntryV2> hot_;
  std::uint64_t next_entry_id_ = 1;
  std::uint64_t encoded_total_ = 0;
  std::uint64_t cell_total_ = 0;
  std::optional<LastFrameRecord> last_frame_;
};

// Stores `entry`, whose entry_id the caller has set to the store's next entry id, then evicts the
// oldest entries (a fragmented frame with all its fragments) while the store is over its limits.
void push_transcript_entry(TranscriptStore& store, protocol::TerminalTranscriptEntryV2 entry);
// The same for an entry whose exact encoded size and cell count the caller has counted already.
void push_counted_transcript_entry(TranscriptStore& store,
                                   protocol::TerminalTranscriptEntryV2 entry,
                                   std::uint64_t encoded_size, std::uint64_t cells);
// Removes the oldest entry; a last frame record of that entry's frame goes with it. False when
// the store is empty.
bool pop_transcript_entry(TranscriptStore& store);

// Records the screen `rows` as one frame entry of `kind`, or as fragments of at most the entry
// limits when it is larger. Blank screens and a repeat of the last frame (line ids aside) are not
// recorded; neither is a frame that could never be kept (a row over the entry limits, more
// fragments or bytes or cells than the store holds). It never fails: what is not recorded leaves
// the store as it was.
void record_screen_frame(TranscriptStore& store, protocol::TerminalTranscriptEntryKind kind,
                         std::span<const protocol::TerminalRow> rows, std::uint64_t state_seq,
                         std::string_view terminal_run_id, std::uint16_t cols,
                         std::uint64_t captured_at_unix_ms);

// The entries a chunk takes, [first, end) in store order, and the chunk's exact encoded size as
// planned from the stored sizes.
struct TranscriptChunkPlan {
  std::size_t first = 0;
  std::size_t end = 0;
  std::uint64_t planned_size = 0;
  bool has_more = false;
};

// Plans the answer to a page request within `budget`: the newest entries below before_entry_id,
// at most max_entries (0 counts as 1), as many as fit beside the attribute table.
TranscriptChunkPlan plan_transcript_chunk(const TranscriptStore& store,
                                          std::string_view terminal_run_id,
                                          std::span<const protocol::CellAttr> attrs,
                                          const protocol::RequestTranscriptV2& request,
                                          std::uint64_t budget);

// The chunk of that plan, entries oldest first. Never fails; the debug and sanitizer builds abort
// when the finished chunk counts differently from its plan (a fault of the size counting).
protocol::TranscriptChunkV2 build_transcript_chunk(const TranscriptStore& store,
                                                   std::string_view terminal_run_id,
                                                   std::span<const protocol::CellAttr> attrs,
                                                   const protocol::RequestTranscriptV2& request,
                                                   std::uint64_t budget);

// The 64-bit FNV-1a of a screen's content: the row count, then per row its wrapped flag and runs
// (attribute id, cells: width and text). Line ids are left out.
std::uint64_t screen_content_hash(std::span<const protocol::TerminalRow> rows);

}  // namespace quillmox::terminal_mirror
