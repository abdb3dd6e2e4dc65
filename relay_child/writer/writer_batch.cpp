// The writer's batches: the metadata announced first, the gate on the connection and on the
// app's resume, sealing under the sending channel's lock (an oversized workspace response is
// answered with too_large instead), the token bucket, and what a failed send changes.
#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cmath>
#include <utility>

#include "platform/cancellation.hpp"
#include "relay_child/writer/writer.hpp"
#include "relay_child/writer/writer_messages.hpp"
#include "secure_channel/secure_frames.hpp"

namespace quillmox::relay_child {
namespace {

using protocol::PlainMsg;
using protocol::PlainMsgKind;

// Screen content such as terminal snapshots and patches is absent here, so send_batch holds it
// back until the app has resumed.
constexpr std::array kBeforeResumeKinds = {
    PlainMsgKind::kHelloAckV2,       PlainMsgKind::kProtocolRejectV2,
    PlainMsgKind::kResumeAcceptedV2, PlainMsgKind::kProcessExit,
    PlainMsgKind::kInputAckV2,       PlainMsgKind::kResizeAckV2,
    PlainMsgKind::kHeartbeat,        PlainMsgKind::kCliStatus,
    PlainMsgKind::kCliMetadata,      PlainMsgKind::kWorkspaceResponse,
    PlainMsgKind::kWorkspaceEvent,
};

// Keeps the ids of the refused response, so the answer belongs to the same request. Both sizes go
// into the text: a predicted 300 against a limit of 256 ends in "300 > 256".
PlainMsg too_large_answer(const protocol::WorkspaceResponseEnvelope& response,
                          const secure_channel::SealError& error) {
  protocol::WorkspaceError too_large{
      protocol::WorkspaceErrorCode::kTooLarge,
      "workspace response exceeds relay frame limit: " + std::to_string(error.predicted) + " > " +
          std::to_string(error.limit),
      false};
  return PlainMsg{protocol::WorkspaceResponseEnvelope{response.request_id, response.project_id,
                                                      std::move(too_large)}};
}

}  // namespace

bool passes_before_resume(PlainMsgKind kind) {
  return std::find(kBeforeResumeKinds.begin(), kBeforeResumeKinds.end(), kind) !=
         kBeforeResumeKinds.end();
}

bool RelayWriter::app_has_resumed() {
  return shared_.link->app_resumed();  // a poisoned cell counts as not resumed
}

// Empties `outgoing` before the first suspension. The connection and the resume are read once, up
// front, and hold for the entire batch. A sealing error ends the writer; a failed send does not.
boost::asio::awaitable<WriterStep> RelayWriter::send_batch() {
  std::vector<PlainMsg> batch = std::exchange(state_.outgoing, {});
  const bool connected = shared_.link->transport_up();
  // The flag stays set until a metadata frame was sent with success, so a failed announcement is
  // repeated in front of a later batch.
  if (state_.announce_metadata && connected) {
    batch.insert(batch.begin(), metadata_message());
  }
  // A batch holding the exit skips both gates below and ends the writer even if its sends fail.
  const bool has_exit = std::any_of(batch.begin(), batch.end(), [](const PlainMsg& m) {
    return m.kind() == PlainMsgKind::kProcessExit;
  });
  const bool resumed = connected && app_has_resumed();
  if (!connected) {
    // The dropped batch is not kept; this flag only records that a reset snapshot is owed.
    if (std::any_of(batch.begin(), batch.end(), is_reset_snapshot)) state_.reset_pending = true;
    if (!has_exit) co_return WriterFlow::kRunning;
  }
  for (const PlainMsg& message : batch) {
    if (!has_exit && !resumed && !passes_before_resume(message.kind())) {
      if (is_reset_snapshot(message)) state_.reset_pending = true;
      continue;
    }
    std::optional<std::vector<std::uint8_t>> opening_metadata;
    auto frame = seal(message, connected ? &opening_metadata : nullptr);
    if (!frame) co_return tl::unexpected(std::move(frame).error());
    // It was sealed first and so must leave first. It goes out even when the message itself was
    // dropped, because that check comes after.
    if (opening_metadata) co_await send_frame(std::move(*opening_metadata), metadata_message());
    if (!*frame) continue;  // dropped; a sealed frame keeps its number used
    co_await send_frame(std::move(**frame), message);
  }
  co_return has_exit ? WriterFlow::kFinished : WriterFlow::kRunning;
}

PlainMsg RelayWriter::metadata_message() const {
  return PlainMsg{protocol::CliMetadata{start_.project_path, start_.project_id}};
}

// Pays the rate limit before sending. After a failure the sink is gone, so the rest of the batch
// returns at once without using tokens.
boost::asio::awaitable<void> RelayWriter::send_frame(std::vector<std::uint8_t> frame,
                                                     const PlainMsg& message) {
  if (!state_.sink) co_return;
  co_await take_send_tokens(frame.size());
  base::Status sent = co_await state_.sink->send(std::move(frame));
  if (sent) {
    if (message.kind() == PlainMsgKind::kCliMetadata) state_.announce_metadata = false;
  } else {
    on_send_failure(sent.error(), is_reset_snapshot(message));
  }
}

base::Result<std::optional<std::vector<std::uint8_t>>> RelayWriter::seal(
    const PlainMsg& message, std::optional<std::vector<std::uint8_t>>* opening_metadata) {
  using Sealed = std::optional<std::vector<std::uint8_t>>;
  // Held until this function returns, so the freshness test and all the seals use the same
  // channel. Nothing is awaited here, and the lock is released before send_batch sends the frame.
  auto guard = shared_.link->sending_channel().lock();
  if (!guard) return base::fail("secure output session lock poisoned");
  secure_channel::SecureChannel& channel = **guard;
  // The reader swaps in a new app session's channel before it tells the writer, so a message
  // sealed meanwhile would open that session; checked under the same lock, the metadata goes
  // first on every fresh channel.
  const bool fresh =
      channel.next_send_seq[secure_channel::direction_index(protocol::Direction::kCliToApp)] == 1;
  // On a fresh channel the metadata takes number 1 and the message follows it. A message that is
  // itself the metadata needs no such opening.
  if (opening_metadata != nullptr && fresh && message.kind() != PlainMsgKind::kCliMetadata) {
    secure_channel::SealResult<secure_channel::Bytes> metadata = seal_secure_frame(
        channel, protocol::Direction::kCliToApp, metadata_message(), config_.frame_limit);
    if (!metadata) return base::fail(std::move(metadata.error().error));
    *opening_metadata = std::move(*metadata);
  }
  secure_channel::SealResult<secure_channel::Bytes> sealed =
      seal_secure_frame(channel, protocol::Direction::kCliToApp, message, config_.frame_limit);
  if (sealed) return Sealed(std::move(*sealed));
  // The core counts its messages against the relay budget: one above the limit is a fault.
  if (sealed.error().kind != secure_channel::SealErrorKind::kTooLarge || changes_screen(message)) {
    return base::fail(std::move(sealed.error().error));
  }
  const auto* response = std::get_if<protocol::WorkspaceResponseEnvelope>(&message.value);
  // Only a workspace response can be replaced by an error answer; another oversized message is
  // logged and dropped, and the writer goes on.
  if (response == nullptr) {
    log("WARN",
        "dropped " + std::string(message.kind_name()) + ": " + sealed.error().error.full_text());
    return Sealed();
  }
  const PlainMsg answer = too_large_answer(*response, sealed.error());
  log("WARN", "workspace response " + response->request_id +
                  " answered with too_large: " + sealed.error().error.full_text());
  secure_channel::SealResult<secure_channel::Bytes> resealed =
      seal_secure_frame(channel, protocol::Direction::kCliToApp, answer, config_.frame_limit);
  if (resealed) return Sealed(std::move(*resealed));
  // The answer repeats both ids, so it can be too large as well; it is then dropped, while other
  // errors end the writer.
  if (resealed.error().kind != secure_channel::SealErrorKind::kTooLarge)
    return base::fail(std::move(resealed.error().error));
  log("WARN", "dropped workspace_response: " + resealed.error().error.full_text());
  return Sealed();
}

// Refills the bucket by the elapsed time, then pays for the frame or sleeps until the shortfall is
// covered. `length` must not exceed `send_burst`: the bucket never holds more, so the loop would
// not end.
boost::asio::awaitable<void> RelayWriter::take_send_tokens(std::size_t length) {
  if (!config_.rate_limited) co_return;
  const auto needed = static_cast<double>(length);
  for (;;) {
    const WriterInstant now = ports_.clock.now();
    if (now > state_.last_refill) {
      const double elapsed = std::chrono::duration<double>(now - state_.last_refill).count();
      state_.send_tokens =
          std::min(config_.send_burst, state_.send_tokens + elapsed * config_.send_rate);
    }
    state_.last_refill = now;
    if (state_.send_tokens >= needed) {
      state_.send_tokens -= needed;
      co_return;
    }
    // With 524288 tokens, a 1048576-byte frame lacks 524288, which at 2097152 bytes per second
    // takes 0.25 s. Rounding up keeps the sleep from ending a fraction early with the bucket still
    // short.
    const std::chrono::duration<double> wait((needed - state_.send_tokens) / config_.send_rate);
    platform::Awaitable<platform::WaitEnd> sleep =
        ports_.clock.sleep(std::chrono::ceil<std::chrono::nanoseconds>(wait));
    const platform::WaitEnd end = co_await std::move(sleep);
    if (end == platform::WaitEnd::kCancelled) platform::throw_cancelled();
  }
}

// Dropping the sink makes send_frame discard what is left of the batch, and marking the transport
// down stops later batches at the connection gate.
void RelayWriter::on_send_failure(const base::Error& error, bool reset_snapshot) {
  if (reset_snapshot) state_.reset_pending = true;
  log("WARN", "relay send failed: " + error.full_text());
  state_.sink.reset();
  shared_.link->mark_transport_down();  // a poisoned resumed cell is left as it is
  if (ports_.show_reconnecting) ports_.show_reconnecting();
  // LocalMode closes the connection on purpose, so a failure there asks for no new one.
  if (!shared_.view->is_local_mode()) ports_.reconnect_signal.try_send(ReconnectRequest{});
}

}  // namespace quillmox::relay_child
