/*
 * Makes the launch token and sorts HTTP requests into refused, page file or page socket. The guard
 * is built from the bound port and the token, and derives from the port the exact Host and Origin
 * strings it compares with. Routing works on views of the request and changes no state, so one
 * guard serves many requests.
 */
#include "desktop/shell/loopback/loopback_guard.hpp"

#include <openssl/crypto.h>

#include <array>

#include "platform/random.hpp"

namespace quillmox::desktop::shell::loopback {
namespace {

constexpr std::size_t kTokenBytes = 32;

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `each(name, value)` for every "name=value" piece of `text` split at `separator`.
template <class Each>
void for_each_pair(std::string_view text, char separator, Each each) {
  // For "a=1&token=ff" split at '&' this yields ("a", "1") and then ("token", "ff"). A piece
  // without '=' is skipped, and one with several is cut at the first.
  while (!text.empty()) {
    const std::size_t end = text.find(separator);
    std::string_view piece = trim_blanks(text.substr(0, end));
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos) each(piece.substr(0, equals), piece.substr(equals + 1));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

base::Result<std::string> make_token() {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  QM_TRY(platform::fill_random(bytes));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(kTokenBytes * 2);
  for (std::uint8_t byte : bytes) {
    // High digit first: 0xA7 becomes "a7", and 0x05 keeps its zero as "05", so the length is
    // always 64.
    token += kDigits[byte >> 4];
    token += kDigits[byte & 0x0F];
  }
  return token;
}

// The first match wins. The result points into `query` and must not outlive it.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  std::optional<std::string_view> found;
  for_each_pair(query, '&', [&](std::string_view key, std::string_view value) {
    if (key == name && !found) found = value;
  });
  return found;
}

// Members are initialised in declaration order, so host_ must stay declared before origin_, which
// is built from it.
LoopbackGuard::LoopbackGuard(std::uint16_t port, std::string token)
    : token_(std::move(token)),
      host_("127.0.0.1:" + std::to_string(port)),
      origin_("http://" + host_) {}

std::string LoopbackGuard::launch_url() const { return origin_ + "/#token=" + token_; }

bool LoopbackGuard::token_matches(std::string_view candidate) const {
  // The length is no secret; the digits are compared without an early exit.
  return candidate.size() == token_.size() &&
         CRYPTO_memcmp(candidate.data(), token_.data(), token_.size()) == 0;
}

Route LoopbackGuard::route(const RequestFacts& request) const {
  if (request.host != host_ || request.method != "GET") return Route::kRefuse;
  const std::size_t question = request.target.find('?');
  const std::string_view path = request.target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : request.target.substr(question + 1);
  // Without an upgrade even the socket path is looked up as a file; the token matters for upgrades
  // alone.
  if (!request.websocket_upgrade) return Route::kPageFile;
  if (path != kSocketPath || request.origin != origin_) return Route::kRefuse;
  const std::optional<std::string_view> token = query_value(query, "token");
  return token && token_matches(*token) ? Route::kPageSocket : Route::kRefuse;
}

}  // namespace quillmox::desktop::shell::loopback
