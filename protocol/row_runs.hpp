#pragma once
// The runs of one terminal row in one allocation: a header, the runs, then the cells of every run
// (RunCells blocks carved from the same allocation, each in its own form). Copies share it by a
// count, so the row kept in the history, the transcript, the retained patches and the patch being
// sent exists once, and building a row costs one allocation. Changing the runs goes through `edit`,
// which first copies an allocation that another holder still shares.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "protocol/run_cells.hpp"

namespace quillmox::protocol {

struct CellRun {
  std::uint32_t attr_id = 0;
  RunCells cells;
  friend bool operator==(const CellRun&, const CellRun&) = default;
};

class RowRuns {
 public:
  using value_type = CellRun;
  using const_iterator = const CellRun*;
  using iterator = const_iterator;
  using size_type = std::size_t;

  // Writes the runs of one row, in order, into the one allocation.
  class Builder {
   public:
    // Room for `runs` runs whose cells take `block_words` words: words_for of each run, summed.
    Builder(std::size_t runs, std::size_t block_words);
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    ~Builder();
    // The next run, its `n` cells in flat form (as RunCells::from_flat takes them).
    void add(std::uint32_t attr_id, std::size_t n, const std::uint32_t* text_ends,
             const std::uint8_t* cell_widths, const char* cell_texts, std::size_t text_bytes) {
      RunCells* const cells = place(attr_id, n, n, text_bytes);
      if (cells == nullptr) return;
      if (cells->block_ == nullptr) {  // more than announced: a block of its own
        *cells = RunCells::from_flat(n, text_ends, cell_widths, cell_texts, text_bytes);
      } else {
        cells->fill(n, text_ends, cell_widths, cell_texts, text_bytes);
      }
    }
    // The next run, its `n` cells one byte each and one column wide (as RunCells::from_one_byte
    // takes them), in the one-byte form.
    void add_one_byte(std::uint32_t attr_id, std::size_t n, const char* cell_texts) {
      RunCells* const cells = place(attr_id, n, 0, n);
      if (cells == nullptr) return;
      if (cells->block_ == nullptr) {  // more than announced: a block of its own
        *cells = RunCells::from_one_byte(n, cell_texts);
      } else {
        cells->fill_one_byte(n, cell_texts);
      }
    }
    RowRuns finish();

   private:
    // The next run of `attr_id`, with a block of room for `cell_room` cells and `text_bytes` of
    // texts from the allocation when it has that left (otherwise no block yet, for the caller to
    // give it one of its own); none to fill for no cells.
    RunCells* place(std::uint32_t attr_id, std::size_t n, std::size_t cell_room,
                    std::size_t text_bytes) {
      assert(added_ < capacity_ && "more runs than announced");
      CellRun* const run = ::new (runs_ + added_) CellRun{attr_id, {}};
      ++added_;
      if (n == 0) return nullptr;
      const std::size_t words = RunCells::words_for(cell_room, text_bytes);
      if (words > room_ - next_) return &run->cells;
      ++words_[kBlocks];  // not shared yet: no other thread sees the count
      run->cells.adopt(words_, next_, cell_room, text_bytes);
      next_ += words;
      return &run->cells;
    }

    std::uint32_t* words_;
    CellRun* runs_;
    std::size_t added_ = 0;
    [[maybe_unused]] std::size_t capacity_;  // checked in debug builds
    std::size_t next_;
    std::size_t room_;
  };

  // The words a run of these cell and text counts takes in a row's allocation.
  static std::size_t words_for(std::size_t cells, std::size_t text_bytes) {
    return RunCells::words_for(cells, text_bytes);
  }
  // The words a run of `n` one-byte cells takes there in the one-byte form.
  static std::size_t words_for_one_byte(std::size_t n) { return RunCells::words_for(0, n); }

  RowRuns() = default;
  RowRuns(std::span<const CellRun> runs);    // NOLINT(google-explicit-constructor): a list of runs
  RowRuns(const std::vector<CellRun>& runs)  // NOLINT(google-explicit-constructor)
      : RowRuns(std::span<const CellRun>(runs)) {}
  RowRuns(std::initializer_list<CellRun> runs)
      : RowRuns(std::span<const CellRun>(runs.begin(), runs.size())) {}
  RowRuns(const RowRuns& other) : words_(other.words_) {
    if (words_ != nullptr) add_ref(words_);
  }
  RowRuns(RowRuns&& other) noexcept : words_(std::exchange(other.words_, nullptr)) {}
  RowRuns& operator=(const RowRuns& other) {
    if (words_ != other.words_) RowRuns(other).swap(*this);
    return *this;
  }
  RowRuns& operator=(RowRuns&& other) noexcept {
    if (this != &other) RowRuns(std::move(other)).swap(*this);
    return *this;
  }
  ~RowRuns() {
    if (words_ != nullptr) release(words_);
  }
  void swap(RowRuns& other) noexcept { std::swap(words_, other.words_); }

  std::size_t size() const { return words_ == nullptr ? 0 : words_[kRunCount]; }
  bool empty() const { return size() == 0; }
  const CellRun* data() const { return words_ == nullptr ? nullptr : runs_of(words_); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  const CellRun& operator[](std::size_t i) const { return data()[i]; }
  const CellRun& front() const { return data()[0]; }
  const CellRun& back() const { return data()[size() - 1]; }
  operator std::span<const CellRun>() const {  // NOLINT(google-explicit-constructor)
    return {data(), size()};
  }
  std::vector<CellRun> to_vector() const { return {begin(), end()}; }

  // The runs to change in place, unshared first.
  std::span<CellRun> edit();

  // Whether both share one allocation (or are both empty): equal without comparing runs.
  bool shares_with(const RowRuns& other) const { return words_ == other.words_; }

  friend bool operator==(const RowRuns& a, const RowRuns& b) {
    return a.shares_with(b) || std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const RowRuns& a, const std::vector<CellRun>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  friend class Builder;
  // The header words: the count of blocks alive in the allocation (RunCells' chunk count, one
  // more for the row itself), the count of row copies, the number of runs, and one spare so the
  // runs start on eight bytes.
  static constexpr std::size_t kBlocks = 0;
  static constexpr std::size_t kRefs = 1;
  static constexpr std::size_t kRunCount = 2;
  static constexpr std::size_t kHeaderWords = 4;
  static_assert(alignof(CellRun) <= kHeaderWords * sizeof(std::uint32_t));
  static_assert(sizeof(CellRun) % sizeof(std::uint32_t) == 0);

  static CellRun* runs_of(std::uint32_t* words) {
    return reinterpret_cast<CellRun*>(words + kHeaderWords);
  }
  explicit RowRuns(std::uint32_t* words) : words_(words) {}
  static void add_ref(std::uint32_t* words);
  // Drops one copy; the last destroys the runs and drops the row's hold on the allocation.
  static void release(std::uint32_t* words);

  std::uint32_t* words_ = nullptr;
};

}  // namespace quillmox::protocol
