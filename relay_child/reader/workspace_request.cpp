#include "relay_child/reader/workspace_request.hpp"

#include <optional>
#include <utility>

#include "platform/async_queue_tasks.hpp"
#include "platform/runtime_tasks.hpp"
#include "relay_child/common/diagnostics.hpp"
#include "protocol/message_sizes.hpp"

namespace quillmox::relay_child {

namespace {

std::optional<protocol::WorkspaceErrorCode> error_code_of(
    const protocol::WorkspaceResponseEnvelope& response) {
  if (const auto* error = std::get_if<protocol::WorkspaceError>(&response.result))
    return error->code;
  return std::nullopt;
}

// The service call on the blocking pool; nothing when it ended by an exception. The job holds
// the only copy of the request and releases its service reference when it ends.
boost::asio::awaitable<std::optional<protocol::WorkspaceResponseEnvelope>> call_service(
    platform::Runtime& runtime, protocol::WorkspaceRequestEnvelope request,
    std::shared_ptr<workspace::WorkspaceService> service) {
  try {
    boost::asio::awaitable<protocol::WorkspaceResponseEnvelope> job = runtime.spawn_blocking(
        [request = std::move(request), service = std::move(service)]() mutable {
          std::shared_ptr<workspace::WorkspaceService> held = std::move(service);
          return held->handle_workspace_request(std::move(request));
        });
    protocol::WorkspaceResponseEnvelope response = co_await std::move(job);
    co_return response;
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

std::uint64_t elapsed_whole_ms(std::chrono::steady_clock::time_point started,
                               std::chrono::steady_clock::time_point finished) {
  if (finished <= started) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count());
}

// g++ 12 takes the coroutine frame's own operator delete for a mismatch with its operator new
// when it inlines the frame's destruction here; the frame's allocator pairs them itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<void> run_workspace_request(
    platform::Runtime& runtime, protocol::WorkspaceRequestEnvelope request,
    std::shared_ptr<workspace::WorkspaceService> service,
    platform::QueueSender<RelayOutbound> outbound, WorkspaceRequestPorts ports) {
  const std::chrono::steady_clock::time_point started = ports.now();
  const protocol::WorkspaceRequest operation =
      request.operation;  // names the line once the request is gone

  boost::asio::awaitable<std::optional<protocol::WorkspaceResponseEnvelope>> call =
      call_service(runtime, std::move(request), std::move(service));
  std::optional<protocol::WorkspaceResponseEnvelope> response = co_await std::move(call);
  if (!response) co_return;

  const std::optional<protocol::WorkspaceErrorCode> error_code = error_code_of(*response);
  protocol::PlainMsg message{std::move(*response)};
  const std::uint64_t response_bytes = protocol::plain_msg_encoded_size(message);
  const std::uint64_t elapsed_ms = elapsed_whole_ms(started, ports.now());
  ports.log("INFO",
            format_workspace_request_diag(operation, elapsed_ms, response_bytes, error_code));

  // A closed queue means the writer has ended: the answer is dropped without a further line.
  boost::asio::awaitable<platform::SendResult<RelayOutbound>> send =
      outbound.send(RelayOutbound{outbound::Message{std::move(message)}});
  (void)co_await std::move(send);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void start_workspace_request(platform::Runtime& runtime, protocol::WorkspaceRequestEnvelope request,
                             std::shared_ptr<workspace::WorkspaceService> service,
                             platform::QueueSender<RelayOutbound> outbound,
                             WorkspaceRequestPorts ports) {
  runtime.spawn(run_workspace_request(runtime, std::move(request), std::move(service),
                                      std::move(outbound), std::move(ports)));
}

}  // namespace quillmox::relay_child
