#pragma once
// Spotting the first pairing link in a relay session's output, whichever way the reads split it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmox::desktop::sessions {

inline constexpr std::string_view kPairingLinkPrefix = "quillmox://pair?";

class PairingLinkScan {
 public:
  // `window_bytes`: above this many bytes without a complete link only the last prefix-length
  // bytes are kept, so memory stays bounded whatever the output holds.
  explicit PairingLinkScan(std::size_t window_bytes = 65536) : window_bytes_(window_bytes) {}

  // The link once a chunk completes it (the prefix up to a byte <= 0x20 or 0x7F, valid UTF-8);
  // after that the scan is off and every later chunk gives none.
  std::optional<std::string> feed(std::span<const std::uint8_t> chunk);
  bool active() const noexcept { return active_; }

 private:
  std::optional<std::string> find_link() const;

  std::size_t window_bytes_;
  bool active_ = true;
  std::vector<std::uint8_t> window_;
};

}  // namespace quillmox::desktop::sessions
