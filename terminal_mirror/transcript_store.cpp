#include "terminal_mirror/transcript_store.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>
#include <vector>

#include "base/fnv.hpp"
#include "protocol/compression.hpp"
#include "protocol/message_sizes.hpp"
#include "protocol/msgpack/reader.hpp"
#include "protocol/msgpack/writer.hpp"

namespace quillmox::terminal_mirror {
namespace {

using protocol::TerminalRow;
using protocol::TerminalTranscriptEntryKind;
using protocol::TerminalTranscriptEntryV2;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

constexpr std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}
constexpr std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
constexpr std::uint64_t array_header_size(std::uint64_t n) {
  return n < 16 ? 1 : n <= 0xffff ? 3 : 5;
}

std::uint64_t row_cells(const TerminalRow& row) {
  std::uint64_t cells = 0;
  for (const auto& run : row.cells) cells += run.cells.size();
  return cells;
}

std::uint64_t entry_cells(const TerminalTranscriptEntryV2& entry) {
  std::uint64_t cells = 0;
  for (const auto& row : entry.rows) cells = add_sat(cells, row_cells(row));
  return cells;
}

bool same_content(const TerminalRow& a, const TerminalRow& b) {
  return a.wrapped == b.wrapped && a.cells == b.cells;
}

bool is_blank(std::span<const TerminalRow> rows) {
  for (const auto& row : rows) {
    for (const auto& run : row.cells) {
      for (const auto& cell : run.cells) {
        if (cell.width != 1 || cell.text != " ") return false;
      }
    }
  }
  return true;
}

// The entry's frame: its fragment's frame id, else its own id.
std::uint64_t frame_id_of(const TerminalTranscriptEntryV2& entry) {
  return entry.frame_fragment ? entry.frame_fragment->frame_id : entry.entry_id;
}

std::size_t position_of_id(const TranscriptStore& store, std::uint64_t id) {
  std::size_t low = 0, high = store.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (store.entry_id(mid) < id) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// Whether the stored frame of `record` holds exactly `rows`, fragment by fragment.
bool stored_frame_equals(const TranscriptStore& store, const LastFrameRecord& record,
                         std::span<const TerminalRow> rows) {
  const std::size_t first = position_of_id(store, record.frame_id);
  if (store.size() - first < record.fragment_count) return false;
  std::uint32_t index = 0;
  std::size_t row = 0;
  bool equal = true;
  store.visit_entries(
      first, first + record.fragment_count, [&](const TerminalTranscriptEntryV2& entry) {
        if (!equal) return;
        const auto& fragment = entry.frame_fragment;
        const bool in_place = record.fragment_count == 1
                                  ? !fragment && entry.entry_id == record.frame_id
                                  : fragment && fragment->frame_id == record.frame_id &&
                                        fragment->fragment_index == index &&
                                        fragment->fragment_count == record.fragment_count;
        equal = entry.kind == record.kind && in_place;
        for (const auto& stored : entry.rows) {
          if (!equal) return;
          equal = row < rows.size() && same_content(stored, rows[row]);
          ++row;
        }
        ++index;
      });
  return equal && row == rows.size();
}

bool is_repeat(const TranscriptStore& store, TerminalTranscriptEntryKind kind,
               std::span<const TerminalRow> rows, std::uint16_t cols, std::uint64_t hash) {
  const auto& record = store.last_frame();
  return record && record->kind == kind && record->cols == cols &&
         record->row_count == rows.size() && record->hash == hash &&
         stored_frame_equals(store, *record, rows);
}

// The entries [first, last) in their wire form, as one list, compressed; empty when they would not
// come back unchanged, which keeps them hot.
std::vector<std::uint8_t> compress_entries(
    std::deque<TerminalTranscriptEntryV2>::const_iterator first,
    std::deque<TerminalTranscriptEntryV2>::const_iterator last) {
  std::vector<std::uint8_t> plain;
  protocol::Writer writer(plain);
  writer.array_header(static_cast<std::size_t>(last - first));
  for (auto it = first; it != last; ++it) protocol::write_transcript_entry(writer, *it);
  std::vector<std::uint8_t> packed = protocol::compress_payload(plain, true);
  const auto inflated = protocol::decompress_payload(packed);
  if (!inflated) return {};
  protocol::Reader reader(inflated->bytes());
  const auto decoded = protocol::decode_transcript_entry(reader);
  if (!decoded || reader.remaining() != 0 ||
      !std::equal(decoded->begin(), decoded->end(), first, last))
    return {};
  packed.shrink_to_fit();
  return packed;
}

struct RowMeasure {
  std::uint64_t bytes = 0;
  std::uint64_t cells = 0;
};

struct Fragment {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t row_bytes = 0;
  std::uint64_t cells = 0;
};

// Cuts the rows, top first, into fragments whose entries stay within the entry limits given a
// header of at most `header_bound` bytes; none when one row alone breaks them.
std::vector<Fragment> plan_fragments(const std::vector<RowMeasure>& measures,
                                     std::uint64_t header_bound, const TranscriptLimits& limits) {
  const auto fits = [&](std::uint64_t n, std::uint64_t bytes, std::uint64_t cells) {
    return add_sat(add_sat(header_bound - 1, array_header_size(n)), bytes) <=
               limits.entry_max_bytes &&
           cells <= limits.entry_max_cells;
  };
  std::vector<Fragment> fragments;
  Fragment current;
  for (std::size_t i = 0; i < measures.size(); ++i) {
    const auto& m = measures[i];
    if (!fits(1, m.bytes, m.cells)) return {};
    const auto n = i - current.begin + 1;
    if (!fits(n, add_sat(current.row_bytes, m.bytes), add_sat(current.cells, m.cells))) {
      current.end = i;
      fragments.push_back(current);
      current = Fragment{i, i, 0, 0};
    }
    current.row_bytes = add_sat(current.row_bytes, m.bytes);
    current.cells = add_sat(current.cells, m.cells);
  }
  current.end = measures.size();
  fragments.push_back(current);
  return fragments;
}

}  // namespace

void TranscriptStore::push_measured(TerminalTranscriptEntryV2 entry, Measure measure) {
  next_entry_id_ = add_sat(next_entry_id_, 1);
  encoded_total_ = add_sat(encoded_total_, measure.bytes);
  cell_total_ = add_sat(cell_total_, measure.cells);
  slots_.push_back({entry.entry_id, frame_id_of(entry), entry.frame_fragment.has_value(), measure});
  hot_.push_back(std::move(entry));
  while (over_limits()) {
    if (!evict_oldest()) break;
  }
}

bool TranscriptStore::over_limits() const {
  return slots_.size() > limits_.max_entries || encoded_total_ > limits_.max_bytes ||
         cell_total_ > limits_.max_cells;
}

bool TranscriptStore::evict_oldest() {
  if (slots_.empty()) return false;
  if (!slots_.front().fragmented) return pop_transcript_entry(*this);
  const std::uint64_t frame = slots_.front().frame_id;
  while (!slots_.empty() && slots_.front().fragmented && slots_.front().frame_id == frame) {
    pop_transcript_entry(*this);
  }
  return true;
}

void TranscriptStore::pop_oldest() {
  const Slot slot = slots_.front();
  if (last_frame_ && last_frame_->frame_id == slot.frame_id) last_frame_.reset();
  slots_.pop_front();
  encoded_total_ = sub_floor(encoded_total_, slot.measure.bytes);
  cell_total_ = sub_floor(cell_total_, slot.measure.cells);
  if (cold_entries_ == 0) {
    hot_.pop_front();
    return;
  }
  --cold_entries_;
  if (++cold_skip_ == cold_.front().count) {
    cold_.pop_front();
    cold_skip_ = 0;
  }
}

std::vector<TerminalTranscriptEntryV2> TranscriptStore::decode_chunk(const ColdChunk& chunk) const {
  // compress_cold kept only what decoded back to the entries it was given.
  const auto inflated = protocol::decompress_payload(chunk.bytes);
  assert(inflated && "a cold transcript chunk does not inflate");
  if (!inflated) return {};
  protocol::Reader reader(inflated->bytes());
  auto decoded = protocol::decode_transcript_entry(reader);
  assert(decoded && decoded->size() == chunk.count && "a cold transcript chunk does not decode");
  if (!decoded) return {};
  return std::move(*decoded);
}

void TranscriptStore::visit_entries(
    std::size_t first, std::size_t end,
    const std::function<void(const TerminalTranscriptEntryV2&)>& visit) const {
  end = std::min(end, size());
  std::size_t at = 0;  // the store index of the current chunk's first entry still held
  for (std::size_t c = 0; c < cold_.size() && first < end && first < cold_entries_; ++c) {
    const std::size_t skip = c == 0 ? cold_skip_ : 0;
    const std::size_t held = cold_[c].count - skip;
    if (first < at + held) {
      const auto decoded = decode_chunk(cold_[c]);
      const std::size_t stop = std::min(end, at + held);
      for (; first < stop; ++first) {
        const std::size_t in_chunk = skip + (first - at);
        if (in_chunk < decoded.size()) visit(decoded[in_chunk]);
      }
    }
    at += held;
  }
  for (; first < end; ++first) visit(hot_[first - cold_entries_]);
}

std::vector<TerminalTranscriptEntryV2> TranscriptStore::entries(std::size_t first,
                                                                std::size_t end) const {
  std::vector<TerminalTranscriptEntryV2> out;
  out.reserve(std::min(end, size()) - std::min(first, std::min(end, size())));
  visit_entries(first, end, [&](const TerminalTranscriptEntryV2& entry) { out.push_back(entry); });
  return out;
}

void TranscriptStore::thaw() {
  std::deque<TerminalTranscriptEntryV2> all;
  visit_entries(0, cold_entries_,
                [&](const TerminalTranscriptEntryV2& entry) { all.push_back(entry); });
  for (auto& entry : hot_) all.push_back(std::move(entry));
  hot_ = std::move(all);
  cold_.clear();
  cold_entries_ = 0;
  cold_skip_ = 0;
}

void TranscriptStore::compress_cold(std::size_t hot_rows, std::size_t batch_rows) {
  // The newest entries that hold hot_rows rows stay as they are.
  std::size_t boundary = hot_.size();
  for (std::size_t rows = 0; boundary > 0 && rows < hot_rows; --boundary)
    rows += hot_[boundary - 1].rows.size();
  // So do the entries from the last frame on: a screen drawn again is compared with it.
  if (last_frame_) {
    const std::size_t at = position_of_id(*this, last_frame_->frame_id);
    boundary = std::min(boundary, at > cold_entries_ ? at - cold_entries_ : 0);
  }
  std::size_t done = 0;  // the hot entries moved into chunks
  std::size_t rows = 0;
  for (std::size_t i = 0; i < boundary; ++i) {
    rows += hot_[i].rows.size();
    if (rows < batch_rows) continue;  // a tail short of a batch waits for more rows
    const auto first = hot_.cbegin() + static_cast<std::ptrdiff_t>(done);
    const auto last = hot_.cbegin() + static_cast<std::ptrdiff_t>(i + 1);
    std::vector<std::uint8_t> packed = compress_entries(first, last);
    if (packed.empty()) break;  // kept hot, and so is all after it: cold entries are the oldest
    cold_.push_back({i + 1 - done, std::move(packed)});
    cold_entries_ += i + 1 - done;
    done = i + 1;
    rows = 0;
  }
  hot_.erase(hot_.begin(), hot_.begin() + static_cast<std::ptrdiff_t>(done));
}

void TranscriptStore::rewrite_rows(const std::function<void(TerminalRow&)>& rewrite) {
  thaw();
  encoded_total_ = 0;
  cell_total_ = 0;
  for (std::size_t i = 0; i < hot_.size(); ++i) {
    for (auto& row : hot_[i].rows) rewrite(row);
    slots_[i].measure = {
        protocol::transcript_entry_encoded_size(protocol::TranscriptEntryView::of(hot_[i])),
        entry_cells(hot_[i])};
    encoded_total_ = add_sat(encoded_total_, slots_[i].measure.bytes);
    cell_total_ = add_sat(cell_total_, slots_[i].measure.cells);
  }
  last_frame_.reset();
}

void push_transcript_entry(TranscriptStore& store, TerminalTranscriptEntryV2 entry) {
  const TranscriptStore::Measure measure{
      protocol::transcript_entry_encoded_size(protocol::TranscriptEntryView::of(entry)),
      entry_cells(entry)};
  store.push_measured(std::move(entry), measure);
}

void push_counted_transcript_entry(TranscriptStore& store, TerminalTranscriptEntryV2 entry,
                                   std::uint64_t encoded_size, std::uint64_t cells) {
  store.push_measured(std::move(entry), {encoded_size, cells});
}

bool pop_transcript_entry(TranscriptStore& store) {
  if (store.slots_.empty()) return false;
  store.pop_oldest();
  return true;
}

std::uint64_t screen_content_hash(std::span<const TerminalRow> rows) {
  base::Fnv1a64 hash;
  hash.add_u64(rows.size());
  for (const auto& row : rows) {
    hash.add_byte(row.wrapped ? 1 : 0);
    hash.add_u64(row.cells.size());
    for (const auto& run : row.cells) {
      hash.add_u64(run.attr_id);
      hash.add_u64(run.cells.size());
      // Widths, then the texts back to back: a collision only costs the comparison that confirms a
      // repeat.
      for (const auto& cell : run.cells) hash.add_byte(cell.width);
      hash.add(run.cells.text());
    }
  }
  return hash.value();
}

void record_screen_frame(TranscriptStore& store, TerminalTranscriptEntryKind kind,
                         std::span<const TerminalRow> rows, std::uint64_t state_seq,
                         std::string_view terminal_run_id, std::uint16_t cols,
                         std::uint64_t captured_at_unix_ms) {
  if (rows.empty() || is_blank(rows)) return;
  const std::uint64_t hash = screen_content_hash(rows);
  if (is_repeat(store, kind, rows, cols, hash)) return;

  std::vector<RowMeasure> measures;
  measures.reserve(rows.size());
  for (const auto& row : rows)
    measures.push_back({protocol::terminal_row_encoded_size(row), row_cells(row)});

  // The largest header any entry of this frame can have: every number at its widest.
  const protocol::TranscriptEntryView widest{
      kU64Max, terminal_run_id,
      kU64Max, kind,
      cols,    {},
      kU64Max, protocol::WireFragment{kU64Max, kU32Max, kU32Max}};
  const auto fragments =
      plan_fragments(measures, protocol::transcript_entry_encoded_size(widest), store.limits());
  const auto& limits = store.limits();
  if (fragments.empty() || fragments.size() > limits.max_entries || fragments.size() > kU32Max)
    return;

  const std::uint64_t first_id = store.next_entry_id();
  const auto count = static_cast<std::uint32_t>(fragments.size());
  const auto fragment_of = [&](std::uint32_t index) -> std::optional<protocol::WireFragment> {
    if (count < 2) return std::nullopt;
    return protocol::WireFragment{first_id, index, count};
  };
  // Each entry's exact size: its header with an empty row list, plus the real list header and rows.
  std::vector<TranscriptStore::Measure> entry_measures;
  std::uint64_t frame_bytes = 0, frame_cells = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& f = fragments[i];
    const protocol::TranscriptEntryView header{
        add_sat(first_id, i), terminal_run_id, state_seq, kind, cols, {},
        captured_at_unix_ms,  fragment_of(i)};
    const std::uint64_t bytes =
        add_sat(add_sat(sub_floor(protocol::transcript_entry_encoded_size(header), 1),
                        array_header_size(f.end - f.begin)),
                f.row_bytes);
    entry_measures.push_back({bytes, f.cells});
    frame_bytes = add_sat(frame_bytes, bytes);
    frame_cells = add_sat(frame_cells, f.cells);
  }
  if (frame_bytes > limits.max_bytes || frame_cells > limits.max_cells) return;

  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& f = fragments[i];
    TerminalTranscriptEntryV2 entry{
        add_sat(first_id, i),
        std::string(terminal_run_id),
        state_seq,
        kind,
        cols,
        std::vector<TerminalRow>(rows.begin() + static_cast<std::ptrdiff_t>(f.begin),
                                 rows.begin() + static_cast<std::ptrdiff_t>(f.end)),
        captured_at_unix_ms,
        fragment_of(i)};
    store.push_measured(std::move(entry), entry_measures[i]);
  }
  store.last_frame_ = LastFrameRecord{first_id, rows.size(), hash, count, cols, kind};
}

TranscriptChunkPlan plan_transcript_chunk(const TranscriptStore& store,
                                          std::string_view terminal_run_id,
                                          std::span<const protocol::CellAttr> attrs,
                                          const protocol::RequestTranscriptV2& request,
                                          std::uint64_t budget) {
  const std::uint64_t max = request.max_entries == 0 ? 1 : request.max_entries;
  const std::size_t end =
      request.before_entry_id ? position_of_id(store, *request.before_entry_id) : store.size();
  const std::size_t floor = end > max ? end - static_cast<std::size_t>(max) : 0;
  // The chunk without entries, less the one-byte header of its empty entry list.
  const std::uint64_t base = sub_floor(protocol::transcript_chunk_msg_encoded_size(
                                           terminal_run_id, request.before_entry_id, {}, attrs),
                                       1);
  std::size_t first = end;
  std::uint64_t taken = 0, sizes = 0;
  while (first > floor) {
    const std::uint64_t size = store.entry_size(first - 1);
    if (add_sat(add_sat(base, array_header_size(taken + 1)), add_sat(sizes, size)) > budget) break;
    sizes = add_sat(sizes, size);
    ++taken;
    --first;
  }
  return {first, end, add_sat(add_sat(base, array_header_size(taken)), sizes), first > 0};
}

protocol::TranscriptChunkV2 build_transcript_chunk(const TranscriptStore& store,
                                                   std::string_view terminal_run_id,
                                                   std::span<const protocol::CellAttr> attrs,
                                                   const protocol::RequestTranscriptV2& request,
                                                   std::uint64_t budget) {
  const auto plan = plan_transcript_chunk(store, terminal_run_id, attrs, request, budget);
  protocol::TranscriptChunkV2 chunk{
      std::string(terminal_run_id), request.before_entry_id, store.entries(plan.first, plan.end),
      std::vector<protocol::CellAttr>(attrs.begin(), attrs.end()), plan.has_more};
  assert(protocol::transcript_chunk_msg_encoded_size(chunk.terminal_run_id, chunk.before_entry_id,
                                                     chunk.entries,
                                                     chunk.attrs) == plan.planned_size &&
         "transcript chunk size differs from its plan: the size counting is wrong");
  return chunk;
}

}  // namespace quillmox::terminal_mirror
