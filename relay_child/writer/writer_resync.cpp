// The writer's resync and size work: reconnects, resumes, render acknowledgements, snapshot and
// transcript requests, both resizes of the pseudo-terminal and the model, and the settle timer
// that pauses capture after a size change.
#include <algorithm>
#include <boost/asio/awaitable.hpp>

#include "relay_child/common/diagnostics.hpp"
#include "relay_child/writer/writer.hpp"
#include "relay_child/writer/writer_messages.hpp"
#include "terminal_mirror/resume.hpp"
#include "terminal_mirror/snapshot.hpp"

namespace quillmox::relay_child {
namespace {

using protocol::PlainMsg;

const protocol::TerminalSnapshotV2* first_snapshot(const std::vector<PlainMsg>& messages) {
  for (const PlainMsg& message : messages) {
    if (const auto* snapshot = std::get_if<protocol::TerminalSnapshotV2>(&message.value))
      return snapshot;
  }
  return nullptr;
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

base::Result<std::optional<std::vector<PlainMsg>>> RelayWriter::flush_owed_messages() {
  auto flushed = inline_flush();
  if (!flushed) return tl::unexpected(std::move(flushed).error());
  if (state_.reset_pending) {
    auto reset = build_reset_snapshot_messages();
    if (!reset) return tl::unexpected(std::move(reset).error());
    return std::optional<std::vector<PlainMsg>>{std::move(*reset)};
  }
  // The flushed patches are not an answer of their own: they are retained, so the resume replays
  // them from where the app is (or sends a snapshot), and a snapshot shows what they changed. An
  // app that missed patches and asked while the agent was printing would otherwise get only the
  // newest ones, never apply them, and never see its screen again.
  return std::optional<std::vector<PlainMsg>>{};
}

base::Status RelayWriter::resize_pty(base::TerminalGrid size, bool local) {
  auto guard = ports_.pty_master_cell->lock();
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
  shared_.link->mark_app_resumed();  // a poisoned cell is left as it is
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
  shared_.view->release_snapshot_request();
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

void RelayWriter::on_size_changed() {
  const WriterInstant now = ports_.clock.now();
  state_.settle_started = now;
  state_.settle_deadline = now + config_.settle_delay;
}

boost::asio::awaitable<WriterStep> RelayWriter::on_settle_timer() {
  if (!state_.settle_deadline || ports_.clock.now() < *state_.settle_deadline)
    co_return WriterFlow::kRunning;
  state_.settle_started.reset();
  state_.settle_deadline.reset();
  base::Status flushed = flush_into_outgoing();
  if (!flushed) co_return tl::unexpected(std::move(flushed).error());
  state_.core.frozen = false;  // the output just fed was still fed with capture suspended
  co_return co_await send_batch();
}

void RelayWriter::arm_idle_release() {
  state_.idle_release_deadline = ports_.clock.now() + config_.idle_release_delay;
}

void RelayWriter::on_idle_release_timer() {
  state_.idle_release_deadline.reset();
  terminal_mirror::release_spare_capacity(state_.core);
  state_.pending_output.shrink_to_fit();
  state_.outgoing.shrink_to_fit();
  if (ports_.release_free_heap) ports_.release_free_heap();
}

}  // namespace quillmox::relay_child
