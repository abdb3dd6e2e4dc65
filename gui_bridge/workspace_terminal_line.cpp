#include "gui_bridge/workspace_terminal_line.hpp"

#include "base/base64.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/white_space.hpp"

namespace quillmox::gui_bridge {
namespace json = base::json;
using json::assign;
using json::Context;
using json::Field;
using json::Read;
using json::ReadStatus;
using json::Value;

namespace {

constexpr std::string_view direction_names[] = {"command", "event"};
constexpr std::string_view command_kinds[] = {"attach", "detach", "input", "resize", "close"};
constexpr std::string_view event_kinds[] = {"ready", "started", "output", "exit", "heartbeat"};

// ---- encoding

struct PayloadWriter {
  json::Writer& w;
  void operator()(const TerminalAttach&) const { kind("attach"); }
  void operator()(const TerminalDetach&) const { kind("detach"); }
  void operator()(const TerminalInput& c) const {
    kind("input");
    w.key("bytes");
    w.base64(c.bytes);
  }
  void operator()(const TerminalResize& c) const {
    kind("resize");
    w.key("cols");
    w.u64(c.cols);
    w.key("rows");
    w.u64(c.rows);
  }
  void operator()(const TerminalClose&) const { kind("close"); }
  void operator()(const TerminalReady&) const { kind("ready"); }
  void operator()(const TerminalStarted& e) const {
    kind("started");
    shell(e.shell_id);
  }
  void operator()(const TerminalOutput& e) const {
    kind("output");
    shell(e.shell_id);
    w.key("bytes");
    w.base64(e.bytes);
  }
  void operator()(const TerminalExit& e) const {
    kind("exit");
    shell(e.shell_id);
    w.key("code");
    if (e.code) w.i64(*e.code);
    else w.null();
  }
  void operator()(const TerminalHeartbeat&) const { kind("heartbeat"); }

  void kind(std::string_view name) const {
    w.key("kind");
    w.string(name);
  }
  void shell(const std::string& id) const {
    w.key("shell_id");
    w.string(id);
  }
};

// ---- decoding

Read<std::vector<std::uint8_t>> read_bytes(const Value& v, const Context& c) {
  auto text = json::read_string(v, c);
  if (!text) return tl::unexpected(std::move(text).error());
  auto bytes = base::base64_decode(*text);
  if (!bytes) return c.fault(bytes.error().message(), v);
  return std::move(*bytes);
}

template <class T>
ReadStatus read_shell_id(const Value& v, const Context& c, T& out) {
  return assign(json::read_string(v, c), out.shell_id);
}
template <class T>
ReadStatus read_bytes_field(const Value& v, const Context& c, T& out) {
  return assign(read_bytes(v, c), out.bytes);
}

constexpr Field<TerminalInput> input_fields[] = {{"bytes", true, read_bytes_field<TerminalInput>}};
constexpr Field<TerminalResize> resize_fields[] = {
    {"cols", true,
     [](const Value& v, const Context& c, TerminalResize& r) {
       return assign(json::read_u16(v, c), r.cols);
     }},
    {"rows", true,
     [](const Value& v, const Context& c, TerminalResize& r) {
       return assign(json::read_u16(v, c), r.rows);
     }},
};
constexpr Field<TerminalStarted> started_fields[] = {
    {"shell_id", true, read_shell_id<TerminalStarted>}};
constexpr Field<TerminalOutput> output_fields[] = {
    {"shell_id", true, read_shell_id<TerminalOutput>},
    {"bytes", true, read_bytes_field<TerminalOutput>},
};
constexpr Field<TerminalExit> exit_fields[] = {
    {"shell_id", true, read_shell_id<TerminalExit>},
    {"code", false,
     [](const Value& v, const Context& c, TerminalExit& e) {
       return assign(json::read_optional(v, c, json::read_i32), e.code);
     }},
};

// The fields of one variant, after its tag: in the array form they follow the kind name.
template <class T, std::size_t N>
Read<T> read_variant(const Value& v, const Context& c, const Field<T> (&fields)[N],
                     std::string_view length_expecting) {
  const json::RecordShape shape{"", length_expecting, N, 1, json::Overlong::kInSequence};
  T out{};
  if (auto r = json::read_record<T>(v, c, shape, fields, out); !r) return tl::unexpected(r.error());
  return out;
}

template <class T>
Read<T> read_unit(const Value& v, const Context& c) {
  static constexpr Field<T> none[1] = {{"", false, nullptr}};
  const json::RecordShape shape{"", "", 0, 1, json::Overlong::kInSequence};
  T out{};
  if (auto r = json::read_record<T>(v, c, shape, std::span<const Field<T>>(none, 0), out); !r) {
    return tl::unexpected(r.error());
  }
  return out;
}

template <class Variant, class T>
Read<Variant> widen(Read<T> r) {
  if (!r) return tl::unexpected(std::move(r).error());
  return Variant(std::move(*r));
}

Read<GuiWorkspaceTerminalCommand> read_command(const Value& v, const Context& c) {
  auto kind = json::read_internal_tag(v, c, "kind", command_kinds,
                                      "internally tagged enum GuiWorkspaceTerminalCommand");
  if (!kind) return tl::unexpected(std::move(kind).error());
  using C = GuiWorkspaceTerminalCommand;
  switch (*kind) {
    case 0: return widen<C>(read_unit<TerminalAttach>(v, c));
    case 1: return widen<C>(read_unit<TerminalDetach>(v, c));
    case 2:
      return widen<C>(read_variant(
          v, c, input_fields, "struct variant GuiWorkspaceTerminalCommand::Input with 1 element"));
    case 3:
      return widen<C>(
          read_variant(v, c, resize_fields,
                       "struct variant GuiWorkspaceTerminalCommand::Resize with 2 elements"));
    default: return widen<C>(read_unit<TerminalClose>(v, c));
  }
}

Read<GuiWorkspaceTerminalEvent> read_event(const Value& v, const Context& c) {
  auto kind = json::read_internal_tag(v, c, "kind", event_kinds,
                                      "internally tagged enum GuiWorkspaceTerminalEvent");
  if (!kind) return tl::unexpected(std::move(kind).error());
  using E = GuiWorkspaceTerminalEvent;
  switch (*kind) {
    case 0: return widen<E>(read_unit<TerminalReady>(v, c));
    case 1:
      return widen<E>(
          read_variant(v, c, started_fields,
                       "struct variant GuiWorkspaceTerminalEvent::Started with 1 element"));
    case 2:
      return widen<E>(read_variant(
          v, c, output_fields, "struct variant GuiWorkspaceTerminalEvent::Output with 2 elements"));
    case 3:
      return widen<E>(read_variant(
          v, c, exit_fields, "struct variant GuiWorkspaceTerminalEvent::Exit with 2 elements"));
    default: return widen<E>(read_unit<TerminalHeartbeat>(v, c));
  }
}

ReadStatus read_message(const Value& v, const Context& c, GuiWorkspaceTerminalEnvelope& e) {
  static constexpr json::AdjacentShape shape{"direction", "payload", direction_names,
                                             "adjacently tagged enum GuiWorkspaceTerminalMessage",
                                             "variant identifier"};
  return json::read_adjacent(v, c, shape,
                             [&](std::size_t direction, const Value& payload) -> ReadStatus {
                               if (direction == 0) {
                                 auto command = read_command(payload, c);
                                 if (!command) return tl::unexpected(std::move(command).error());
                                 e.message = std::move(*command);
                               } else {
                                 auto event = read_event(payload, c);
                                 if (!event) return tl::unexpected(std::move(event).error());
                                 e.message = std::move(*event);
                               }
                               return {};
                             });
}

constexpr Field<GuiWorkspaceTerminalEnvelope> envelope_fields[] = {
    {"token", true,
     [](const Value& v, const Context& c, GuiWorkspaceTerminalEnvelope& e) {
       return assign(json::read_string(v, c), e.token);
     }},
    {"message", true, read_message},
};
constexpr json::RecordShape envelope_shape{"struct GuiWorkspaceTerminalEnvelope",
                                           "struct GuiWorkspaceTerminalEnvelope with 2 elements",
                                           2};

}  // namespace

base::Result<std::string> encode_gui_workspace_terminal_envelope(
    std::string_view token, const GuiWorkspaceTerminalMessage& message) {
  json::Writer w;
  w.begin_object();
  w.key("token");
  w.string(token);
  w.key("message");
  w.begin_object();
  w.key("direction");
  w.string(direction_names[message.index()]);
  w.key("payload");
  w.begin_object();
  const PayloadWriter payload{w};
  std::visit([&](const auto& inner) { std::visit(payload, inner); }, message);
  w.end_object();
  w.end_object();
  w.end_object();
  QM_TRY_ASSIGN(std::string line, std::move(w).finish());
  line.push_back('\n');
  return line;
}

base::Result<GuiWorkspaceTerminalEnvelope> parse_gui_workspace_terminal_envelope(
    std::string_view line) {
  return json::read_text<GuiWorkspaceTerminalEnvelope>(
      base::trim_white_space_end(line),
      [](const Value& v, const Context& c) -> Read<GuiWorkspaceTerminalEnvelope> {
        GuiWorkspaceTerminalEnvelope e;
        if (auto r = json::read_record<GuiWorkspaceTerminalEnvelope>(v, c, envelope_shape,
                                                                     envelope_fields, e);
            !r) {
          return tl::unexpected(std::move(r).error());
        }
        return e;
      });
}

}  // namespace quillmox::gui_bridge
