#include "terminal_mirror/terminal_core.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "terminal_mirror/palette.hpp"
#include "terminal_mirror/size_plan.hpp"
#include "terminal_mirror/snapshot.hpp"
#include "terminal_mirror/vt_sync.hpp"
#include "protocol/message_sizes.hpp"

namespace quillmox::terminal_mirror {
namespace {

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

// Interns screen attributes, remembering those met in a small table indexed by a hash of their
// bytes: text cycles through a few tens (the fields and levels of log lines), more than a short
// list holds, and the builder asks once a stretch of cells with the same attributes (so never
// for those it asked last). A place holds one; another that hashes there takes it. One that only
// looks up finds the attributes in the table and notes a miss for any other while the table has
// room (a miss is not remembered: the sync interns it later).
class AttrInterner {
 public:
  explicit AttrInterner(TerminalCore& core, bool lookup_only = false)
      : core_(core), lookup_only_(lookup_only) {}
  std::uint32_t id_of(const terminal_screen::TextAttrs& attrs) {
    const Key key = key_of(attrs);
    Known& known = places_[place_of(key)];
    return known.key == key ? known.id : look_up(key, attrs, known);
  }
  // Whether an attribute was missing since the last call.
  bool take_miss() { return std::exchange(missed_, false); }

 private:
  // The nine bytes of attributes as two words. A colour kind is at most 2, so a first byte of all
  // ones is no attributes at all: an empty place.
  struct Key {
    std::uint64_t low = ~std::uint64_t{0};
    std::uint8_t high = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Known {
    Key key;
    std::uint32_t id = 0;
  };
  static_assert(sizeof(terminal_screen::TextAttrs) == 9 &&
                std::has_unique_object_representations_v<terminal_screen::TextAttrs>);
  static Key key_of(const terminal_screen::TextAttrs& attrs) {
    Key key;
    std::memcpy(&key.low, &attrs, sizeof key.low);
    std::memcpy(&key.high, reinterpret_cast<const char*>(&attrs) + sizeof key.low, 1);
    return key;
  }
  static std::size_t place_of(const Key& key) {
    constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15;
    return static_cast<std::size_t>(((key.low ^ key.high) * kMix) >> (64 - kPlaceBits));
  }

  // Kept out of line, so the common case above stays small enough to inline into the cell loop:
  // attributes not in their place yet, which take it.
  [[gnu::noinline]] std::uint32_t look_up(const Key& key, const terminal_screen::TextAttrs& attrs,
                                          Known& known) {
    std::uint32_t id = 0;
    if (lookup_only_) {
      const auto it = core_.attr_map.find(cell_attr_of(attrs));
      if (it != core_.attr_map.end()) {
        id = it->second;
      } else if (core_.attr_table.size() < kAttrTableLimit) {
        missed_ = true;
        return 0;
      }
      // A full table interns nothing more: a new attribute is 0 either way.
    } else {
      id = intern_attr(core_.attr_table, core_.attr_map, cell_attr_of(attrs));
    }
    known = {key, id};
    return id;
  }

  // Room for the attributes a log's lines cycle through, with few of them sharing a place.
  static constexpr int kPlaceBits = 6;
  TerminalCore& core_;
  Known places_[std::size_t{1} << kPlaceBits];
  bool lookup_only_ = false;
  bool missed_ = false;
};

// What a row builder writes a row into, kept from row to row and, in a core's ScrolledRowCache,
// from feed to feed: allocated once, and in cache.
struct RowScratch {
  // A run: its attribute id, its first cell, where its texts begin, and whether its cells are all
  // one byte and one column wide so far (their ends and widths are then not written).
  struct Span {
    std::uint32_t attr_id = 0;
    std::size_t first_cell = 0;
    std::size_t text_begin = 0;
    bool one_byte = true;
  };
  std::vector<Span> spans;
  std::vector<std::uint32_t> ends;  // per cell, the end of its text within its run's texts
  std::vector<std::uint8_t> widths;
  std::vector<char> texts;
};

// What a cell's length byte tells of a cell whose text is inline: its text's length in the run
// (a blank's one space, a continuation's none), its width, and the space a blank's zero text
// byte takes. A cluster's text and the width of any cell are read the same way.
struct LenForm {
  std::uint8_t text_bytes = 0;
  std::uint8_t width = 0;
  std::uint8_t space = 0;
};
static constexpr std::array<LenForm, 256> kLenForms = [] {
  std::array<LenForm, 256> forms{};
  for (std::size_t len = 0; len < forms.size(); ++len) {
    if ((len & Cell::kContinuationFlag) != 0) continue;  // the second column of a wide character
    const std::size_t size = len & Cell::kLenMask;
    forms[len] = {static_cast<std::uint8_t>(size == 0 ? 1 : size),
                  static_cast<std::uint8_t>((len & Cell::kWideFlag) != 0 ? 2 : 1),
                  static_cast<std::uint8_t>(size == 0 ? ' ' : 0)};
  }
  return forms;
}();

// Builds a row's runs straight from the emulator's cells in one pass: each stretch of cells with
// the same attribute bytes takes its id once, and its cells go into flat scratch arrays in the
// form a run keeps them (text ends, widths, texts; only the texts while a run's cells are all one
// byte in one column), a one-byte text by one store; each run is then copied out whole. The scratch
// stays in cache from row to row. Columns without a cell are default blanks.
class RowBuilder {
 public:
  RowBuilder(AttrInterner& interner, RowScratch& scratch)
      : interner_(interner),
        short_frame_size_(protocol::terminal_cell_frame_encoded_size(1, 1)),
        spans_(scratch.spans),
        ends_(scratch.ends),
        widths_(scratch.widths),
        texts_(scratch.texts) {}

  // A visible row, `cols` wide: the row's cells, then default blanks.
  protocol::RowRuns visible(const terminal_screen::Row* row, std::size_t cols) {
    start(0);
    if (row != nullptr) add_cells(*row, kept_end(*row, cols));
    return build();
  }

  // A row leaving the screen, or nothing as soon as one of its attributes is not in the table.
  std::optional<protocol::RowRuns> leaving(const terminal_screen::Row& row) {
    start(0);
    if (!add_cells(row, kept_end(row, row.size()))) return std::nullopt;
    return build();
  }

  // A row that left the screen: its kept cells at their columns, default blanks between.
  protocol::RowRuns captured(const terminal_screen::CapturedRow& row) {
    start(row.cols);
    // The kept cells come in column order (Grid::capture_row).
    const auto& kept = row.cells;
    for (std::size_t i = 0; i < kept.size();) {
      const auto& [col, cell] = kept[i];
      if (col >= row.cols || col < cells_) {
        ++i;
        continue;
      }
      if (cells_ < col) open_run(0);
      while (cells_ < col) put_blank();
      open_run(cell.is_default() ? 0 : interner_.id_of(cell.attrs));
      // The cells in the next columns with these attributes, stored as scanned.
      i += put_cells(row, KeptCells{kept.data() + i, col},
                     std::min<std::size_t>(kept.size() - i, row.cols - col));
    }
    return build();
  }

  // The exact encoded size of the runs built last.
  std::uint64_t runs_size() const { return runs_size_; }

 private:
  using Span = RowScratch::Span;
  // A cell's text is shorter than 32 bytes and its width at most 2, so every cell's encoded size
  // without its text bytes is one value.
  static_assert(Cell::kTextLimit < 32);

  // Past the last cell of `row` (within `cols`) that is not a default cell: those after it are
  // trailing blanks, dropped anyway.
  static std::size_t kept_end(const terminal_screen::Row& row, std::size_t cols) {
    std::size_t end = std::min(row.blank_from(), cols);
    while (end > 0 && row.cells[end - 1].is_default()) --end;
    return end;
  }

  // Empties the scratch, with room for the cells of a row of `cols` columns at least.
  void start(std::size_t cols) {
    spans_.clear();
    cells_ = 0;
    text_end_ = 0;
    reserve(cols);
  }
  // The scratch has room after the first rows: the test stays inline, the growing out of line.
  void reserve(std::size_t cells) {
    if (cells > ends_.size()) grow(cells);
  }
  [[gnu::noinline]] void grow(std::size_t cells) {
    ends_.resize(cells);
    widths_.resize(cells);
    texts_.resize(cells * Cell::kTextLimit + Cell::kInlineCapacity);
  }

  // The cells [0, end) of `row`; false as soon as an attribute is not in the table (only a
  // lookup-only interner notes a miss). A default cell's attributes take id 0 like a blank's.
  bool add_cells(const terminal_screen::Row& row, std::size_t end) {
    reserve(end);
    const Cell* const cells = row.cells.data();
    for (std::size_t c = 0; c < end;) {
      const std::uint32_t id = interner_.id_of(cells[c].attrs);
      if (interner_.take_miss()) return false;
      open_run(id);
      c += put_cells(row, RowCells{cells + c}, end - c);
    }
    return true;
  }

  // The next cells belong to a run of `id`: the current one, or a new one.
  void open_run(std::uint32_t id) {
    if (!spans_.empty() && spans_.back().attr_id == id) return;
    spans_.push_back({id, cells_, text_end_, true});
  }

  // A cell's first eight bytes (its text, its length byte, the first byte of its attributes) and
  // its last eight, read as words.
  struct CellWords {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
  };
  static_assert(sizeof(Cell) == 16 && offsetof(Cell, len) == 6 && offsetof(Cell, attrs) == 7,
                "a cell ends with its length byte and its nine bytes of attributes");
  static CellWords words_of(const Cell& cell) {
    CellWords words;
    std::memcpy(&words.low, &cell, sizeof words.low);
    std::memcpy(&words.high, reinterpret_cast<const char*>(&cell) + sizeof words.low,
                sizeof words.high);
    return words;
  }
  // Whether two cells have the same attribute bytes. Compared as bytes: attributes equal in
  // another way (a colour's unused components) only take the longer way to the same id.
  static bool same_attrs(const CellWords& a, const CellWords& b) {
    return a.high == b.high && (a.low ^ b.low) >> 56 == 0;
  }

  // A cell of one column whose text is one byte, or none (a blank, whose text is a space): most
  // of what programs print.
  static bool is_one_byte(const Cell& cell) {
    return (cell.len & (Cell::kLenMask | Cell::kWideFlag | Cell::kContinuationFlag)) <= 1;
  }
  // A row's cells side by side, each in the column after the one before.
  struct RowCells {
    const Cell* cells;
    const Cell& at(std::size_t n) const { return cells[n]; }
    static bool next_column(std::size_t /*n*/) { return true; }
    RowCells from(std::size_t n) const { return {cells + n}; }
  };
  // A captured row's kept cells from one at `col` on: the next one is in the next column unless
  // default cells were left out between.
  struct KeptCells {
    const std::pair<std::uint16_t, Cell>* kept;
    std::size_t col;
    const Cell& at(std::size_t n) const { return kept[n].second; }
    bool next_column(std::size_t n) const { return kept[n].first == col + n; }
    KeptCells from(std::size_t n) const { return {kept + n, col + n}; }
  };

  // The cells from the first of `source` on (at most `room`) into the current run while they
  // keep the first one's attribute bytes and follow in the next columns; `row` holds their
  // clusters. While the run is one-byte, stretches of one-byte cells keep it so; the first cell
  // of another kind spreads it, and the rest go in the general form. Returns how many.
  template <class SourceRow, class Source>
  std::size_t put_cells(const SourceRow& row, const Source& source, std::size_t room) {
    const CellWords first = words_of(source.at(0));
    std::size_t n = 0;
    do {
      if (spans_.back().one_byte && is_one_byte(source.at(n))) {
        n += put_one_byte(source.from(n), room - n);
      } else {
        n += put_general(row, source.from(n), room - n);
      }
    } while (n < room && source.next_column(n) && same_attrs(words_of(source.at(n)), first));
    return n;
  }

  // The one-byte cells from the first on whose length byte and attributes are the first's, into
  // the current one-byte run, in one pass that checks and stores a byte each. Returns how many.
  template <class Source>
  std::size_t put_one_byte(const Source& source, std::size_t room) {
    // A blank's text is a space; the byte it holds is zero.
    const std::size_t stored =
        source.at(0).len == 0 ? put_stretch<true>(source, room) : put_stretch<false>(source, room);
    cells_ += stored;
    text_end_ += stored;
    return stored;
  }
  // A cell's length byte and attributes, read as words.
  struct TailBytes {
    std::uint16_t len_and_first = 0;
    std::uint64_t rest = 0;
    friend bool operator==(const TailBytes&, const TailBytes&) = default;
  };
  static TailBytes tail_bytes(const Cell& cell) {
    const auto* const bytes = reinterpret_cast<const unsigned char*>(&cell);
    TailBytes tail;
    std::memcpy(&tail.len_and_first, bytes + offsetof(Cell, len), sizeof tail.len_and_first);
    std::memcpy(&tail.rest, bytes + sizeof(std::uint64_t), sizeof tail.rest);
    return tail;
  }
  template <bool kBlanks, class Source>
  std::size_t put_stretch(const Source& source, std::size_t room) {
    char* const texts = texts_.data() + text_end_;
    const TailBytes first = tail_bytes(source.at(0));
    std::size_t n = 0;
    if constexpr (!kBlanks && std::is_same_v<Source, RowCells>)
      n = put_fours(source.cells, room, texts);
    if (n == 0) {
      texts[0] = kBlanks ? ' ' : source.at(0).contents[0];
      n = 1;
    }
    for (; n < room && source.next_column(n) && tail_bytes(source.at(n)) == first; ++n)
      texts[n] = kBlanks ? ' ' : source.at(n).contents[0];
    return n;
  }
  // Side by side cells from the first one on, four at a time while all four equal the first in
  // every byte but their text byte (so they are one-byte cells of its attributes too), their
  // texts stored; returns how many (a multiple of four; none without SSE2).
  static std::size_t put_fours(const Cell* cells, std::size_t room, char* texts) {
    std::size_t n = 0;
#if defined(__SSE2__)
    const auto load = [&](std::size_t i) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i));
    };
    const __m128i first = load(0);
    for (; n + 4 <= room; n += 4) {
      const __m128i a = load(n);
      const __m128i b = load(n + 1);
      const __m128i c = load(n + 2);
      const __m128i d = load(n + 3);
      const __m128i same =
          _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, first)),
                        _mm_and_si128(_mm_cmpeq_epi8(c, first), _mm_cmpeq_epi8(d, first)));
      if ((_mm_movemask_epi8(same) | 1) != 0xFFFF) break;
      // The first byte of each, side by side: interleaved by bytes, then by pairs of them.
      const __m128i texts_of_four =
          _mm_unpacklo_epi16(_mm_unpacklo_epi8(a, b), _mm_unpacklo_epi8(c, d));
      const int four = _mm_cvtsi128_si32(texts_of_four);
      std::memcpy(texts + n, &four, sizeof four);
    }
#endif
    return n;
  }

  // The cells from the first on with the first's attributes, of any kind, into the current run in
  // the general form: its text ends and widths written, the run spread first if it is one-byte.
  // A cell's inline text is copied as a word (the scratch has room past the end); only a cluster
  // is looked up in `row`. The positions stay in locals: a store of text bytes may alias any
  // member. Returns how many.
  template <class SourceRow, class Source>
  std::size_t put_general(const SourceRow& row, const Source& source, std::size_t room) {
    Span& span = spans_.back();
    if (span.one_byte) {
      spread_one_byte();
      span.one_byte = false;
    }
    char* const texts = texts_.data();
    std::uint32_t* const ends = ends_.data() + cells_;
    std::uint8_t* const widths = widths_.data() + cells_;
    const std::size_t run_begin = span.text_begin;
    std::size_t end = text_end_;
    const CellWords first = words_of(source.at(0));
    CellWords words = first;
    std::size_t n = 0;
    do {
      const auto len = static_cast<std::uint8_t>(words.low >> (8 * offsetof(Cell, len)));
      if ((len & (Cell::kLenMask | Cell::kContinuationFlag)) == Cell::kClusterLen) {
        const std::string_view text = row.text(source.at(n));
        std::memcpy(texts + end, text.data(), text.size());
        end += text.size();
      } else {
        // The inline text as a word, a blank's zero byte made a space; the end moves on only
        // past the text, so a continuation's word is overwritten by the next cell.
        const std::uint64_t word = words.low | kLenForms[len].space;
        std::memcpy(texts + end, &word, sizeof word);
        end += kLenForms[len].text_bytes;
      }
      ends[n] = static_cast<std::uint32_t>(end - run_begin);
      widths[n] = kLenForms[len].width;
      ++n;
      if (n == room || !source.next_column(n)) break;
      words = words_of(source.at(n));
    } while (same_attrs(words, first));
    cells_ += n;
    text_end_ = end;
    return n;
  }

  // The ends and widths of the current run's cells so far, all one byte and one column wide and
  // their texts alone stored: a cell of another kind is joining them.
  void spread_one_byte() {
    const std::size_t first = spans_.back().first_cell;
    for (std::size_t i = first; i < cells_; ++i) {
      ends_[i] = static_cast<std::uint32_t>(i - first + 1);
      widths_[i] = 1;
    }
  }

  // A default blank into the current run.
  void put_blank() {
    texts_[text_end_++] = ' ';
    ends_[cells_] = static_cast<std::uint32_t>(text_end_ - spans_.back().text_begin);
    widths_[cells_++] = 1;
  }

  // Whether the last cell stored is a default blank: id 0, width 1, the text " ".
  bool last_is_blank() const {
    const Span& span = spans_.back();
    if (span.attr_id != 0) return false;
    if (span.one_byte) return texts_[text_end_ - 1] == ' ';
    if (widths_[cells_ - 1] != 1) return false;
    const std::uint32_t begin = cells_ - 1 == span.first_cell ? 0 : ends_[cells_ - 2];
    return ends_[cells_ - 1] - begin == 1 && texts_[span.text_begin + begin] == ' ';
  }

  // Calls visit(span, cells, text bytes) for each run in the scratch.
  template <class Visit>
  void for_each_run(Visit&& visit) const {
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      const bool last = i + 1 == spans_.size();
      const std::size_t stop = last ? cells_ : spans_[i + 1].first_cell;
      const std::size_t text_stop = last ? text_end_ : spans_[i + 1].text_begin;
      visit(spans_[i], stop - spans_[i].first_cell, text_stop - spans_[i].text_begin);
    }
  }

  // The runs of the cells before the last one that is not a default blank.
  protocol::RowRuns build() {
    for (; cells_ > 0 && last_is_blank(); --cells_) {
      text_end_ -= 1;
      if (spans_.back().first_cell == cells_ - 1) spans_.pop_back();
    }
    runs_size_ = 0;
    if (spans_.empty()) return {};
    std::size_t words = 0;
    for_each_run([&](const Span& span, std::size_t n, std::size_t text_bytes) {
      words += span.one_byte ? protocol::RowRuns::words_for_one_byte(n)
                             : protocol::RowRuns::words_for(n, text_bytes);
      // The run's exact encoded size is counted here, so a scrolled row is never walked again.
      runs_size_ += protocol::cell_run_header_encoded_size(span.attr_id, n) + text_bytes +
                    n * short_frame_size_;
    });
    // The row, its runs and their cells in one allocation.
    protocol::RowRuns::Builder runs(spans_.size(), words);
    for_each_run([&](const Span& span, std::size_t n, std::size_t text_bytes) {
      const char* const texts = texts_.data() + span.text_begin;
      if (span.one_byte) {
        runs.add_one_byte(span.attr_id, n, texts);
      } else {
        runs.add(span.attr_id, n, ends_.data() + span.first_cell, widths_.data() + span.first_cell,
                 texts, text_bytes);
      }
    });
    return runs.finish();
  }

  AttrInterner& interner_;
  const std::uint64_t short_frame_size_;
  std::vector<Span>& spans_;
  std::vector<std::uint32_t>& ends_;
  std::vector<std::uint8_t>& widths_;
  std::vector<char>& texts_;
  std::size_t cells_ = 0;
  std::size_t text_end_ = 0;
  std::uint64_t runs_size_ = 0;
};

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
