#pragma once
// Private to terminal_core.cpp (one translation unit, so the cell loops stay inline): the row
// builder that turns the emulator's rows into wire runs, and the scratch it writes them into.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "protocol/message_sizes.hpp"
#include "terminal_mirror/attr_interner.hpp"
#include "terminal_mirror/terminal_core.hpp"

namespace quillmox::terminal_mirror::core_rows {

using terminal_screen::Cell;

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

}  // namespace quillmox::terminal_mirror::core_rows
