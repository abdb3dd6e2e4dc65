#include "gui_bridge/workspace_terminal_line.hpp"

#include "base/base64.hpp"
#include "base/json/table.hpp"
#include "base/white_space.hpp"

namespace quillmox::gui_bridge {
namespace json = base::json;
using json::Context;
using json::Read;
using json::Value;

namespace {

// Bytes as a string of standard padded Base64.
struct Base64Bytes {
  static Read<std::vector<std::uint8_t>> read(const Value& v, const Context& c) {
    auto text = json::read_string(v, c);
    if (!text) return tl::unexpected(std::move(text).error());
    auto bytes = base::base64_decode(*text);
    if (!bytes) return c.fault(bytes.error().message(), v);
    return std::move(*bytes);
  }
  static base::Status write(json::Writer& w, const std::vector<std::uint8_t>& bytes,
                            const json::WriteForm&) {
    w.base64(bytes);
    return {};
  }
};

// The fields of each variant after its `kind`; in the array form they follow the kind's name.
// A variant without fields has none.
template <class T>
constexpr json::Table<T> variant_table{{"", 0, 1, json::Overlong::kInSequence}, {}};

template <class T, std::size_t N>
constexpr json::Table<T> variant_fields(const json::Field<T> (&fields)[N],
                                        std::string_view expecting) {
  return {{expecting, N, 1, json::Overlong::kInSequence}, fields};
}

constexpr json::Field<TerminalInput> input_fields[] = {
    json::field<&TerminalInput::bytes, Base64Bytes>("bytes")};
template <>
constexpr json::Table<TerminalInput> variant_table<TerminalInput> =
    variant_fields(input_fields, "struct variant GuiWorkspaceTerminalCommand::Input");

constexpr json::Field<TerminalResize> resize_fields[] = {
    json::field<&TerminalResize::cols>("cols"),
    json::field<&TerminalResize::rows>("rows"),
};
template <>
constexpr json::Table<TerminalResize> variant_table<TerminalResize> =
    variant_fields(resize_fields, "struct variant GuiWorkspaceTerminalCommand::Resize");

constexpr json::Field<TerminalStarted> started_fields[] = {
    json::field<&TerminalStarted::shell_id>("shell_id")};
template <>
constexpr json::Table<TerminalStarted> variant_table<TerminalStarted> =
    variant_fields(started_fields, "struct variant GuiWorkspaceTerminalEvent::Started");

constexpr json::Field<TerminalOutput> output_fields[] = {
    json::field<&TerminalOutput::shell_id>("shell_id"),
    json::field<&TerminalOutput::bytes, Base64Bytes>("bytes"),
};
template <>
constexpr json::Table<TerminalOutput> variant_table<TerminalOutput> =
    variant_fields(output_fields, "struct variant GuiWorkspaceTerminalEvent::Output");

constexpr json::Field<TerminalExit> exit_fields[] = {
    json::field<&TerminalExit::shell_id>("shell_id"),
    json::field<&TerminalExit::code>("code"),
};
template <>
constexpr json::Table<TerminalExit> variant_table<TerminalExit> =
    variant_fields(exit_fields, "struct variant GuiWorkspaceTerminalEvent::Exit");

// An internally tagged enum: the variant's name under `kind`, then its fields.
struct TaggedNames {
  std::span<const std::string_view> names;  // in the order of the variant's alternatives
  std::string_view expecting;
};
constexpr std::string_view kKindTag = "kind";
constexpr std::string_view command_names[] = {"attach", "detach", "input", "resize", "close"};
constexpr std::string_view event_names[] = {"ready", "started", "output", "exit", "heartbeat"};
constexpr TaggedNames command_kinds{command_names,
                                    "internally tagged enum GuiWorkspaceTerminalCommand"};
constexpr TaggedNames event_kinds{event_names, "internally tagged enum GuiWorkspaceTerminalEvent"};

// The alternative at `index` (below the variant's size), read by its table.
template <class Variant, std::size_t K = 0>
Read<Variant> read_alternative(const Value& v, const Context& c, std::size_t index) {
  using T = std::variant_alternative_t<K, Variant>;
  if constexpr (K + 1 < std::variant_size_v<Variant>) {
    if (index != K) return read_alternative<Variant, K + 1>(v, c, index);
  }
  return json::read_table(v, c, variant_table<T>).map([](T alternative) {
    return Variant(std::move(alternative));
  });
}

template <class Variant>
Read<Variant> read_tagged(const Value& v, const Context& c, const TaggedNames& kinds) {
  auto index = json::read_internal_tag(v, c, kKindTag, kinds.names, kinds.expecting);
  if (!index) return tl::unexpected(std::move(index).error());
  return read_alternative<Variant>(v, c, *index);
}

template <class Variant>
base::Status write_tagged(json::Writer& w, const Variant& value, const TaggedNames& kinds) {
  w.begin_object();
  w.key(kKindTag);
  w.string(kinds.names[value.index()]);
  QM_TRY(std::visit(
      [&]<class T>(const T& alternative) {
        return json::write_members(w, variant_table<T>, alternative);
      },
      value));
  w.end_object();
  return {};
}

// The message, adjacently tagged: {"direction": "command" or "event", "payload": {...}}.
constexpr std::string_view direction_names[] = {"command", "event"};
constexpr json::AdjacentShape message_shape{"direction", "payload", direction_names,
                                            "adjacently tagged enum GuiWorkspaceTerminalMessage",
                                            "variant identifier"};

struct MessageCodec {
  static Read<GuiWorkspaceTerminalMessage> read(const Value& v, const Context& c) {
    GuiWorkspaceTerminalMessage message;
    auto r = json::read_adjacent(
        v, c, message_shape, [&](std::size_t direction, const Value& payload) -> json::ReadStatus {
          auto read = direction == 0
                          ? read_tagged<GuiWorkspaceTerminalCommand>(payload, c, command_kinds)
                                .map([](auto command) {
                                  return GuiWorkspaceTerminalMessage(std::move(command));
                                })
                          : read_tagged<GuiWorkspaceTerminalEvent>(payload, c, event_kinds)
                                .map([](auto event) {
                                  return GuiWorkspaceTerminalMessage(std::move(event));
                                });
          return json::assign(std::move(read), message);
        });
    if (!r) return tl::unexpected(std::move(r).error());
    return message;
  }
  static base::Status write(json::Writer& w, const GuiWorkspaceTerminalMessage& message,
                            const json::WriteForm&) {
    w.begin_object();
    w.key(message_shape.tag);
    w.string(direction_names[message.index()]);
    w.key(message_shape.content);
    if (const auto* command = std::get_if<GuiWorkspaceTerminalCommand>(&message)) {
      QM_TRY(write_tagged(w, *command, command_kinds));
    } else {
      QM_TRY(write_tagged(w, std::get<GuiWorkspaceTerminalEvent>(message), event_kinds));
    }
    w.end_object();
    return {};
  }
};

using Envelope = GuiWorkspaceTerminalEnvelope;
constexpr json::Field<Envelope> envelope_fields[] = {
    json::field<&Envelope::token>("token"),
    json::field<&Envelope::message, MessageCodec>("message"),
};
constexpr json::Table<Envelope> envelope_table{"struct GuiWorkspaceTerminalEnvelope",
                                               envelope_fields};

}  // namespace

base::Result<std::string> encode_gui_workspace_terminal_envelope(
    std::string_view token, const GuiWorkspaceTerminalMessage& message) {
  // The envelope's keys from its table, written around the caller's message (output is large,
  // and is not copied into an envelope for this).
  json::Writer w;
  w.begin_object();
  w.key(envelope_fields[0].name);
  w.string(token);
  w.key(envelope_fields[1].name);
  QM_TRY(MessageCodec::write(w, message, {}));
  w.end_object();
  QM_TRY_ASSIGN(std::string line, std::move(w).finish());
  line.push_back('\n');
  return line;
}

base::Result<GuiWorkspaceTerminalEnvelope> parse_gui_workspace_terminal_envelope(
    std::string_view line) {
  return json::read_table_text(base::trim_white_space_end(line), envelope_table);
}

}  // namespace quillmox::gui_bridge
