#pragma once
// Splits the agent's terminal output into what the local view shows, what the mirrored screen
// model gets, and the replies to terminal queries the filter answers itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay_child/common/escape_scan.hpp"
#include "terminal_mirror/palette.hpp"

namespace quillmox::relay_child {

struct FilteredOutput {
  std::string local;
  std::string remote;
  std::string answers;
};

struct OutputFilter {
  std::string pending;
  std::optional<terminal_mirror::TerminalPalette> palette;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint16_t local_rows = 0;
  // The agent switches screens (its alternate screen stays local) and asks the window size.
  bool screen_switching = false;

  explicit OutputFilter(std::optional<terminal_mirror::TerminalPalette> palette,
                        bool screen_switching, std::size_t max_held = kMaxHeldSequence);

  // Never fails: every byte sequence has an outcome.
  FilteredOutput filter(std::string_view chunk);

 private:
  std::size_t stream_passthrough(std::string_view chunk, FilteredOutput& out);
  void walk(std::string_view data, FilteredOutput& out);
  bool hold(std::string_view tail, FilteredOutput& out);
  void apply_csi(std::string_view seq, FilteredOutput& out) const;
  void apply_string(std::string_view seq, FilteredOutput& out) const;
  std::string colour_text(const protocol::TerminalColor& color) const;

  std::size_t max_held_;
  OversizeSequence oversize_;
};

}  // namespace quillmox::relay_child
