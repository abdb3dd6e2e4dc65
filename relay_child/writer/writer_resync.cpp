// The writer's control updates: reconnects, resumes, acknowledgements, snapshot and transcript
// requests, both resizes, LocalMode and the settle timer that pauses capture after a size change.
#include <algorithm>

#include "relay_child/session/diagnostics.hpp"
#include "relay_child/writer/writer.hpp"
#include "terminal_mirror/resume.hpp"
#include "terminal_mirror/snapshot.hpp"
#include "platform/race.hpp"

namespace quillmox::relay_child {
namespace {

using protocol::PlainMsg;
using protocol::PlainMsgKind;

base::Error core_failure(protocol::TerminalWireError error) {
  return base::Error(std::move(error.message));
}

bool holds_kind(const std::vector<PlainMsg>& messages, PlainMsgKind kind) {
  return std::any_of(messages.begin(), messages.end(),
                     [kind](const PlainMsg& m) { return m.kind() == kind; });
}

const protocol::TerminalSnapshotV2* first_snapshot(const std::vector<PlainMsg>& messages) {
  for (const PlainMsg& message : messages) {
    if (const auto* snapshot = std::get_if<protocol::TerminalSnapshotV2>(&message.value))
      return snapshot;
  }
  return nullptr;
}

bool holds_reset_snapshot(const std::vector<PlainMsg>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const PlainMsg& m) {
    const auto* snapshot = std::get_if<protocol::TerminalSnapshotV2>(&m.value);
    return snapshot != nullptr && snapshot->reset_app_cache;
  });
}

}  // namespace

// ---- Shared steps ----

base::Result<RelayWriter::InlineFlush> RelayWriter::inline_flush() {
  auto flushed = flush_pending_output(state_.pending_output, state_.flush_deadline, state_.core,
                                      start_.diagnostics_label, ports_.log);
  if (!flushed) return tl::unexpected(core_failure(std::move(flushed).error()));
  if (state_.local && !flushed->empty()) state_.screen_changed_while_local = true;
  return InlineFlush{std::move(*flushed)};
}

base::Result<std::vector<PlainMsg>> RelayWriter::build_reset_snapshot_messages() {
  if (!state_.reset_pending) return std::vector<PlainMsg>{};
  // The whole history, oldest first, each row cut to the current width as the window shows it.
  std::vector<protocol::TerminalRow> window;
  window.reserve(state_.core.history.size());
  for (const auto& row : state_.core.history) window.push_back(window_row(state_.core, row));
  auto messages = build_snapshot_messages(state_.core, true, std::move(window));
  if (!messages) return tl::unexpected(core_failure(std::move(messages).error()));
  state_.reset_pending = false;
  return std::move(*messages);
}

base::Status RelayWriter::resize_pty(base::TerminalGrid size, bool local) {
  auto guard = ports_.pty_master_cell.lock();
  if (!guard) {
    return base::fail(local ? "PTY master lock poisoned during local resize"
                            : "PTY master lock poisoned during resize");
  }
  std::optional<platform::PtyMaster>& master = **guard;
  if (!master) {
    // The agent has exited and the terminal is closed; the model still takes the size, so a
    // resize racing the exit cannot hold up its process_exit.
    log("INFO", local ? "local resize: PTY master already released; resizing the model only"
                      : "resize: PTY master already released; resizing the model only");
    return {};
  }
  base::Status resized = master->resize(size);
  if (!resized)
    return base::fail(local ? "failed to resize PTY for local mode" : "failed to resize PTY",
                      resized.error());
  return {};
}

// ---- The updates ----

boost::asio::awaitable<WriterStep> RelayWriter::on_reconnected() {
  state_.announce_metadata = true;
  if (app_has_resumed()) {
    auto reset = build_reset_snapshot_messages();
    if (!reset) co_return tl::unexpected(std::move(reset).error());
    state_.outgoing = std::move(*reset);
  }
  co_return co_await send_batch();
}

base::Result<std::optional<std::vector<PlainMsg>>> RelayWriter::flush_owed_messages() {
  auto flushed = inline_flush();
  if (!flushed) return tl::unexpected(std::move(flushed).error());
  if (state_.reset_pending) {
    auto reset = build_reset_snapshot_messages();
    if (!reset) return tl::unexpected(std::move(reset).error());
    return std::optional<std::vector<PlainMsg>>{std::move(*reset)};
  }
  if (!flushed->patches.empty())
    return std::optional<std::vector<PlainMsg>>{std::move(flushed->patches)};
  return std::optional<std::vector<PlainMsg>>{};
}

boost::asio::awaitable<WriterStep> RelayWriter::on_resume(const protocol::ResumeV2& resume) {
  auto owed = flush_owed_messages();
  if (!owed) co_return tl::unexpected(std::move(owed).error());
  std::vector<PlainMsg> answer;
  if (*owed) {
    answer = std::move(**owed);
  } else {
    auto resumed = resume_terminal_stream(state_.core, resume);
    if (!resumed) co_return tl::unexpected(core_failure(std::move(resumed).error()));
    answer = std::move(*resumed);
  }
  if (auto guard = cells_.app_resumed.lock()) **guard = true;  // a poisoned lock is left as it is
  if (ports_.set_app_terminal_status) ports_.set_app_terminal_status("live");
  state_.outgoing = {PlainMsg{resume_accepted_for(state_.core, answer)}};
  std::move(answer.begin(), answer.end(), std::back_inserter(state_.outgoing));
  co_return co_await send_batch();
}

void RelayWriter::on_render_ack(const protocol::RenderAckV2& ack) {
  if (!state_.settle_deadline) state_.core.frozen = false;
  apply_render_ack(state_.core, ack);
}

boost::asio::awaitable<WriterStep> RelayWriter::on_request_snapshot() {
  auto owed = flush_owed_messages();
  if (!owed) co_return tl::unexpected(std::move(owed).error());
  std::vector<PlainMsg> answer;
  if (*owed) {
    answer = std::move(**owed);
  } else {
    auto full = build_full_snapshot_messages(state_.core, false);
    if (!full) co_return tl::unexpected(core_failure(std::move(full).error()));
    answer = std::move(*full);
  }
  if (start_.diagnostics_label) {
    if (const auto* snapshot = first_snapshot(answer)) {
      log("INFO", format_terminal_snapshot_diag(*start_.diagnostics_label, *snapshot,
                                                terminal_core_stats(state_.core)));
    }
  }
  cells_.snapshot_requested.store(false);
  state_.outgoing = std::move(answer);
  co_return co_await send_batch();
}

boost::asio::awaitable<WriterStep> RelayWriter::on_request_transcript(
    const protocol::RequestTranscriptV2& request) {
  state_.outgoing = {PlainMsg{build_transcript_chunk(state_.core, request)}};
  co_return co_await send_batch();
}

boost::asio::awaitable<WriterStep> RelayWriter::on_resize(const writer_update::Resize& resize) {
  base::Status flushed = flush_into_outgoing();
  if (!flushed) co_return tl::unexpected(std::move(flushed).error());
  base::Status pty = resize_pty(resize.pty_size, false);
  if (!pty) co_return tl::unexpected(std::move(pty).error());
  auto messages = apply_remote_resize(state_.core, resize.event, false);
  if (!messages) co_return tl::unexpected(core_failure(std::move(messages).error()));
  if (start_.diagnostics_label) {
    if (const auto* snapshot = first_snapshot(*messages)) {
      log("INFO", format_terminal_resize_snapshot_diag(*start_.diagnostics_label, *snapshot,
                                                       terminal_core_stats(state_.core)));
    }
  }
  std::move(messages->begin(), messages->end(), std::back_inserter(state_.outgoing));
  co_return co_await send_batch();
}

boost::asio::awaitable<WriterStep> RelayWriter::on_local_resize(base::TerminalGrid size) {
  base::Status flushed = flush_into_outgoing();
  if (!flushed) co_return tl::unexpected(std::move(flushed).error());
  base::Status pty = resize_pty(size, true);
  if (!pty) co_return tl::unexpected(std::move(pty).error());
  resize_terminal_core(state_.core, size);  // nothing of it goes to the app
  co_return co_await send_batch();
}

boost::asio::awaitable<WriterStep> RelayWriter::on_enter_local_mode() {
  auto flushed = inline_flush();
  if (!flushed) co_return tl::unexpected(std::move(flushed).error());
  // The discarded output reaches the app only through a reset snapshot.
  if (!flushed->patches.empty()) state_.reset_pending = true;
  state_.screen_changed_while_local = !flushed->patches.empty();
  state_.local = true;
  if (std::unique_ptr<FrameSink> sink = std::move(state_.sink)) {
    co_await platform::race(sink->close(), ports_.clock.sleep(config_.close_limit));
  }
  cells_.transport_up.store(false);
  log("INFO", "mode: entered LocalMode; closed relay websocket");
  co_return WriterFlow::running;
}

boost::asio::awaitable<WriterStep> RelayWriter::on_resume_relay() {
  auto flushed = flush_pending_output(state_.pending_output, state_.flush_deadline, state_.core,
                                      start_.diagnostics_label, ports_.log);
  if (!flushed) co_return tl::unexpected(core_failure(std::move(flushed).error()));
  const bool flushed_changes = holds_kind(*flushed, PlainMsgKind::kTerminalSnapshotV2) ||
                               holds_kind(*flushed, PlainMsgKind::kTerminalPatchV2);
  if (!state_.screen_changed_while_local && !flushed_changes) {
    state_.outgoing = std::move(*flushed);
  } else {
    state_.screen_changed_while_local = false;
    if (holds_reset_snapshot(*flushed)) {
      state_.outgoing = std::move(*flushed);
    } else if (cells_.transport_up.load()) {
      auto snapshot = state_.reset_pending ? build_reset_snapshot_messages()
                                           : [this]() -> base::Result<std::vector<PlainMsg>> {
        auto full = build_full_snapshot_messages(state_.core, true);
        if (!full) return tl::unexpected(core_failure(std::move(full).error()));
        return std::move(*full);
      }();
      if (!snapshot) co_return tl::unexpected(std::move(snapshot).error());
      state_.outgoing = std::move(*snapshot);
    }
  }
  state_.local = false;
  co_return co_await send_batch();
}

void RelayWriter::on_size_changed() {
  const WriterInstant now = ports_.clock.now();
  state_.settle_started = now;
  state_.settle_deadline = now + config_.settle_delay;
}

void RelayWriter::on_mode_changed() {
  state_.settle_started.reset();
  state_.settle_deadline.reset();
  state_.core.frozen = true;
}

boost::asio::awaitable<WriterStep> RelayWriter::on_settle_timer() {
  if (!state_.settle_deadline || ports_.clock.now() < *state_.settle_deadline)
    co_return WriterFlow::running;
  state_.settle_started.reset();
  state_.settle_deadline.reset();
  base::Status flushed = flush_into_outgoing();
  if (!flushed) co_return tl::unexpected(std::move(flushed).error());
  state_.core.frozen = false;  // the output just fed was still fed with capture suspended
  co_return co_await send_batch();
}

}  // namespace quillmox::relay_child
