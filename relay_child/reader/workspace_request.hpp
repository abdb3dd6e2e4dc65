#pragma once
// One task per workspace request of the app: the service runs it on the blocking pool, the task
// writes one `workspace_request` diagnostic line and queues the answer for the relay writer.
// Answers go out in the order the requests finish; the app matches them by request id.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/asio_fwd.hpp"
#include "relay_child/common/log.hpp"
#include "relay_child/common/session_queues.hpp"
#include "platform/runtime.hpp"
#include "workspace/service.hpp"

namespace quillmox::relay_child {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct WorkspaceRequestPorts {
  MonotonicClock now = [] { return std::chrono::steady_clock::now(); };
  LogFunction log = [](std::string_view level, std::string_view message) {
    log_message(level, message);
  };
};

// Whole milliseconds from `started` to `finished`; 0 when the clock went backwards.
std::uint64_t elapsed_whole_ms(std::chrono::steady_clock::time_point started,
                               std::chrono::steady_clock::time_point finished);

// Runs one request to its end. A service call that ends by an exception leaves no line and no
// answer (the app relies on its own deadline); once the writer has gone the line is still written
// and the answer dropped. Waits while `outbound` is full.
platform::Awaitable<void> run_workspace_request(
    platform::Runtime& runtime, protocol::WorkspaceRequestEnvelope request,
    std::shared_ptr<workspace::WorkspaceService> service,
    platform::QueueSender<RelayOutbound> outbound, WorkspaceRequestPorts ports = {});

// What the relay reader calls for each decoded request: starts the task detached on the runtime
// and returns at once, so a slow request or a full queue never holds up the reader.
void start_workspace_request(platform::Runtime& runtime, protocol::WorkspaceRequestEnvelope request,
                             std::shared_ptr<workspace::WorkspaceService> service,
                             platform::QueueSender<RelayOutbound> outbound,
                             WorkspaceRequestPorts ports = {});

}  // namespace quillmox::relay_child
