#pragma once
// The cells of one run stored flat in one block, in one of two forms. The general form holds per
// cell the end of its text and its width, then all texts back to back. The one-byte form, for a
// run whose every cell is one byte of text and one column wide (most of what programs print),
// holds only the texts: a byte per cell instead of about six. An edit that a one-byte form cannot
// hold spreads the run into the general form first; the form never shows through the cells. A
// block lives in a chunk of its own, or beside the blocks of the other runs of its row in the
// row's allocation (RowRuns), so a scrolled row costs one allocation for all its runs and no
// per-cell destructor.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace quillmox::protocol {

// One cell of a RunCells, borrowed: the text points into the run's buffer.
struct CellView {
  std::string_view text;
  std::uint8_t width = 0;
  friend bool operator==(const CellView&, const CellView&) = default;
};

// One cell as a value: what the decoder reads and what tests build runs from.
struct TerminalCell {
  std::string text;
  std::uint8_t width = 0;
  operator CellView() const { return {text, width}; }
  friend bool operator==(const TerminalCell&, const TerminalCell&) = default;
};

class RunCells {
 public:
  RunCells() = default;
  RunCells(std::initializer_list<TerminalCell> cells) {
    for (const TerminalCell& cell : cells) push_back(cell);
  }
  RunCells(const RunCells& other)
      : RunCells(other.one_byte_cells() ? from_one_byte(other.size_, other.texts())
                                        : from_flat(other.size_, other.ends(), other.widths(),
                                                    other.texts(), other.text_size_)) {}
  RunCells(RunCells&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        cell_capacity_(std::exchange(other.cell_capacity_, 0)),
        text_size_(std::exchange(other.text_size_, 0)),
        text_capacity_(std::exchange(other.text_capacity_, 0)) {}
  RunCells& operator=(const RunCells& other) {
    if (this != &other) *this = RunCells(other);
    return *this;
  }
  RunCells& operator=(RunCells&& other) noexcept {
    if (this == &other) return *this;
    release();
    block_ = std::exchange(other.block_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cell_capacity_ = std::exchange(other.cell_capacity_, 0);
    text_size_ = std::exchange(other.text_size_, 0);
    text_capacity_ = std::exchange(other.text_capacity_, 0);
    return *this;
  }
  ~RunCells() { release(); }

  // `n` cells from their flat form: the end of each cell's text within `texts`, the widths, and
  // the `text_bytes` of texts back to back. One allocation and three copies, however many cells.
  static RunCells from_flat(std::size_t n, const std::uint32_t* text_ends,
                            const std::uint8_t* cell_widths, const char* cell_texts,
                            std::size_t text_bytes) {
    RunCells cells;
    if (n == 0) return cells;
    cells.allocate(n, text_bytes);
    cells.fill(n, text_ends, cell_widths, cell_texts, text_bytes);
    return cells;
  }
  // `n` cells of one byte each, one column wide, from their texts: the one-byte form.
  static RunCells from_one_byte(std::size_t n, const char* cell_texts) {
    RunCells cells;
    if (n == 0) return cells;
    cells.allocate(0, n);
    cells.fill_one_byte(n, cell_texts);
    return cells;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether the run is in the one-byte form (as an empty run without room for cells is): each
  // cell is the next byte of text(), one column wide.
  bool one_byte_cells() const { return cell_capacity_ == 0; }
  // Room for `cells` cells whose texts take `text_bytes`. A one-byte run keeps its form unless
  // more text than a byte per cell is announced.
  void reserve(std::size_t cells, std::size_t text_bytes) {
    if (one_byte_cells() && text_bytes <= cells) {
      if (cells > text_capacity_) regrow(0, cells);
    } else if (one_byte_cells()) {
      regrow(std::max<std::size_t>({cells, size_, 1}),
             std::max<std::size_t>(text_bytes, text_size_));
    } else if (cells > cell_capacity_ || text_bytes > text_capacity_) {
      regrow(std::max<std::size_t>(cells, cell_capacity_),
             std::max<std::size_t>(text_bytes, text_capacity_));
    }
  }
  void push_back(std::string_view text, std::uint8_t width) {
    if (one_byte_cells() && text.size() == 1 && width == 1) return push_one_byte(text[0]);
    // A one-byte run has no room for cells at all: this spreads it into the general form.
    if (size_ >= cell_capacity_ || text.size() > text_capacity_ - text_size_)
      regrow(
          std::max<std::size_t>(
              {4, 2 * std::size_t{std::max(cell_capacity_, size_)}, std::size_t{size_} + 1}),
          std::max<std::size_t>({16, 2 * std::size_t{text_capacity_}, text_size_ + text.size()}));
    copy_text(texts() + text_size_, text);
    text_size_ += static_cast<std::uint32_t>(text.size());
    ends()[size_] = text_size_;
    widths()[size_] = width;
    ++size_;
  }
  void push_back(const TerminalCell& cell) { push_back(std::string_view(cell.text), cell.width); }
  // Appends the cells cell_at(0) .. cell_at(n - 1), whose texts take about `text_bytes` in all
  // (room for that is made first): the positions stay in registers, which a push_back per cell
  // cannot keep across the stores of text bytes. A one-byte run takes them one by one.
  template <class CellAt>
  void append(std::size_t n, std::size_t text_bytes, CellAt&& cell_at) {
    reserve(std::size_t{size_} + n, std::size_t{text_size_} + text_bytes);
    std::size_t i = 0;
    if (!one_byte_cells()) {
      std::uint32_t* const ends_out = ends();
      std::uint8_t* const widths_out = widths();
      char* const texts_out = texts();
      const std::uint32_t text_room = text_capacity_;
      std::uint32_t count = size_;
      std::uint32_t end = text_size_;
      for (; i < n; ++i) {
        const CellView cell = cell_at(i);
        if (cell.text.size() > text_room - end) break;  // more text than announced
        copy_text(texts_out + end, cell.text);
        end += static_cast<std::uint32_t>(cell.text.size());
        ends_out[count] = end;
        widths_out[count] = cell.width;
        ++count;
      }
      size_ = count;
      text_size_ = end;
    }
    for (; i < n; ++i) {
      const CellView cell = cell_at(i);
      push_back(cell.text, cell.width);
    }
  }
  // Grows with copies of `cell`, or drops cells from the end.
  void resize(std::size_t n, const TerminalCell& cell = {}) {
    if (n < size()) {
      size_ = static_cast<std::uint32_t>(n);
      text_size_ = (n == 0 || one_byte_cells()) ? size_ : ends()[n - 1];
    }
    while (size() < n) push_back(cell);
  }
  // Replaces one cell's text; a text of another length moves the texts after it (and spreads a
  // one-byte run first).
  void set_text(std::size_t i, std::string_view text) {
    if (one_byte_cells()) {
      if (text.size() == 1) {
        texts()[i] = text[0];
        return;
      }
      regrow(size_, text_size_ - 1 + text.size());
    }
    const std::uint32_t begin = i == 0 ? 0 : ends()[i - 1];
    const std::uint32_t old_size = ends()[i] - begin;
    if (text.size() > old_size && text.size() - old_size > text_capacity_ - text_size_)
      regrow(cell_capacity_, text_size_ - old_size + text.size());
    char* const base = texts();
    std::memmove(base + begin + text.size(), base + begin + old_size,
                 text_size_ - begin - old_size);
    if (!text.empty()) std::memcpy(base + begin, text.data(), text.size());
    const auto grown =
        static_cast<std::uint32_t>(text.size() - old_size);  // modulo 2^32, like the ends
    for (std::size_t j = i; j < size_; ++j) ends()[j] += grown;
    text_size_ += grown;
  }
  CellView operator[](std::size_t i) const { return view(i == 0 ? 0 : end_of(i - 1), i); }
  // All texts of the run, back to back.
  std::string_view text() const {
    return text_size_ == 0 ? std::string_view() : std::string_view(texts(), text_size_);
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = CellView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = CellView;
    const_iterator() = default;
    const_iterator(const RunCells* cells, std::size_t i, std::uint32_t begin)
        : cells_(cells), i_(i), begin_(begin) {}
    CellView operator*() const { return cells_->view(begin_, i_); }
    const_iterator& operator++() {
      begin_ = cells_->end_of(i_++);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }

   private:
    const RunCells* cells_ = nullptr;
    std::size_t i_ = 0;
    std::uint32_t begin_ = 0;
  };
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, size(), 0}; }

  // Equal cells, whatever the forms: a general run equals a one-byte one when its cells are all
  // one byte and one column wide.
  friend bool operator==(const RunCells& a, const RunCells& b) {
    if (a.size_ != b.size_ || a.text() != b.text()) return false;
    if (a.one_byte_cells() != b.one_byte_cells())
      return (a.one_byte_cells() ? b : a).all_one_byte();
    return a.one_byte_cells() || a.size_ == 0 ||
           (std::memcmp(a.ends(), b.ends(), a.size_ * sizeof(std::uint32_t)) == 0 &&
            std::memcmp(a.widths(), b.widths(), a.size_) == 0);
  }

 private:
  // Where the text of cell `i` ends.
  std::uint32_t end_of(std::size_t i) const {
    return one_byte_cells() ? static_cast<std::uint32_t>(i + 1) : ends()[i];
  }
  CellView view(std::uint32_t begin, std::size_t i) const {
    if (one_byte_cells()) return {std::string_view(texts() + i, 1), 1};
    return {std::string_view(texts() + begin, ends()[i] - begin), widths()[i]};
  }
  // Whether every cell of a run in the general form is one byte, one column wide.
  bool all_one_byte() const {
    for (std::size_t i = 0; i < size_; ++i)
      if (ends()[i] != i + 1 || widths()[i] != 1) return false;
    return true;
  }

  // Most cells hold one byte: storing it skips the general copy.
  static void copy_text(char* to, std::string_view text) {
    if (text.size() == 1) {
      *to = text[0];
    } else if (!text.empty()) {
      std::memcpy(to, text.data(), text.size());
    }
  }
  void push_one_byte(char byte) {
    if (size_ == text_capacity_)
      regrow(0, std::max<std::size_t>(16, 2 * std::size_t{text_capacity_}));
    texts()[size_] = byte;
    ++size_;
    ++text_size_;
  }

  // The block: the text ends (32-bit words), then the widths, then the texts. A one-byte run has
  // room for no ends and no widths: its block is its texts.
  std::uint32_t* ends() const { return block_; }
  std::uint8_t* widths() const { return reinterpret_cast<std::uint8_t*>(block_ + cell_capacity_); }
  char* texts() const { return reinterpret_cast<char*>(widths() + cell_capacity_); }

  friend class RowRuns;

  // Chunks come from the plain allocation functions, aligned for any run table placed in them.
  static std::uint32_t* allocate_words(std::size_t words) {
    return static_cast<std::uint32_t*>(::operator new(words * sizeof(std::uint32_t)));
  }

  // A chunk is an array of 32-bit words: its first word counts the blocks alive in it, and the
  // word before each block holds how many words lie between that word and the count.
  static std::uint32_t* chunk_of(std::uint32_t* block) { return block - 1 - block[-1]; }
  // The words a block takes in a chunk, the word before it included; no cells is the one-byte
  // form's room for `text_bytes` cells.
  static std::size_t words_for(std::size_t cells, std::size_t text_bytes) {
    const std::size_t bytes = cells * (sizeof(std::uint32_t) + 1) + text_bytes;
    return 1 + (bytes + sizeof(std::uint32_t) - 1) / sizeof(std::uint32_t);
  }
  // The words a copy of these cells takes in a chunk.
  std::size_t words_held() const { return words_for(one_byte_cells() ? 0 : size_, text_size_); }
  // A block after the word `word` of `chunk`, whose count the caller has raised; empty, its
  // sizes the caller's to set. No room for cells is the one-byte form.
  void adopt(std::uint32_t* chunk, std::size_t word, std::size_t cells, std::size_t text_bytes) {
    release();
    chunk[word] = static_cast<std::uint32_t>(word);
    block_ = chunk + word + 1;
    cell_capacity_ = static_cast<std::uint32_t>(cells);
    text_capacity_ = static_cast<std::uint32_t>(text_bytes);
  }
  // Drops the block; the last block of a chunk frees it. A count of one needs no atomic step:
  // no other block is left to change it.
  void release() {
    if (block_ != nullptr) drop(chunk_of(std::exchange(block_, nullptr)));
  }
  // Drops one count of `chunk`, freeing it with the last (run_cells.cpp: out of line, as the free
  // is rare next to the copies around it).
  static void drop(std::uint32_t* chunk);
  // Drops `holds` counts of `chunk` at once, freeing it with the last.
  static void drop(std::uint32_t* chunk, std::uint32_t holds);
  // The cells of an empty block with room for them, from their flat form.
  void fill(std::size_t n, const std::uint32_t* text_ends, const std::uint8_t* cell_widths,
            const char* cell_texts, std::size_t text_bytes) {
    std::memcpy(ends(), text_ends, n * sizeof(std::uint32_t));
    std::memcpy(widths(), cell_widths, n);
    if (text_bytes != 0) std::memcpy(texts(), cell_texts, text_bytes);
    size_ = static_cast<std::uint32_t>(n);
    text_size_ = static_cast<std::uint32_t>(text_bytes);
  }
  // The `n` cells of an empty one-byte block with room for them, from their texts.
  void fill_one_byte(std::size_t n, const char* cell_texts) {
    std::memcpy(texts(), cell_texts, n);
    size_ = static_cast<std::uint32_t>(n);
    text_size_ = size_;
  }
  // A new empty block in a chunk of its own; the sizes are the caller's to set.
  void allocate(std::size_t cells, std::size_t text_bytes) {
    std::uint32_t* const chunk = allocate_words(1 + words_for(cells, text_bytes));
    chunk[0] = 1;
    adopt(chunk, 1, cells, text_bytes);
  }
  // Moves the cells into a block of the given capacities (at least the sizes). No room for cells
  // keeps a one-byte run in its form (only it may have none); room for them spreads it into the
  // general form.
  void regrow(std::size_t cells, std::size_t text_bytes) {
    assert((cells != 0 || one_byte_cells()) && "a general run keeps room for its cells");
    RunCells grown;
    grown.allocate(cells, text_bytes);
    if (cells != 0 && one_byte_cells()) {
      for (std::uint32_t i = 0; i < size_; ++i) grown.ends()[i] = i + 1;
      if (size_ != 0) std::memset(grown.widths(), 1, size_);
    } else if (cells != 0 && size_ != 0) {
      std::memcpy(grown.ends(), ends(), size_ * sizeof(std::uint32_t));
      std::memcpy(grown.widths(), widths(), size_);
    }
    if (text_size_ != 0) std::memcpy(grown.texts(), texts(), text_size_);
    grown.size_ = size_;
    grown.text_size_ = text_size_;
    *this = std::move(grown);
  }

  std::uint32_t* block_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t cell_capacity_ = 0;
  std::uint32_t text_size_ = 0;
  std::uint32_t text_capacity_ = 0;
};

}  // namespace quillmox::protocol
