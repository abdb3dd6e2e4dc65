#pragma once
// Cleans locally typed bytes of terminal responses and of the mode-switch key, and follows the
// agent's mouse-reporting modes.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/poison_cell.hpp"
#include "relay_child/common/escape_scan.hpp"

namespace quillmox::relay_child {

struct FilteredInput {
  std::string keys;
  std::size_t ctrl_g_count = 0;
};

struct InputFilter {
  std::string carry;

  explicit InputFilter(std::size_t max_held = kMaxHeldSequence);

 private:
  friend FilteredInput filter_local_input(InputFilter& filter, std::string_view chunk);
  std::size_t max_held_;
  OversizeSequence oversize_;
};

// Never fails.
FilteredInput filter_local_input(InputFilter& filter, std::string_view chunk);

inline constexpr std::size_t kMouseCarryLimit = 64;

struct MouseModes {
  std::string carry;
  bool tracking = false;
  bool sgr = false;
  bool urxvt = false;
};

using MouseModeCell = base::PoisonCell<MouseModes>;

enum class MouseReportEncoding { kDisabled, kSgr, kUrxvt, kX10 };

// The name, also its text in log lines.
std::string_view to_string(MouseReportEncoding encoding);

void track_mouse_modes(MouseModes& modes, std::string_view output);

// A poisoned cell gives Sgr.
MouseReportEncoding mouse_report_encoding(MouseModeCell& mouse_mode_state);
MouseReportEncoding mouse_report_encoding(const MouseModes& modes);

}  // namespace quillmox::relay_child
