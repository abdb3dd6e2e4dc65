#include "protocol/run_cells.hpp"

#include <atomic>
#include <new>

namespace quillmox::protocol {

// A count of one needs no atomic step: no other block is left to change it, and the chunk's
// maker, which adds blocks, holds a count of its own while it lives.
void RunCells::drop(std::uint32_t* chunk) {
  std::atomic_ref<std::uint32_t> count(*chunk);
  if (count.load(std::memory_order_acquire) == 1 ||
      count.fetch_sub(1, std::memory_order_acq_rel) == 1)
    ::operator delete(chunk);
}

}  // namespace quillmox::protocol
