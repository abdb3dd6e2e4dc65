/*
 * Reads minisign's key and signature texts into fixed-size arrays and checks them with libsodium.
 * Both parsers split the text into lines, decode the Base64 to an exact length and cut the fields
 * out at fixed offsets. The hasher takes the file in pieces and yields the 64 bytes that
 * verify_signature expects. That function first runs verify_trusted_comment, which can also be
 * used alone before the file has been fetched.
 */
#include "desktop/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/base64.hpp"

namespace quillmox::desktop::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The space at the end belongs to the prefix: its length is cut off to get the comment, and a
// space left in front would change the signed bytes.
constexpr std::string_view kTrusted = "trusted comment: ";

// The header keeps the state as 384 raw bytes and so needs no sodium header; this stops the build
// if the library's state outgrows them.
static_assert(sizeof(crypto_generichash_state) <= 384);

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b", while "a\n\nb" keeps its empty middle line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

base::Result<std::vector<std::uint8_t>> decoded(std::string_view line, std::size_t size,
                                                std::string_view what) {
  auto bytes = base::base64_decode(line);
  if (!bytes) return base::fail("the " + std::string(what) + " is not Base64", bytes.error());
  // The exact length is what allows callers to copy at fixed offsets without range checks of their
  // own.
  if (bytes->size() != size) {
    return base::fail("the " + std::string(what) + " has " + std::to_string(bytes->size()) +
                      " bytes instead of " + std::to_string(size));
  }
  return bytes;
}

// Copies as many bytes as the destination holds; `offset` + N must not pass the end of `bytes`.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& bytes,
               std::size_t offset) {
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads. It returns 1 when the library was
  // already started, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

base::Result<MinisignKey> parse_public_key(std::string_view file_text) {
  std::vector<std::string_view> lines = lines_of(file_text);
  std::erase_if(lines, [](std::string_view l) { return l.empty(); });
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return base::fail("a minisign public key is one key line after a comment");
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2 and 10
  // below.
  QM_TRY_ASSIGN(auto bytes, decoded(lines.front(), 42, "public key"));
  if (bytes[0] != 'E' || bytes[1] != 'd') return base::fail("not an Ed25519 minisign public key");
  MinisignKey key;
  copy_into(key.key_id, bytes, 2);
  copy_into(key.public_key, bytes, 10);
  return key;
}

base::Result<MinisignKey> parse_public_key_base64(std::string_view base64) {
  auto file = base::base64_decode(base64);
  if (!file) return base::fail("the updater's public key is not Base64", file.error());
  return parse_public_key(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

base::Result<MinisignSignature> parse_signature(std::string_view file_text) {
  // Empty lines are kept here, unlike in a key file, because each line is known by its position.
  // Lines after the fourth are ignored.
  const std::vector<std::string_view> lines = lines_of(file_text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return base::fail("not a minisign signature file");
  }
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  QM_TRY_ASSIGN(auto bytes, decoded(lines[1], 74, "signature"));
  if (bytes[0] == 'E' && bytes[1] == 'd') {
    return base::fail("the signature is of the whole file, not of its hash (signed without -H)");
  }
  if (bytes[0] != 'E' || bytes[1] != 'D') return base::fail("unknown signature algorithm");
  MinisignSignature signature;
  copy_into(signature.key_id, bytes, 2);
  copy_into(signature.signature, bytes, 10);
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  QM_TRY_ASSIGN(auto global, decoded(lines[3], 64, "global signature"));
  copy_into(signature.global_signature, global, 0);
  return signature;
}

Blake2bHasher::Blake2bHasher() {
  // The library is started before its first use here; a failed start is reported by
  // verify_trusted_comment.
  sodium_ready();
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                          64);
}

void Blake2bHasher::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                            bytes.data(), bytes.size());
}

// Ends the hash and spends the state, so a hasher gives one hash and takes no more data
// afterwards.
Blake2b512 Blake2bHasher::finish() {
  Blake2b512 hash{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), hash.data(),
                           hash.size());
  return hash;
}

base::Status verify_trusted_comment(const MinisignKey& key, const MinisignSignature& signature) {
  if (!sodium_ready()) return base::fail("the signature library cannot start");
  if (signature.key_id != key.key_id) {
    return base::fail("the signature is made with another key than the updater's");
  }
  // The signed message is the 64 signature bytes followed directly by the comment without its
  // prefix: a 20-byte comment gives 84 bytes. This binds the comment to that one signature.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.public_key.data()) != 0) {
    return base::fail("the signature's trusted comment does not verify");
  }
  return {};
}

base::Status verify_signature(const MinisignKey& key, const MinisignSignature& signature,
                              const Blake2b512& file_hash) {
  // Goes first because it also starts the library and compares the key ids, which the check below
  // relies on.
  QM_TRY(verify_trusted_comment(key, signature));
  if (crypto_sign_verify_detached(signature.signature.data(), file_hash.data(), file_hash.size(),
                                  key.public_key.data()) != 0) {
    return base::fail("the signature does not match the downloaded file");
  }
  return {};
}

}  // namespace quillmox::desktop::updater
