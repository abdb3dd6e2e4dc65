/*
 * Keeps a queue of patches and the running sum of their encoded sizes in step: push adds to both,
 * then evicts from the front through pop_front until both limits hold, and clear resets both.
 */
#include "terminal_mirror/retained_patches.hpp"

#include <utility>

namespace quillmox::terminal_mirror {

void RetainedPatches::push(protocol::TerminalPatchV2 patch, std::uint64_t encoded_size,
                           std::uint64_t count_limit, std::uint64_t bytes_limit) {
  if (count_limit == 0) return;
  total_bytes_ = encoded_size > ~std::uint64_t{0} - total_bytes_ ? ~std::uint64_t{0}
                                                                 : total_bytes_ + encoded_size;
  entries_.push_back({std::move(patch), encoded_size});
  // A patch larger than bytes_limit by itself evicts everything, itself included, so the queue can
  // end empty.
  while (!entries_.empty() && (entries_.size() > count_limit || total_bytes_ > bytes_limit))
    pop_front();
}

bool RetainedPatches::pop_front() {
  if (entries_.empty()) return false;
  const std::uint64_t size = entries_.front().encoded_size;
  total_bytes_ = size > total_bytes_ ? 0 : total_bytes_ - size;
  entries_.pop_front();
  return true;
}

void RetainedPatches::clear() {
  entries_.clear();
  total_bytes_ = 0;
}

}  // namespace quillmox::terminal_mirror
