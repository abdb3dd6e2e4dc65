#pragma once
// Exact sizes of candidate messages made of a prefix of a list of items, without building them.
// MessagePack is compositional: a record holding a list of n items is the record with an empty
// list (whose array header is one byte), plus the header for n, plus the items' own sizes. The
// binary searches of the packing probe candidates this way instead of copying items.
#include <cstdint>
#include <vector>

namespace quillmox::terminal_mirror {

inline constexpr std::uint64_t kNoFit = ~std::uint64_t{0};

constexpr std::uint64_t array_header_size(std::uint64_t n) {
  return n < 16 ? 1 : n <= 0xffff ? 3 : 5;
}

// Saturating sum, so a failed count (2^64 - 1) stays over every budget.
constexpr std::uint64_t size_sum(std::uint64_t a, std::uint64_t b) {
  return a > kNoFit - b ? kNoFit : a + b;
}

// Running totals of item sizes: total(i, j) is the sum of items i..j-1.
class PrefixSizes {
 public:
  PrefixSizes() : sums_{0} {}
  void add(std::uint64_t size) { sums_.push_back(size_sum(sums_.back(), size)); }
  std::size_t count() const { return sums_.size() - 1; }
  std::uint64_t total(std::size_t from, std::size_t to) const {
    return sums_[to] == kNoFit ? kNoFit : sums_[to] - sums_[from];
  }

 private:
  std::vector<std::uint64_t> sums_;
};

// The size of a record whose one list field holds `n` items totalling `items_size`, given the
// size of the same record with that list empty.
constexpr std::uint64_t with_list(std::uint64_t empty_record_size, std::uint64_t n,
                                  std::uint64_t items_size) {
  if (empty_record_size == kNoFit) return kNoFit;
  return size_sum(empty_record_size - 1 + array_header_size(n), items_size);
}

// The largest k in 1..n for which fits(k) holds, given that fits is monotone; 0 when even one
// item does not fit.
template <class Fits>
std::size_t largest_fitting_prefix(std::size_t n, Fits&& fits) {
  std::size_t lo = 1, hi = n, best = 0;
  while (lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (fits(mid)) {
      best = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

}  // namespace quillmox::terminal_mirror
