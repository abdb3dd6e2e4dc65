#include "relay_child/agent/pty_output_pump.hpp"

#include <array>
#include <utility>

#include "relay_child/agent/codex_welcome.hpp"
#include "relay_child/common/diagnostics.hpp"
#include "relay_child/console/output_filter.hpp"

namespace quillmox::relay_child {
namespace {

// A title sequence cut by a read is scanned again with the next chunk, up to this length.
constexpr std::size_t kTitleCarryLimit = 4096;

constexpr std::string_view kWriterGoneWarning =
    "relay writer has ended; agent output is no longer mirrored";

// The codex welcome-card normalizer behind the pump's interface.
class WelcomeCardNormalizer final : public OutputNormalizer {
 public:
  explicit WelcomeCardNormalizer(bool enabled) : normalizer_(enabled) {}
  std::string normalize(std::string_view bytes, std::uint16_t cols) override {
    return normalizer_.normalize(bytes, cols);
  }
  std::uint64_t take_card_count() override { return normalizer_.take_card_count(); }
  std::string finish() override { return normalizer_.finish(); }

 private:
  CodexWelcomeNormalizer normalizer_;
};

class Pump {
 public:
  explicit Pump(PtyOutputPumpInputs inputs)
      : in_(std::move(inputs)), filter_(std::move(in_.filter_palette), in_.screen_switching) {
    normalizer_ =
        in_.normalizer ? std::move(in_.normalizer) : make_welcome_normalizer(in_.welcome_card);
  }

  base::Status run() {
    std::array<char, kPtyReadChunk> buffer{};
    for (;;) {
      base::Result<std::size_t> n = in_.reader(std::span<char>(buffer));
      if (!n || *n == 0) QM_TRY(send_burst());
      if (!n) return base::fail(std::move(n).error());
      if (*n == 0) return finish();
      if (burst_read_ == 0) burst_limit_ = burst_limit();
      base::Status handled = handle_chunk(std::string_view(buffer.data(), *n));
      if (!handled) (void)send_burst();  // the chunk's own failure is the one reported
      QM_TRY(std::move(handled));
      first_chunk_ = false;
      burst_read_ += *n;
      if (burst_read_ >= burst_limit_ || !in_.more_waiting || !in_.more_waiting())
        QM_TRY(send_burst());
    }
  }

 private:
  base::Status handle_chunk(std::string_view chunk) {
    if (first_chunk_) {
      log("INFO", "PTY output first read: " + std::to_string(chunk.size()) + " bytes" +
                      terminal_bytes_field("raw", chunk, in_.env));
    }
    set_filter_grid();
    const std::string out = normalizer_->normalize(chunk, filter_.cols);
    if (const std::uint64_t cards = normalizer_->take_card_count(); cards != 0) {
      log("INFO", "codex welcome: normalized " + std::to_string(cards) + " card(s) to " +
                      std::to_string(filter_.cols) + " columns");
    }
    if (in_.track_mouse) {
      if (auto modes = in_.mouse_mode_state->lock()) track_mouse_modes(**modes, out);
    }
    FilteredOutput parts = filter_.filter(out);
    if (first_chunk_) {
      log("INFO", "PTY output filtered: local=" + std::to_string(parts.local.size()) +
                      " remote=" + std::to_string(parts.remote.size()));
    }
    QM_TRY(answer(parts.answers, true));
    local_burst_.append(parts.local);
    capture_title(out);
    burst_.insert(burst_.end(), parts.remote.begin(), parts.remote.end());
    return {};
  }

  std::size_t burst_limit() const {
    const bool keeps_up = in_.remote_backlog && in_.remote_backlog() < kWriterKeepsUp;
    return keeps_up ? kPtyBurstLimit : kPtyReadChunk;
  }

  // The burst's local part, then its remote part; a failed console write sends no remote part.
  base::Status send_burst() {
    burst_read_ = 0;
    const std::string local = std::exchange(local_burst_, {});
    std::vector<std::uint8_t> remote = std::exchange(burst_, {});
    if (!local.empty()) QM_TRY(in_.local->write_and_flush(local));
    send_remote(std::move(remote));
    return {};
  }

  // What the normalizer still holds goes out without log lines or mouse tracking; what the
  // filter holds (a sequence cut off by the end) is dropped.
  base::Status finish() {
    const std::string held = normalizer_->finish();
    if (held.empty()) return {};
    FilteredOutput parts = filter_.filter(held);
    QM_TRY(answer(parts.answers, false));
    {
      auto hold = in_.local->hold();
      if (!parts.local.empty()) QM_TRY(in_.local->write_and_flush(parts.local));
      capture_title(held);
    }
    send_remote(std::vector<std::uint8_t>(parts.remote.begin(), parts.remote.end()));
    return {};
  }

  void set_filter_grid() {
    const base::TerminalGrid grid = in_.view->pty_grid().load();
    filter_.cols = grid.cols;
    filter_.rows = grid.rows;
    filter_.local_rows =
        filter_local_rows(in_.gui_bridge, filter_.rows, in_.view->desktop_size().load());
  }

  base::Status answer(const std::string& answers, bool log_it) {
    if (answers.empty() || !in_.agent_input) return {};
    switch (in_.agent_input->push(answers)) {
      case InputPush::kQueued: break;
      case InputPush::kFull: return {};
      case InputPush::kFailed:
        return base::fail(
            in_.agent_input->failure().value_or(base::Error("the agent's input has ended")));
    }
    if (log_it)
      log("INFO", "answered terminal query with " + std::to_string(answers.size()) + " bytes");
    return {};
  }

  // Titles travel to the remote side only, so they are looked for in the whole chunk. A title cut
  // by a read is carried and scanned again with the next chunk.
  void capture_title(std::string_view out) {
    std::string_view scan = out;
    if (!title_carry_.empty()) {
      title_carry_.append(out);
      scan = title_carry_;
    }
    const std::size_t unterminated = capture_console_title(*in_.console_title_state, scan);
    std::string carry;
    if (unterminated != std::string_view::npos && scan.size() - unterminated <= kTitleCarryLimit) {
      carry.assign(scan.substr(unterminated));
    }
    title_carry_ = std::move(carry);
  }

  void send_remote(std::vector<std::uint8_t> remote) {
    if (remote.empty() || writer_gone_) return;
    if (in_.send_remote(std::move(remote))) return;
    writer_gone_ = true;
    log("WARN", kWriterGoneWarning);
  }

  void log(std::string_view level, std::string_view message) const {
    if (in_.log) in_.log(level, message);
  }

  PtyOutputPumpInputs in_;
  OutputFilter filter_;
  std::unique_ptr<OutputNormalizer> normalizer_;
  std::string title_carry_;
  // The local and remote parts of the current burst, not yet delivered.
  std::string local_burst_;
  std::vector<std::uint8_t> burst_;
  std::size_t burst_read_ = 0;               // the bytes read in the current burst
  std::size_t burst_limit_ = kPtyReadChunk;  // taken at the burst's first read
  bool first_chunk_ = true;
  bool writer_gone_ = false;
};

}  // namespace

std::unique_ptr<OutputNormalizer> make_welcome_normalizer(bool enabled) {
  return std::make_unique<WelcomeCardNormalizer>(enabled);
}

std::uint16_t filter_local_rows(bool gui_bridge, std::uint16_t pty_rows,
                                std::optional<base::TerminalGrid> desktop) {
  if (gui_bridge) return pty_rows;
  return desktop ? desktop->rows : 0;
}

base::Status pump_pty_output(PtyOutputPumpInputs inputs) { return Pump(std::move(inputs)).run(); }

base::Result<platform::ResultThread> start_pty_output_pump(PtyOutputPumpInputs inputs) {
  auto shared = std::make_shared<PtyOutputPumpInputs>(std::move(inputs));
  return platform::ResultThread::start([shared] { return pump_pty_output(std::move(*shared)); });
}

}  // namespace quillmox::relay_child
