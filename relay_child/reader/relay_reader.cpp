/*
 * Reads the app's frames from the relay for the whole session and replaces the transport when it
 * fails. A single loop waits for a reconnect request, a stream item or the no-traffic deadline;
 * requests and the deadline lead into the reconnect procedure, while a binary item is decoded,
 * passed through the secure layer and dispatched to the input handlers or the writer's queues.
 * Stream failures and repeated secure-layer errors join the same reconnect procedure. In LocalMode
 * that procedure stops before connecting, which can leave the reader without a stream until the
 * next request. The loop returns only with a failed status.
 */
#include "relay_child/reader/relay_reader.hpp"

#include <malloc.h>

#include <array>
#include <random>
#include <utility>
#include <variant>

#include "platform/async_queue_tasks.hpp"
#include "relay_child/link/negotiation.hpp"
#include "secure_channel/secure_frames.hpp"
#include "platform/race.hpp"
#include "platform/sleep.hpp"

namespace quillmox::relay_child {
namespace {

namespace asio = boost::asio;

// Owns the relay stream behind the `ReaderStream` interface. The awaitable from `next()` works on
// the member, so the adapter must outlive a pending wait.
class RelayStreamAdapter final : public ReaderStream {
 public:
  explicit RelayStreamAdapter(RelayStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<RelayItem> next() override { return stream_.next(); }

 private:
  RelayStream stream_;
};

// Gives 0, 1 or 2, both bounds included. The generator is per thread, so drawing a number needs no
// lock.
std::size_t random_first_source() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, 2)(generator);
}

// The disconnect procedure of each reconnect trigger: what runs before the LocalMode test and
// what runs after it.
enum class Trigger : std::uint8_t {
  kSignal,
  // The reader holds no stream, for example after one ended while the view was in LocalMode.
  kSignalWithoutStream,
  kNoTraffic,
  kStreamEnded,
  kReceiveError,
  kDesync
};

// The switches `run_trigger` reads from top to bottom. The "before" steps run in LocalMode as
// well; the "after" steps and the reconnect are reached only outside it.
struct TriggerSteps {
  bool touch_traffic;  // before: last_traffic := now
  bool drain_before;
  bool clear_before;
  bool drop_before;
  bool warn_and_drain_after;  // the no-traffic WARN line, then a drain
  bool clear_after;
  bool full_success;  // else the short path of the return from LocalMode
};

constexpr TriggerSteps steps_of(Trigger trigger) {
  switch (trigger) {
    case Trigger::kSignal: return {false, true, false, false, false, true, true};
    case Trigger::kSignalWithoutStream: return {false, true, false, false, false, true, false};
    // The traffic time must move before the LocalMode test: there the reader returns without
    // reconnecting, and a deadline left in the past would fire again on every wait.
    case Trigger::kNoTraffic: return {true, false, false, false, true, true, true};
    // These three give up the stream in either mode, so the link is marked down and the stream
    // dropped before the LocalMode test. A plain signal or a quiet relay leaves the stream in
    // place in LocalMode.
    case Trigger::kStreamEnded:
    case Trigger::kReceiveError:
    case Trigger::kDesync: return {false, true, true, true, false, false, true};
  }
  return {};
}

// One wake-up of the three-source wait.
struct SignalWoke {};
struct TimerFired {};
using Wakeup = std::variant<SignalWoke, RelayItem, TimerFired>;

// Flattens the race's result. The winner's index says only where a source stood in the rotated
// order, so the source is told from the `Wakeup` value itself.
template <class... Ts>
Wakeup take_winner(std::variant<Ts...> winner) {
  return std::visit([](auto&& value) -> Wakeup { return std::move(value); }, std::move(winner));
}

class RelayReader {
 public:
  explicit RelayReader(RelayReaderInputs inputs) : in_(std::move(inputs)) {
    if (!in_.first_source) in_.first_source = random_first_source;
    // Taking the current generation as already seen keeps an app join from before the reader was
    // built from being announced as a new session.
    seen_app_generation_ = in_.link->app_join_generation();
  }

  asio::awaitable<base::Status> run() {
    last_traffic_ = in_.clock.now();
    for (;;) {
      // Without a stream there is nothing to read and no traffic to time, so only the reconnect
      // signal is awaited.
      if (!in_.stream) {
        auto receive = in_.reconnect_signal.receive();
        // A request or the signal's end: either way, connect again.
        (void)co_await std::move(receive);
        base::Status reconnected = co_await run_trigger(Trigger::kSignalWithoutStream);
        if (!reconnected) co_return reconnected;
        // Success does not promise a stream: in LocalMode the trigger returns without connecting,
        // so the test at the top of the loop has to run again.
        continue;
      }
      auto wait = wait_three();
      Wakeup woke = co_await std::move(wait);
      base::Status handled;
      if (std::holds_alternative<SignalWoke>(woke)) {
        handled = co_await run_trigger(Trigger::kSignal);
      } else if (std::holds_alternative<TimerFired>(woke)) {
        handled = co_await run_trigger(Trigger::kNoTraffic);
      } else {
        handled = co_await handle_item(std::get<RelayItem>(std::move(woke)));
      }
      if (!handled) co_return handled;
    }
  }

 private:
  // --- the wait ---------------------------------------------------------------------------
  // The race's branches: a lost one is cancelled and ends with the value of a cancelled wait
  // (cancellation.hpp), which the race drops.

  asio::awaitable<Wakeup> wait_signal() {
    auto receive = in_.reconnect_signal.receive_or_cancelled();
    (void)co_await std::move(receive);  // any wake-up is the signal's
    co_return SignalWoke{};
  }
  asio::awaitable<Wakeup> wait_stream() {
    auto next = in_.stream->next();
    co_return co_await std::move(next);
  }
  asio::awaitable<Wakeup> wait_timer() {
    // The deadline is absolute and counted from the last traffic, so restarting the wait does not
    // extend it. With a limit of 45 s and traffic at second 100, it stays at second 145 until
    // something moves `last_traffic_`.
    auto sleep = in_.clock.sleep_until(last_traffic_ + in_.no_traffic_limit);
    (void)co_await std::move(sleep);
    co_return TimerFired{};
  }

  // The three sources in a rotating order that starts at the chosen one: none has priority.
  asio::awaitable<Wakeup> wait_three() {
    std::array<asio::awaitable<Wakeup>, 3> sources{wait_signal(), wait_stream(), wait_timer()};
    // The remainder keeps whatever the chooser returns inside the array. A result of 5 gives 2, so
    // the race gets the timer, then the signal, then the stream.
    const std::size_t first = in_.first_source() % 3;
    auto race = platform::race(std::move(sources[first]), std::move(sources[(first + 1) % 3]),
                               std::move(sources[(first + 2) % 3]));
    auto winner = co_await std::move(race);
    co_return take_winner(std::move(winner));
  }

  // --- reconnect triggers -----------------------------------------------------------------

  void drain() { drain_reconnect_requests(in_.reconnect_signal); }

  template <class Update>
  void send_update(Update update) {
    // Unbounded: only a gone writer refuses.
    (void)in_.writer_updates.try_send(RelayWriterUpdate{std::move(update)});
  }

  // Runs one trigger's steps around the LocalMode test, then reconnects and installs the new
  // stream. `error_text` is a reference into the caller's expression, so the call must be awaited
  // where it is made; that also keeps the defaulted temporary alive.
  asio::awaitable<base::Status> run_trigger(Trigger trigger, const std::string& error_text = {}) {
    const TriggerSteps steps = steps_of(trigger);
    if (trigger == Trigger::kReceiveError)
      in_.log("WARN", "websocket receive failed: " + error_text);
    if (trigger == Trigger::kDesync)
      in_.log("WARN", "secure input stream desynced; forcing transport reconnect");
    if (steps.touch_traffic) last_traffic_ = in_.clock.now();
    if (steps.drain_before) drain();
    if (steps.clear_before) in_.link->mark_transport_down();
    if (steps.drop_before) in_.stream.reset();
    // Ends here with success in LocalMode. If the stream was dropped above, `run` then waits for
    // the signal alone.
    if (in_.view->is_local_mode()) co_return base::Status{};

    if (steps.warn_and_drain_after) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(in_.no_traffic_limit).count();
      in_.log("WARN",
              "no relay traffic for " + std::to_string(seconds) + "s; reconnecting transport");
      drain();
    }
    // Placed after the LocalMode test so that a transport kept through LocalMode is not marked
    // down.
    if (steps.clear_after) in_.link->mark_transport_down();
    show_reconnecting_title(*in_.console_title_state, *in_.console);
    // For a signal or a quiet relay the old stream is still held during the reconnect; assigning
    // the new one below releases it.
    auto reconnect = in_.reconnect();
    base::Result<std::unique_ptr<ReaderStream>> stream = co_await std::move(reconnect);
    // A failed reconnect ends the reader, because `run` returns any failed status.
    if (!stream) co_return base::fail(std::move(stream).error());

    if (steps.full_success) {
      // The link is marked up before the update is queued, so the writer does not handle
      // `Reconnected` while the link still counts as down.
      in_.link->mark_transport_reconnected();
      send_update(writer_update::Reconnected{});
    }
    restore_console_title(*in_.console_title_state, *in_.console);
    in_.stream = std::move(*stream);
    // The reconnect may have outlasted the no-traffic limit; without a fresh start the timer would
    // fire at once on the new stream.
    last_traffic_ = in_.clock.now();
    // Requests that arrived during the reconnect concern the old transport. Left in the queue,
    // they would replace the new stream straight away.
    drain();
    co_return base::Status{};
  }

  // --- one stream item --------------------------------------------------------------------

  asio::awaitable<base::Status> handle_item(RelayItem item) {
    // Every kind of item counts as traffic, so text and control frames hold off the no-traffic
    // reconnect although they are otherwise ignored.
    last_traffic_ = in_.clock.now();
    switch (item.kind) {
      case RelayItemKind::kEndOfStream: co_return co_await run_trigger(Trigger::kStreamEnded);
      case RelayItemKind::kReceiveError:
        co_return co_await run_trigger(Trigger::kReceiveError, item.error);
      case RelayItemKind::kText:
      case RelayItemKind::kControl: co_return base::Status{};
      case RelayItemKind::kBinary: break;
    }
    base::Result<protocol::OuterFrame> frame = decode_relay_frame(item.bytes, in_.max_frame_bytes);
    // A frame that cannot be decoded is skipped without touching `frame_error_count_`: it neither
    // adds to a run of secure-layer errors nor breaks one.
    if (!frame) {
      in_.log("WARN", "skipping malformed relay frame: " + frame.error().message());
      co_return base::Status{};
    }
    co_return co_await handle_frame(std::move(*frame));
  }

  // A frame gives a message from the secure layer, nothing, or a secure-layer error.
  using FrameResult = base::Result<std::optional<protocol::PlainMsg>>;

  // Sorts a frame in a fixed order: relay error, the app's departure, the app's join, and last the
  // secure channel. An empty result means the frame was dealt with here and nothing is left to
  // dispatch.
  FrameResult frame_before_dispatch(const protocol::OuterFrame& frame) {
    if (const auto* error = std::get_if<protocol::ErrorFrame>(&frame)) {
      handle_relay_error_frame(in_.reporting, *error);
      return std::nullopt;
    }
    if (const auto* left = std::get_if<protocol::PeerLeftFrame>(&frame);
        left && left->role == protocol::Role::kApp) {
      in_.link->mark_transport_down();
      set_app_terminal_status(in_.reporting, "disconnected");
      // The child idles until the app returns: what the session freed goes back to the system,
      // once per departure.
      if (!released_since_join_ && in_.release_idle_memory) in_.release_idle_memory();
      // Set even without a release hook and cleared by the next app join, so repeated departure
      // frames do not release memory again.
      released_since_join_ = true;
      return std::nullopt;
    }
    QM_TRY_ASSIGN(const AppJoinOutcome join, in_.link->apply_app_peer_join(frame));
    if (join != AppJoinOutcome::kNotAnAppJoin) released_since_join_ = false;
    switch (join) {
      case AppJoinOutcome::kSameKeys:
        in_.link->mark_app_rejoined();
        set_app_terminal_status(in_.reporting, "live");
        return std::nullopt;
      case AppJoinOutcome::kNewKeys:
        in_.link->begin_app_session();
        set_app_terminal_status(in_.reporting, "syncing");
        return std::nullopt;
      case AppJoinOutcome::kNotAnAppJoin: break;
    }
    // The lock lasts until this function returns. Since this is no coroutine, the lock is never
    // held across a suspension and is gone before the message is dispatched.
    auto channel = in_.link->receiving_channel().lock();
    if (!channel) return base::fail("secure input session lock poisoned");
    secure_channel::SecureFrameOutcome opened =
        accept_secure_data_frame(**channel, kReaderInboundDirection, frame);
    if (auto* error = std::get_if<base::Error>(&opened)) return base::fail(std::move(*error));
    if (auto* message = std::get_if<protocol::PlainMsg>(&opened))
      return std::optional(std::move(*message));
    return std::nullopt;
  }

  asio::awaitable<base::Status> handle_frame(protocol::OuterFrame frame) {
    FrameResult result = frame_before_dispatch(frame);
    if (!result) co_return co_await secure_layer_error(std::move(result).error());
    // Any frame that passes restarts the count, so only an unbroken run of errors forces a
    // reconnect. With `desync_errors` at 3, two errors, a good frame and another error leave the
    // count at 1.
    frame_error_count_ = 0;
    // Checked before the dispatch so that `Reconnected` is queued ahead of any update this same
    // message causes.
    check_generation();
    if (!*result) co_return base::Status{};
    co_return co_await dispatch(std::move(**result));
  }

  // A new app session has begun when the generation moved: the writer sends its metadata again.
  void check_generation() {
    const std::uint64_t generation = in_.link->app_join_generation();
    if (generation == seen_app_generation_) return;
    // Recorded before the transport test, so a generation that changes while the link is down is
    // not announced from here later.
    seen_app_generation_ = generation;
    if (!in_.link->transport_up()) return;
    restore_console_title(*in_.console_title_state, *in_.console);
    send_update(writer_update::Reconnected{});
  }

  asio::awaitable<base::Status> secure_layer_error(const base::Error& error) {
    ++frame_error_count_;
    in_.log("WARN", "skipping relay frame decode error (" + std::to_string(frame_error_count_) +
                        "): " + error.message());
    if (frame_error_count_ < in_.desync_errors) co_return base::Status{};
    // Cleared before the trigger so that the errors of the old stream do not count against the
    // next one.
    frame_error_count_ = 0;
    co_return co_await run_trigger(Trigger::kDesync);
  }

  // --- the app's messages -----------------------------------------------------------------

  void offer(protocol::PlainMsg message) {
    // A reply the writer cannot take (256 behind, or ended) is dropped rather than hold the reader.
    (void)in_.outbound.try_send(RelayOutbound{outbound::Message{std::move(message)}});
  }

  asio::awaitable<base::Status> answer_hello(const protocol::HelloV2& hello) {
    // The switches come before the answer: if they fail, the app gets neither an acknowledgement
    // nor a rejection, and the failure is counted as a secure-layer error.
    base::Status switched = apply_hello_switches(*in_.link, hello.capabilities);
    if (!switched) co_return co_await secure_layer_error(switched.error());
    HelloAnswer answer = negotiate_hello(hello);
    // A rejection is sent as an ordinary reply; the reader stays connected and goes on reading.
    if (auto* reject = std::get_if<protocol::ProtocolRejectV2>(&answer)) {
      in_.log("WARN", "protocol negotiation rejected: " + reject->reason);
      offer(protocol::PlainMsg{std::move(*reject)});
    } else {
      offer(protocol::PlainMsg{std::get<protocol::HelloAckV2>(std::move(answer))});
    }
    co_return base::Status{};
  }

  void request_snapshot(protocol::RequestSnapshotV2 request) {
    if (!in_.view->claim_snapshot_request()) return;  // the writer has not served the last one
    auto sent = in_.writer_updates.try_send(
        RelayWriterUpdate{writer_update::RequestSnapshot{std::move(request)}});
    // The claim has to be given back when the update was not queued, or every later snapshot
    // request would be turned away at the test above.
    if (!sent.sent()) in_.view->release_snapshot_request();
  }

  // Routes one opened message by its kind. `message` is held by value in the coroutine, so `value`
  // can refer into it and its content can be moved out to the handlers.
  asio::awaitable<base::Status> dispatch(protocol::PlainMsg message) {
    using protocol::PlainMsgKind;
    auto& value = message.value;
    switch (message.kind()) {
      case PlainMsgKind::kHelloV2:
        co_return co_await answer_hello(std::get<protocol::HelloV2>(value));
      case PlainMsgKind::kResumeV2: {
        auto& resume = std::get<protocol::ResumeV2>(value);
        // The input side sees the resume first, because the next line moves it into the writer's
        // update.
        in_.dispatch.resume(resume);
        send_update(writer_update::Resume{std::move(resume)});
        break;
      }
      case PlainMsgKind::kRenderAckV2:
        send_update(writer_update::RenderAck{std::get<protocol::RenderAckV2>(std::move(value))});
        break;
      case PlainMsgKind::kRequestSnapshotV2:
        request_snapshot(std::get<protocol::RequestSnapshotV2>(std::move(value)));
        break;
      case PlainMsgKind::kRequestTranscriptV2:
        send_update(writer_update::RequestTranscript{
            std::get<protocol::RequestTranscriptV2>(std::move(value))});
        break;
      case PlainMsgKind::kInputEventV2:
        // The only handler in this switch whose status is passed on: a failed input write ends the
        // reader.
        co_return in_.dispatch.input_event(std::get<protocol::InputEventV2>(std::move(value)));
      case PlainMsgKind::kResizeEventV2:
        in_.dispatch.resize_event(std::get<protocol::ResizeEventV2>(std::move(value)));
        break;
      case PlainMsgKind::kTerminalStreamV2:
        if (in_.link->terminal_streams_enabled()) {
          send_update(writer_update::TerminalStream{
              std::get<protocol::TerminalStreamV2>(std::move(value))});
        }
        break;
      case PlainMsgKind::kHeartbeat: offer(protocol::PlainMsg{protocol::Heartbeat{}}); break;
      case PlainMsgKind::kWorkspaceRequest:
        in_.dispatch.workspace_request(
            std::get<protocol::WorkspaceRequestEnvelope>(std::move(value)));
        break;
      default: break;  // the CLI's own kinds: dropped
    }
    co_return base::Status{};
  }

  // The reader's whole state, touched only from the coroutine that runs it and from the branches
  // that coroutine awaits.
  RelayReaderInputs in_;
  ReaderInstant last_traffic_{};
  std::uint32_t frame_error_count_ = 0;
  std::uint64_t seen_app_generation_ = 0;
  bool released_since_join_ = false;
};

// Both pointers are taken by value so that the coroutine itself keeps the parameters and the
// sender alive; `reconnect_relay` holds plain references to them through all its retries.
asio::awaitable<base::Result<std::unique_ptr<ReaderStream>>> reconnect_reader_stream(
    std::shared_ptr<const RelayConnectParams> params,
    std::shared_ptr<platform::QueueSender<RelaySink>> sinks) {
  auto reconnect = reconnect_relay(*params, *sinks);
  base::Result<RelayStream> stream = co_await std::move(reconnect);
  if (!stream) co_return base::fail(std::move(stream).error());
  co_return make_reader_stream(std::move(*stream));
}

}  // namespace

// Asks glibc to return free heap memory to the system; the zero keeps no extra padding at the top
// of the heap.
void release_free_heap() { ::malloc_trim(0); }

base::Result<protocol::OuterFrame> decode_relay_frame(std::span<const std::uint8_t> bytes,
                                                      std::size_t max_bytes) {
  // Checked before decoding, so an oversized frame is never parsed. A frame of exactly `max_bytes`
  // still passes.
  if (bytes.size() > max_bytes) {
    return base::fail("relay binary frame exceeds " + std::to_string(max_bytes) +
                      " bytes: " + std::to_string(bytes.size()));
  }
  auto frame = protocol::decode_outer_frame(bytes);
  if (!frame) return base::fail("failed to decode relay frame", std::move(frame).error());
  return std::move(*frame);
}

void drain_reconnect_requests(platform::QueueReceiver<ReconnectRequest>& reconnect_signal) {
  // Stops at the first answer that is not a received request, so an empty queue and a closed one
  // both end the loop.
  while (reconnect_signal.try_receive().status == platform::ReceiveStatus::kReceived) {}
}

std::unique_ptr<ReaderStream> make_reader_stream(RelayStream stream) {
  return std::make_unique<RelayStreamAdapter>(std::move(stream));
}

ReaderReconnect relay_reader_reconnect(std::shared_ptr<const RelayConnectParams> params,
                                       platform::QueueSender<RelaySink> relay_sinks) {
  // Shared so that every call of the returned function, and each copy of it, works on the same
  // sender.
  auto sinks = std::make_shared<platform::QueueSender<RelaySink>>(std::move(relay_sinks));
  return [params = std::move(params), sinks] { return reconnect_reader_stream(params, sinks); };
}

asio::awaitable<platform::WaitEnd> ReaderClock::steady_sleep_until(ReaderInstant deadline) {
  return platform::sleep_until_or_cancelled(deadline);
}

std::function<asio::awaitable<platform::WaitEnd>(ReaderInstant)>
ReaderClock::default_sleep_until() {
  return steady_sleep_until;
}

asio::awaitable<base::Status> run_relay_reader(RelayReaderInputs inputs) {
  // The reader lives in this coroutine's frame, so it stays at one address while `run` and its
  // waits are suspended with pointers to it.
  RelayReader reader(std::move(inputs));
  auto run = reader.run();
  co_return co_await std::move(run);
}

}  // namespace quillmox::relay_child
