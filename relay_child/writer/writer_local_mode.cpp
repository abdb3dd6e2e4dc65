// LocalMode in the writer: entering it closes the relay connection and keeps feeding the model;
// the return sends the app one snapshot when the screen changed meanwhile. A mode change
// suspends capture until the settle timer (writer_resync.cpp) or a render acknowledgement.
#include "platform/race.hpp"
#include "relay_child/writer/writer.hpp"
#include "relay_child/writer/writer_messages.hpp"
#include "terminal_mirror/snapshot.hpp"

namespace quillmox::relay_child {

using protocol::PlainMsg;
using protocol::PlainMsgKind;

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
  shared_.link->mark_transport_closed();
  log("INFO", "mode: entered LocalMode; closed relay websocket");
  co_return WriterFlow::kRunning;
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
    } else if (shared_.link->transport_up()) {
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

void RelayWriter::on_mode_changed() {
  state_.settle_started.reset();
  state_.settle_deadline.reset();
  state_.core.frozen = true;
}

}  // namespace quillmox::relay_child
