/*
 * Gathers output bytes in a window and searches the whole window again after each chunk, so a link
 * cut by a read boundary is found when its terminating byte arrives.
 */
#include "desktop/sessions/pairing_link_scan.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace quillmox::desktop::sessions {
namespace {

// The unsigned type matters: a UTF-8 byte such as 0xE4 stays above 0x20, while as a signed char it
// would be negative and end the link.
bool is_link_terminator(std::uint8_t byte) { return byte <= 0x20 || byte == 0x7f; }

}  // namespace

std::optional<std::string> PairingLinkScan::feed(std::span<const std::uint8_t> chunk) {
  if (!active_) return std::nullopt;
  window_.insert(window_.end(), chunk.begin(), chunk.end());
  if (window_.size() < kPairingLinkPrefix.size()) return std::nullopt;
  if (auto link = find_link()) {
    active_ = false;
    std::vector<std::uint8_t>().swap(window_);
    return link;
  }
  // Trimming comes after the search, so a link complete within one oversized chunk is still found.
  // At least 16 bytes, the prefix length, are present here, which keeps the subtraction in range
  // even for a tiny limit.
  if (window_.size() > window_bytes_) {
    window_.erase(window_.begin(),
                  window_.end() - static_cast<std::ptrdiff_t>(kPairingLinkPrefix.size()));
  }
  return std::nullopt;
}

std::optional<std::string> PairingLinkScan::find_link() const {
  // Only the first occurrence counts: one whose text is not UTF-8 hides later ones until it
  // leaves the window.
  const auto start = std::search(
      window_.begin(), window_.end(), kPairingLinkPrefix.begin(), kPairingLinkPrefix.end(),
      [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); });
  if (start == window_.end()) return std::nullopt;
  const auto end = std::find_if(start, window_.end(), is_link_terminator);
  // Without a terminator the link may still be growing, so a cut-off one is not reported.
  if (end == window_.end()) return std::nullopt;
  std::string link(start, end);
  if (!base::is_valid_utf8(link)) return std::nullopt;
  return link;
}

}  // namespace quillmox::desktop::sessions
