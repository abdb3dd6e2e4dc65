/*
 * Declares plain value types for the session messages and the functions that carry them to and
 * from MessagePack. Each record has a payload writer and a payload decoder, which are meant to be
 * used as a pair. Seven of the records also have a variant writer that puts a name in front of the
 * same payload. The decoders begin at the payload, so code reading a named message has to consume
 * the name first and choose the decoder by it. The records own their strings and lists and hold no
 * link to the reader or writer.
 */
#pragma once
// The session records exchanged beside the terminal screen: the hello handshake, input and
// resize events with their acknowledgements, resume, render acknowledgement and snapshot
// requests, and the relay child's status, metadata and process exit. Writers always write the
// map form with every field present (absent optional values as nil); readers take the map,
// positional array and bin forms through the codec core's record tables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/enums.hpp"
#include "protocol/input_stream.hpp"
#include "protocol/msgpack/reader.hpp"
#include "protocol/msgpack/writer.hpp"

namespace quillmox::protocol {

// Equality compares both lists element by element, so the same versions in another order make a
// different hello.
struct HelloV2 {
  std::vector<std::uint16_t> protocol_versions;
  std::vector<Capability> capabilities;
  friend bool operator==(const HelloV2&, const HelloV2&) = default;
};

// Holds one chosen version where the hello offers a list. The initial 0 is only a starting value
// and has to be set before sending.
struct HelloAckV2 {
  std::uint16_t selected_protocol_version = 0;
  std::vector<Capability> capabilities;
  friend bool operator==(const HelloAckV2&, const HelloAckV2&) = default;
};

struct ProtocolRejectV2 {
  std::string reason;
  std::vector<std::uint16_t> supported_versions;
  friend bool operator==(const ProtocolRejectV2&, const ProtocolRejectV2&) = default;
};

// The stream id starts out empty in a record built in code; the default id is filled in only while
// decoding. A sender therefore has to set it.
struct InputEventV2 {
  std::string input_stream_id;
  std::uint64_t input_seq = 0;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const InputEventV2&, const InputEventV2&) = default;
};

// The sequence number counts within the named stream, so the two members have to be read together.
struct InputAckV2 {
  std::string input_stream_id;
  std::uint64_t highest_contiguous_input_seq = 0;
  friend bool operator==(const InputAckV2&, const InputAckV2&) = default;
};

// The last two members may be missing on the wire and then become the default stream and 0. A
// last_input_ack of 0 can thus mean either a sent 0 or no value.
struct ResizeEventV2 {
  std::uint64_t resize_seq = 0;
  // Columns and rows are unsigned 16-bit, so 65,535 is the largest size that fits; a wider value
  // must be checked before it is assigned, as the conversion would wrap 65,536 to 0.
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string input_stream_id;
  std::uint64_t last_input_ack = 0;
  friend bool operator==(const ResizeEventV2&, const ResizeEventV2&) = default;
};

struct ResizeAckV2 {
  std::uint64_t resize_seq = 0;
  friend bool operator==(const ResizeAckV2&, const ResizeAckV2&) = default;
};

// An empty optional means the sender has no such run or snapshot, which differs from an empty
// string or a snapshot id of 0.
struct ResumeV2 {
  std::optional<std::string> terminal_run_id;
  std::uint64_t last_applied_state_seq = 0;
  std::optional<std::uint64_t> last_snapshot_id;
  std::string input_stream_id;
  std::uint64_t last_input_ack = 0;
  friend bool operator==(const ResumeV2&, const ResumeV2&) = default;
};

// A default-constructed record already says kUpToDate, so a sender that forgets to set the mode
// still produces a valid message with that meaning.
struct ResumeAcceptedV2 {
  ResumeAcceptMode mode = ResumeAcceptMode::kUpToDate;
  std::uint64_t target_state_seq = 0;
  friend bool operator==(const ResumeAcceptedV2&, const ResumeAcceptedV2&) = default;
};

struct RenderAckV2 {
  std::string terminal_run_id;
  std::uint64_t snapshot_id = 0;
  std::uint64_t applied_state_seq = 0;
  friend bool operator==(const RenderAckV2&, const RenderAckV2&) = default;
};

// The reason starts as kSeqGap, so other causes must be set explicitly. The size travels with the
// request and is not taken from an earlier resize event.
struct RequestSnapshotV2 {
  std::optional<std::string> terminal_run_id;
  SnapshotRequestReason reason = SnapshotRequestReason::kSeqGap;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const RequestSnapshotV2&, const RequestSnapshotV2&) = default;
};

struct CliStatus {
  std::uint16_t cpu_percent_x10 = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t rx_bytes_per_sec = 0;
  std::uint64_t tx_bytes_per_sec = 0;
  std::string process_name;
  std::uint64_t collected_at_unix_ms = 0;
  friend bool operator==(const CliStatus&, const CliStatus&) = default;
};

// The project id is optional both as a value and as a wire element; the path is required.
struct CliMetadata {
  std::string project_path;
  std::optional<std::string> project_id;
  friend bool operator==(const CliMetadata&, const CliMetadata&) = default;
};

// The payload of the `process_exit` message: the agent's exit code, absent when unknown.
struct ProcessExit {
  // Code 0 is a known exit code, so test has_value() and not the number to learn whether the code
  // is known.
  std::optional<std::int32_t> code;
  friend bool operator==(const ProcessExit&, const ProcessExit&) = default;
};

// ---- Writers: payloads (the record's map) ----
void write_hello_payload(Writer& w, const HelloV2& hello);
void write_hello_ack_payload(Writer& w, const HelloAckV2& ack);
void write_protocol_reject_payload(Writer& w, const ProtocolRejectV2& reject);
void write_input_event_payload(Writer& w, const InputEventV2& event);
void write_input_ack_payload(Writer& w, const InputAckV2& ack);
void write_resize_event_payload(Writer& w, const ResizeEventV2& event);
void write_resize_ack_payload(Writer& w, const ResizeAckV2& ack);
void write_resume_payload(Writer& w, const ResumeV2& resume);
void write_resume_accepted_payload(Writer& w, const ResumeAcceptedV2& accepted);
void write_render_ack_payload(Writer& w, const RenderAckV2& ack);
void write_request_snapshot_payload(Writer& w, const RequestSnapshotV2& request);
void write_cli_status_payload(Writer& w, const CliStatus& status);
void write_cli_metadata_payload(Writer& w, const CliMetadata& metadata);
void write_process_exit_payload(Writer& w, const ProcessExit& exit);

// ---- Writers: one-entry maps {name: payload}, under the message's or the stream's name ----
void write_input_ack_variant(Writer& w, std::string_view name, const InputAckV2& ack);
void write_resize_event_variant(Writer& w, std::string_view name, const ResizeEventV2& event);
void write_resize_ack_variant(Writer& w, std::string_view name, const ResizeAckV2& ack);
void write_resume_variant(Writer& w, std::string_view name, const ResumeV2& resume);
void write_resume_accepted_variant(Writer& w, std::string_view name,
                                   const ResumeAcceptedV2& accepted);
void write_render_ack_variant(Writer& w, std::string_view name, const RenderAckV2& ack);
void write_request_snapshot_variant(Writer& w, std::string_view name,
                                    const RequestSnapshotV2& request);

// ---- Readers ----
// A list of versions: an array of u16, or a bin giving one version per byte.
Result<std::vector<std::uint16_t>> decode_u16_list(Reader& r);
// The two enum readers take a single value, not a whole record, and report failure through the
// Result.
Result<ResumeAcceptMode> decode_resume_accept_mode(Reader& r);
Result<SnapshotRequestReason> decode_snapshot_request_reason(Reader& r);

// Each decoder handles one record type and does not detect which message it was given; that choice
// is the caller's.
Result<HelloV2> decode_hello_payload(Reader& r);
Result<HelloAckV2> decode_hello_ack_payload(Reader& r);
Result<ProtocolRejectV2> decode_protocol_reject_payload(Reader& r);
Result<InputEventV2> decode_input_event_payload(Reader& r);
Result<InputAckV2> decode_input_ack_payload(Reader& r);
Result<ResizeEventV2> decode_resize_event_payload(Reader& r);
Result<ResizeAckV2> decode_resize_ack_payload(Reader& r);
Result<ResumeV2> decode_resume_payload(Reader& r);
Result<ResumeAcceptedV2> decode_resume_accepted_payload(Reader& r);
Result<RenderAckV2> decode_render_ack_payload(Reader& r);
Result<RequestSnapshotV2> decode_request_snapshot_payload(Reader& r);
Result<CliStatus> decode_cli_status_payload(Reader& r);
Result<CliMetadata> decode_cli_metadata_payload(Reader& r);
Result<ProcessExit> decode_process_exit_payload(Reader& r);

}  // namespace quillmox::protocol
