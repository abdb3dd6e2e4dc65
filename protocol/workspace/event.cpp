/*
 * Converts workspace events between C++ structs and MessagePack, using one constexpr field table
 * per record for both directions. Writing puts out the kind name and then visits the variant to
 * select the record spec for the content. Reading hands EventUnion to the shared adjacently tagged
 * reader, which asks it to turn the tag into an index and to decode the content from the stream or
 * from a buffered value. The enum, the name table, the variant's alternatives and the refusal
 * texts are matched by index alone, so a new kind must take the same position in each of them.
 */
#include "protocol/workspace/event.hpp"

#include "protocol/msgpack/record.hpp"
#include "protocol/msgpack/tagged.hpp"
#include "protocol/workspace/records.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Family;
using msgpack::Field;
using msgpack::Head;
using msgpack::RecordPolicy;
using msgpack::RecordSpec;
using msgpack::Unexpected;

// Shared by the envelope's event field, the kind table and EventUnion, so all three describe the
// union in the same words.
constexpr std::string_view kUnionText = "adjacently tagged enum WorkspaceEvent";

// A struct variant's content is a map only: an array or a bin is refused as a wrong type.
constexpr RecordPolicy kStructVariantPolicy{msgpack::Mismatch::kWrongType,
                                            msgpack::Mismatch::kMarker, false, false,
                                            msgpack::ShortCount::kElementsPresent};

// The head is already off the stream when this runs, so it must not call next again. The result
// type limits percent to 0 through 255; no 0 to 100 rule is applied here.
Result<std::uint8_t> percent_from_head(Reader& r, const Head& head) {
  return msgpack::int_from_head<std::uint8_t>(r, head, msgpack::Mismatch::kWrongType);
}
// Signed, so a negative exit code survives the round trip.
Result<std::int32_t> code_from_head(Reader& r, const Head& head) {
  return msgpack::int_from_head<std::int32_t>(r, head, msgpack::Mismatch::kWrongType);
}
// A mismatch is passed as kMarker here, while the two integer readers above pass kWrongType;
// changing it changes how a bad `success` is reported.
Result<bool> success_from_head(Reader& r, const Head& head) {
  return msgpack::bool_from_head(r, head, msgpack::Mismatch::kMarker);
}

// Each optional field brings three functions: one for a head taken from the stream, one for a
// buffered value and one for writing. The number of entries is repeated as text in the spec below,
// so the two change together.
constexpr Field<GitProgressEvent> kGitProgressFields[] = {
    msgpack::string_field<&GitProgressEvent::operation_id>("operation_id"),
    msgpack::string_field<&GitProgressEvent::phase>("phase"),
    msgpack::string_field<&GitProgressEvent::message>("message"),
    msgpack::optional_field<&GitProgressEvent::percent, &percent_from_head,
                            &msgpack::decode_u8_from_buffered, &msgpack::write_as<std::uint8_t>>(
        "percent"),
    msgpack::bool_field<&GitProgressEvent::completed>("completed"),
    msgpack::optional_field<&GitProgressEvent::success, &success_from_head,
                            &msgpack::decode_bool_from_buffered, &msgpack::write_as<bool>>(
        "success"),
};
// Uses the general workspace record policy, not kStructVariantPolicy, so the map-only rule of the
// other three events is not set here.
constexpr RecordSpec<GitProgressEvent> kGitProgressSpec{
    "struct GitProgressEvent", "struct GitProgressEvent with 6 elements", kGitProgressFields,
    msgpack::kWorkspaceRecordPolicy};

constexpr Field<GitStatusChangedEvent> kGitStatusChangedFields[] = {
    msgpack::string_field<&GitStatusChangedEvent::fingerprint>("fingerprint"),
};
// Even with a single field the content stays a map: {"fingerprint": "ab"} is the accepted shape,
// not ["ab"].
constexpr RecordSpec<GitStatusChangedEvent> kGitStatusChangedSpec{
    "struct variant WorkspaceEvent::GitStatusChanged",
    "struct variant WorkspaceEvent::GitStatusChanged with 1 element", kGitStatusChangedFields,
    kStructVariantPolicy};

// `bytes` goes through this file's own readers, which also take a str; writing uses write_bytes.
constexpr Field<ShellOutputEvent> kShellOutputFields[] = {
    msgpack::string_field<&ShellOutputEvent::shell_id>("shell_id"),
    msgpack::int_field<&ShellOutputEvent::output_seq>("output_seq"),
    msgpack::value_field<&ShellOutputEvent::bytes, &decode_event_bytes_from_stream,
                         &decode_event_bytes_from_buffered, &msgpack::write_bytes>("bytes",
                                                                                   "a sequence"),
};
constexpr RecordSpec<ShellOutputEvent> kShellOutputSpec{
    "struct variant WorkspaceEvent::ShellOutput",
    "struct variant WorkspaceEvent::ShellOutput with 3 elements", kShellOutputFields,
    kStructVariantPolicy};

// A missing code stays an empty optional, which keeps it distinct from an exit code of 0.
constexpr Field<ShellExitEvent> kShellExitFields[] = {
    msgpack::string_field<&ShellExitEvent::shell_id>("shell_id"),
    msgpack::optional_field<&ShellExitEvent::code, &code_from_head,
                            &msgpack::decode_i32_from_buffered, &msgpack::write_as<std::int32_t>>(
        "code"),
};
constexpr RecordSpec<ShellExitEvent> kShellExitSpec{
    "struct variant WorkspaceEvent::ShellExit",
    "struct variant WorkspaceEvent::ShellExit with 2 elements", kShellExitFields,
    kStructVariantPolicy};

Result<WorkspaceEvent> decode_event_field(Reader& r) { return decode_workspace_event(r); }

// The event entry has nullptr in its buffered reader slot, so this table is for stream decoding.
// Reading an envelope out of a BufferedValue would first need a reader there.
constexpr Field<WorkspaceEventEnvelope> kEnvelopeFields[] = {
    msgpack::string_field<&WorkspaceEventEnvelope::project_id>("project_id"),
    msgpack::int_field<&WorkspaceEventEnvelope::event_seq>("event_seq"),
    msgpack::value_field<&WorkspaceEventEnvelope::event, &decode_event_field, nullptr,
                         &write_workspace_event>("event", kUnionText),
};
constexpr RecordSpec<WorkspaceEventEnvelope> kEnvelopeSpec{
    "struct WorkspaceEventEnvelope", "struct WorkspaceEventEnvelope with 3 elements",
    kEnvelopeFields, msgpack::kWorkspaceRecordPolicy};

// Passes a failure through unchanged, or moves the decoded struct into the variant. The four
// alternatives are distinct types, so E alone decides which index the result gets.
template <class E>
Result<WorkspaceEvent> as_event(Result<E> content) {
  QM_TRY_ASSIGN(E value, std::move(content));
  return WorkspaceEvent{std::move(value)};
}

// The event union for the shared adjacently tagged reader.
struct EventUnion {
  using Value = WorkspaceEvent;
  // These two keys must stay equal to the literals that write_workspace_event passes to
  // adjacent_tag, or written events could not be read back.
  static constexpr std::string_view tag_name = "kind";
  static constexpr std::string_view content_name = "value";
  static constexpr std::string_view union_text = kUnionText;

  // An unchecked cast to an 8-bit enum. Index 4 would end in the value decoders' internal error,
  // but 256 would wrap to 0 and pass as git progress, so the range has to be settled beforehand.
  static WorkspaceEventKind kind_of(std::size_t index) {
    return static_cast<WorkspaceEventKind>(index);
  }
  Result<std::size_t> read_tag_value(Reader& r) const {
    return msgpack::read_unit_enum(r, workspace_event_kind_table());
  }
  Result<std::size_t> identify(Reader& r) const {
    return msgpack::identify_variant(r, workspace_event_kind_table());
  }
  // Handles a kind given as a number: 3 is shell_exit, 4 is refused with a text built from the
  // table size. The comparison is done in 64 bits before narrowing, so a huge number cannot shrink
  // into a valid index.
  Result<std::size_t> identify_index(std::uint64_t index) const {
    if (index >= enum_names::kWorkspaceEventKind.size()) {
      return base::fail(msgpack::invalid_value(
          Unexpected::of_unsigned(index),
          msgpack::variant_index_text(enum_names::kWorkspaceEventKind.size())));
    }
    return static_cast<std::size_t>(index);
  }
  // Every kind carries content: none may leave its `value` out.
  bool is_unit(std::size_t) const { return false; }
  // Fills a slot in the union's interface; is_unit answers false for every index. The value would
  // be an empty GitProgressEvent, the first alternative.
  WorkspaceEvent unit(std::size_t) const { return {}; }
  Result<WorkspaceEvent> decode(std::size_t index, Reader& r) const {
    return decode_workspace_event_value_from_stream(kind_of(index), r);
  }
  Result<WorkspaceEvent> decode_buffered(std::size_t index, const BufferedValue& v) const {
    return decode_workspace_event_value_from_buffered(kind_of(index), v);
  }
  // The texts are in kind order and the index is not checked here, so it must be below 4. Index 2
  // with byte 7 reports an unsigned 7 where the ShellOutput text was expected.
  msgpack::DecodeError refuse_byte(std::size_t index, std::uint8_t byte) const {
    static constexpr std::string_view kTexts[] = {
        kGitProgressSpec.struct_text, kGitStatusChangedSpec.struct_text,
        kShellOutputSpec.struct_text, kShellExitSpec.struct_text};
    return msgpack::invalid_type(Unexpected::of_unsigned(byte), kTexts[index]);
  }
};

// One overload per alternative: an event type added to the variant without a writer here stops
// std::visit from compiling.
struct ContentWriter {
  Writer& w;
  void operator()(const GitProgressEvent& e) const {
    msgpack::write_record(w, kGitProgressSpec, e);
  }
  void operator()(const GitStatusChangedEvent& e) const {
    msgpack::write_record(w, kGitStatusChangedSpec, e);
  }
  void operator()(const ShellOutputEvent& e) const {
    msgpack::write_record(w, kShellOutputSpec, e);
  }
  void operator()(const ShellExitEvent& e) const { msgpack::write_record(w, kShellExitSpec, e); }
};

}  // namespace

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid. C++ makes that first initialisation thread-safe.
const msgpack::EnumTable& workspace_event_kind_table() {
  static const msgpack::EnumTable table{"WorkspaceEvent", enum_names::kWorkspaceEventKind,
                                        kUnionText};
  return table;
}

// The tag has to come first, with the content directly after it as the value of the "value" key.
// For a ShellOutputEvent, index() is 2 and the name written is "shell_output". The variant must
// hold a value, since index() picks the name.
void write_workspace_event(Writer& w, const WorkspaceEvent& event) {
  w.adjacent_tag("kind", enum_names::kWorkspaceEventKind[event.index()], "value");
  std::visit(ContentWriter{w}, event);
}

Status write_workspace_event_envelope(Writer& w, const WorkspaceEventEnvelope& envelope) {
  msgpack::write_record(w, kEnvelopeSpec, envelope);
  return {};
}

Result<WorkspaceEventEnvelope> decode_workspace_event_envelope(Reader& r) {
  return msgpack::decode_record(r, kEnvelopeSpec);
}

Result<WorkspaceEvent> decode_workspace_event(Reader& r) {
  return msgpack::decode_adjacently_tagged(r, EventUnion{});
}

Result<WorkspaceEventKind> read_workspace_event_kind_value(Reader& r) {
  QM_TRY_ASSIGN(std::size_t kind, msgpack::read_unit_enum(r, workspace_event_kind_table()));
  return static_cast<WorkspaceEventKind>(kind);
}

// The kind must already be known and the reader must stand at the content. The switch has no
// default, which lets compilers warn about an unhandled kind; the error after it catches values
// outside the enum.
Result<WorkspaceEvent> decode_workspace_event_value_from_stream(WorkspaceEventKind kind,
                                                                Reader& r) {
  switch (kind) {
    case WorkspaceEventKind::kGitProgress:
      return as_event(msgpack::decode_record(r, kGitProgressSpec));
    case WorkspaceEventKind::kGitStatusChanged:
      return as_event(msgpack::decode_record(r, kGitStatusChangedSpec));
    case WorkspaceEventKind::kShellOutput:
      return as_event(msgpack::decode_record(r, kShellOutputSpec));
    case WorkspaceEventKind::kShellExit: return as_event(msgpack::decode_record(r, kShellExitSpec));
  }
  return base::fail(base::Error("internal: workspace event kind out of range"));
}

// Same specs as the stream version, so both routes share one field list per event. A new kind
// needs a case in both switches.
Result<WorkspaceEvent> decode_workspace_event_value_from_buffered(WorkspaceEventKind kind,
                                                                  const BufferedValue& v) {
  switch (kind) {
    case WorkspaceEventKind::kGitProgress:
      return as_event(msgpack::decode_record_buffered(v, kGitProgressSpec));
    case WorkspaceEventKind::kGitStatusChanged:
      return as_event(msgpack::decode_record_buffered(v, kGitStatusChangedSpec));
    case WorkspaceEventKind::kShellOutput:
      return as_event(msgpack::decode_record_buffered(v, kShellOutputSpec));
    case WorkspaceEventKind::kShellExit:
      return as_event(msgpack::decode_record_buffered(v, kShellExitSpec));
  }
  return base::fail(base::Error("internal: workspace event kind out of range"));
}

Result<std::vector<std::uint8_t>> decode_event_bytes_from_stream(Reader& r) {
  Head head;
  QM_TRY(r.next(head));
  // The head is consumed by now, so exactly head.length bytes of payload follow. They are copied
  // as they are, with no text check here: the str "hi" becomes 0x68, 0x69.
  if (head.family == Family::kString) {
    QM_TRY_ASSIGN(auto data, r.read_data(head.length));
    return std::vector<std::uint8_t>(data.begin(), data.end());
  }
  // The head goes along because it cannot be read twice; another next() would take payload for a
  // new head.
  return decode_record_bytes_from_head(r, head);
}

// Repeats the str rule of the stream reader, so a string gives the same bytes by either route.
Result<std::vector<std::uint8_t>> decode_event_bytes_from_buffered(const BufferedValue& v) {
  if (v.kind == BufferedValue::Kind::kString)
    return std::vector<std::uint8_t>(v.data.begin(), v.data.end());
  return decode_record_bytes_from_buffered(v);
}

}  // namespace quillmox::protocol
