#include "gui_bridge/relay_state_line.hpp"

#include "base/json/table.hpp"
#include "base/white_space.hpp"

namespace quillmox::gui_bridge {
namespace json = base::json;

namespace {

constexpr std::string_view state_names[] = {"wait", "syncing", "paired", "error"};
constexpr json::EnumNames<GuiRelayState> state_enum{state_names, "enum GuiRelayState"};

using enum json::Presence;
using S = GuiRelayStateSnapshot;
constexpr json::Field<S> snapshot_fields[] = {
    json::field<&S::revision>("revision"),
    json::field<&S::state, json::EnumOf<state_enum>>("state"),
    json::field<&S::code>("code", kOmittedWhenEmpty),
    json::field<&S::retryable>("retryable", kOmittedWhenEmpty),
    json::field<&S::message>("message", kOmittedWhenEmpty),
};
constexpr json::Table<S> snapshot_table{"struct GuiRelayStateSnapshot", snapshot_fields};

constexpr json::Field<GuiRelayStateEnvelope> envelope_fields[] = {
    json::field<&GuiRelayStateEnvelope::token>("token"),
    json::field<&GuiRelayStateEnvelope::snapshot, json::RecordOf<snapshot_table>>("snapshot"),
};
constexpr json::Table<GuiRelayStateEnvelope> envelope_table{"struct GuiRelayStateEnvelope",
                                                            envelope_fields};

}  // namespace

std::string_view gui_relay_state_name(GuiRelayState state) { return state_enum.name(state); }

base::Result<GuiRelayState> decode_gui_relay_state_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(state_names); ++i) {
    if (state_names[i] == name) return static_cast<GuiRelayState>(i);
  }
  return base::fail("unknown variant `" + std::string(name) + "`, expected one of `wait`, " +
                    "`syncing`, `paired`, `error`");
}

base::Result<std::string> encode_gui_relay_state_envelope(std::string_view token,
                                                          const GuiRelayStateSnapshot& snapshot) {
  const GuiRelayStateEnvelope envelope{std::string(token), snapshot};
  QM_TRY_ASSIGN(std::string line, json::table_text(envelope_table, envelope));
  line.push_back('\n');
  return line;
}

base::Result<GuiRelayStateEnvelope> parse_gui_relay_state_envelope(std::string_view line) {
  return json::read_table_text(base::trim_white_space_end(line), envelope_table);
}

}  // namespace quillmox::gui_bridge
