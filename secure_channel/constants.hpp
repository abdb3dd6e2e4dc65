#pragma once
// Protocol constants of the secure channel. The relay child, the app, the loopback test relay
// and the fake app must use these exact bytes: each is hashed or put into a nonce as stored,
// without a length prefix or terminator.
#include <string_view>

namespace quillmox::secure_channel {

// First item of every proof message, of the key-derivation transcript and of the AAD.
inline constexpr std::string_view kProtocolLabel = "quillmox/v3";
// Relay admission proof, after the protocol label.
inline constexpr std::string_view kAdmissionLabel = "relay-admission";
// Key-derivation transcript, between the token digest and the two salts.
inline constexpr std::string_view kConnectionSaltLabel = "quillmox-connection-salt-v3";
// HKDF info of the key of each direction.
inline constexpr std::string_view kCliToAppKeyLabel = "quillmox session key cli_to_app v3";
inline constexpr std::string_view kAppToCliKeyLabel = "quillmox session key app_to_cli v3";
// First four bytes of every nonce of each direction.
inline constexpr std::string_view kCliToAppNonceTag = "c2a:";
inline constexpr std::string_view kAppToCliNonceTag = "a2c:";

static_assert(kProtocolLabel.size() == 11);
static_assert(kAdmissionLabel.size() == 15);
static_assert(kConnectionSaltLabel.size() == 27);
static_assert(kCliToAppKeyLabel.size() == 34);
static_assert(kAppToCliKeyLabel.size() == 34);
static_assert(kCliToAppNonceTag.size() == 4);
static_assert(kAppToCliNonceTag.size() == 4);

namespace detail {
inline constexpr std::string_view kAllLabels[] = {
    kProtocolLabel,    kAdmissionLabel,   kConnectionSaltLabel, kCliToAppKeyLabel,
    kAppToCliKeyLabel, kCliToAppNonceTag, kAppToCliNonceTag,
};

constexpr bool all_ascii_and_distinct() {
  for (std::size_t i = 0; i < std::size(kAllLabels); ++i) {
    for (char c : kAllLabels[i]) {
      if (c < 0x20 || c > 0x7E) return false;
    }
    for (std::size_t j = i + 1; j < std::size(kAllLabels); ++j) {
      if (kAllLabels[i] == kAllLabels[j]) return false;
    }
  }
  return true;
}
}  // namespace detail

static_assert(detail::all_ascii_and_distinct(), "labels must be printable ASCII and all different");

}  // namespace quillmox::secure_channel
