/*
 * Turns environment variables and resize-file text into checked values, and makes random tokens.
 * The environment readers pass through one helper that treats a variable that is not UTF-8 like an
 * unset one. Both number readers share one strict 16-bit parser, so bad input gives no value
 * rather than a clamped or partial one.
 */
#include "gui_bridge/bridge_settings.hpp"

#include <cstdint>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "platform/random.hpp"

namespace quillmox::gui_bridge {
namespace {

bool kept_in_session_id(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::optional<std::string> unicode_env(const std::string& name, const base::EnvLookup& env) {
  auto value = env(name);
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// An optional single "+" and one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  // A lone "+" leaves nothing and is refused next; in "++5" the second "+" fails the digit test.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value at 65535 or less before the next multiplication, so
    // 32 bits never overflow however long the text. "65536" reaches 6553, then 65536, and gives
    // none; "00080" gives 80.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string sanitize_gui_session_id(std::string_view text) {
  std::string out;
  for (char c : text) {  // bytes of non-ASCII characters are never kept, so bytes suffice
    // The limit counts kept characters, not input bytes: dropped ones before the 64th use up no
    // room.
    if (out.size() == 64) break;
    if (kept_in_session_id(c)) out.push_back(c);
  }
  return out;
}

std::optional<std::string> gui_session_id(const base::EnvLookup& env) {
  auto value = unicode_env("QUILLMOX_GUI_SESSION_ID", env);
  if (!value) return std::nullopt;
  std::string id = sanitize_gui_session_id(*value);
  if (id.empty()) return std::nullopt;
  return id;
}

bool gui_bridge_enabled(const base::EnvLookup& env) {
  auto value = unicode_env("QUILLMOX_GUI_BRIDGE", env);
  if (!value) return false;
  if (*value == "1") return true;
  if (value->size() != 4) return false;
  static constexpr char kPipe[] = "pipe";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPipe[i]) return false;
  }
  return true;
}

std::optional<base::TerminalGrid> parse_resize_file_size(std::string_view text) {
  base::WhiteSpaceSplitter pieces(text);
  const auto first = pieces.next();
  const auto second = pieces.next();
  // Later pieces are never looked at, so "120 40 x" still gives 120 by 40.
  if (!first || !second) return std::nullopt;
  const auto cols = parse_u16(*first);
  const auto rows = parse_u16(*second);
  if (!cols || !rows || *cols == 0 || *rows == 0) return std::nullopt;
  return base::TerminalGrid{*cols, *rows};
}

std::optional<std::uint16_t> env_u16(const std::string& name, const base::EnvLookup& env) {
  auto value = unicode_env(name, env);
  if (!value) return std::nullopt;
  return parse_u16(base::trim_white_space(*value));
}

base::Result<std::string> generate_bridge_token() {
  std::uint8_t bytes[32];
  QM_TRY(platform::fill_random(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (std::uint8_t b : bytes) {
    // High half first: byte 0x3F becomes "3f", and a leading zero is kept, so the length stays 64.
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

}  // namespace quillmox::gui_bridge
