/*
 * Writes and reads workspace responses as MessagePack, working outward from a kind's payload to
 * the adjacently tagged union, the Ok/Err result and the envelope. `ResponseUnion` supplies the
 * kind names and payload decoders to the shared tagged-union decoder, and two field tables drive
 * the shared record code for the envelope and the error. Payloads go through a codec table that is
 * built once and indexed by kind; functions taking a `codecs` argument use the caller's table,
 * while the envelope uses the program's own. Failures return as `Result` or `Status`, except
 * inside record field writers, where they are stored on the writer and picked up at the end.
 */
#include "protocol/workspace/response.hpp"

#include <utility>

#include "protocol/msgpack/tagged.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Family;
using msgpack::Head;
using msgpack::Unexpected;

constexpr std::string_view kUnionText = "adjacently tagged enum WorkspaceResponse";
constexpr std::string_view kResultVariantsText = "`Ok` or `Err`";
// Position is the variant's number on the wire and its alternative in `WorkspaceResult`, so this
// order must match that variant's.
constexpr std::array<std::string_view, 2> kResultVariants = {"Ok", "Err"};
constexpr std::string_view kTagKey = "kind";
constexpr std::string_view kContentKey = "value";

// A view over the same bytes, with no copy and no UTF-8 check; the caller's buffer must outlive
// it.
std::string_view as_text(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// The lookup is unchecked, so `kind` must be below 15. Kinds that come from input have passed a
// table lookup or an index check first.
const WorkspaceResponseKindCodec& codec_of(const WorkspaceResponseCodecs& codecs,
                                           WorkspaceResponseKind kind) {
  return codecs[static_cast<std::size_t>(kind)];
}

// Reports a gap in the program's codec table, not bad input, hence the "internal:" prefix.
base::Error no_codec(WorkspaceResponseKind kind) {
  return base::Error("internal: no codec for workspace response kind `" +
                     std::string(workspace_response_kind_name(kind)) + "`");
}

// ---- The `ack` row ----

constexpr std::size_t kAckIndex = kWorkspacePayloadIndex<WorkspaceResponseKind::kAck>;

// Reached when content is decoded for `ack`. The reader must accept the content as a unit before
// the payload is made. The index is given explicitly because a default-constructed payload would
// hold alternative 0, capabilities.
Result<WorkspacePayload> decode_ack(Reader& r) {
  QM_TRY(msgpack::read_tagged_unit_variant(r, "WorkspaceResponse", "Ack"));
  return WorkspacePayload(std::in_place_index<kAckIndex>);
}
Result<WorkspacePayload> decode_ack_buffered(const BufferedValue& v) {
  QM_TRY(msgpack::read_tagged_unit_variant_from_buffered(v, "WorkspaceResponse", "Ack"));
  return WorkspacePayload(std::in_place_index<kAckIndex>);
}

// A row's payload must be its own kind's: the response's kind is the payload's.
Result<WorkspacePayload> of_kind(WorkspaceResponseKind kind, Result<WorkspacePayload> payload) {
  // Compares indexes, not types. shell_created (12) and shell_snapshot (13) share one C++ type, so
  // a row returning the wrong one of the two is caught only here. A failed decode passes through
  // with its own error.
  if (payload && payload->index() != static_cast<std::size_t>(kind))
    return base::fail(base::Error("internal: workspace response payload of the wrong type"));
  return payload;
}

// Fills only the `ack` row; the other fourteen stay null until `fill_workspace_payload_codecs`
// runs. The write pointer is null because `write_workspace_response` finishes `ack` before it
// looks at a row.
WorkspaceResponseCodecs make_codecs() {
  WorkspaceResponseCodecs rows{};
  rows[static_cast<std::size_t>(WorkspaceResponseKind::kAck)] = WorkspaceResponseKindCodec{
      nullptr, decode_ack, decode_ack_buffered, "unit variant WorkspaceResponse::Ack"};
  return rows;
}

// ---- The union ----

struct ResponseUnion {
  using Value = WorkspaceResponse;
  // This and the members below are the interface that the shared adjacently tagged decoder calls.
  // An index passed between them is a `WorkspaceResponseKind` value.
  static constexpr std::string_view tag_name = kTagKey;
  static constexpr std::string_view content_name = kContentKey;
  static constexpr std::string_view union_text = kUnionText;
  const WorkspaceResponseCodecs& codecs;

  // A plain cast without a range check: the index must come from `read_tag_value`, `identify` or
  // `identify_index`.
  static WorkspaceResponseKind kind_of(std::size_t index) {
    return static_cast<WorkspaceResponseKind>(index);
  }

  Result<std::size_t> read_tag_value(Reader& r) const {
    return msgpack::read_unit_enum(r, workspace_response_kind_table());
  }
  Result<std::size_t> identify(Reader& r) const {
    return msgpack::identify_variant(r, workspace_response_kind_table());
  }
  // For example, 14 gives `ack`, while 15 is refused with an invalid-value error.
  Result<std::size_t> identify_index(std::uint64_t index) const {
    QM_TRY_ASSIGN(WorkspaceResponseKind kind, identify_workspace_response_kind_index(index));
    return static_cast<std::size_t>(kind);
  }
  bool is_unit(std::size_t index) const { return kind_of(index) == WorkspaceResponseKind::kAck; }
  // Only `ack` is a unit, the default response.
  WorkspaceResponse unit(std::size_t) const { return WorkspaceResponse{}; }
  // For content that follows its tag, so it is read straight from the input. `decode_buffered`
  // serves the other key order, where the content was stored before the kind was known.
  Result<WorkspaceResponse> decode(std::size_t index, Reader& r) const {
    QM_TRY_ASSIGN(WorkspacePayload payload,
                  decode_workspace_response_value_from_stream(kind_of(index), r, codecs));
    return WorkspaceResponse{std::move(payload)};
  }
  Result<WorkspaceResponse> decode_buffered(std::size_t index, const BufferedValue& v) const {
    QM_TRY_ASSIGN(WorkspacePayload payload,
                  decode_workspace_response_value_from_buffered(kind_of(index), v, codecs));
    return WorkspaceResponse{std::move(payload)};
  }
  // Builds the error for a payload that is a single byte of a bin. The row's decoder is tested
  // first, so a kind without a codec reports that internal error and not a message with an empty
  // expected text.
  msgpack::DecodeError refuse_byte(std::size_t index, std::uint8_t byte) const {
    const WorkspaceResponseKindCodec& row = codec_of(codecs, kind_of(index));
    if (!row.decode) return no_codec(kind_of(index));
    return msgpack::invalid_type(Unexpected::of_unsigned(byte), row.byte_text);
  }
};

// ---- Result ----

Result<std::size_t> resolve_result_variant(const msgpack::Identifier& id) {
  // Indexes 0 and 1 are taken as they are; 2, for example, is an invalid value whose error names
  // both variants.
  if (id.is_index) {
    if (id.index < 2) return static_cast<std::size_t>(id.index);
    return base::fail(
        msgpack::invalid_value(Unexpected::of_unsigned(id.index), kResultVariantsText));
  }
  // Only a name that came as a str gets the UTF-8 error. A bin name with bad UTF-8 goes on to
  // `identify_result_variant`, which reports it as bytes.
  if (id.name_from_str) {
    if (auto fault = base::check_utf8(id.name)) return base::fail(msgpack::invalid_utf8(*fault));
  }
  return identify_result_variant(id.name);
}

// Takes a head that is already consumed, so `decode_workspace_result` can look at the family first
// and still read an identifier from the same head.
Result<std::size_t> result_variant_from_head(Reader& r, const Head& head) {
  QM_TRY_ASSIGN(msgpack::Identifier id,
                msgpack::identifier_from_head(r, head, kResultVariantsText));
  return resolve_result_variant(id);
}

// ---- Records ----

Result<WorkspaceErrorCode> decode_code_field(Reader& r) { return decode_workspace_error_code(r); }
// Written by name, never by index. The name array must keep the order of the enum.
void write_code_field(Writer& w, const WorkspaceErrorCode& code) {
  w.str(enum_names::kWorkspaceErrorCode[static_cast<std::size_t>(code)]);
}

// The order here sets the field positions: code 0, message 1, retryable 2, and 3 for an
// unrecognised key. Moving a row changes what `identify_workspace_error_field` returns.
const msgpack::Field<WorkspaceError> kErrorFields[] = {
    msgpack::value_field<&WorkspaceError::code, decode_code_field, nullptr, write_code_field>(
        "code", "enum WorkspaceErrorCode"),
    msgpack::string_field<&WorkspaceError::message>("message"),
    msgpack::bool_field<&WorkspaceError::retryable>("retryable"),
};
const msgpack::RecordSpec<WorkspaceError> kErrorSpec{"struct WorkspaceError",
                                                     "struct WorkspaceError with 3 elements",
                                                     kErrorFields, msgpack::kWorkspaceRecordPolicy};

Result<WorkspaceResult> decode_result_field(Reader& r) { return decode_workspace_result(r); }
// A payload its kind's row cannot write is an internal fault, kept on the writer.
void write_result_field(Writer& w, const WorkspaceResult& result) {
  // A field writer returns void, so the error cannot be passed up directly;
  // `write_workspace_response_envelope` collects it through the writer's status.
  if (Status written = write_workspace_result(w, result, workspace_response_codecs()); !written)
    w.fail(std::move(written).error());
}

const msgpack::Field<WorkspaceResponseEnvelope> kEnvelopeFields[] = {
    msgpack::string_field<&WorkspaceResponseEnvelope::request_id>("request_id"),
    msgpack::string_field<&WorkspaceResponseEnvelope::project_id>("project_id"),
    msgpack::value_field<&WorkspaceResponseEnvelope::result, decode_result_field, nullptr,
                         write_result_field>("result", "enum Result"),
};
const msgpack::RecordSpec<WorkspaceResponseEnvelope> kEnvelopeSpec{
    "struct WorkspaceResponseEnvelope", "struct WorkspaceResponseEnvelope with 3 elements",
    kEnvelopeFields, msgpack::kWorkspaceRecordPolicy};

// Turns a table index into its enum member and passes errors on unchanged. The cast is sound only
// while the table's names follow the enum's order.
template <class Enum>
Result<Enum> as_enum(Result<std::size_t> index) {
  QM_TRY_ASSIGN(std::size_t i, std::move(index));
  return static_cast<Enum>(i);
}

}  // namespace

const msgpack::EnumTable& workspace_error_code_table() {
  // Built on first call, so it is usable whatever order static objects in other source files are
  // initialised in.
  static const msgpack::EnumTable table{"WorkspaceErrorCode", enum_names::kWorkspaceErrorCode,
                                        "enum WorkspaceErrorCode"};
  return table;
}

const msgpack::EnumTable& workspace_response_kind_table() {
  static const msgpack::EnumTable table{"WorkspaceResponse", enum_names::kWorkspaceResponseKind,
                                        kUnionText};
  return table;
}

std::string_view workspace_response_kind_name(WorkspaceResponseKind kind) {
  return enum_names::kWorkspaceResponseKind[static_cast<std::size_t>(kind)];
}

const WorkspaceResponseCodecs& workspace_response_codecs() {
  // The lambda runs once, and callers see the table only after the `ack` row and the payload rows
  // are both in place.
  static const WorkspaceResponseCodecs rows = [] {
    WorkspaceResponseCodecs out = make_codecs();
    fill_workspace_payload_codecs(out);
    return out;
  }();
  return rows;
}

// ---- Writing ----

Status write_workspace_response(Writer& w, const WorkspaceResponse& response,
                                const WorkspaceResponseCodecs& codecs) {
  const WorkspaceResponseKind kind = response.kind();
  const std::string_view name = workspace_response_kind_name(kind);
  // `ack` is written as its tag alone, with no content key. It must return here, since its row has
  // no writer and would otherwise fail as a missing codec.
  if (kind == WorkspaceResponseKind::kAck) {
    w.adjacent_tag(kTagKey, name, std::nullopt);
    return {};
  }
  const WorkspaceResponseKindCodec& row = codec_of(codecs, kind);
  // Checked before the tag goes out, so a missing codec does not leave a kind without its value.
  // Through `write_workspace_result`, the "Ok" tag has already been written by then.
  if (!row.write) return base::fail(no_codec(kind));
  w.adjacent_tag(kTagKey, name, kContentKey);
  return row.write(w, response.payload);
}

void write_workspace_error(Writer& w, const WorkspaceError& error) {
  msgpack::write_record(w, kErrorSpec, error);
}

Status write_workspace_result(Writer& w, const WorkspaceResult& result,
                              const WorkspaceResponseCodecs& codecs) {
  // The alternatives are distinct types, so anything that is not an error is taken as the response
  // below.
  if (const auto* error = std::get_if<WorkspaceError>(&result)) {
    w.variant_tag("Err");
    write_workspace_error(w, *error);
    return {};
  }
  w.variant_tag("Ok");
  return write_workspace_response(w, std::get<WorkspaceResponse>(result), codecs);
}

Status write_workspace_result_field(Writer& w, const WorkspaceResult& result,
                                    const WorkspaceResponseCodecs& codecs) {
  w.key("result");
  return write_workspace_result(w, result, codecs);
}

Status write_workspace_response_envelope(Writer& w, const WorkspaceResponseEnvelope& envelope) {
  // Record writing returns nothing; the status on the next line is how a failed result field
  // reaches the caller.
  msgpack::write_record(w, kEnvelopeSpec, envelope);
  return w.status();
}

// ---- Reading ----

Result<WorkspaceResponseEnvelope> decode_workspace_response_envelope(Reader& r) {
  return msgpack::decode_record(r, kEnvelopeSpec);
}

Result<WorkspaceError> decode_workspace_error(Reader& r) {
  return msgpack::decode_record(r, kErrorSpec);
}

Result<WorkspaceErrorCode> decode_workspace_error_code(Reader& r) {
  return as_enum<WorkspaceErrorCode>(msgpack::read_unit_enum(r, workspace_error_code_table()));
}

Result<WorkspaceResult> decode_workspace_result(Reader& r) {
  QM_TRY_ASSIGN(Head head, r.read_head());
  // Without a map there can be no payload, so this branch always fails. The identifier is still
  // resolved first so that the more exact error wins: a bare "Ok" is a variant lacking its data,
  // while a bare "Nope" is an unknown variant.
  if (head.family != Family::kMap) {
    QM_TRY(result_variant_from_head(r, head));
    return base::fail(msgpack::bare_data_variant(false));
  }
  // Exactly one entry is accepted; an empty map or one holding both "Ok" and "Err" is refused
  // before any key is read.
  if (head.length != 1) return base::fail(msgpack::length_mismatch(head.length));
  QM_TRY(r.enter());
  QM_TRY_ASSIGN(std::size_t variant, identify_result_variant_from_stream(r));
  WorkspaceResult out;
  // The identifier yields only 0 or 1, so the else branch is `Err`. A response is decoded here
  // with the program's codec table, through the default argument.
  if (variant == 0) {
    QM_TRY_ASSIGN(out, decode_workspace_response(r));
  } else {
    QM_TRY_ASSIGN(out, decode_workspace_error(r));
  }
  r.leave();
  return out;
}

Result<WorkspaceResponse> decode_workspace_response(Reader& r,
                                                    const WorkspaceResponseCodecs& codecs) {
  // The union object only borrows `codecs` and lives until this call returns.
  return msgpack::decode_adjacently_tagged(r, ResponseUnion{codecs});
}

Status decode_workspace_response_from_byte_seq(std::span<const std::uint8_t> bytes,
                                               const WorkspaceResponseCodecs& codecs) {
  return msgpack::decode_adjacently_tagged_byte_seq(bytes, ResponseUnion{codecs});
}

Result<WorkspaceResponseKind> read_workspace_response_kind_value(Reader& r) {
  return as_enum<WorkspaceResponseKind>(
      msgpack::read_unit_enum(r, workspace_response_kind_table()));
}

Result<WorkspaceResponseKind> identify_workspace_response_kind_from_stream(Reader& r) {
  return as_enum<WorkspaceResponseKind>(
      msgpack::identify_variant(r, workspace_response_kind_table()));
}

Result<WorkspaceResponseKind> identify_workspace_response_kind(std::string_view name) {
  const auto& table = workspace_response_kind_table();
  const std::size_t i = table.find(name);
  // `find` signals a missing name by returning the count, so that value must be tested before the
  // cast.
  if (i == table.count()) return base::fail(msgpack::unknown_variant(name, table.names));
  return static_cast<WorkspaceResponseKind>(i);
}

Result<WorkspaceResponseKind> identify_workspace_response_kind_bytes(
    std::span<const std::uint8_t> name) {
  return identify_workspace_response_kind(as_text(name));
}

Result<WorkspaceResponseKind> identify_workspace_response_kind_index(std::uint64_t index) {
  // Compared at 64 bits before narrowing to the one-byte enum; otherwise 256 would wrap to 0 and
  // pass as capabilities.
  if (index >= kWorkspaceResponseKindCount) {
    return base::fail(msgpack::invalid_value(
        Unexpected::of_unsigned(index), msgpack::variant_index_text(kWorkspaceResponseKindCount)));
  }
  return static_cast<WorkspaceResponseKind>(index);
}

Result<WorkspacePayload> decode_workspace_response_value_from_stream(
    WorkspaceResponseKind kind, Reader& r, const WorkspaceResponseCodecs& codecs) {
  const WorkspaceResponseKindCodec& row = codec_of(codecs, kind);
  // A null decoder is reported before the call, and `of_kind` then checks what the row returned.
  // The buffered twin below follows the same steps with its own pointer.
  if (!row.decode) return base::fail(no_codec(kind));
  return of_kind(kind, row.decode(r));
}

Result<WorkspacePayload> decode_workspace_response_value_from_buffered(
    WorkspaceResponseKind kind, const BufferedValue& v, const WorkspaceResponseCodecs& codecs) {
  const WorkspaceResponseKindCodec& row = codec_of(codecs, kind);
  if (!row.decode_buffered) return base::fail(no_codec(kind));
  return of_kind(kind, row.decode_buffered(v));
}

std::size_t identify_workspace_response_envelope_field(std::string_view key_bytes) {
  return msgpack::field_position<WorkspaceResponseEnvelope>(kEnvelopeFields, key_bytes);
}

std::size_t identify_workspace_error_field(std::string_view key_bytes) {
  return msgpack::field_position<WorkspaceError>(kErrorFields, key_bytes);
}

Result<std::size_t> identify_result_variant(std::string_view key_bytes) {
  if (key_bytes == kResultVariants[0]) return std::size_t{0};
  if (key_bytes == kResultVariants[1]) return std::size_t{1};
  // A non-empty `check_utf8` result means malformed text. Such a name cannot be quoted in an
  // unknown-variant error, so the error says only that bytes were found.
  if (base::check_utf8(key_bytes)) {
    return base::fail(
        msgpack::invalid_value(Unexpected::of(Unexpected::Kind::kBytes), kResultVariantsText));
  }
  return base::fail(msgpack::unknown_variant(key_bytes, kResultVariants));
}

Result<std::size_t> identify_result_variant_from_stream(Reader& r) {
  QM_TRY_ASSIGN(Head head, r.read_head());
  return result_variant_from_head(r, head);
}

Result<WorkspaceErrorCode> identify_workspace_error_code(std::string_view name) {
  const auto& table = workspace_error_code_table();
  const std::size_t i = table.find(name);
  if (i == table.count()) return base::fail(msgpack::unknown_variant(name, table.names));
  return static_cast<WorkspaceErrorCode>(i);
}

Result<WorkspaceErrorCode> identify_workspace_error_code_bytes(std::span<const std::uint8_t> name) {
  return identify_workspace_error_code(as_text(name));
}

Result<WorkspaceErrorCode> identify_workspace_error_code_index(std::uint64_t index) {
  const auto& table = workspace_error_code_table();
  // The bound is the table's own count, 14, so index 13 (internal) is the last one accepted.
  if (index >= table.count()) {
    return base::fail(msgpack::invalid_value(Unexpected::of_unsigned(index),
                                             msgpack::variant_index_text(table.count())));
  }
  return static_cast<WorkspaceErrorCode>(index);
}

Result<WorkspaceErrorCode> identify_workspace_error_code_from_stream(Reader& r) {
  return as_enum<WorkspaceErrorCode>(msgpack::identify_variant(r, workspace_error_code_table()));
}

Status decode_workspace_response_envelope_from_byte_seq(std::span<const std::uint8_t> bytes) {
  // The decoded record is dropped; callers learn only whether the bytes were refused and why.
  QM_TRY(msgpack::decode_record_from_byte_seq(bytes, kEnvelopeSpec));
  return {};
}

Status decode_workspace_error_from_byte_seq(std::span<const std::uint8_t> bytes) {
  QM_TRY(msgpack::decode_record_from_byte_seq(bytes, kErrorSpec));
  return {};
}

}  // namespace quillmox::protocol
