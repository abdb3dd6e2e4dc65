#include "protocol/run_cells.hpp"

#include <atomic>
#include <new>

namespace quillmox::protocol {

// A count of only the caller's holds needs no atomic step: no other block is left to change it,
// and the chunk's maker, which adds blocks, holds a count of its own while it lives.
void RunCells::drop(std::uint32_t* chunk, std::uint32_t holds) {
  std::atomic_ref<std::uint32_t> count(*chunk);
  if (count.load(std::memory_order_acquire) == holds ||
      count.fetch_sub(holds, std::memory_order_acq_rel) == holds)
    ::operator delete(chunk);
}

void RunCells::drop(std::uint32_t* chunk) { drop(chunk, 1); }

}  // namespace quillmox::protocol
