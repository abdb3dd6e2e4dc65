#pragma once
// The relay child's relay-state channel: each report gets the next process-wide revision and is
// queued for one writer thread, which keeps the newest report and writes it as one line to the
// desktop's listener (QUILLMOX_GUI_STATE_ADDR, token QUILLMOX_GUI_STATE_TOKEN). Reports never
// block and never fail visibly; without the two variables they are dropped.
#include <cstddef>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "gui_bridge/relay_state_line.hpp"
#include "platform/loopback_tcp.hpp"

namespace quillmox::gui_bridge {

// Longest code and message an error report carries, cut at a UTF-8 boundary, so that even a
// fully escaped line stays under the desktop's 65,536-byte line limit.
inline constexpr std::size_t kRelayErrorCodeLimit = 256;
inline constexpr std::size_t kRelayErrorMessageLimit = 8192;

struct BridgeChannelSettings {
  platform::SocketAddress address;
  std::string token;
};

// The settings of a channel from its two variables: a numeric socket address taken as it
// stands and a non-empty token; anything else switches the channel off.
std::optional<BridgeChannelSettings> read_bridge_channel_settings(const base::EnvLookup& env,
                                                                  const std::string& address_var,
                                                                  const std::string& token_var);

// Starts the writer once the environment configures the channel; safe from any thread, any
// number of times.
void init_gui_relay_state_reporter();

// Queues `state` without code, retryable flag or message; the error state is refused.
void report_gui_relay_state(GuiRelayState state);

// Queues an error report; an empty code is sent as "unknown".
void report_gui_relay_error(std::string code, bool retryable, std::string message);

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string cut_at_utf8_boundary(std::string text, std::size_t limit);

}  // namespace quillmox::gui_bridge
