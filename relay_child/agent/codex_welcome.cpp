/*
 * Finds a rounded box in streamed terminal output, holds its bytes back, and redraws it for the
 * current width if it names the tool. normalize() sends ordinary bytes through release(), which
 * also records the current line; when a whole top-left corner has gathered in `window`,
 * decide_card_start() uses that record to choose whether to capture. capture() then collects lines
 * until a bottom-left corner is in, and complete_card() redraws or forwards them. The helpers
 * split lines into tokens, so escape sequences take no columns.
 */
#include "relay_child/agent/codex_welcome.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/utf8.hpp"
#include "relay_child/common/escape_scan.hpp"
#include "terminal_screen/char_width.hpp"

namespace quillmox::relay_child {
namespace {

constexpr std::string_view kTopLeft = "\u256d";     // ╭
constexpr std::string_view kBottomLeft = "\u2570";  // ╰
constexpr std::string_view kCardName = "OpenAI Codex";
constexpr char32_t kTopLeftChar = U'\u256d';
constexpr char32_t kBottomLeftChar = U'\u2570';
constexpr char32_t kVerticalChar = U'\u2502';
constexpr std::string_view kHorizontal = "\u2500";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDimRightBorder = "\x1b[0m\x1b[2m\u2502\x1b[0m";

// One step through a line: a complete escape sequence, a character, or a byte that is not UTF-8.
// An escape sequence cut off by the end of the data is not one: its ESC is a character.
struct Token {
  enum class Kind : std::uint8_t { kEscape, kChar, kInvalid } kind = Kind::kInvalid;
  std::size_t length = 1;
  char32_t c = 0;
  char csi_final = 0;  // for ESC [ sequences
  std::string_view csi_params{};
};

// Zero marks bytes that cannot begin a character: continuation bytes, 0xc0 and 0xc1 (overlong
// forms only), and those above 0xf4, past U+10FFFF.
std::size_t utf8_length_from_lead(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

Token escape_token(std::string_view data, std::size_t at) {
  const Token lone_esc{Token::Kind::kChar, 1, static_cast<char32_t>(kEsc)};
  if (at + 1 >= data.size()) return lone_esc;
  const char introducer = data[at + 1];
  if (introducer == 'P' || introducer == ']') {
    bool trailing_esc = false;
    const std::size_t end = find_string_end(data, at + 2, trailing_esc);
    if (end == std::string_view::npos) return lone_esc;
    return Token{Token::Kind::kEscape, end + 1 - at};
  }
  if (introducer == '[') {
    const std::size_t final_at = find_csi_final(data, at + 2);
    if (final_at == std::string_view::npos) return lone_esc;
    // For ESC [1;31m at 0 the final byte is at 6, which gives length 7 and the parameters "1;31".
    return Token{Token::Kind::kEscape, final_at + 1 - at, 0, data[final_at],
                 data.substr(at + 2, final_at - at - 2)};
  }
  return Token{Token::Kind::kEscape, 2};
}

Token next_token(std::string_view data, std::size_t at) {
  if (data[at] == kEsc) return escape_token(data, at);
  const std::size_t length = utf8_length_from_lead(static_cast<unsigned char>(data[at]));
  if (length == 0 || at + length > data.size() || base::check_utf8(data.substr(at, length)))
    return Token{};
  std::size_t pos = at;
  return Token{Token::Kind::kChar, length, base::decode_utf8_at(data, pos)};
}

// The first place at or after `from` where "╭" is, or may begin before the end of the data.
std::size_t find_possible_corner(std::string_view data, std::size_t from) {
  // Other characters, such as ─, also begin with 0xe2, so all three bytes are compared. With fewer
  // than three left the place is returned undecided, and the window in normalize() settles it.
  for (std::size_t at = data.find(kTopLeft.front(), from); at != std::string_view::npos;
       at = data.find(kTopLeft.front(), at + 1)) {
    if (data.size() - at < kTopLeft.size() || data.compare(at, kTopLeft.size(), kTopLeft) == 0)
      return at;
  }
  return data.size();
}

bool is_sgr(const Token& token) {
  return token.kind == Token::Kind::kEscape && token.csi_final == 'm';
}

// The first character of the line's visible text: escape sequences, carriage returns and
// invalid bytes are not visible.
std::optional<char32_t> first_visible_char(std::string_view line) {
  for (std::size_t at = 0; at < line.size();) {
    const Token token = next_token(line, at);
    // A space counts as visible, so an indented border is not redrawn and a line of spaces is not
    // blank.
    if (token.kind == Token::Kind::kChar && token.c != U'\r') return token.c;
    at += token.length;
  }
  return std::nullopt;
}

// Whether the line's last cursor-position sequence addressed row 1, column 1.
bool last_cursor_position_is_home(std::string_view line) {
  bool home = false;
  for (std::size_t at = 0; at < line.size();) {
    const Token token = next_token(line, at);
    if (token.kind == Token::Kind::kEscape && (token.csi_final == 'H' || token.csi_final == 'f')) {
      const std::string_view p = token.csi_params;
      // An omitted parameter means 1, hence the empty forms. A later position replaces an earlier
      // one: ESC [H followed by ESC [5;1H gives false.
      home = p.empty() || p == "1" || p == "1;1" || p == ";1" || p == "1;" || p == ";";
    }
    at += token.length;
  }
  return home;
}

std::string_view line_ending(std::string_view line) {
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with('\n')) return "\n";
  return "";
}

void append_border_line(std::string_view body, std::string_view left, std::string_view right,
                        std::uint16_t cols, std::string& out) {
  // Colours set ahead of the corner are kept and cursor moves dropped; the first other token ends
  // the scan, so the old border is not copied.
  for (std::size_t at = 0; at < body.size();) {
    const Token token = next_token(body, at);
    if (token.kind != Token::Kind::kEscape) break;
    if (is_sgr(token)) out.append(body.substr(at, token.length));
    at += token.length;
  }
  out += left;
  for (int i = 0; i < cols - 3; ++i) out += kHorizontal;
  out += right;
  out += kReset;
}

void append_content_line(std::string_view body, std::uint16_t cols, std::string& out) {
  // The left border is copied with the content and counts towards this limit: at 80 columns the
  // content fills 78 and the right border is the 79th.
  const int limit = cols - 2;
  int used = 0;
  bool copied_visible = false;
  for (std::size_t at = 0; at < body.size();) {
    const Token token = next_token(body, at);
    const std::string_view bytes = body.substr(at, token.length);
    at += token.length;
    if (token.kind == Token::Kind::kEscape) {
      if (is_sgr(token)) out += bytes;
      continue;
    }
    if (token.kind == Token::Kind::kInvalid) {
      out += bytes;
      continue;
    }
    const int width = welcome_char_width(token.c);
    if (token.c == kVerticalChar && copied_visible) break;  // the old right border
    // A wide character is not split: with 77 of 78 columns used, one of width 2 is left out and a
    // space fills the gap.
    if (used + width > limit) break;
    out += bytes;
    used += width;
    copied_visible = copied_visible || width > 0;
  }
  out.append(static_cast<std::size_t>(limit - used), ' ');
  out += kDimRightBorder;
}

void append_card_line(std::string_view line, std::uint16_t cols, std::string& out) {
  const std::optional<char32_t> first = first_visible_char(line);
  // A line without visible characters gives an empty optional, which equals none of these, so it
  // is copied unchanged.
  const bool redrawn = first == kTopLeftChar || first == kBottomLeftChar || first == kVerticalChar;
  if (!redrawn) {
    out += line;
    return;
  }
  const std::string_view ending = line_ending(line);
  const std::string_view body = line.substr(0, line.size() - ending.size());
  if (first == kTopLeftChar) append_border_line(body, "\u256d", "\u256e", cols, out);
  if (first == kBottomLeftChar) append_border_line(body, "\u2570", "\u256f", cols, out);
  if (first == kVerticalChar) append_content_line(body, cols, out);
  out += ending;
}

}  // namespace

int welcome_char_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return 0;
  if (c < 0x80) return 1;
  return terminal_screen::char_width(c);
}

std::string rewrite_welcome_card(std::string_view card, std::uint16_t cols) {
  // The bytes ahead of the corner have already gone out and may have moved the cursor; the
  // carriage return puts it back in the first column.
  std::string out = "\r";
  out.reserve(card.size() + 4 * cols);
  for (std::size_t start = 0; start < card.size();) {
    const std::size_t lf = card.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? card.size() : lf + 1;
    append_card_line(card.substr(start, end - start), cols, out);
    start = end;
  }
  return out;
}

std::string CodexWelcomeNormalizer::normalize(std::string_view bytes, std::uint16_t cols) {
  if (!enabled) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (capturing) {
      capture(bytes, at, cols, out);
      continue;
    }
    if (window.empty()) {
      // Everything before a possible corner is released at once.
      const std::size_t corner = find_possible_corner(bytes, at);
      // This must come before the corner is judged, because decide_card_start() reads the line
      // record that release() keeps.
      release(bytes.substr(at, corner - at), out);
      at = corner;
      if (at == bytes.size()) break;
    }
    window += bytes[at++];
    // Let bytes go from the front until the rest could still begin a corner: after e2 95, a byte
    // 80 releases all three, while another e2 stays as a new start.
    while (!window.empty() && !kTopLeft.starts_with(window)) {
      release(std::string_view(window).substr(0, 1), out);
      window.erase(0, 1);
    }
    if (window == kTopLeft) decide_card_start(out);
  }
  return out;
}

std::uint64_t CodexWelcomeNormalizer::take_card_count() { return std::exchange(cards, 0); }

std::string CodexWelcomeNormalizer::finish() {
  std::string held = std::exchange(window, {}) + std::exchange(card, {});
  capturing = false;
  return held;
}

// Sends bytes out and keeps the line record in step: a line feed restarts it, and bytes past its
// limit still reach `out` but are not recorded.
void CodexWelcomeNormalizer::release(std::string_view bytes, std::string& out) {
  out += bytes;
  const std::size_t lf = bytes.rfind('\n');
  if (lf != std::string_view::npos) {
    seen_newline = true;
    line.clear();
    bytes.remove_prefix(lf + 1);
  }
  line.append(bytes.substr(0, kWelcomeLineRecord - std::min(line.size(), kWelcomeLineRecord)));
}

void CodexWelcomeNormalizer::decide_card_start(std::string& out) {
  const bool line_blank = !first_visible_char(line).has_value();
  // As the very first output, ESC [H and then a corner starts a card, but ESC [5;1H and then a
  // corner does not; after a line feed has been seen, a blank line is enough.
  if (line_blank && (seen_newline || last_cursor_position_is_home(line))) {
    card = std::exchange(window, {});
    capturing = true;
    bottom_search_from_ = 0;
    return;
  }
  const std::string corner = std::exchange(window, {});
  release(corner, out);
}

void CodexWelcomeNormalizer::capture(std::string_view bytes, std::size_t& at, std::uint16_t cols,
                                     std::string& out) {
  // The card may grow to 32768 bytes, one above the limit, which leaves room for its last line
  // feed. The next byte ends the attempt.
  if (card.size() > kWelcomeCardLimit) {
    // Too long for a welcome card: give it up and let it through as it came.
    card += bytes[at++];
    const std::string held = std::exchange(card, {});
    capturing = false;
    release(held, out);
    return;
  }
  // Up to the next line feed, or to the last byte that keeps the card within its limit.
  const std::size_t room = kWelcomeCardLimit + 1 - card.size();
  const std::size_t stop = std::min(bytes.size(), at + room);
  const std::size_t lf = bytes.find('\n', at);
  if (lf == std::string_view::npos || lf >= stop) {
    card.append(bytes.substr(at, stop - at));
    at = stop;
    return;
  }
  card.append(bytes.substr(at, lf + 1 - at));
  at = lf + 1;
  if (card.size() - 1 <= 1) return;
  if (card.find(kBottomLeft, bottom_search_from_) == std::string::npos) {
    // Lines already searched are not scanned again, apart from the last two bytes, one fewer than
    // the corner has.
    bottom_search_from_ = card.size() - (kBottomLeft.size() - 1);
    return;
  }
  complete_card(cols, out);
}

void CodexWelcomeNormalizer::complete_card(std::uint16_t cols, std::string& out) {
  const bool welcome = card.size() - 1 > 10 && card.find(kCardName) != std::string::npos;
  if (welcome) {
    // Below 4 columns the card goes out as it came but is still counted. The width is the one
    // passed with the chunk that completed the card.
    out += cols >= 4 ? rewrite_welcome_card(card, cols) : card;
    ++cards;
  } else {
    out += card;
  }
  card.clear();
  capturing = false;
  // The card bypassed release(), so the line state is updated here: it ended with a line feed, and
  // a new line begins.
  seen_newline = true;
  line.clear();
}

}  // namespace quillmox::relay_child
