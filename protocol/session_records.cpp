/*
 * Encodes and decodes the session messages from constant tables, one per record. Each table entry
 * ties a struct member to its wire key and to the functions that read and write it, and a spec
 * adds the texts that name the record as a whole. The payload writers and decoders hand the same
 * spec to the codec core, so both directions follow one list, and a member without an entry is
 * neither sent nor read. Entry order is also the element order of the array form, so moving an
 * entry changes the wire format. No mutable state is shared here; only the caller's Reader or
 * Writer advances.
 */
#include "protocol/session_records.hpp"

#include "protocol/msgpack/record.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Field;
using msgpack::Head;
using msgpack::RecordSpec;
using msgpack::with_default;

// Values of optional fields, read once their head (not nil) is known.
Result<std::uint64_t> u64_value(Reader& r, const Head& head) {
  // The head has already been taken from the reader, so decoding goes on from it; reading a fresh
  // head here would take bytes that belong to what follows.
  return msgpack::int_from_head<std::uint64_t>(r, head, msgpack::Mismatch::kMarker);
}
// Signed, because its user is the process exit code, which is declared as a signed 32-bit integer.
Result<std::int32_t> i32_value(Reader& r, const Head& head) {
  return msgpack::int_from_head<std::int32_t>(r, head, msgpack::Mismatch::kMarker);
}

// A named function, because optional_field takes the address of a writer for the inner value. It
// receives the unwrapped number, so it has no case for an absent one.
void write_u64_value(Writer& w, const std::uint64_t& value) { w.uint(value); }
// Goes through sint so that a negative code such as -1 keeps its sign.
void write_i32_value(Writer& w, const std::int32_t& value) { w.sint(value); }
// The span only views the event's vector, so passing it here copies none of the input bytes.
void write_bytes_value(Writer& w, std::span<const std::uint8_t> bytes) { w.bytes(bytes); }

// Gives a record that arrived without a stream id the default one, so it can still be matched to a
// stream. It is a template because the hook must take the exact record type; T needs an
// input_stream_id member. Input events, input acks, resizes and resumes share it, which keeps a
// stream left unnamed in one of them the same stream in the others.
template <class T>
void fill_legacy_stream(T& out) {
  out.input_stream_id = default_input_stream_id();
}
// Assigns nullopt outright, so the result does not depend on what the member held before.
template <class T>
void fill_no_project_id(T& out) {
  out.project_id = std::nullopt;
}

// The decoder and the writer in one entry must agree on the wire form, since nothing else links
// them. The last string describes the expected shape rather than the C++ type.
constexpr Field<HelloV2> kHelloFields[] = {
    msgpack::value_field<&HelloV2::protocol_versions, &decode_u16_list, nullptr,
                         &msgpack::write_u16_list>("protocol_versions", "a sequence"),
    msgpack::value_field<&HelloV2::capabilities, &decode_capabilities_lenient, nullptr,
                         &write_capabilities>("capabilities", "a sequence"),
};
// The element count is plain text and not derived from the table: adding a third field means
// changing "2 elements" by hand as well.
constexpr RecordSpec<HelloV2> kHelloSpec{"struct HelloV2", "struct HelloV2 with 2 elements",
                                         kHelloFields};

// Only the member pointer is given to int_field, so the member's declared type sets the integer's
// width. Widening the struct member would therefore also change which numbers the message can
// carry.
constexpr Field<HelloAckV2> kHelloAckFields[] = {
    msgpack::int_field<&HelloAckV2::selected_protocol_version>("selected_protocol_version"),
    msgpack::value_field<&HelloAckV2::capabilities, &decode_capabilities_lenient, nullptr,
                         &write_capabilities>("capabilities", "a sequence"),
};
constexpr RecordSpec<HelloAckV2> kHelloAckSpec{
    "struct HelloAckV2", "struct HelloAckV2 with 2 elements", kHelloAckFields};

// The version list uses the same decoder and writer as the one in the hello, so both keep one wire
// form.
constexpr Field<ProtocolRejectV2> kProtocolRejectFields[] = {
    msgpack::string_field<&ProtocolRejectV2::reason>("reason"),
    msgpack::value_field<&ProtocolRejectV2::supported_versions, &decode_u16_list, nullptr,
                         &msgpack::write_u16_list>("supported_versions", "a sequence"),
};
constexpr RecordSpec<ProtocolRejectV2> kProtocolRejectSpec{
    "struct ProtocolRejectV2", "struct ProtocolRejectV2 with 2 elements", kProtocolRejectFields};

// The defaulted stream id comes first, with two required fields behind it. It can be left out of a
// map, where fields are found by key, but an array needs all three elements, because dropping the
// first would shift the others.
constexpr Field<InputEventV2> kInputEventFields[] = {
    with_default(msgpack::string_field<&InputEventV2::input_stream_id>("input_stream_id"),
                 &fill_legacy_stream<InputEventV2>),
    msgpack::int_field<&InputEventV2::input_seq>("input_seq"),
    msgpack::value_field<&InputEventV2::bytes, &msgpack::decode_bytes_from_stream, nullptr,
                         &write_bytes_value>("bytes", "a sequence"),
};
constexpr RecordSpec<InputEventV2> kInputEventSpec{
    "struct InputEventV2", "struct InputEventV2 with 3 elements", kInputEventFields};

// As with input events, the default helps only the map form. A one-element array [7] would offer 7
// as the stream id and leave the sequence number without a value.
constexpr Field<InputAckV2> kInputAckFields[] = {
    with_default(msgpack::string_field<&InputAckV2::input_stream_id>("input_stream_id"),
                 &fill_legacy_stream<InputAckV2>),
    msgpack::int_field<&InputAckV2::highest_contiguous_input_seq>("highest_contiguous_input_seq"),
};
constexpr RecordSpec<InputAckV2> kInputAckSpec{
    "struct InputAckV2", "struct InputAckV2 with 2 elements", kInputAckFields};

// Both defaulted fields stand after the three required ones, so leaving them off the end shifts
// nothing. With only 5, 120 and 40 given, the result is resize_seq 5, cols 120, rows 40, the
// default stream id and last_input_ack 0. A new required field placed at the end would break this.
constexpr Field<ResizeEventV2> kResizeEventFields[] = {
    msgpack::int_field<&ResizeEventV2::resize_seq>("resize_seq"),
    msgpack::int_field<&ResizeEventV2::cols>("cols"),
    msgpack::int_field<&ResizeEventV2::rows>("rows"),
    with_default(msgpack::string_field<&ResizeEventV2::input_stream_id>("input_stream_id"),
                 &fill_legacy_stream<ResizeEventV2>),
    with_default(
        msgpack::int_field<&ResizeEventV2::last_input_ack>("last_input_ack"),
        +[](ResizeEventV2& out) { out.last_input_ack = 0; }),
};
// The count covers the defaulted fields too: five entries, of which three are required.
constexpr RecordSpec<ResizeEventV2> kResizeEventSpec{
    "struct ResizeEventV2", "struct ResizeEventV2 with 5 elements", kResizeEventFields};

// A record of one field is still a record, so the number travels inside a map or array and not
// bare.
constexpr Field<ResizeAckV2> kResizeAckFields[] = {
    msgpack::int_field<&ResizeAckV2::resize_seq>("resize_seq"),
};
constexpr RecordSpec<ResizeAckV2> kResizeAckSpec{
    "struct ResizeAckV2", "struct ResizeAckV2 with 1 element", kResizeAckFields};

// Positionally all five elements are needed: the default stream id comes before a required field.
constexpr Field<ResumeV2> kResumeFields[] = {
    msgpack::optional_string_field<&ResumeV2::terminal_run_id>("terminal_run_id"),
    msgpack::int_field<&ResumeV2::last_applied_state_seq>("last_applied_state_seq"),
    msgpack::optional_field<&ResumeV2::last_snapshot_id, &u64_value, nullptr, &write_u64_value>(
        "last_snapshot_id"),
    with_default(msgpack::string_field<&ResumeV2::input_stream_id>("input_stream_id"),
                 &fill_legacy_stream<ResumeV2>),
    msgpack::int_field<&ResumeV2::last_input_ack>("last_input_ack"),
};
// As an array, [nil, 9, nil, "a", 4] reads as no run id, state sequence 9, no snapshot id, stream
// "a" and input ack 4. The nils hold the places of absent values and cannot be dropped.
constexpr RecordSpec<ResumeV2> kResumeSpec{"struct ResumeV2", "struct ResumeV2 with 5 elements",
                                           kResumeFields};

// The mode is read and written by separate enum helpers, so a new enumerator has to be known to
// both. The expected text names the enum because the value is not a sequence or a record.
constexpr Field<ResumeAcceptedV2> kResumeAcceptedFields[] = {
    msgpack::value_field<&ResumeAcceptedV2::mode, &decode_resume_accept_mode, nullptr,
                         &write_unit_enum<ResumeAcceptMode>>("mode", "enum ResumeAcceptMode"),
    msgpack::int_field<&ResumeAcceptedV2::target_state_seq>("target_state_seq"),
};
constexpr RecordSpec<ResumeAcceptedV2> kResumeAcceptedSpec{
    "struct ResumeAcceptedV2", "struct ResumeAcceptedV2 with 2 elements", kResumeAcceptedFields};

// The run id is a plain string here, not an optional one as in the resume and the snapshot
// request: an acknowledgement has to say which run it belongs to.
constexpr Field<RenderAckV2> kRenderAckFields[] = {
    msgpack::string_field<&RenderAckV2::terminal_run_id>("terminal_run_id"),
    msgpack::int_field<&RenderAckV2::snapshot_id>("snapshot_id"),
    msgpack::int_field<&RenderAckV2::applied_state_seq>("applied_state_seq"),
};
constexpr RecordSpec<RenderAckV2> kRenderAckSpec{
    "struct RenderAckV2", "struct RenderAckV2 with 3 elements", kRenderAckFields};

// The run id may be nil, so a snapshot can be asked for before any run is known; the reason and
// both dimensions have no default.
constexpr Field<RequestSnapshotV2> kRequestSnapshotFields[] = {
    msgpack::optional_string_field<&RequestSnapshotV2::terminal_run_id>("terminal_run_id"),
    msgpack::value_field<&RequestSnapshotV2::reason, &decode_snapshot_request_reason, nullptr,
                         &write_unit_enum<SnapshotRequestReason>>("reason",
                                                                  "enum SnapshotRequestReason"),
    msgpack::int_field<&RequestSnapshotV2::cols>("cols"),
    msgpack::int_field<&RequestSnapshotV2::rows>("rows"),
};
constexpr RecordSpec<RequestSnapshotV2> kRequestSnapshotSpec{
    "struct RequestSnapshotV2", "struct RequestSnapshotV2 with 4 elements", kRequestSnapshotFields};

// Numbers pass through unscaled, so a cpu_percent_x10 of 125 is sent as 125. Any conversion
// belongs to the code that fills or shows the record.
constexpr Field<CliStatus> kCliStatusFields[] = {
    msgpack::int_field<&CliStatus::cpu_percent_x10>("cpu_percent_x10"),
    msgpack::int_field<&CliStatus::memory_bytes>("memory_bytes"),
    msgpack::int_field<&CliStatus::rx_bytes_per_sec>("rx_bytes_per_sec"),
    msgpack::int_field<&CliStatus::tx_bytes_per_sec>("tx_bytes_per_sec"),
    msgpack::string_field<&CliStatus::process_name>("process_name"),
    msgpack::int_field<&CliStatus::collected_at_unix_ms>("collected_at_unix_ms"),
};
constexpr RecordSpec<CliStatus> kCliStatusSpec{
    "struct CliStatus", "struct CliStatus with 6 elements", kCliStatusFields};

// A missing last element reads as no project id, as a missing key does.
constexpr Field<CliMetadata> kCliMetadataFields[] = {
    msgpack::string_field<&CliMetadata::project_path>("project_path"),
    with_default(msgpack::optional_string_field<&CliMetadata::project_id>("project_id"),
                 &fill_no_project_id<CliMetadata>),
};
// The arrays ["/srv/app"] and ["/srv/app", nil] give the same record, with project_path set and
// project_id empty. The count in the text still names both elements.
constexpr RecordSpec<CliMetadata> kCliMetadataSpec{
    "struct CliMetadata", "struct CliMetadata with 2 elements", kCliMetadataFields};

// The only field is optional, so an unknown exit code is carried as nil and stays distinct from
// code 0.
constexpr Field<ProcessExit> kProcessExitFields[] = {
    msgpack::optional_field<&ProcessExit::code, &i32_value, nullptr, &write_i32_value>("code"),
};
// These texts call the record a variant of PlainMsg, unlike the C++ type name, so renaming the
// struct does not call for changing them.
constexpr RecordSpec<ProcessExit> kProcessExitSpec{
    "struct variant PlainMsg::ProcessExit", "struct variant PlainMsg::ProcessExit with 1 element",
    kProcessExitFields};

}  // namespace

// ---- Writers ----

void write_hello_payload(Writer& w, const HelloV2& hello) {
  msgpack::write_record(w, kHelloSpec, hello);
}
void write_hello_ack_payload(Writer& w, const HelloAckV2& ack) {
  msgpack::write_record(w, kHelloAckSpec, ack);
}
void write_protocol_reject_payload(Writer& w, const ProtocolRejectV2& reject) {
  msgpack::write_record(w, kProtocolRejectSpec, reject);
}
// The stream id is written even when it equals the default, so the receiver does not have to fill
// it in.
void write_input_event_payload(Writer& w, const InputEventV2& event) {
  msgpack::write_record(w, kInputEventSpec, event);
}
void write_input_ack_payload(Writer& w, const InputAckV2& ack) {
  msgpack::write_record(w, kInputAckSpec, ack);
}
void write_resize_event_payload(Writer& w, const ResizeEventV2& event) {
  msgpack::write_record(w, kResizeEventSpec, event);
}
void write_resize_ack_payload(Writer& w, const ResizeAckV2& ack) {
  msgpack::write_record(w, kResizeAckSpec, ack);
}
// Both optional members keep their keys when empty, which gives the map five entries for any
// resume.
void write_resume_payload(Writer& w, const ResumeV2& resume) {
  msgpack::write_record(w, kResumeSpec, resume);
}
void write_resume_accepted_payload(Writer& w, const ResumeAcceptedV2& accepted) {
  msgpack::write_record(w, kResumeAcceptedSpec, accepted);
}
void write_render_ack_payload(Writer& w, const RenderAckV2& ack) {
  msgpack::write_record(w, kRenderAckSpec, ack);
}
void write_request_snapshot_payload(Writer& w, const RequestSnapshotV2& request) {
  msgpack::write_record(w, kRequestSnapshotSpec, request);
}
void write_cli_status_payload(Writer& w, const CliStatus& status) {
  msgpack::write_record(w, kCliStatusSpec, status);
}
void write_cli_metadata_payload(Writer& w, const CliMetadata& metadata) {
  msgpack::write_record(w, kCliMetadataSpec, metadata);
}
void write_process_exit_payload(Writer& w, const ProcessExit& exit) {
  msgpack::write_record(w, kProcessExitSpec, exit);
}

// The tag must come directly before the payload: it supplies the key of the one-entry map, and the
// payload is that key's value. The name comes from the caller, so one payload layout can serve
// under several names.
void write_input_ack_variant(Writer& w, std::string_view name, const InputAckV2& ack) {
  w.variant_tag(name);
  write_input_ack_payload(w, ack);
}
void write_resize_event_variant(Writer& w, std::string_view name, const ResizeEventV2& event) {
  w.variant_tag(name);
  write_resize_event_payload(w, event);
}
void write_resize_ack_variant(Writer& w, std::string_view name, const ResizeAckV2& ack) {
  w.variant_tag(name);
  write_resize_ack_payload(w, ack);
}
// Reuses the payload writer, so the wrapped and bare forms cannot drift apart when the table
// changes.
void write_resume_variant(Writer& w, std::string_view name, const ResumeV2& resume) {
  w.variant_tag(name);
  write_resume_payload(w, resume);
}
void write_resume_accepted_variant(Writer& w, std::string_view name,
                                   const ResumeAcceptedV2& accepted) {
  w.variant_tag(name);
  write_resume_accepted_payload(w, accepted);
}
void write_render_ack_variant(Writer& w, std::string_view name, const RenderAckV2& ack) {
  w.variant_tag(name);
  write_render_ack_payload(w, ack);
}
void write_request_snapshot_variant(Writer& w, std::string_view name,
                                    const RequestSnapshotV2& request) {
  w.variant_tag(name);
  write_request_snapshot_payload(w, request);
}

// ---- Readers ----

Result<std::vector<std::uint16_t>> decode_u16_list(Reader& r) {
  // The reservation stays within 1 MiB of entries: at most 524,288 versions.
  return msgpack::decode_int_list<std::uint16_t>(r, msgpack::Mismatch::kMarker);
}

// Turns the wire value into an enumerator through the enum's table; the field table above uses it
// for the mode, and it is also open to other callers.
Result<ResumeAcceptMode> decode_resume_accept_mode(Reader& r) {
  return read_unit_enum_as<ResumeAcceptMode>(r, enum_tables::kResumeAcceptMode);
}

Result<SnapshotRequestReason> decode_snapshot_request_reason(Reader& r) {
  return read_unit_enum_as<SnapshotRequestReason>(r, enum_tables::kSnapshotRequestReason);
}

// Expects the reader to stand at the record itself. A failure comes back in the Result, and no
// partly filled record is handed out.
Result<HelloV2> decode_hello_payload(Reader& r) { return msgpack::decode_record(r, kHelloSpec); }
Result<HelloAckV2> decode_hello_ack_payload(Reader& r) {
  return msgpack::decode_record(r, kHelloAckSpec);
}
Result<ProtocolRejectV2> decode_protocol_reject_payload(Reader& r) {
  return msgpack::decode_record(r, kProtocolRejectSpec);
}
// Fills in the default stream id when the map has none, so callers need no check of their own for
// a missing key.
Result<InputEventV2> decode_input_event_payload(Reader& r) {
  return msgpack::decode_record(r, kInputEventSpec);
}
Result<InputAckV2> decode_input_ack_payload(Reader& r) {
  return msgpack::decode_record(r, kInputAckSpec);
}
Result<ResizeEventV2> decode_resize_event_payload(Reader& r) {
  return msgpack::decode_record(r, kResizeEventSpec);
}
Result<ResizeAckV2> decode_resize_ack_payload(Reader& r) {
  return msgpack::decode_record(r, kResizeAckSpec);
}
// The stream id may come from the default, but last_input_ack may not: a resume without it is not
// read as acknowledging 0, unlike a resize event.
Result<ResumeV2> decode_resume_payload(Reader& r) { return msgpack::decode_record(r, kResumeSpec); }
Result<ResumeAcceptedV2> decode_resume_accepted_payload(Reader& r) {
  return msgpack::decode_record(r, kResumeAcceptedSpec);
}
Result<RenderAckV2> decode_render_ack_payload(Reader& r) {
  return msgpack::decode_record(r, kRenderAckSpec);
}
Result<RequestSnapshotV2> decode_request_snapshot_payload(Reader& r) {
  return msgpack::decode_record(r, kRequestSnapshotSpec);
}
Result<CliStatus> decode_cli_status_payload(Reader& r) {
  return msgpack::decode_record(r, kCliStatusSpec);
}
Result<CliMetadata> decode_cli_metadata_payload(Reader& r) {
  return msgpack::decode_record(r, kCliMetadataSpec);
}
// A successful result can still hold no code, so callers must check the optional as well as the
// Result.
Result<ProcessExit> decode_process_exit_payload(Reader& r) {
  return msgpack::decode_record(r, kProcessExitSpec);
}

}  // namespace quillmox::protocol
