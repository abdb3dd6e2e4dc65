#include "workspace/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace quillmox::workspace {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int length = 0;
  // Fails only when OpenSSL itself is unusable; the all-zero digest then names nothing real.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) {
    out.fill(0);
  }
  return out;
}

std::string lower_hex(const Sha256Digest& digest, std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  count = std::min(count, digest.size());
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return text;
}

}  // namespace quillmox::workspace
