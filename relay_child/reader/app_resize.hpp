#pragma once
// The app's grid reports. In RemoteMode the first usable report (at least 20x5 after clamping)
// sizes the pseudo-terminal and the model, once: it is applied while `app_size_pending` is set and
// remembered as reported in `cached_app_size`, and every later report is logged and ignored (a
// return to RemoteMode by Ctrl+G reuses the remembered size). The relay writer does the actual
// resize and answers the app on the `Resize` update sent here.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "relay_child/console/console.hpp"
#include "relay_child/common/log.hpp"
#include "relay_child/common/session_queues.hpp"
#include "relay_child/common/view_state.hpp"
#include "protocol/input_stream.hpp"
#include "protocol/session_records.hpp"

namespace quillmox::relay_child {

inline constexpr base::TerminalGrid kMinUsableAppGrid{20, 5};

struct AppResizeTarget {
  std::shared_ptr<ViewState> view;  // the mode and the PTY grid
  platform::QueueSender<RelayWriterUpdate> writer_updates;
  std::shared_ptr<ConsoleTitleState> console_title_state;
  StatusLabels labels;
  cli::AgentProfile agent;
  ConsoleTarget console;
  LogFunction log = [](std::string_view level, std::string_view message) {
    log_message(level, message);
  };
};

// Raises the input bookkeeping from the report, then applies it when it is the first usable one in
// RemoteMode: status line, `ModeChanged`, local screen clear, OSC 9780 when bridged, the PTY grid
// cells, `Resize` (the app's event with the effective grid) and `SizeChanged`. Never waits; a gone
// writer drops the updates.
void apply_app_resize(protocol::InputTracker& tracker, const protocol::ResizeEventV2& event,
                      AppResizeTarget& target);

}  // namespace quillmox::relay_child
