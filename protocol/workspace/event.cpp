#include "protocol/workspace/event.hpp"

#include "protocol/msgpack/record.hpp"
#include "protocol/msgpack/tagged.hpp"
#include "protocol/workspace/records.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::EnumTable;
using msgpack::Family;
using msgpack::Head;
using msgpack::TaggedKey;
using msgpack::Unexpected;
using msgpack::buffer_msgpack_value;
using msgpack::duplicate_field;
using msgpack::identify_tag_or_content_key_from_stream;
using msgpack::identify_variant;
using msgpack::invalid_length;
using msgpack::invalid_value;
using msgpack::length_mismatch;
using msgpack::missing_field;
using msgpack::read_unit_enum;
using msgpack::refuse;
using msgpack::skip_msgpack_value;
using msgpack::variant_index_text;

// ---- The union reading ----

// An adjacently tagged union as a whole: the map {tag: kind, content: value} with the keys in
// either order (a content met first is buffered and decoded once the kind is known), other keys
// dropped wherever they stand; the positional form [kind, value]; on the stream a bin read as
// [kind, value] over its bytes (it always fails). `Content` supplies what differs per union:
//   Result<Value> from_stream(std::size_t kind, Reader&)
//   Result<Value> from_buffered(std::size_t kind, const BufferedValue&)
//   Result<Value> without_content(std::size_t kind)       // a kind with no content key
//   Status refuse_byte(std::size_t kind, std::uint8_t b)  // a bin byte offered as the content
struct AdjacentlyTagged {
  std::string_view union_text;  // "adjacently tagged enum WorkspaceEvent"
  std::string_view tag_key;
  std::string_view content_key;
  const EnumTable& kinds;
};

namespace union_detail {

// The next tag or content key of a map being read, dropping every other entry on the way.
inline Result<TaggedKey> next_relevant_key(Reader& r, std::uint32_t& entries_left, const AdjacentlyTagged& u) {
  for (;;) {
    QM_TRY_ASSIGN(auto key, identify_tag_or_content_key_from_stream(r, entries_left, u.tag_key, u.content_key));
    if (key != TaggedKey::kOther) return key;
    QM_TRY(skip_msgpack_value(r));
  }
}

inline Status expect_union_map_end(Reader& r, std::uint32_t& entries_left, const AdjacentlyTagged& u) {
  QM_TRY_ASSIGN(auto key, next_relevant_key(r, entries_left, u));
  if (key == TaggedKey::kTag) return base::fail(duplicate_field(u.tag_key));
  if (key == TaggedKey::kContent) return base::fail(duplicate_field(u.content_key));
  return {};
}

template <class Value, class Content>
Result<Value> read_union_map(Reader& r, const Head& head, const AdjacentlyTagged& u, const Content& content) {
  QM_TRY(r.enter());
  std::uint32_t left = head.length;
  QM_TRY_ASSIGN(auto first, next_relevant_key(r, left, u));
  if (first == TaggedKey::kEnd) return base::fail(missing_field(u.tag_key));
  Value out;
  if (first == TaggedKey::kTag) {
    QM_TRY_ASSIGN(std::size_t kind, read_unit_enum(r, u.kinds));
    QM_TRY_ASSIGN(auto next, next_relevant_key(r, left, u));
    if (next == TaggedKey::kEnd) {
      QM_TRY_ASSIGN(out, content.without_content(kind));
      r.leave();
      return out;
    }
    if (next == TaggedKey::kTag) return base::fail(duplicate_field(u.tag_key));
    QM_TRY_ASSIGN(out, content.from_stream(kind, r));
  } else {
    QM_TRY_ASSIGN(BufferedValue held, buffer_msgpack_value(r));
    QM_TRY_ASSIGN(auto next, next_relevant_key(r, left, u));
    if (next == TaggedKey::kEnd) return base::fail(missing_field(u.tag_key));
    if (next == TaggedKey::kContent) return base::fail(duplicate_field(u.content_key));
    QM_TRY_ASSIGN(std::size_t kind, read_unit_enum(r, u.kinds));
    QM_TRY_ASSIGN(out, content.from_buffered(kind, held));
  }
  QM_TRY(expect_union_map_end(r, left, u));
  r.leave();
  return out;
}

template <class Value, class Content>
Result<Value> read_union_array(Reader& r, const Head& head, const AdjacentlyTagged& u, const Content& content) {
  QM_TRY(r.enter());
  if (head.length == 0) return base::fail(invalid_length(0, u.union_text));
  QM_TRY_ASSIGN(std::size_t kind, identify_variant(r, u.kinds));
  if (head.length == 1) return base::fail(invalid_length(1, u.union_text));
  QM_TRY_ASSIGN(Value out, content.from_stream(kind, r));
  if (head.length > 2) return base::fail(length_mismatch(2));
  r.leave();
  return out;
}

}  // namespace union_detail

// A bin's bytes as [kind, value]: the kind by its index, the content refused by the kind.
template <class Content>
Status read_adjacently_tagged_bytes(std::span<const std::uint8_t> bytes, const AdjacentlyTagged& u,
                                    const Content& content) {
  if (bytes.empty()) return base::fail(invalid_length(0, u.union_text));
  if (bytes[0] >= u.kinds.count()) {
    return base::fail(invalid_value(Unexpected::of_unsigned(bytes[0]), variant_index_text(u.kinds.count())));
  }
  if (bytes.size() == 1) return base::fail(invalid_length(1, u.union_text));
  return content.refuse_byte(bytes[0], bytes[1]);
}

template <class Value, class Content>
Result<Value> read_adjacently_tagged(Reader& r, const AdjacentlyTagged& u, const Content& content) {
  QM_TRY_ASSIGN(Head head, r.read_head());
  switch (head.family) {
    case Family::kMap:
      return union_detail::read_union_map<Value>(r, head, u, content);
    case Family::kArray:
      return union_detail::read_union_array<Value>(r, head, u, content);
    case Family::kBinary: {
      QM_TRY_ASSIGN(auto bytes, r.read_data(head.length));
      QM_TRY(read_adjacently_tagged_bytes(bytes, u, content));
      return base::fail(base::Error("internal: a byte sequence was taken as a tagged value"));
    }
    default:
      return base::fail(refuse(r, head, u.union_text));
  }
}


using msgpack::Field;
using msgpack::RecordPolicy;
using msgpack::RecordSpec;

constexpr std::string_view kUnionText = "adjacently tagged enum WorkspaceEvent";

// A struct variant's content is a map only: an array or a bin is refused as a wrong type.
constexpr RecordPolicy kStructVariantPolicy{msgpack::Mismatch::kWrongType, msgpack::Mismatch::kMarker, false, false,
                                            msgpack::ShortCount::kElementsPresent};

Result<std::uint8_t> percent_from_head(Reader& r, const Head& head) {
  return msgpack::int_from_head<std::uint8_t>(r, head, msgpack::Mismatch::kWrongType);
}
Result<std::int32_t> code_from_head(Reader& r, const Head& head) {
  return msgpack::int_from_head<std::int32_t>(r, head, msgpack::Mismatch::kWrongType);
}
Result<bool> success_from_head(Reader& r, const Head& head) {
  return msgpack::bool_from_head(r, head, msgpack::Mismatch::kMarker);
}

constexpr Field<GitProgressEvent> kGitProgressFields[] = {
    msgpack::string_field<&GitProgressEvent::operation_id>("operation_id"),
    msgpack::string_field<&GitProgressEvent::phase>("phase"),
    msgpack::string_field<&GitProgressEvent::message>("message"),
    msgpack::optional_field<&GitProgressEvent::percent, &percent_from_head, &msgpack::decode_u8_from_buffered>(
        "percent"),
    msgpack::bool_field<&GitProgressEvent::completed>("completed"),
    msgpack::optional_field<&GitProgressEvent::success, &success_from_head, &msgpack::decode_bool_from_buffered>(
        "success"),
};
constexpr RecordSpec<GitProgressEvent> kGitProgressSpec{"struct GitProgressEvent",
                                                        "struct GitProgressEvent with 6 elements", kGitProgressFields,
                                                        msgpack::kWorkspaceRecordPolicy};

constexpr Field<GitStatusChangedEvent> kGitStatusChangedFields[] = {
    msgpack::string_field<&GitStatusChangedEvent::fingerprint>("fingerprint"),
};
constexpr RecordSpec<GitStatusChangedEvent> kGitStatusChangedSpec{
    "struct variant WorkspaceEvent::GitStatusChanged", "struct variant WorkspaceEvent::GitStatusChanged with 1 element",
    kGitStatusChangedFields, kStructVariantPolicy};

constexpr Field<ShellOutputEvent> kShellOutputFields[] = {
    msgpack::string_field<&ShellOutputEvent::shell_id>("shell_id"),
    msgpack::int_field<&ShellOutputEvent::output_seq>("output_seq"),
    msgpack::value_field<&ShellOutputEvent::bytes, &decode_event_bytes_from_stream, &decode_event_bytes_from_buffered>(
        "bytes", "a sequence"),
};
constexpr RecordSpec<ShellOutputEvent> kShellOutputSpec{"struct variant WorkspaceEvent::ShellOutput",
                                                        "struct variant WorkspaceEvent::ShellOutput with 3 elements",
                                                        kShellOutputFields, kStructVariantPolicy};

constexpr Field<ShellExitEvent> kShellExitFields[] = {
    msgpack::string_field<&ShellExitEvent::shell_id>("shell_id"),
    msgpack::optional_field<&ShellExitEvent::code, &code_from_head, &msgpack::decode_i32_from_buffered>("code"),
};
constexpr RecordSpec<ShellExitEvent> kShellExitSpec{"struct variant WorkspaceEvent::ShellExit",
                                                    "struct variant WorkspaceEvent::ShellExit with 2 elements",
                                                    kShellExitFields, kStructVariantPolicy};

Result<WorkspaceEvent> decode_event_field(Reader& r) { return decode_workspace_event(r); }

constexpr Field<WorkspaceEventEnvelope> kEnvelopeFields[] = {
    msgpack::string_field<&WorkspaceEventEnvelope::project_id>("project_id"),
    msgpack::int_field<&WorkspaceEventEnvelope::event_seq>("event_seq"),
    msgpack::value_field<&WorkspaceEventEnvelope::event, &decode_event_field>("event", kUnionText),
};
constexpr RecordSpec<WorkspaceEventEnvelope> kEnvelopeSpec{"struct WorkspaceEventEnvelope",
                                                           "struct WorkspaceEventEnvelope with 3 elements",
                                                           kEnvelopeFields, msgpack::kWorkspaceRecordPolicy};

template <class E>
Result<WorkspaceEvent> as_event(Result<E> content) {
  QM_TRY_ASSIGN(E value, std::move(content));
  return WorkspaceEvent{std::move(value)};
}

const AdjacentlyTagged& event_union() {
  static const AdjacentlyTagged u{kUnionText, "kind", "value", workspace_event_kind_table()};
  return u;
}

// The per-kind half of the union reading.
struct EventContent {
  Result<WorkspaceEvent> from_stream(std::size_t kind, Reader& r) const {
    return decode_workspace_event_value_from_stream(static_cast<WorkspaceEventKind>(kind), r);
  }
  Result<WorkspaceEvent> from_buffered(std::size_t kind, const BufferedValue& v) const {
    return decode_workspace_event_value_from_buffered(static_cast<WorkspaceEventKind>(kind), v);
  }
  // Every kind carries content.
  Result<WorkspaceEvent> without_content(std::size_t) const { return base::fail(msgpack::missing_field("value")); }
  Status refuse_byte(std::size_t kind, std::uint8_t byte) const {
    static constexpr std::string_view kTexts[] = {kGitProgressSpec.struct_text, kGitStatusChangedSpec.struct_text,
                                                  kShellOutputSpec.struct_text, kShellExitSpec.struct_text};
    return base::fail(msgpack::invalid_type(Unexpected::of_unsigned(byte), kTexts[kind]));
  }
};

void write_optional_uint(Writer& w, std::optional<std::uint64_t> v) {
  if (v) {
    w.uint(*v);
  } else {
    w.nil();
  }
}

struct ContentWriter {
  Writer& w;
  void operator()(const GitProgressEvent& e) const {
    w.map_header(6);
    msgpack::write_string_field(w, "operation_id", e.operation_id);
    msgpack::write_string_field(w, "phase", e.phase);
    msgpack::write_string_field(w, "message", e.message);
    w.key("percent");
    write_optional_uint(w, e.percent ? std::optional<std::uint64_t>(*e.percent) : std::nullopt);
    msgpack::write_bool_field(w, "completed", e.completed);
    msgpack::write_success_field(w, e.success);
  }
  void operator()(const GitStatusChangedEvent& e) const {
    w.map_header(1);
    msgpack::write_string_field(w, "fingerprint", e.fingerprint);
  }
  void operator()(const ShellOutputEvent& e) const {
    w.map_header(3);
    msgpack::write_string_field(w, "shell_id", e.shell_id);
    msgpack::write_u64_field(w, "output_seq", e.output_seq);
    msgpack::write_bytes_field(w, e.bytes);
  }
  void operator()(const ShellExitEvent& e) const {
    w.map_header(2);
    msgpack::write_string_field(w, "shell_id", e.shell_id);
    w.key("code");
    if (e.code) {
      w.sint(*e.code);
    } else {
      w.nil();
    }
  }
};

}  // namespace

const msgpack::EnumTable& workspace_event_kind_table() {
  static const msgpack::EnumTable table{"WorkspaceEvent", enum_names::kWorkspaceEventKind, kUnionText};
  return table;
}

void write_workspace_event(Writer& w, const WorkspaceEvent& event) {
  w.map_header(2);
  msgpack::write_string_field(w, "kind", enum_names::kWorkspaceEventKind[event.index()]);
  w.key("value");
  std::visit(ContentWriter{w}, event);
}

Status write_workspace_event_envelope(Writer& w, const WorkspaceEventEnvelope& envelope) {
  w.map_header(3);
  msgpack::write_string_field(w, "project_id", envelope.project_id);
  msgpack::write_u64_field(w, "event_seq", envelope.event_seq);
  w.key("event");
  write_workspace_event(w, envelope.event);
  return {};
}

Result<WorkspaceEventEnvelope> decode_workspace_event_envelope(Reader& r) {
  return msgpack::decode_record(r, kEnvelopeSpec);
}

Result<WorkspaceEvent> decode_workspace_event(Reader& r) {
  return read_adjacently_tagged<WorkspaceEvent>(r, event_union(), EventContent{});
}

Result<WorkspaceEventKind> read_workspace_event_kind_value(Reader& r) {
  QM_TRY_ASSIGN(std::size_t kind, msgpack::read_unit_enum(r, workspace_event_kind_table()));
  return static_cast<WorkspaceEventKind>(kind);
}

Result<WorkspaceEvent> decode_workspace_event_value_from_stream(WorkspaceEventKind kind, Reader& r) {
  switch (kind) {
    case WorkspaceEventKind::kGitProgress: return as_event(msgpack::decode_record(r, kGitProgressSpec));
    case WorkspaceEventKind::kGitStatusChanged: return as_event(msgpack::decode_record(r, kGitStatusChangedSpec));
    case WorkspaceEventKind::kShellOutput: return as_event(msgpack::decode_record(r, kShellOutputSpec));
    case WorkspaceEventKind::kShellExit: return as_event(msgpack::decode_record(r, kShellExitSpec));
  }
  return base::fail(base::Error("internal: workspace event kind out of range"));
}

Result<WorkspaceEvent> decode_workspace_event_value_from_buffered(WorkspaceEventKind kind, const BufferedValue& v) {
  switch (kind) {
    case WorkspaceEventKind::kGitProgress: return as_event(msgpack::decode_record_buffered(v, kGitProgressSpec));
    case WorkspaceEventKind::kGitStatusChanged:
      return as_event(msgpack::decode_record_buffered(v, kGitStatusChangedSpec));
    case WorkspaceEventKind::kShellOutput: return as_event(msgpack::decode_record_buffered(v, kShellOutputSpec));
    case WorkspaceEventKind::kShellExit: return as_event(msgpack::decode_record_buffered(v, kShellExitSpec));
  }
  return base::fail(base::Error("internal: workspace event kind out of range"));
}

Result<std::vector<std::uint8_t>> decode_event_bytes_from_stream(Reader& r) {
  Head head;
  QM_TRY(r.next(head));
  if (head.family == Family::kString) {
    QM_TRY_ASSIGN(auto data, r.read_data(head.length));
    return std::vector<std::uint8_t>(data.begin(), data.end());
  }
  return decode_record_bytes_from_head(r, head);
}

Result<std::vector<std::uint8_t>> decode_event_bytes_from_buffered(const BufferedValue& v) {
  if (v.kind == BufferedValue::Kind::kString) return std::vector<std::uint8_t>(v.data.begin(), v.data.end());
  return decode_record_bytes_from_buffered(v);
}

}  // namespace quillmox::protocol
