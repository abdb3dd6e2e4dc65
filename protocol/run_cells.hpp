#pragma once
// The cells of one run stored flat: all texts in one buffer, and per cell the end of its text and
// its width. A scrolled row then costs a few allocations and no per-cell destructor, instead of a
// 40-byte cell with its own string per column.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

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

  std::size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  void reserve(std::size_t cells, std::size_t text_bytes) {
    spans_.reserve(cells);
    text_.reserve(text_bytes);
  }
  void push_back(std::string_view text, std::uint8_t width) {
    // Most cells hold one byte: appending it skips the general append.
    if (text.size() == 1) {
      text_.push_back(text[0]);
    } else {
      text_.append(text);
    }
    spans_.push_back({static_cast<std::uint32_t>(text_.size()), width});
  }
  void push_back(const TerminalCell& cell) { push_back(std::string_view(cell.text), cell.width); }
  // Grows with copies of `cell`, or drops cells from the end.
  void resize(std::size_t n, const TerminalCell& cell = {}) {
    if (n < size()) {
      text_.resize(n == 0 ? 0 : spans_[n - 1].end);
      spans_.resize(n);
    }
    while (size() < n) push_back(cell);
  }
  // Replaces one cell's text; a text of another length moves the texts after it.
  void set_text(std::size_t i, std::string_view text) {
    const std::uint32_t begin = i == 0 ? 0 : spans_[i - 1].end;
    const std::uint32_t old_size = spans_[i].end - begin;
    text_.replace(begin, old_size, text);
    const auto grown =
        static_cast<std::uint32_t>(text.size() - old_size);  // modulo 2^32, like the ends
    for (std::size_t j = i; j < spans_.size(); ++j) spans_[j].end += grown;
  }
  CellView operator[](std::size_t i) const { return view(i == 0 ? 0 : spans_[i - 1].end, i); }
  // All texts of the run, back to back.
  std::string_view text() const { return text_; }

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
      begin_ = cells_->spans_[i_++].end;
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

  friend bool operator==(const RunCells&, const RunCells&) = default;

 private:
  CellView view(std::uint32_t begin, std::size_t i) const {
    return {std::string_view(text_).substr(begin, spans_[i].end - begin), spans_[i].width};
  }

  struct Span {
    std::uint32_t end = 0;
    std::uint8_t width = 0;
    friend bool operator==(const Span&, const Span&) = default;
  };
  std::string text_;
  std::vector<Span> spans_;
};

}  // namespace quillmox::protocol
