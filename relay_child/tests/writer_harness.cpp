/*
 * Drives a RelayWriter one step at a time without a network or real waiting. Each step runs a
 * writer coroutine to its end on a private io_context; the frames it sends arrive in
 * RecordingSink::send, which opens them as the app would and appends them to the SinkRecord that
 * all sinks of a harness share. The link and the sinks must use the same harness_keys() and room
 * name, or no frame opens. The query methods read what the sinks and the port callbacks have
 * recorded.
 */
#include "relay_child/tests/writer_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "secure_channel/secure_frames.hpp"

namespace quillmox::relay_child::test {

// Finishes at once and moves the fake time on instead, so a delay costs no real time but still
// shows in at_ms of later frames.
boost::asio::awaitable<platform::WaitEnd> FakeWriterClock::sleep(
    std::chrono::nanoseconds duration) {
  sleeps.push_back(duration);
  now_ += duration;
  co_return platform::WaitEnd::kDone;
}

// The two keys run from 0x21 to 0x40 and from 0xa1 to 0xc0. They share no byte, so mixing them up
// cannot go unnoticed.
secure_channel::SessionKeys harness_keys() {
  secure_channel::SessionKeys keys;
  for (std::size_t i = 0; i < 32; ++i) {
    keys.keys[0][i] = static_cast<std::uint8_t>(0x21 + i);
    keys.keys[1][i] = static_cast<std::uint8_t>(0xa1 + i);
  }
  return keys;
}

std::shared_ptr<LinkState> harness_link() {
  auto session = std::make_shared<secure_channel::SecureSession>(
      "room-1", secure_channel::Bytes{}, secure_channel::Key32{}, secure_channel::Key32{},
      secure_channel::Key32{});
  auto link = std::make_shared<LinkState>(std::move(session), nullptr, harness_keys());
  link->set_hello_features(false, true);
  return link;
}

// Keeps a reference to the clock, which must outlive the sink. In WriterHarness the clock is
// declared before the writer that owns the sinks, so it is destroyed after them.
RecordingSink::RecordingSink(std::shared_ptr<SinkRecord> record, unsigned number,
                             FakeWriterClock& clock, secure_channel::SessionKeys keys)
    : record_(std::move(record)), number_(number), clock_(clock), app_("room-1", keys) {}

namespace {
// Waits on a real timer, not the fake clock, so advancing the fake time does not end it. The
// awaiting side has to cancel it, or WriterHarness::run does not return.
boost::asio::awaitable<void> wait_forever() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  co_await timer.async_wait(boost::asio::use_awaitable);
}
}  // namespace

boost::asio::awaitable<base::Status> RecordingSink::send(std::vector<std::uint8_t> frame) {
  // After fail_after(1) the first send brings the count to 0 and is recorded, and the second
  // fails. The count stays at 0, so later sends fail as well.
  if (remaining_) {
    if (*remaining_ == 0) {
      if (after_ == SinkMode::kStall) co_await wait_forever();
      co_return base::fail("connection reset");
    }
    --*remaining_;
  }
  auto outer = protocol::decode_outer_frame(frame);
  if (!outer) co_return base::fail("recording sink: undecodable frame");
  secure_channel::SecureFrameOutcome opened =
      accept_secure_data_frame(app_, protocol::Direction::kCliToApp, *outer);
  auto* message = std::get_if<protocol::PlainMsg>(&opened);
  if (message == nullptr) co_return base::fail("recording sink: frame did not open");
  const auto& data = std::get<protocol::DataFrame>(*outer);
  // Braced initializers are evaluated from left to right, so the kind name is copied before the
  // message is moved away.
  record_->frames.push_back(SentFrame{data.seq, std::string(message->kind_name()),
                                      std::move(*message), frame.size(), clock_.elapsed_ms()});
  // Kept in step with frames: entry i names the sink that took frame i.
  record_->frame_sink.push_back(number_);
  co_return base::Status{};
}

boost::asio::awaitable<void> RecordingSink::close() {
  // A stalled close does not get as far as the count, so closes covers finished ones.
  if (close_mode == SinkMode::kStall) co_await wait_forever();
  ++record_->closes;
}

WriterHarness::WriterHarness(std::uint16_t cols, std::uint16_t rows,
                             RelayWriterConfig writer_config, std::optional<std::string> label)
    : config(std::move(writer_config)),
      view(std::make_shared<ViewState>(base::TerminalGrid{cols, rows}, "shell")) {
  WriterStart start{"/work/project",
                    std::string("0123456789abcdef0123456789abcdef"),
                    std::move(label),
                    protocol::PaletteState{},
                    base::TerminalGrid{cols, rows},
                    false};
  std::unique_ptr<RecordingSink> sink = make_sink();
  // Keeps a plain pointer before ownership passes to the writer; it dangles once the writer drops
  // this sink.
  first_sink = sink.get();
  auto created = RelayWriter::create(config, std::move(start), shared(), ports(), std::move(sink));
  // A constructor cannot use gtest's fatal assertions, so a failed create is reported by throwing.
  if (!created) throw std::runtime_error(created.error().full_text());
  writer = std::move(*created);
}

std::unique_ptr<RecordingSink> WriterHarness::make_sink() {
  return std::make_unique<RecordingSink>(record, ++sinks_made, clock, harness_keys());
}

// The callbacks capture this and the clock is handed over from the harness itself, so the harness
// must stay where it is while the writer lives.
WriterPorts WriterHarness::ports() {
  return WriterPorts{
      clock,
      [](std::span<std::uint8_t> out) -> base::Status {
        // Gives the same bytes on every call, starting 61, 62, 63, so results that depend on them
        // repeat from run to run.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(61 + i);
        return {};
      },
      [this](std::string_view level, std::string_view text) {
        logs.push_back({std::string(level), std::string(text)});
      },
      reconnect.sender,
      [this] { ++reconnecting_notices; },
      [this](std::string_view status) { statuses.emplace_back(status); },
      pty_master_cell,
      service,
      [this](gui_bridge::GuiWorkspaceTerminalEvent event) {
        desktop_events.push_back(std::move(event));
      },
      [this] { heap_releases.push_back(clock.now()); },
  };
}

WriterShared WriterHarness::shared() { return WriterShared{link, view}; }

// io.run() returns when no work is left, so the future is ready by then; get() also rethrows an
// exception that left the coroutine.
WriterStep WriterHarness::run(boost::asio::awaitable<WriterStep> step) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(step), boost::asio::use_future);
  io.run();
  return done.get();
}

WriterStep WriterHarness::output(std::string_view bytes) {
  return run(writer->on_outbound(
      outbound::PtyOutput{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}));
}

WriterStep WriterHarness::message(protocol::PlainMsg message) {
  return run(writer->on_outbound(outbound::Message{std::move(message)}));
}

WriterStep WriterHarness::update(RelayWriterUpdate update) {
  return run(writer->on_update(std::move(update)));
}

WriterStep WriterHarness::resume() {
  const terminal_mirror::TerminalCore& core = writer->state().core;
  // Carries the core's own run id but sequence 0 and no snapshot id.
  return update(
      writer_update::Resume{protocol::ResumeV2{core.run_id, 0, std::nullopt, "legacy", 0}});
}

std::vector<std::string> WriterHarness::kinds() const {
  std::vector<std::string> out;
  for (const auto& frame : record->frames) out.push_back(frame.kind);
  return out;
}

std::vector<std::uint64_t> WriterHarness::seqs() const {
  std::vector<std::uint64_t> out;
  for (const auto& frame : record->frames) out.push_back(frame.seq);
  return out;
}

std::vector<std::string> WriterHarness::log_texts(std::string_view level) const {
  std::vector<std::string> out;
  for (const auto& line : logs) {
    if (line.level == level) out.push_back(line.text);
  }
  return out;
}

// Empties the signal while counting, so a second call counts just the requests made since the
// first.
std::size_t WriterHarness::reconnect_items() {
  std::size_t n = 0;
  while (reconnect.receiver.try_receive().status == platform::ReceiveStatus::kReceived) ++n;
  return n;
}

}  // namespace quillmox::relay_child::test
