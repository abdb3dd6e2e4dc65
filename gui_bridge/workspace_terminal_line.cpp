/*
 * Turns terminal envelopes into single JSON lines and back, driven by constant tables of field and
 * kind names. Reading goes inwards: the envelope table hands the message to MessageCodec, which
 * picks command or event by direction, then read_tagged picks the alternative by kind and that
 * alternative's table reads its fields. Writing takes the same layers and tables in the same
 * order. Names and variant alternatives are matched by position alone, so a name list and its
 * variant must change together.
 */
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
  // A Base64 error is raised again through the context with the value, so it is reported as a
  // fault of this JSON value like a wrong type would be.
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
constexpr json::Table<T> kVariantTable{{"", 0, 1, json::Overlong::kInSequence}, {}};

// N comes from the array itself, so the field count follows when a field is added.
template <class T, std::size_t N>
constexpr json::Table<T> variant_fields(const json::Field<T> (&fields)[N],
                                        std::string_view expecting) {
  return {{expecting, N, 1, json::Overlong::kInSequence}, fields};
}

// Terminal bytes need not be valid UTF-8, which JSON text must be, hence Base64. The single byte
// 0x03 travels as {"kind":"input","bytes":"Aw=="}.
constexpr json::Field<TerminalInput> kInputFields[] = {
    json::field<&TerminalInput::bytes, Base64Bytes>("bytes")};
// A variant with fields needs its own specialization, placed before the table's first use. Without
// one the empty primary table would apply and only the kind would be written.
template <>
constexpr json::Table<TerminalInput> kVariantTable<TerminalInput> =
    variant_fields(kInputFields, "struct variant GuiWorkspaceTerminalCommand::Input");

// The order counts in the array form, where 80 columns by 24 rows is ["resize",80,24]. Both
// members have the same type, so the compiler would not notice a swap.
constexpr json::Field<TerminalResize> kResizeFields[] = {
    json::field<&TerminalResize::cols>("cols"),
    json::field<&TerminalResize::rows>("rows"),
};
template <>
constexpr json::Table<TerminalResize> kVariantTable<TerminalResize> =
    variant_fields(kResizeFields, "struct variant GuiWorkspaceTerminalCommand::Resize");

constexpr json::Field<TerminalStarted> kStartedFields[] = {
    json::field<&TerminalStarted::shell_id>("shell_id")};
template <>
constexpr json::Table<TerminalStarted> kVariantTable<TerminalStarted> =
    variant_fields(kStartedFields, "struct variant GuiWorkspaceTerminalEvent::Started");

constexpr json::Field<TerminalOutput> kOutputFields[] = {
    json::field<&TerminalOutput::shell_id>("shell_id"),
    json::field<&TerminalOutput::bytes, Base64Bytes>("bytes"),
};
template <>
constexpr json::Table<TerminalOutput> kVariantTable<TerminalOutput> =
    variant_fields(kOutputFields, "struct variant GuiWorkspaceTerminalEvent::Output");

constexpr json::Field<TerminalExit> kExitFields[] = {
    json::field<&TerminalExit::shell_id>("shell_id"),
    json::field<&TerminalExit::code>("code"),
};
template <>
constexpr json::Table<TerminalExit> kVariantTable<TerminalExit> =
    variant_fields(kExitFields, "struct variant GuiWorkspaceTerminalEvent::Exit");

// An internally tagged enum: the variant's name under `kind`, then its fields.
struct TaggedNames {
  std::span<const std::string_view> names;  // in the order of the variant's alternatives
  std::string_view expecting;
};
constexpr std::string_view kKindTag = "kind";
// The position is the variant index: "resize" is at 3, as TerminalResize is in
// GuiWorkspaceTerminalCommand.
constexpr std::string_view kCommandNames[] = {"attach", "detach", "input", "resize", "close"};
constexpr std::string_view kEventNames[] = {"ready", "started", "output", "exit", "heartbeat"};
constexpr TaggedNames kCommandKinds{kCommandNames,
                                    "internally tagged enum GuiWorkspaceTerminalCommand"};
constexpr TaggedNames kEventKinds{kEventNames, "internally tagged enum GuiWorkspaceTerminalEvent"};

// The alternative at `index` (below the variant's size), read by its table.
template <class Variant, std::size_t K = 0>
Read<Variant> read_alternative(const Value& v, const Context& c, std::size_t index) {
  using T = std::variant_alternative_t<K, Variant>;
  // The index is known only at run time but the table's type at compile time, so the recursion
  // steps K up until the two meet: index 2 passes 0 and 1 and reads TerminalInput. The last
  // alternative is taken without a test, which is why the index must be below the variant's size.
  if constexpr (K + 1 < std::variant_size_v<Variant>) {
    if (index != K) return read_alternative<Variant, K + 1>(v, c, index);
  }
  return json::read_table(v, c, kVariantTable<T>).map([](T alternative) {
    return Variant(std::move(alternative));
  });
}

template <class Variant>
Read<Variant> read_tagged(const Value& v, const Context& c, const TaggedNames& kinds) {
  // The tag is only looked up here; the whole value, kind included, then goes to the alternative's
  // table.
  auto index = json::read_internal_tag(v, c, kKindTag, kinds.names, kinds.expecting);
  if (!index) return tl::unexpected(std::move(index).error());
  return read_alternative<Variant>(v, c, *index);
}

template <class Variant>
base::Status write_tagged(json::Writer& w, const Variant& value, const TaggedNames& kinds) {
  w.begin_object();
  w.key(kKindTag);
  w.string(kinds.names[value.index()]);
  // A failure leaves the object open in the writer. The error goes up through the encoder, which
  // then never finishes the line, so no partial text gets out.
  QM_TRY(std::visit(
      [&]<class T>(const T& alternative) {
        return json::write_members(w, kVariantTable<T>, alternative);
      },
      value));
  w.end_object();
  return {};
}

// The message, adjacently tagged: {"direction": "command" or "event", "payload": {...}}.
constexpr std::string_view kDirectionNames[] = {"command", "event"};
constexpr json::AdjacentShape kMessageShape{"direction", "payload", kDirectionNames,
                                            "adjacently tagged enum GuiWorkspaceTerminalMessage",
                                            "variant identifier"};

struct MessageCodec {
  static Read<GuiWorkspaceTerminalMessage> read(const Value& v, const Context& c) {
    // It starts as an attach command, the first alternative of the first variant, and is returned
    // only after the callback has replaced it.
    GuiWorkspaceTerminalMessage message;
    auto r = json::read_adjacent(
        v, c, kMessageShape, [&](std::size_t direction, const Value& payload) -> json::ReadStatus {
          // Direction 0 is "command" in kDirectionNames. Each branch wraps its result in the
          // message type, since both arms of the conditional must have one type.
          auto read = direction == 0
                          ? read_tagged<GuiWorkspaceTerminalCommand>(payload, c, kCommandKinds)
                                .map([](auto command) {
                                  return GuiWorkspaceTerminalMessage(std::move(command));
                                })
                          : read_tagged<GuiWorkspaceTerminalEvent>(payload, c, kEventKinds)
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
    // The keys come from the shape the reader uses, so both sides agree on them. A detach gives
    // {"direction":"command","payload":{"kind":"detach"}}.
    w.begin_object();
    w.key(kMessageShape.tag);
    w.string(kDirectionNames[message.index()]);
    w.key(kMessageShape.content);
    if (const auto* command = std::get_if<GuiWorkspaceTerminalCommand>(&message)) {
      QM_TRY(write_tagged(w, *command, kCommandKinds));
    } else {
      QM_TRY(write_tagged(w, std::get<GuiWorkspaceTerminalEvent>(message), kEventKinds));
    }
    w.end_object();
    return {};
  }
};

using Envelope = GuiWorkspaceTerminalEnvelope;
constexpr json::Field<Envelope> kEnvelopeFields[] = {
    json::field<&Envelope::token>("token"),
    json::field<&Envelope::message, MessageCodec>("message"),
};
constexpr json::Table<Envelope> kEnvelopeTable{"struct GuiWorkspaceTerminalEnvelope",
                                               kEnvelopeFields};

}  // namespace

base::Result<std::string> encode_gui_workspace_terminal_envelope(
    std::string_view token, const GuiWorkspaceTerminalMessage& message) {
  // The envelope's keys from its table, written around the caller's message (output is large,
  // and is not copied into an envelope for this).
  json::Writer w;
  w.begin_object();
  // The fields are taken by position, 0 for the token and 1 for the message, so reordering
  // kEnvelopeFields means changing this function too.
  w.key(kEnvelopeFields[0].name);
  w.string(token);
  w.key(kEnvelopeFields[1].name);
  QM_TRY(MessageCodec::write(w, message, {}));
  w.end_object();
  QM_TRY_ASSIGN(std::string line, std::move(w).finish());
  // JSON escapes a line feed inside a string, so this one is the only raw line feed a reader can
  // take for the line's end.
  line.push_back('\n');
  return line;
}

base::Result<GuiWorkspaceTerminalEnvelope> parse_gui_workspace_terminal_envelope(
    std::string_view line) {
  // Only the end is trimmed, so positions in errors still count from the line's first byte.
  return json::read_table_text(base::trim_white_space_end(line), kEnvelopeTable);
}

}  // namespace quillmox::gui_bridge
