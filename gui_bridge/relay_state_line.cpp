#include "gui_bridge/relay_state_line.hpp"

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/white_space.hpp"

namespace quillmox::gui_bridge {
namespace json = base::json;
using json::assign;
using json::Context;
using json::Field;
using json::ReadStatus;
using json::Value;

namespace {

constexpr std::string_view state_names[] = {"wait", "syncing", "paired", "error"};

ReadStatus read_state(const Value& v, const Context& c, GuiRelayStateSnapshot& s) {
  auto index = json::read_unit_variant(v, c, state_names, "enum GuiRelayState");
  if (!index) return tl::unexpected(std::move(index).error());
  s.state = static_cast<GuiRelayState>(*index);
  return {};
}

constexpr Field<GuiRelayStateSnapshot> snapshot_fields[] = {
    {"revision", true,
     [](const Value& v, const Context& c, GuiRelayStateSnapshot& s) {
       return assign(json::read_u64(v, c), s.revision);
     }},
    {"state", true, read_state},
    {"code", false,
     [](const Value& v, const Context& c, GuiRelayStateSnapshot& s) {
       return assign(json::read_optional(v, c, json::read_string), s.code);
     }},
    {"retryable", false,
     [](const Value& v, const Context& c, GuiRelayStateSnapshot& s) {
       return assign(json::read_optional(v, c, json::read_bool), s.retryable);
     }},
    {"message", false,
     [](const Value& v, const Context& c, GuiRelayStateSnapshot& s) {
       return assign(json::read_optional(v, c, json::read_string), s.message);
     }},
};
constexpr json::RecordShape snapshot_shape{"struct GuiRelayStateSnapshot",
                                           "struct GuiRelayStateSnapshot with 5 elements", 5};

constexpr Field<GuiRelayStateEnvelope> envelope_fields[] = {
    {"token", true,
     [](const Value& v, const Context& c, GuiRelayStateEnvelope& e) {
       return assign(json::read_string(v, c), e.token);
     }},
    {"snapshot", true,
     [](const Value& v, const Context& c, GuiRelayStateEnvelope& e) {
       return json::read_record<GuiRelayStateSnapshot>(v, c, snapshot_shape, snapshot_fields,
                                                       e.snapshot);
     }},
};
constexpr json::RecordShape envelope_shape{"struct GuiRelayStateEnvelope",
                                           "struct GuiRelayStateEnvelope with 2 elements", 2};

}  // namespace

std::string_view gui_relay_state_name(GuiRelayState state) {
  return state_names[static_cast<std::size_t>(state)];
}

base::Result<GuiRelayState> decode_gui_relay_state_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(state_names); ++i) {
    if (state_names[i] == name) return static_cast<GuiRelayState>(i);
  }
  return base::fail("unknown variant `" + std::string(name) + "`, expected one of `wait`, " +
                    "`syncing`, `paired`, `error`");
}

base::Result<std::string> encode_gui_relay_state_envelope(std::string_view token,
                                                          const GuiRelayStateSnapshot& snapshot) {
  json::Writer w;
  w.begin_object();
  w.key("token");
  w.string(token);
  w.key("snapshot");
  w.begin_object();
  w.key("revision");
  w.u64(snapshot.revision);
  w.key("state");
  w.string(gui_relay_state_name(snapshot.state));
  if (snapshot.code) {
    w.key("code");
    w.string(*snapshot.code);
  }
  if (snapshot.retryable) {
    w.key("retryable");
    w.boolean(*snapshot.retryable);
  }
  if (snapshot.message) {
    w.key("message");
    w.string(*snapshot.message);
  }
  w.end_object();
  w.end_object();
  QM_TRY_ASSIGN(std::string line, std::move(w).finish());
  line.push_back('\n');
  return line;
}

base::Result<GuiRelayStateEnvelope> parse_gui_relay_state_envelope(std::string_view line) {
  return json::read_text<GuiRelayStateEnvelope>(
      base::trim_white_space_end(line),
      [](const Value& v, const Context& c) -> json::Read<GuiRelayStateEnvelope> {
        GuiRelayStateEnvelope e;
        if (auto r =
                json::read_record<GuiRelayStateEnvelope>(v, c, envelope_shape, envelope_fields, e);
            !r) {
          return tl::unexpected(std::move(r).error());
        }
        return e;
      });
}

}  // namespace quillmox::gui_bridge
