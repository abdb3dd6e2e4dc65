#include "protocol/row_runs.hpp"

#include <atomic>
#include <memory>

namespace quillmox::protocol {

RowRuns::Builder::Builder(std::size_t runs, std::size_t block_words)
    : capacity_(runs),
      next_(kHeaderWords + runs * (sizeof(CellRun) / sizeof(std::uint32_t))),
      room_(next_ + block_words) {
  words_ = RunCells::allocate_words(room_);
  words_[kBlocks] = 1;  // the row's own hold, dropped when its last copy goes
  words_[kRefs] = 1;
  words_[kRunCount] = 0;
  words_[kRunCount + 1] = 0;
  runs_ = runs_of(words_);
}

RowRuns::Builder::~Builder() {
  if (words_ == nullptr) return;
  words_[kRunCount] = static_cast<std::uint32_t>(added_);
  release(words_);
}

RowRuns RowRuns::Builder::finish() {
  if (added_ == 0) return {};  // the destructor frees the allocation
  words_[kRunCount] = static_cast<std::uint32_t>(added_);
  return RowRuns(std::exchange(words_, nullptr));
}

RowRuns::RowRuns(std::span<const CellRun> runs) {
  if (runs.empty()) return;
  std::size_t words = 0;
  for (const CellRun& run : runs)
    if (!run.cells.empty()) words += run.cells.words_held();
  Builder builder(runs.size(), words);
  // Each run keeps its form.
  for (const CellRun& run : runs) {
    const RunCells& cells = run.cells;
    if (cells.one_byte_cells()) {
      builder.add_one_byte(run.attr_id, cells.size(), cells.texts());
    } else {
      builder.add(run.attr_id, cells.size(), cells.ends(), cells.widths(), cells.texts(),
                  cells.text_size_);
    }
  }
  *this = builder.finish();
}

void RowRuns::add_ref(std::uint32_t* words) {
  std::atomic_ref<std::uint32_t>(words[kRefs]).fetch_add(1, std::memory_order_relaxed);
}

// A count of one needs no atomic step: no other copy is left to change it.
void RowRuns::release(std::uint32_t* words) {
  std::atomic_ref<std::uint32_t> refs(words[kRefs]);
  if (refs.load(std::memory_order_acquire) != 1 &&
      refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  // The blocks inside the row's allocation go with the row's own hold, in one step.
  CellRun* const runs = runs_of(words);
  std::uint32_t holds = 1;
  for (std::uint32_t i = 0; i < words[kRunCount]; ++i) {
    RunCells& cells = runs[i].cells;
    if (cells.block_ != nullptr && RunCells::chunk_of(cells.block_) == words) {
      cells.block_ = nullptr;
      ++holds;
    }
  }
  std::destroy_n(runs, words[kRunCount]);  // blocks of their own, if any
  RunCells::drop(words, holds);
}

std::span<CellRun> RowRuns::edit() {
  if (words_ == nullptr) return {};
  if (std::atomic_ref<std::uint32_t>(words_[kRefs]).load(std::memory_order_acquire) != 1)
    *this = RowRuns(std::span<const CellRun>(*this));
  return {runs_of(words_), size()};
}

}  // namespace quillmox::protocol
