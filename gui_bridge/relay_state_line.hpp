#pragma once
// The relay-state bridge line: one compact JSON line per report, from the relay child to the
// desktop.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmox::gui_bridge {

enum class GuiRelayState : std::uint8_t { kWait, kSyncing, kPaired, kError };

std::string_view gui_relay_state_name(GuiRelayState state);
// Exact, case-sensitive.
base::Result<GuiRelayState> decode_gui_relay_state_name(std::string_view name);

struct GuiRelayStateSnapshot {
  std::uint64_t revision = 0;
  GuiRelayState state = GuiRelayState::kWait;
  std::optional<std::string> code;
  std::optional<bool> retryable;
  std::optional<std::string> message;
  friend bool operator==(const GuiRelayStateSnapshot&, const GuiRelayStateSnapshot&) = default;
};

struct GuiRelayStateEnvelope {
  std::string token;
  GuiRelayStateSnapshot snapshot;
  friend bool operator==(const GuiRelayStateEnvelope&, const GuiRelayStateEnvelope&) = default;
};

// The whole line, final line feed included; absent optional fields are left out.
base::Result<std::string> encode_gui_relay_state_envelope(std::string_view token,
                                                          const GuiRelayStateSnapshot& snapshot);

// One line, with or without its terminator; errors name the first fault and its position.
base::Result<GuiRelayStateEnvelope> parse_gui_relay_state_envelope(std::string_view line);

}  // namespace quillmox::gui_bridge
