/*
 * Converts relay-state reports to and from their JSON line through one set of constant tables used
 * in both directions, so writer and parser can't disagree on a key. The envelope table nests the
 * snapshot table, which in turn uses the state-name table.
 */
#include "gui_bridge/relay_state_line.hpp"

#include "base/json/table.hpp"
#include "base/white_space.hpp"

namespace quillmox::gui_bridge {
namespace json = base::json;

namespace {

// Must stay in the order of GuiRelayState, because decoding casts the index to the enum: "paired"
// is at index 2, which is kPaired.
constexpr std::string_view kStateNames[] = {"wait", "syncing", "paired", "error"};
constexpr json::EnumNames<GuiRelayState> kStateEnum{kStateNames, "enum GuiRelayState"};

using enum json::Presence;
using S = GuiRelayStateSnapshot;
// The order here is the key order of the written line and the element order of the array form.
// Only an absent optional is omitted; a present but empty message is still written as "".
constexpr json::Field<S> kSnapshotFields[] = {
    json::field<&S::revision>("revision"),
    json::field<&S::state, json::EnumOf<kStateEnum>>("state"),
    json::field<&S::code>("code", kOmittedWhenEmpty),
    json::field<&S::retryable>("retryable", kOmittedWhenEmpty),
    json::field<&S::message>("message", kOmittedWhenEmpty),
};
constexpr json::Table<S> kSnapshotTable{"struct GuiRelayStateSnapshot", kSnapshotFields};

constexpr json::Field<GuiRelayStateEnvelope> kEnvelopeFields[] = {
    json::field<&GuiRelayStateEnvelope::token>("token"),
    json::field<&GuiRelayStateEnvelope::snapshot, json::RecordOf<kSnapshotTable>>("snapshot"),
};
constexpr json::Table<GuiRelayStateEnvelope> kEnvelopeTable{"struct GuiRelayStateEnvelope",
                                                            kEnvelopeFields};

}  // namespace

std::string_view gui_relay_state_name(GuiRelayState state) { return kStateEnum.name(state); }

base::Result<GuiRelayState> decode_gui_relay_state_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kStateNames); ++i) {
    if (kStateNames[i] == name) return static_cast<GuiRelayState>(i);
  }
  return base::fail("unknown variant `" + std::string(name) + "`, expected one of `wait`, " +
                    "`syncing`, `paired`, `error`");
}

base::Result<std::string> encode_gui_relay_state_envelope(std::string_view token,
                                                          const GuiRelayStateSnapshot& snapshot) {
  const GuiRelayStateEnvelope envelope{std::string(token), snapshot};
  QM_TRY_ASSIGN(std::string line, json::table_text(kEnvelopeTable, envelope));
  line.push_back('\n');
  return line;
}

base::Result<GuiRelayStateEnvelope> parse_gui_relay_state_envelope(std::string_view line) {
  // Only the end is trimmed, so error columns still count from the start of the line given.
  return json::read_table_text(base::trim_white_space_end(line), kEnvelopeTable);
}

}  // namespace quillmox::gui_bridge
