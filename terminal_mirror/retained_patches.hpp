#pragma once
// The patches sent since the last snapshot, oldest first, kept for a resume by replay. Bounded by a
// count and by their total encoded size; the oldest go first.
#include <cstdint>
#include <deque>

#include "protocol/patch.hpp"

namespace quillmox::terminal_mirror {

class RetainedPatches {
 public:
  // Keeps the patch (of `encoded_size` bytes), then drops the oldest while more than `count_limit`
  // patches or more than `bytes_limit` bytes are held. A count limit of 0 keeps nothing.
  void push(protocol::TerminalPatchV2 patch, std::uint64_t encoded_size, std::uint64_t count_limit,
            std::uint64_t bytes_limit);
  // Drops the oldest patch; false when none is held.
  bool pop_front();
  void clear();

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::uint64_t total_bytes() const { return total_bytes_; }
  const protocol::TerminalPatchV2& front() const { return entries_.front().patch; }
  const protocol::TerminalPatchV2& back() const { return entries_.back().patch; }
  const protocol::TerminalPatchV2& operator[](std::size_t i) const { return entries_[i].patch; }
  // The exact encoded size of the terminal_patch_v2 message carrying patch i.
  std::uint64_t encoded_size(std::size_t i) const { return entries_[i].encoded_size; }

 private:
  struct Entry {
    protocol::TerminalPatchV2 patch;
    std::uint64_t encoded_size = 0;
  };
  std::deque<Entry> entries_;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace quillmox::terminal_mirror
