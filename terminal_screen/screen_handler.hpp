#pragma once
// The control-sequence handlers: what each printable character, control, escape, CSI and OSC
// sequence does to a Screen and its ScreenEvents. Nothing is ever answered.
#include "terminal_screen/screen.hpp"
#include "terminal_screen/vt_parser.hpp"

namespace quillmox::terminal_screen {

class ScreenHandler final : public VtHandler {
 public:
  ScreenHandler(Screen& screen, ScreenEvents& events) : screen_(screen), events_(events) {}

  void print(char32_t c) override;
  void print_ascii(std::string_view text) override { screen_.print_ascii(text); }
  // The text, and the plain sequences between its runs.
  std::size_t print_text(std::span<const std::uint8_t> text) override;
  void execute(std::uint8_t control) override;
  void csi_dispatch(const VtParams& params, const VtIntermediates& intermediates,
                    char final_byte) override;
  void csi_plain(std::span<const std::uint16_t> values, char final_byte) override;
  void esc_dispatch(const VtIntermediates& intermediates, char final_byte) override;
  void osc_dispatch(const OscParams& params) override;

 private:
  // Over VtParams, and over plain values as groups of one (which compiles the sub-parameter
  // cases away).
  template <class Params>
  void csi_unmarked(const Params& params, char final_byte);
  void csi_private(const VtParams& params, char final_byte);
  void erase_display(std::uint16_t mode);
  void erase_line(std::uint16_t mode);
  void set_private_mode(std::uint16_t mode, bool on);

  Screen& screen_;
  ScreenEvents& events_;
};

// Cuts `text` to at most `limit` bytes at a UTF-8 character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit);

}  // namespace quillmox::terminal_screen
