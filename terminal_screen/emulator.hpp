#pragma once
// A screen with its events, parser and handlers: what a terminal core feeds program output into.
#include <cstdint>
#include <span>
#include <string_view>

#include "terminal_screen/screen.hpp"
#include "terminal_screen/screen_handler.hpp"
#include "terminal_screen/vt_parser.hpp"

namespace quillmox::terminal_screen {

class Emulator {
 public:
  Screen screen;
  ScreenEvents events;

  // Main grid with capture as given; alternate grid without rows, scrollback or capture.
  Emulator(base::TerminalGrid size, std::size_t scrollback_len, bool capture = true)
      : screen(size, scrollback_len, capture), handler_(screen, events) {}
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  void feed(std::span<const std::uint8_t> bytes) { parser_.feed(bytes, handler_); }
  void feed(std::string_view bytes) { parser_.feed(bytes, handler_); }

 private:
  VtParser parser_;
  ScreenHandler handler_;
};

}  // namespace quillmox::terminal_screen
