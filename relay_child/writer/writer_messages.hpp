#pragma once
// What the writer's files ask of a message or a batch: whether it changes the app's screen,
// whether it is a reset snapshot, and the core's error as a writer error.
#include <algorithm>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "protocol/plain_msg.hpp"
#include "protocol/terminal_wire_error.hpp"

namespace quillmox::relay_child {

inline bool changes_screen(const protocol::PlainMsg& message) {
  return message.kind() == protocol::PlainMsgKind::kTerminalSnapshotV2 ||
         message.kind() == protocol::PlainMsgKind::kTerminalPatchV2;
}

inline bool is_reset_snapshot(const protocol::PlainMsg& message) {
  const auto* snapshot = std::get_if<protocol::TerminalSnapshotV2>(&message.value);
  return snapshot != nullptr && snapshot->reset_app_cache;
}

inline bool holds_kind(const std::vector<protocol::PlainMsg>& messages,
                       protocol::PlainMsgKind kind) {
  return std::any_of(messages.begin(), messages.end(),
                     [kind](const protocol::PlainMsg& m) { return m.kind() == kind; });
}

inline bool holds_reset_snapshot(const std::vector<protocol::PlainMsg>& messages) {
  return std::any_of(messages.begin(), messages.end(), is_reset_snapshot);
}

inline base::Error core_failure(protocol::TerminalWireError error) {
  return base::Error(std::move(error.message));
}

}  // namespace quillmox::relay_child
