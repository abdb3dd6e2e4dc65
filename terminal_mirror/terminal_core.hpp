#pragma once
// The terminal core: an emulated screen fed with a program's output, and beside it the same screen
// in wire form (rows with stable line ids, one attribute table, a bounded history, the transcript,
// the patches kept for resume) from which every snapshot, patch and transcript entry is made.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/terminal_grid.hpp"
#include "terminal_mirror/core_limits.hpp"
#include "terminal_mirror/grid_clamp.hpp"
#include "terminal_mirror/retained_patches.hpp"
#include "terminal_mirror/size_plan.hpp"
#include "terminal_mirror/transcript_store.hpp"
#include "protocol/patch.hpp"
#include "protocol/plain_msg.hpp"
#include "protocol/terminal_values.hpp"
#include "protocol/terminal_wire_error.hpp"
#include "protocol/transcript.hpp"
#include "terminal_screen/emulator.hpp"

namespace quillmox::terminal_mirror {

template <class T>
using CoreResult = tl::expected<T, protocol::TerminalWireError>;
using CoreStatus = CoreResult<void>;

inline tl::unexpected<protocol::TerminalWireError> core_error(std::string message) {
  return tl::unexpected(protocol::TerminalWireError{std::move(message)});
}

inline constexpr std::size_t kAttrTableLimit = 4096;
inline constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

// Adds one, stopping at 2^64 - 1.
constexpr std::uint64_t saturating_next(std::uint64_t v) { return v == kU64Max ? v : v + 1; }

struct TerminalCoreConfig {
  std::string run_id;
  std::uint64_t retain_limit = 0;
  base::TerminalGrid grid;  // clamped by the core
};

// One cell in flat form.
struct CoreCell {
  std::uint32_t attr_id = 0;
  std::string text;
  std::uint8_t width = 0;
  friend bool operator==(const CoreCell&, const CoreCell&) = default;
};

struct CellAttrHash {
  std::size_t operator()(const protocol::CellAttr& a) const noexcept {
    return std::hash<protocol::CellAttr>{}(a);
  }
};
using AttrMap = std::unordered_map<protocol::CellAttr, std::uint32_t, CellAttrHash>;

// Rows leaving the screen during a feed, built while their cells are still in cache
// (terminal_core.cpp).
class ScrolledRowCache;

// The encoded sizes of the attribute table's entries, each counted once: a patch is measured
// before it is made, and until the app takes increments every patch with a new attribute holds
// the whole table. Each entry counted is kept beside its size, so a table rewritten since (a
// compaction, a reset) is counted again from its first changed entry (vt_sync.cpp).
class AttrSizeCache {
 public:
  // The encoded size of the entries [from, to) of `table`.
  std::uint64_t total(std::span<const protocol::CellAttr> table, std::size_t from, std::size_t to);

 private:
  std::vector<protocol::CellAttr> counted_;
  std::vector<std::uint64_t> ends_;  // ends_[i]: the size of counted_[0, i]
};

struct TerminalCore {
  std::string run_id;
  std::string title;
  protocol::PaletteState palette;
  std::vector<protocol::CellAttr> attr_table;
  AttrMap attr_map;
  // Counting changes no state a reader sees, so it serves a const core too.
  mutable AttrSizeCache attr_sizes;
  std::deque<protocol::TerminalRow> history;
  std::vector<protocol::TerminalRow> pending_scrollback;
  // The exact encoded size of each pending scrollback row, counted while it was built.
  std::vector<std::uint64_t> pending_scrollback_sizes;
  TranscriptStore transcript;
  std::vector<protocol::TerminalRow> screen_rows;
  // The emulator row each screen row was last built from: an emulator row still equal to it
  // needs no building. Forgotten whenever ids or rows change outside a sync (see below).
  std::vector<std::optional<terminal_screen::Row>> visible_sources;
  RetainedPatches retained_patches;
  // The screen, its events and the parser (which keeps an incomplete UTF-8 character between
  // feeds).
  std::unique_ptr<terminal_screen::Emulator> emulator;
  // Offered the rows that leave the screen while a feed runs; none in a core made by hand.
  std::shared_ptr<ScrolledRowCache> scrolled_rows;
  // Shared with the creator, who may replace it; the core only reads it.
  std::shared_ptr<std::atomic<bool>> incremental_attrs;
  std::uint64_t snapshot_id = 1;
  std::uint64_t next_snapshot_id = 2;
  bool snapshot_issued = false;
  std::uint64_t state_seq = 0;
  std::uint64_t attrs_sent = 1;
  std::uint64_t next_line_id = 1;
  std::uint64_t retain_limit = 0;
  protocol::CursorState cursor{0, 0, true, protocol::CursorStyle::kBlock};
  std::uint16_t cols = 1;
  std::uint16_t rows = 1;
  protocol::TerminalModes modes;
  bool frozen = false;
  bool screen_frame_mode = false;
  TerminalCoreLimits limits;

  bool incremental() const {
    return incremental_attrs && incremental_attrs->load(std::memory_order_relaxed);
  }
  std::uint64_t take_line_id() {
    const std::uint64_t id = next_line_id;
    next_line_id = saturating_next(next_line_id);
    return id;
  }
};

struct SyncOutcome {
  std::vector<protocol::TerminalRow> previous_rows;
  std::string previous_title;
  protocol::CursorState previous_cursor;
  protocol::TerminalModes previous_modes;
  bool reset = false;
};

// The engine sends `messages` (snapshot messages after a full reset) first, then one
// terminal_patch_v2 message per patch.
struct FeedOutput {
  std::vector<protocol::PlainMsg> messages;
  std::vector<protocol::TerminalPatchV2> patches;
};

struct TerminalCoreStats {
  std::uint64_t core_history = 0;
  std::uint64_t vt_scrollback = 0;
  std::uint64_t seq = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool frozen = false;
  bool alt = false;
  friend bool operator==(const TerminalCoreStats&, const TerminalCoreStats&) = default;
};

// min(262144 / max(cols, 1), 2048): 2048 rows up to 128 columns, fewer beyond.
std::size_t history_limit(std::uint16_t cols);

TerminalCore new_terminal_core(const TerminalCoreConfig& config, protocol::PaletteState palette,
                               TerminalCoreLimits limits = {});
protocol::PaletteState default_terminal_palette();
TerminalCore new_terminal_core_default_palette(const TerminalCoreConfig& config);

CoreResult<FeedOutput> feed_terminal_output(TerminalCore& core,
                                            std::span<const std::uint8_t> bytes);
CoreResult<FeedOutput> feed_terminal_output(TerminalCore& core, std::string_view bytes);

SyncOutcome sync_from_screen(TerminalCore& core);
void trim_history(TerminalCore& core);
void refit_history_rows(TerminalCore& core);

std::uint32_t intern_attr(std::vector<protocol::CellAttr>& table, AttrMap& map,
                          const protocol::CellAttr& attr);
protocol::CellAttr cell_attr_of(const terminal_screen::TextAttrs& attrs);
struct CellText {
  std::string_view text;
  std::uint8_t width = 0;
};
// A cell of `row`, its cluster read from the row.
CellText cell_text(const terminal_screen::Row& row, const terminal_screen::Cell& cell);
CellText cell_text(const terminal_screen::CapturedRow& row, const terminal_screen::Cell& cell);
std::vector<protocol::CellRun> compact_row_runs(std::vector<CoreCell> cells);
std::vector<CoreCell> expand_row_cells(std::span<const protocol::CellRun> runs, std::uint16_t cols);
// A row's runs brought to `cols` cells: cut at the right edge, never padded.
void refit_row(protocol::TerminalRow& row, std::uint16_t cols);
// Equal wrapped flags, runs, attribute ids and cells; line ids are not compared.
bool rows_equal_in_content(const protocol::TerminalRow& a, const protocol::TerminalRow& b);
// The TerminalCell values of all runs.
std::uint64_t row_cell_count(const protocol::TerminalRow& row);
// Drops the remembered emulator rows, so the next sync builds every screen row. Needed when the
// attribute ids change (compaction), and done on a resize or a reset.
void forget_visible_sources(TerminalCore& core);

TerminalCoreStats terminal_core_stats(const TerminalCore& core);

// Gives back the storage that only a burst of output needed (the emulator's spare captured rows,
// the list of rows left during a feed) and keeps everything the wire form holds, compressing the
// transcript's entries older than the history. The next feed allocates it again; for the owner to
// call once output has gone quiet.
void release_spare_capacity(TerminalCore& core);
// The rows the lists of rows leaving the screen have room for beyond the rows they hold: what
// release_spare_capacity gives back.
std::size_t spare_row_room(const TerminalCore& core);

// The answer to a transcript request: a page of the store with the whole attribute table, within
// the relay budget. The request's run id is not consulted.
protocol::TranscriptChunkV2 build_transcript_chunk(const TerminalCore& core,
                                                   const protocol::RequestTranscriptV2& request);

// The normal_scrollback entries of the rows that scrolled off in one feed, pushed into the store.
void push_scrollback_entries(TerminalCore& core, const std::vector<protocol::TerminalRow>& rows,
                             std::uint64_t seq_stamp);
void push_scrollback_entries(TerminalCore& core, const std::vector<protocol::TerminalRow>& rows,
                             const PrefixSizes& row_sizes, std::uint64_t seq_stamp);

}  // namespace quillmox::terminal_mirror
