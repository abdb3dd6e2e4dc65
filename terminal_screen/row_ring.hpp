#pragma once
// Rows in a ring: a whole-screen scroll, or a full scrollback taking one more row, moves the
// ring's start instead of every row.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "terminal_screen/row.hpp"

namespace quillmox::terminal_screen {

class RowRing {
 public:
  template <class Ring, class Value>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iterator() = default;
    Iterator(Ring* ring, std::size_t i) : ring_(ring), i_(i) {}
    Value& operator*() const { return (*ring_)[i_]; }
    Value* operator->() const { return &(*ring_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++i_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }

   private:
    Ring* ring_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iterator<RowRing, Row>;
  using const_iterator = Iterator<const RowRing, const Row>;

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  Row& operator[](std::size_t i) { return rows_[slot(i)]; }
  const Row& operator[](std::size_t i) const { return rows_[slot(i)]; }
  Row& front() { return (*this)[0]; }
  const Row& front() const { return (*this)[0]; }
  Row& back() { return (*this)[size() - 1]; }
  const Row& back() const { return (*this)[size() - 1]; }
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size()}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  void assign(std::size_t n, const Row& row) {
    rows_.assign(n, row);
    start_ = 0;
  }
  // Keeps the first n rows in order, adding default rows at the end.
  void resize(std::size_t n) {
    straighten();
    rows_.resize(n);
  }
  void push_back(Row&& row) {
    straighten();
    rows_.push_back(std::move(row));
  }
  void emplace_back(std::size_t cols) {
    straighten();
    rows_.emplace_back(cols);
  }
  void drop_front(std::size_t count) {
    straighten();
    rows_.erase(rows_.begin(),
                rows_.begin() + static_cast<std::ptrdiff_t>(std::min(count, size())));
  }
  // The first `count` rows become the last ones, in their order.
  void rotate(std::size_t count) {
    if (rows_.empty()) return;
    // A scroll rotates by less than the size: no division (this runs once per line of output).
    if (count >= rows_.size()) count %= rows_.size();
    start_ = slot(count);
  }
  // As std::rotate over positions first..end: the row at `middle` becomes the row at `first`.
  void rotate(std::size_t first, std::size_t middle, std::size_t end) {
    if (first == 0 && end == size()) {
      rotate(middle);
      return;
    }
    reverse(first, middle);
    reverse(middle, end);
    reverse(first, end);
  }

  friend bool operator==(const RowRing& a, const RowRing& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::size_t slot(std::size_t i) const {
    const std::size_t s = start_ + i;
    return s >= rows_.size() ? s - rows_.size() : s;
  }
  void reverse(std::size_t first, std::size_t end) {
    while (first + 1 < end) swap((*this)[first++], (*this)[--end]);
  }
  // Makes the storage order the ring's order.
  void straighten() {
    std::rotate(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(start_), rows_.end());
    start_ = 0;
  }

  std::vector<Row> rows_;
  std::size_t start_ = 0;
};

}  // namespace quillmox::terminal_screen
