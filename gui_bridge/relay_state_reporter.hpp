#pragma once
// The relay child's relay-state channel: each report gets the reporter's next revision and is
// queued for its writer thread, which keeps the newest report and writes it as one line to the
// desktop's listener (QUILLMOX_GUI_STATE_ADDR, token QUILLMOX_GUI_STATE_TOKEN). Reports never
// block and never fail visibly; without the two variables they are dropped.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "gui_bridge/relay_state_line.hpp"
#include "platform/blocking_queue.hpp"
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

// QUILLMOX_GUI_STATE_ADDR and QUILLMOX_GUI_STATE_TOKEN as the relay-state channel's settings.
std::optional<BridgeChannelSettings> relay_state_channel_settings(
    const base::EnvLookup& env = base::process_env);

// One channel's reporter. With settings it starts the writer thread at once; that thread holds
// its own end of the queue and the settings, and ends once the reporter is gone and what was
// queued is written (or, while the desktop is not listening, with the process). Without
// settings it is off: reports are dropped and take no revision. Safe from any thread.
class RelayStateReporter {
 public:
  explicit RelayStateReporter(std::optional<BridgeChannelSettings> settings);
  RelayStateReporter(const RelayStateReporter&) = delete;
  RelayStateReporter& operator=(const RelayStateReporter&) = delete;

  // Queues `state` without code, retryable flag or message; the error state is refused.
  void report_state(GuiRelayState state);

  // Queues an error report; an empty code is sent as "unknown".
  void report_error(std::string code, bool retryable, std::string message);

 private:
  // Gives `make(revision)` the next revision and queues what it makes; nothing when off. `make`
  // may give nothing, which only uses up the revision.
  template <class Make>
  void report(Make&& make);

  // One lock orders the revisions and the queue, so revisions reach it in the order given.
  std::mutex mutex_;
  std::optional<platform::BlockingQueueSender<GuiRelayStateSnapshot>> sender_;
  std::uint64_t revision_ = 0;
};

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string cut_at_utf8_boundary(std::string text, std::size_t limit);

}  // namespace quillmox::gui_bridge
