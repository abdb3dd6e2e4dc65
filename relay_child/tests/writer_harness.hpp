#pragma once
// The relay writer's test harness: a fake clock that advances when slept on, a sink that opens
// and decodes every frame it is sent (or fails, or stalls), the fake workspace service, and the
// writer's cells and ports, with every log line, status, desktop event and reconnect recorded.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay_child/writer/writer.hpp"
#include "testing/workspace/fake_workspace_service.hpp"

namespace quillmox::relay_child::test {

class FakeWriterClock final : public WriterClock {
 public:
  WriterInstant now() override { return now_; }
  boost::asio::awaitable<platform::WaitEnd> sleep(std::chrono::nanoseconds duration) override;
  void advance(std::chrono::nanoseconds d) { now_ += d; }
  void set(WriterInstant t) { now_ = t; }
  // Milliseconds since the start.
  double elapsed_ms() const {
    return std::chrono::duration<double, std::milli>(now_ - start_).count();
  }
  std::vector<std::chrono::nanoseconds> sleeps;
  WriterInstant start() const { return start_; }

 private:
  WriterInstant start_ = WriterInstant(std::chrono::hours(1000));
  WriterInstant now_ = start_;
};

// One frame as the app would open it.
struct SentFrame {
  std::uint64_t seq = 0;
  std::string kind;
  protocol::PlainMsg message;
  std::size_t bytes = 0;
  double at_ms = 0;  // fake time of the send
};

// What every sink of one test saw, in order; `sink` numbers the sinks from 1.
struct SinkRecord {
  std::vector<SentFrame> frames;
  std::vector<unsigned> frame_sink;
  unsigned closes = 0;
};

enum class SinkMode : std::uint8_t { kRecord, kFail, kStall };

class RecordingSink final : public FrameSink {
 public:
  RecordingSink(std::shared_ptr<SinkRecord> record, unsigned number, FakeWriterClock& clock,
                secure_channel::SessionKeys keys);
  boost::asio::awaitable<base::Status> send(std::vector<std::uint8_t> frame) override;
  boost::asio::awaitable<void> close() override;
  // Sends after `n` successful ones fail ("connection reset") or stall; default never.
  void fail_after(unsigned n, SinkMode mode = SinkMode::kFail) {
    remaining_ = n;
    after_ = mode;
  }
  SinkMode close_mode = SinkMode::kRecord;

 private:
  std::shared_ptr<SinkRecord> record_;
  unsigned number_;
  FakeWriterClock& clock_;
  secure_channel::SecureChannel app_;
  std::optional<unsigned> remaining_;
  SinkMode after_ = SinkMode::kRecord;
};

struct LogLine {
  std::string level;
  std::string text;
};

secure_channel::SessionKeys harness_keys();
// The link of room "room-1" under the harness keys, with terminal streams on.
std::shared_ptr<LinkState> harness_link();

struct WriterHarness {
  explicit WriterHarness(std::uint16_t cols = 120, std::uint16_t rows = 40,
                         RelayWriterConfig config = {},
                         std::optional<std::string> label = std::nullopt);

  // A new recording sink (not yet given to the writer).
  std::unique_ptr<RecordingSink> make_sink();

  // Runs one awaitable to its end on a private context.
  WriterStep run(boost::asio::awaitable<WriterStep> step);
  WriterStep output(std::string_view bytes);
  WriterStep message(protocol::PlainMsg message);
  WriterStep update(RelayWriterUpdate update);
  WriterStep flush_timer() { return run(writer->on_flush_timer()); }
  WriterStep settle_timer() { return run(writer->on_settle_timer()); }
  WriterStep exit(std::uint32_t code) {
    return run(writer->on_outbound(outbound::ProcessExit{code, std::nullopt}));
  }
  // Resumes an app that has seen nothing of the current snapshot.
  WriterStep resume();

  void set_resumed(bool resumed) { **link->app_resumed_cell().lock() = resumed; }
  bool resumed() { return **link->app_resumed_cell().lock(); }
  std::vector<std::string> kinds() const;  // of every frame sent so far
  std::vector<std::uint64_t> seqs() const;
  std::vector<std::string> log_texts(std::string_view level) const;
  std::size_t reconnect_items();
  void clear() {
    record->frames.clear();
    record->frame_sink.clear();
    logs.clear();
  }

  RelayWriterConfig config;
  FakeWriterClock clock;
  // Connected, not resumed, terminal streams on; RemoteMode.
  std::shared_ptr<LinkState> link = harness_link();
  std::shared_ptr<ViewState> view;
  std::shared_ptr<PtyMasterCell> pty_master_cell = std::make_shared<PtyMasterCell>();
  std::shared_ptr<testing::FakeWorkspaceService> service =
      std::make_shared<testing::FakeWorkspaceService>();
  ReconnectSignal reconnect = make_reconnect_signal();
  std::vector<LogLine> logs;
  std::vector<std::string> statuses;
  std::vector<gui_bridge::GuiWorkspaceTerminalEvent> desktop_events;
  unsigned reconnecting_notices = 0;
  std::vector<WriterInstant> heap_releases;  // when the writer gave its free heap back
  std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>();
  unsigned sinks_made = 0;
  RecordingSink* first_sink = nullptr;  // owned by the writer while it holds it
  std::unique_ptr<RelayWriter> writer;

  WriterPorts ports();
  WriterShared shared();
};

}  // namespace quillmox::relay_child::test
