#pragma once
// The relay reader: the one task that reads the relay WebSocket once the app has joined. It
// follows the app's joins and departures, opens the app's sealed frames, dispatches each message
// (to the writer's queues, the input and resize handling, the workspace), and supervises the
// connection: an ended or failed stream, a desynchronised secure stream, 20 s of silence and
// explicit requests all reconnect, except in LocalMode, when the connection stays closed.
//
// Only frames of the app's direction are opened: a frame of our own direction that comes back
// (a relay reflecting what we sent) is a secure-layer error, never dispatched, so a reflected
// heartbeat cannot loop and a reflected stream message cannot reach the writer.
//
// The reader never cancels a WebSocket read: the stream it races is a queue that the
// connection's own read loop fills (see transport.hpp), so a lost race takes nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/asio_fwd.hpp"
#include "platform/wait_end.hpp"
#include "relay_child/console/console.hpp"
#include "relay_child/link/relay_status.hpp"
#include "relay_child/common/log.hpp"
#include "relay_child/link/link_state.hpp"
#include "relay_child/common/session_queues.hpp"
#include "relay_child/common/view_state.hpp"
#include "relay_child/link/transport.hpp"
#include "protocol/outer_frame.hpp"
#include "protocol/plain_msg.hpp"

namespace quillmox::relay_child {

inline constexpr std::chrono::seconds kRelayNoTrafficLimit{20};
using protocol::kRelayFrameMaxBytes;
inline constexpr std::uint32_t kSecureDesyncErrors = 8;
// Fixed by the direction of the frames the reader accepts.
inline constexpr protocol::Direction kReaderInboundDirection = protocol::Direction::kAppToCli;

using ReaderInstant = std::chrono::steady_clock::time_point;

// Messages above `max_bytes` fail with "relay binary frame exceeds {max} bytes: {length}";
// otherwise a decoding failure is "failed to decode relay frame" with the codec's error as cause.
base::Result<protocol::OuterFrame> decode_relay_frame(std::span<const std::uint8_t> bytes,
                                                      std::size_t max_bytes = kRelayFrameMaxBytes);

// Takes every queued reconnect request without waiting.
void drain_reconnect_requests(platform::QueueReceiver<ReconnectRequest>& reconnect_signal);

// The read half the reader consumes. `next()` must take nothing when its wait is cancelled.
class ReaderStream {
 public:
  virtual ~ReaderStream() = default;
  virtual platform::Awaitable<RelayItem> next() = 0;
};

std::unique_ptr<ReaderStream> make_reader_stream(RelayStream stream);

// A joined connection's stream, or the error that ends the reader.
using ReaderReconnect =
    std::function<platform::Awaitable<base::Result<std::unique_ptr<ReaderStream>>>()>;
// `reconnect_relay` with the session's parameters, handing each new sink to the writer.
ReaderReconnect relay_reader_reconnect(std::shared_ptr<const RelayConnectParams> params,
                                       platform::QueueSender<RelaySink> relay_sinks);

// Gives the allocator's free memory, in every arena, back to the system.
void release_free_heap();

struct ReaderClock {
  std::function<ReaderInstant()> now = [] { return std::chrono::steady_clock::now(); };
  // Completes at the instant; cancelled (kCancelled) when another source wins the wait.
  std::function<platform::Awaitable<platform::WaitEnd>(ReaderInstant)> sleep_until =
      default_sleep_until();

  static platform::Awaitable<platform::WaitEnd> steady_sleep_until(ReaderInstant deadline);
  // `steady_sleep_until` as the default, wrapped where its awaitable is complete.
  static std::function<platform::Awaitable<platform::WaitEnd>(ReaderInstant)> default_sleep_until();
};

// Where decrypted messages go beyond the writer's queues. Session main wires these to the input
// sequencing, the resize policy and the workspace request task.
struct ReaderDispatch {
  // The resume's input bookkeeping, before it goes to the writer.
  std::function<void(const protocol::ResumeV2&)> resume;
  // Sequencing and the queueing for the agent, without waiting; an error ends the reader.
  std::function<base::Status(protocol::InputEventV2)> input_event;
  // Bookkeeping and the resize policy.
  std::function<void(protocol::ResizeEventV2)> resize_event;
  // Starts the request's task; not awaited.
  std::function<void(protocol::WorkspaceRequestEnvelope)> workspace_request;
};

struct RelayReaderInputs {
  // The link of the session entry, and the current connection's stream.
  std::shared_ptr<LinkState> link;
  std::unique_ptr<ReaderStream> stream;
  ReaderReconnect reconnect;

  // The session's view, queues and title.
  std::shared_ptr<ViewState> view;
  platform::QueueReceiver<ReconnectRequest> reconnect_signal;
  platform::QueueSender<ReconnectRequest> reconnect_sender;
  platform::QueueSender<RelayWriterUpdate> writer_updates;
  platform::QueueSender<RelayOutbound> outbound;
  std::shared_ptr<ConsoleTitleState> console_title_state;
  ReaderDispatch dispatch;

  ConsoleOutput* console = &process_console();
  RelayReporting reporting = relay_reporting(nullptr);
  LogFunction log = [](std::string_view level, std::string_view message) {
    log_message(level, message);
  };
  ReaderClock clock;
  std::chrono::milliseconds no_traffic_limit = kRelayNoTrafficLimit;
  std::size_t max_frame_bytes = kRelayFrameMaxBytes;
  std::uint32_t desync_errors = kSecureDesyncErrors;
  // Which of the three sources the wait looks at first, given the round; random by default.
  std::function<std::size_t()> first_source;
  // Run once when the app leaves (again after each join).
  std::function<void()> release_idle_memory = release_free_heap;
};

// Runs until cancelled; ends early with the error of a failed reconnect or of the app input path.
platform::Awaitable<base::Status> run_relay_reader(RelayReaderInputs inputs);

}  // namespace quillmox::relay_child
