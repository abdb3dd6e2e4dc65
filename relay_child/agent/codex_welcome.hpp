#pragma once
// The codex agent draws its welcome card (a rounded box naming the tool) for the width the
// terminal had at that moment; the mirrored screen may be another width. The normalizer finds
// that card in the agent's output and redraws it for the current width; all other bytes pass
// unchanged. It keeps its state across chunks, so a card split over several reads is still found.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmox::relay_child {

inline constexpr std::size_t kWelcomeLineRecord = 4096;
inline constexpr std::size_t kWelcomeCardLimit = 0x7fff;

struct CodexWelcomeNormalizer {
  std::string window;  // bytes that may begin "╭", at most 3
  std::string card;    // the card while capturing
  std::string line;    // the current output line since its line feed, at most 4096 bytes recorded
  std::uint64_t cards = 0;
  bool enabled = false;
  bool capturing = false;
  bool seen_newline = false;

  explicit CodexWelcomeNormalizer(bool enabled) : enabled(enabled) {}

  // The output with any complete welcome card redrawn for `cols` columns; may hold bytes back
  // until a later chunk decides. Disabled: a copy of the input.
  std::string normalize(std::string_view bytes, std::uint16_t cols);
  // The cards handled since the last call.
  std::uint64_t take_card_count();
  // Everything still held, unchanged.
  std::string finish();

 private:
  void release(std::string_view bytes, std::string& out);
  void decide_card_start(std::string& out);
  void capture(std::string_view bytes, std::size_t& at, std::uint16_t cols, std::string& out);
  void complete_card(std::uint16_t cols, std::string& out);

  std::size_t bottom_search_from_ = 0;
};

// Columns of one character in the card: 0 for C0 and C1 controls, 1 for other ASCII, otherwise
// the screen's display width.
int welcome_char_width(char32_t c);
// The card redrawn for `cols` columns (at least 4): every border and content line cols - 1 wide.
std::string rewrite_welcome_card(std::string_view card, std::uint16_t cols);

}  // namespace quillmox::relay_child
