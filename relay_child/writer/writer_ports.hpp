#pragma once
// What the relay writer reaches outside itself, as ports: the frame sink of the current relay
// WebSocket, the clock (a fake one in tests advances on sleep), random bytes, the log, the
// reconnect signal, the reconnecting notice, the app terminal status, the PTY master, the
// workspace service and the desktop's workspace-terminal events.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "gui_bridge/workspace_terminal_line.hpp"
#include "platform/asio_fwd.hpp"
#include "platform/wait_end.hpp"
#include "relay_child/common/pty_cells.hpp"
#include "relay_child/common/session_queues.hpp"
#include "workspace/service.hpp"

namespace quillmox::relay_child {

using WriterInstant = std::chrono::steady_clock::time_point;

class WriterClock {
 public:
  virtual ~WriterClock() = default;
  virtual WriterInstant now() = 0;
  // kCancelled when cancelled: a race of the writer loop cancels it whenever another source wins.
  virtual platform::Awaitable<platform::WaitEnd> sleep(std::chrono::nanoseconds duration) = 0;
};

// The steady clock with a runtime timer.
class SteadyWriterClock final : public WriterClock {
 public:
  WriterInstant now() override { return std::chrono::steady_clock::now(); }
  platform::Awaitable<platform::WaitEnd> sleep(std::chrono::nanoseconds duration) override;
};

// The process's one steady clock: it holds nothing, so every writer may share it.
SteadyWriterClock& steady_writer_clock();

// The sending half of one relay WebSocket.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One binary message; fails (or times out) as the transport says.
  virtual platform::Awaitable<base::Status> send(std::vector<std::uint8_t> frame) = 0;
  // A close message without a code or reason; the caller bounds the wait.
  virtual platform::Awaitable<void> close() = 0;
};

using WriterLog = std::function<void(std::string_view level, std::string_view message)>;

struct WriterPorts {
  WriterClock& clock;
  std::function<base::Status(std::span<std::uint8_t>)> random_bytes;
  WriterLog log;
  platform::QueueSender<ReconnectRequest> reconnect_signal;
  std::function<void()> show_reconnecting;
  std::function<void(std::string_view status)> set_app_terminal_status;
  std::shared_ptr<PtyMasterCell> pty_master_cell;
  std::shared_ptr<workspace::WorkspaceService> service;
  std::function<void(gui_bridge::GuiWorkspaceTerminalEvent)> desktop_event;
  // Returns the allocator's free memory to the system; none in tests that do not look.
  std::function<void()> release_free_heap;
};

}  // namespace quillmox::relay_child
