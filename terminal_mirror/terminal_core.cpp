#include "terminal_mirror/terminal_core.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "terminal_mirror/attr_interner.hpp"
#include "terminal_mirror/palette.hpp"
#include "terminal_mirror/row_builder.hpp"
#include "terminal_mirror/size_plan.hpp"
#include "terminal_mirror/snapshot.hpp"
#include "terminal_mirror/vt_sync.hpp"
#include "protocol/message_sizes.hpp"

namespace quillmox::terminal_mirror {
namespace {

using core_rows::AttrInterner;
using core_rows::RowBuilder;
using core_rows::RowScratch;
using protocol::CellAttr;
using protocol::CellRun;
using protocol::TerminalColor;
using protocol::TerminalRow;
using terminal_screen::Cell;
using terminal_screen::CellColor;

constexpr std::size_t kMaxHistoryRows = 2048;

bool is_default_blank(std::uint32_t attr_id, std::string_view text, std::uint8_t width) {
  return attr_id == 0 && width == 1 && text == " ";
}

// One cell borrowed for compact_row_runs: the text points into the caller's cell.
struct FlatCell {
  std::uint32_t attr_id = 0;
  std::string_view text;
  std::uint8_t width = 0;
};

// Trailing default blanks dropped, equal attribute ids merged into runs, no run empty.
std::vector<CellRun> runs_from(const std::vector<FlatCell>& cells) {
  std::size_t n = cells.size();
  while (n > 0 && is_default_blank(cells[n - 1].attr_id, cells[n - 1].text, cells[n - 1].width))
    --n;
  std::vector<CellRun> runs;
  for (std::size_t i = 0; i < n; ++i) {
    if (runs.empty() || runs.back().attr_id != cells[i].attr_id)
      runs.push_back({cells[i].attr_id, {}});
    runs.back().cells.push_back(cells[i].text, cells[i].width);
  }
  return runs;
}

TerminalColor wire_color(const CellColor& c) {
  switch (c.kind) {
    case CellColor::Kind::kDefaultColor: return TerminalColor::default_color();
    case CellColor::Kind::kIndexed: return TerminalColor::indexed(c.index());
    case CellColor::Kind::kRgb: return TerminalColor::rgb(c.r, c.g, c.b);
  }
  return TerminalColor::default_color();
}

}  // namespace

// Only a row whose attributes are all in the table already (or that a full table maps to 0) is
// built as it leaves: a new attribute takes its id after those of the visible rows, so a row that
// needs one stays in the emulator's captured list and the sync builds it in its turn.
class ScrolledRowCache final : public terminal_screen::CaptureObserver {
 public:
  struct Entry {
    protocol::RowRuns runs;
    std::uint64_t runs_size = 0;  // the runs' exact encoded size
    bool wrapped = false;
    bool built = false;  // otherwise the row is the next one of the captured list
  };

  // Offered the rows of the feed about to run; the attribute table must not change until detach.
  void attach(TerminalCore& core) {
    interner_.emplace(core, true);
    builder_.emplace(*interner_, scratch_);
    core.emulator->screen.grid.capture_observer = this;
  }
  void detach(TerminalCore& core) {
    core.emulator->screen.grid.capture_observer = nullptr;
    builder_.reset();
    interner_.reset();
  }

  bool take_row(const terminal_screen::Row& row) override {
    if (!builder_) {
      entries_.emplace_back();
      return false;
    }
    std::optional<protocol::RowRuns> runs = builder_->leaving(row);
    if (!runs) {
      entries_.emplace_back();
      return false;
    }
    entries_.push_back({std::move(*runs), builder_->runs_size(), row.wrapped, true});
    return true;
  }
  void rows_dropped() override { entries_.clear(); }
  // The list sized for the largest feed so far goes; called between feeds, when it is empty.
  void release_spare() {
    if (entries_.empty()) entries_ = std::vector<Entry>();  // `= {}` would keep the storage
  }
  std::size_t spare_room() const { return entries_.capacity() - entries_.size(); }

  // The builders' scratch, for the sync's builder too (it runs while no row is offered).
  RowScratch& scratch() { return scratch_; }

  // The rows left since the last sync, oldest first.
  std::vector<Entry>& entries() { return entries_; }

 private:
  std::optional<AttrInterner> interner_;
  std::optional<RowBuilder> builder_;
  RowScratch scratch_;
  std::vector<Entry> entries_;
};

namespace {

// Whether two emulator rows are equal: equal bytes first (a row's cells keep no stale bytes),
// then as the rows compare, which reads clusters by their text.
bool same_row(const terminal_screen::Row& a, const terminal_screen::Row& b) {
  static_assert(std::has_unique_object_representations_v<Cell>, "cells are compared as bytes");
  if (a.wrapped != b.wrapped || a.cells.size() != b.cells.size()) return false;
  if (a.cells.empty()) return true;
  if (!a.has_clusters() && !b.has_clusters() &&
      std::memcmp(a.cells.data(), b.cells.data(), a.cells.size() * sizeof(Cell)) == 0)
    return true;
  return a == b;
}

// The visible rows from the active grid; an unchanged row keeps the previous row, id included.
// A row whose emulator row is the one it was last built from is unchanged without building it.
std::vector<TerminalRow> rebuild_visible_rows(TerminalCore& core, const terminal_screen::Grid& grid,
                                              const std::vector<TerminalRow>& previous,
                                              RowBuilder& builder) {
  std::vector<TerminalRow> rows;
  rows.reserve(core.rows);
  std::vector<std::optional<terminal_screen::Row>>& sources = core.visible_sources;
  sources.resize(core.rows);
  const terminal_screen::VisibleRows visible = grid.visible_rows();
  for (std::size_t r = 0; r < core.rows; ++r) {
    const std::uint64_t line_id = core.take_line_id();
    const terminal_screen::Row* row = visible.at(r);
    const bool had = r < previous.size();
    if (had && row && sources[r] && same_row(*row, *sources[r])) {
      rows.push_back(previous[r]);
      continue;
    }
    TerminalRow built{line_id, row && row->wrapped, builder.visible(row, core.cols)};
    rows.push_back(had && rows_equal_in_content(built, previous[r]) ? previous[r]
                                                                    : std::move(built));
    if (row) {
      sources[r] = *row;
    } else {
      sources[r].reset();
    }
  }
  return rows;
}

std::uint64_t cell_count(std::span<const CellRun> runs) {
  std::uint64_t n = 0;
  for (const CellRun& run : runs) n += run.cells.size();
  return n;
}

}  // namespace

std::size_t history_limit(std::uint16_t cols) {
  return std::min<std::size_t>(kMaxGridCells / std::max<std::size_t>(cols, 1), kMaxHistoryRows);
}

TerminalCore new_terminal_core(const TerminalCoreConfig& config, protocol::PaletteState palette,
                               TerminalCoreLimits limits) {
  const base::TerminalGrid size = clamp_terminal_grid(config.grid);
  TerminalCore core;
  core.run_id = config.run_id;
  core.palette = std::move(palette);
  core.attr_table = {CellAttr{}};
  core.attr_map = {{CellAttr{}, 0}};
  core.cols = size.cols;
  core.rows = size.rows;
  core.screen_rows.reserve(size.rows);
  for (std::uint16_t i = 0; i < size.rows; ++i)
    core.screen_rows.push_back(TerminalRow{i + 1u, false, {}});
  core.next_line_id = size.rows + 1u;
  core.emulator = std::make_unique<terminal_screen::Emulator>(size, history_limit(size.cols), true);
  // The history holds the rows that scroll off, in wire form: the emulator only counts them.
  core.emulator->screen.grid.keep_scrollback_rows = false;
  core.scrolled_rows = std::make_shared<ScrolledRowCache>();
  core.incremental_attrs = std::make_shared<std::atomic<bool>>(false);
  core.retain_limit = config.retain_limit;
  core.transcript = TranscriptStore(limits.transcript());
  core.limits = std::move(limits);
  return core;
}

protocol::PaletteState default_terminal_palette() { return light_palette().to_palette_state(); }

TerminalCore new_terminal_core_default_palette(const TerminalCoreConfig& config) {
  return new_terminal_core(config, default_terminal_palette());
}

CellAttr cell_attr_of(const terminal_screen::TextAttrs& attrs) {
  CellAttr a;
  a.fg = wire_color(attrs.fgcolor);
  a.bg = wire_color(attrs.bgcolor);
  a.bold = attrs.is_bold();
  a.dim = attrs.is_dim();
  a.italic = (attrs.mode & terminal_screen::kModeItalic) != 0;
  a.underline = (attrs.mode & terminal_screen::kModeUnderline) != 0;
  a.inverse = (attrs.mode & terminal_screen::kModeInverse) != 0;
  return a;
}

std::uint32_t intern_attr(std::vector<CellAttr>& table, AttrMap& map, const CellAttr& attr) {
  if (const auto it = map.find(attr); it != map.end()) return it->second;
  if (table.size() >= kAttrTableLimit) return 0;
  const auto id = static_cast<std::uint32_t>(table.size());
  table.push_back(attr);
  map.emplace(attr, id);
  return id;
}

namespace {

CellText cell_text_of(const Cell& cell, std::string_view text) {
  if (cell.is_continuation()) return {"", 0};
  const std::uint8_t width = cell.is_wide() ? 2 : 1;
  if (!cell.has_contents()) return {" ", width};
  return {text, width};
}

}  // namespace

CellText cell_text(const terminal_screen::Row& row, const Cell& cell) {
  return cell_text_of(cell, row.text(cell));
}

CellText cell_text(const terminal_screen::CapturedRow& row, const Cell& cell) {
  return cell_text_of(cell, row.text(cell));
}

std::vector<CellRun> compact_row_runs(std::vector<CoreCell> cells) {
  std::vector<FlatCell> flat;
  flat.reserve(cells.size());
  for (const CoreCell& c : cells) flat.push_back({c.attr_id, c.text, c.width});
  return runs_from(flat);
}

std::vector<CoreCell> expand_row_cells(std::span<const CellRun> runs, std::uint16_t cols) {
  std::vector<CoreCell> cells;
  cells.reserve(cols);
  for (const CellRun& run : runs) {
    for (const protocol::CellView cell : run.cells) {
      if (cells.size() == cols) return cells;
      cells.push_back({run.attr_id, std::string(cell.text), cell.width});
    }
  }
  while (cells.size() < cols) cells.push_back({0, " ", 1});
  return cells;
}

void refit_row(TerminalRow& row, std::uint16_t cols) {
  if (cell_count(row.cells) <= cols) return;  // nothing to cut; no trailing blanks are added
  row.cells = compact_row_runs(expand_row_cells(row.cells, cols));
}

bool rows_equal_in_content(const TerminalRow& a, const TerminalRow& b) {
  if (a.wrapped != b.wrapped || a.cells.size() != b.cells.size()) return false;
  for (std::size_t i = 0; i < a.cells.size(); ++i) {
    if (a.cells[i].attr_id != b.cells[i].attr_id || a.cells[i].cells != b.cells[i].cells)
      return false;
  }
  return true;
}

std::uint64_t row_cell_count(const TerminalRow& row) { return cell_count(row.cells); }

void forget_visible_sources(TerminalCore& core) { core.visible_sources.clear(); }

void trim_history(TerminalCore& core) {
  const std::size_t limit = history_limit(core.cols);
  while (core.history.size() > limit) core.history.pop_front();
}

void refit_history_rows(TerminalCore& core) {
  trim_history(core);
  for (TerminalRow& row : core.history) refit_row(row, core.cols);
}

SyncOutcome sync_from_screen(TerminalCore& core) {
  terminal_screen::Screen& screen = core.emulator->screen;
  const bool reset = std::exchange(screen.reset, false);
  const std::vector<terminal_screen::CapturedRow>& captured = screen.grid.captured;

  SyncOutcome outcome;
  outcome.previous_rows = std::move(core.screen_rows);
  outcome.previous_title = core.title;
  outcome.previous_cursor = core.cursor;
  outcome.previous_modes = core.modes;
  outcome.reset = reset;

  const terminal_screen::Grid& grid = screen.active_grid();
  core.rows = grid.size.rows;
  core.cols = grid.size.cols;
  core.title = core.emulator->events.title;
  core.cursor = {grid.pos.row, grid.pos.col, (screen.modes & terminal_screen::kModeHideCursor) == 0,
                 protocol::CursorStyle::kBlock};
  core.modes = {(screen.modes & terminal_screen::kModeAlternateScreen) != 0,
                (screen.modes & terminal_screen::kModeBracketedPaste) != 0,
                (screen.modes & terminal_screen::kModeApplicationCursor) != 0};

  AttrInterner interner(core);
  RowScratch own_scratch;
  RowBuilder builder(interner, core.scrolled_rows ? core.scrolled_rows->scratch() : own_scratch);
  if (reset) forget_visible_sources(core);
  core.screen_rows = rebuild_visible_rows(core, grid, outcome.previous_rows, builder);
  core.pending_scrollback.clear();
  core.pending_scrollback_sizes.clear();
  if (reset) core.history.clear();
  std::vector<ScrolledRowCache::Entry> no_entries;
  std::vector<ScrolledRowCache::Entry>& cached =
      core.scrolled_rows ? core.scrolled_rows->entries() : no_entries;
  if (!core.frozen && (!captured.empty() || !cached.empty())) {
    const auto add = [&](protocol::RowRuns runs, std::uint64_t runs_size, bool wrapped) {
      const std::uint64_t line_id = core.take_line_id();
      const std::size_t run_count = runs.size();
      const TerminalRow& built =
          core.pending_scrollback.emplace_back(TerminalRow{line_id, wrapped, std::move(runs)});
      core.pending_scrollback_sizes.push_back(
          protocol::terminal_row_header_encoded_size(line_id, run_count) + runs_size);
      // Trimmed once after the last row: the rows past the limit go all the same.
      core.history.push_back(built);
    };
    const auto add_captured = [&](const terminal_screen::CapturedRow& row) {
      protocol::RowRuns runs = builder.captured(row);
      add(std::move(runs), builder.runs_size(), row.wrapped);
    };
    core.pending_scrollback.reserve(captured.size() + cached.size());
    core.pending_scrollback_sizes.reserve(captured.size() + cached.size());
    // In the order the rows left: the cached ones as built, the others from the captured list.
    std::size_t next = 0;
    for (ScrolledRowCache::Entry& entry : cached) {
      if (entry.built) {
        add(std::move(entry.runs), entry.runs_size, entry.wrapped);
      } else if (next < captured.size()) {
        add_captured(captured[next++]);
      }
    }
    for (; next < captured.size(); ++next) add_captured(captured[next]);
  }
  cached.clear();
  screen.grid.recycle_captured();
  trim_history(core);
  return outcome;
}

void push_scrollback_entries(TerminalCore& core, const std::vector<TerminalRow>& rows,
                             std::uint64_t seq_stamp) {
  push_scrollback_entries(core, rows, row_sizes(rows), seq_stamp);
}

void push_scrollback_entries(TerminalCore& core, const std::vector<TerminalRow>& rows,
                             const PrefixSizes& sizes, std::uint64_t seq_stamp) {
  const std::uint64_t now = core.limits.now_unix_ms();
  PrefixSizes cells;
  for (const TerminalRow& row : rows) cells.add(row_cell_count(row));
  std::size_t start = 0;
  while (start < rows.size()) {
    protocol::TranscriptEntryView view{core.transcript.next_entry_id(),
                                       core.run_id,
                                       seq_stamp,
                                       protocol::TerminalTranscriptEntryKind::kNormalScrollback,
                                       core.cols,
                                       {},
                                       now,
                                       std::nullopt};
    const std::uint64_t empty_size = protocol::transcript_entry_encoded_size(view);
    const std::size_t best = largest_fitting_prefix(rows.size() - start, [&](std::size_t k) {
      return with_list(empty_size, k, sizes.total(start, start + k)) <=
                 core.limits.entry_max_bytes &&
             cells.total(start, start + k) <= core.limits.entry_max_cells;
    });
    if (best == 0) {
      ++start;  // a row over the limits on its own stays out of the transcript
      continue;
    }
    protocol::TerminalTranscriptEntryV2 entry{
        view.entry_id,
        core.run_id,
        seq_stamp,
        view.kind,
        core.cols,
        std::vector<TerminalRow>(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                 rows.begin() + static_cast<std::ptrdiff_t>(start + best)),
        now,
        std::nullopt};
    push_counted_transcript_entry(core.transcript, std::move(entry),
                                  with_list(empty_size, best, sizes.total(start, start + best)),
                                  cells.total(start, start + best));
    start += best;
  }
}

namespace {

PrefixSizes scrolled_row_sizes(TerminalCore& core, const std::vector<TerminalRow>& scrolled,
                               bool reset) {
  std::vector<std::uint64_t> built = std::exchange(core.pending_scrollback_sizes, {});
  if (reset || built.size() != scrolled.size()) return row_sizes(scrolled);
  PrefixSizes sizes;
  for (const std::uint64_t size : built) sizes.add(size);
  assert(sizes.total(0, scrolled.size()) == row_sizes(scrolled).total(0, scrolled.size()) &&
         "a scrolled row counted while built differs from its encoded size");
  return sizes;
}

// After a feed: the screen as a frame while the alternate screen is shown, or in screen-frame
// mode; otherwise the last frame record goes, so a later frame is never taken for a repeat.
void record_feed_frame(TerminalCore& core) {
  using Kind = protocol::TerminalTranscriptEntryKind;
  if (!core.modes.alt_screen && !core.screen_frame_mode) {
    core.transcript.clear_last_frame();
    return;
  }
  record_screen_frame(
      core.transcript, core.modes.alt_screen ? Kind::kAltScreenFrame : Kind::kScreenFrame,
      core.screen_rows, core.state_seq, core.run_id, core.cols, core.limits.now_unix_ms());
}

}  // namespace

namespace {

// Feeds the emulator, offering the rows that leave the screen to the cache while no row waits in
// the captured list from before (those must keep their place ahead of the new ones).
void feed_emulator(TerminalCore& core, std::span<const std::uint8_t> bytes) {
  const terminal_screen::Grid& grid = core.emulator->screen.grid;
  ScrolledRowCache* const cache = core.scrolled_rows.get();
  const bool offer = cache != nullptr && !core.frozen && grid.capture && grid.captured.empty() &&
                     cache->entries().empty();
  if (offer) cache->attach(core);
  core.emulator->feed(bytes);
  if (offer) cache->detach(core);
}

}  // namespace

CoreResult<FeedOutput> feed_terminal_output(TerminalCore& core,
                                            std::span<const std::uint8_t> bytes) {
  feed_emulator(core, bytes);
  SyncOutcome outcome = sync_from_screen(core);
  FeedOutput out;
  if (outcome.reset) {
    auto messages = build_snapshot_messages(core, true, {});
    if (!messages) return tl::unexpected(std::move(messages).error());
    out.messages = std::move(*messages);
  }
  const std::uint64_t seq_stamp = saturating_next(core.state_seq);
  std::vector<TerminalRow> scrolled = std::exchange(core.pending_scrollback, {});
  // Counted once, for the entries and the patches: as the rows were built, unless a snapshot's
  // attribute compaction renumbered them since.
  const PrefixSizes scrolled_sizes = scrolled_row_sizes(core, scrolled, outcome.reset);
  if (!scrolled.empty()) push_scrollback_entries(core, scrolled, scrolled_sizes, seq_stamp);
  std::vector<protocol::PatchOp> ops = collect_feed_ops(core, outcome);
  auto patches = build_feed_patches(core, std::move(scrolled), scrolled_sizes, std::move(ops));
  if (!patches) return tl::unexpected(std::move(patches).error());
  out.patches = std::move(*patches);
  record_feed_frame(core);
  return out;
}

CoreResult<FeedOutput> feed_terminal_output(TerminalCore& core, std::string_view bytes) {
  return feed_terminal_output(
      core, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size()));
}

protocol::TranscriptChunkV2 build_transcript_chunk(const TerminalCore& core,
                                                   const protocol::RequestTranscriptV2& request) {
  return build_transcript_chunk(core.transcript, core.run_id, core.attr_table, request,
                                core.limits.relay_budget);
}

TerminalCoreStats terminal_core_stats(const TerminalCore& core) {
  return {core.history.size(),
          core.emulator->screen.active_grid().scrollback_rows(),
          core.state_seq,
          core.cols,
          core.rows,
          core.frozen,
          core.modes.alt_screen};
}

void release_spare_capacity(TerminalCore& core) {
  core.emulator->screen.grid.release_spare();
  core.emulator->screen.alternate_grid.release_spare();
  if (core.scrolled_rows) core.scrolled_rows->release_spare();
  core.history.shrink_to_fit();
  // The rows older than the history are the transcript's alone: compressed, they give back their
  // blocks; the history's rows are shared and would only be copied.
  core.transcript.compress_cold(core.history.size());
}

std::size_t spare_row_room(const TerminalCore& core) {
  const terminal_screen::Screen& screen = core.emulator->screen;
  return screen.grid.spare_captured_room() + screen.alternate_grid.spare_captured_room() +
         (core.scrolled_rows ? core.scrolled_rows->spare_room() : 0);
}

}  // namespace quillmox::terminal_mirror
