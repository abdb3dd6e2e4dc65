#pragma once
// The emulated screen: a main and an alternate grid, the pen, and the terminal modes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "terminal_screen/grid.hpp"

namespace quillmox::terminal_screen {

enum class MouseProtocolEncoding : std::uint8_t { kDefaultEncoding = 0, kUtf8 = 1, kSgr = 2 };
enum class MouseProtocolMode : std::uint8_t {
  kNone = 0,
  kPress = 1,
  kPressRelease = 2,
  kButtonMotion = 3,
  kAnyMotion = 4
};

// Bits of Screen::modes.
inline constexpr std::uint8_t kModeApplicationKeypad = 0x01;
inline constexpr std::uint8_t kModeApplicationCursor = 0x02;
inline constexpr std::uint8_t kModeHideCursor = 0x04;
inline constexpr std::uint8_t kModeAlternateScreen = 0x08;
inline constexpr std::uint8_t kModeBracketedPaste = 0x10;

// What the control sequences report besides the screen; the terminal core reads and lowers them.
struct ScreenEvents {
  static constexpr std::size_t kTitleLimit = 4096;
  std::string title;
  bool bell = false;
};

class Screen {
 public:
  Grid grid;
  Grid alternate_grid;
  bool reset = false;
  TextAttrs attrs;
  TextAttrs saved_attrs;
  MouseProtocolEncoding mouse_protocol_encoding = MouseProtocolEncoding::kDefaultEncoding;
  MouseProtocolMode mouse_protocol_mode = MouseProtocolMode::kNone;
  std::uint8_t modes = 0;

  // A main grid with its rows allocated, and an alternate grid without rows or scrollback.
  Screen(base::TerminalGrid size, std::size_t scrollback_len, bool capture);

  bool alternate_active() const { return (modes & kModeAlternateScreen) != 0; }
  Grid& active_grid() { return alternate_active() ? alternate_grid : grid; }
  const Grid& active_grid() const { return alternate_active() ? alternate_grid : grid; }

  void print_char(char32_t c);
  // Printable ASCII (0x20-0x7E) only: the same cells as print_char of each byte, without width
  // lookups.
  void print_ascii(std::string_view text);
  // Prints the longest prefix of `text` made of printable ASCII, whole, well-formed UTF-8
  // characters and plain SGR sequences (read_plain_csi's shape, final "m"), as print_ascii,
  // print_char of each and the handler's SGR would (U+FFFD and the C1 controls as characters
  // print nothing, as in the handler's print); returns the prefix's length.
  std::size_t print_text(std::span<const std::uint8_t> text);

  void save_cursor();
  void restore_cursor();
  void enter_alternate_screen();
  // Mode 1049 set: saves cursor and pen, blanks the alternate grid, then enters it.
  void enter_alternate_screen_cleared();
  void leave_alternate_screen(bool restore_main_cursor);
  void hard_reset();
};

}  // namespace quillmox::terminal_screen
