/*
 * Turns a PlainMsg into MessagePack bytes and back. Encoding visits the variant with KindWriter,
 * which writes the wire name and hands the payload to the writer for its type. Decoding reads the
 * name or index first, then read_payload picks the decoder that matches it. Both directions rest
 * on one numbering: the enum, the name table and the variant's alternatives must stay in the same
 * order, so a new kind needs its place in each, plus an overload and a case here.
 */
#include "protocol/plain_msg.hpp"

#include "protocol/message_sizes.hpp"

namespace quillmox::protocol {
namespace {

// Held as std::size_t because they are compared with the index that identify_variant_from_head
// yields; here 5 and 17.
constexpr std::size_t kProcessExitIndex = static_cast<std::size_t>(PlainMsgKind::kProcessExit);
constexpr std::size_t kHeartbeatIndex = static_cast<std::size_t>(PlainMsgKind::kHeartbeat);

// Writes one kind's payload under its wire name.
struct KindWriter {
  Writer& w;
  // A view into the constant kPlainMsg array, so it stays valid for as long as the visit needs it.
  std::string_view name;

  // For payload writers that do not write the name themselves: the tag must come first, then the
  // payload. It reports success by itself, since a payload writer's outcome is not looked at here;
  // write_plain_msg asks the writer for its status afterwards.
  template <class WritePayload>
  Status entry(WritePayload&& write_payload) const {
    w.variant_tag(name);
    write_payload();
    return {};
  }

  Status operator()(const HelloV2& v) const {
    return entry([&] { write_hello_payload(w, v); });
  }
  Status operator()(const HelloAckV2& v) const {
    return entry([&] { write_hello_ack_payload(w, v); });
  }
  Status operator()(const ProtocolRejectV2& v) const {
    return entry([&] { write_protocol_reject_payload(w, v); });
  }
  Status operator()(const ResumeV2& v) const {
    write_resume_variant(w, name, v);
    return {};
  }
  Status operator()(const ResumeAcceptedV2& v) const {
    write_resume_accepted_variant(w, name, v);
    return {};
  }
  Status operator()(const ProcessExit& v) const {
    return entry([&] { write_process_exit_payload(w, v); });
  }
  Status operator()(const TerminalSnapshotV2& v) const {
    write_terminal_snapshot_variant(w, name, v);
    return {};
  }
  Status operator()(const TerminalPatchV2& v) const {
    // The variant writers take the name and write the whole {name: payload} entry, so a
    // variant_tag before them would put the name out twice.
    write_terminal_patch_variant(w, name, v);
    return {};
  }
  Status operator()(const RenderAckV2& v) const {
    write_render_ack_variant(w, name, v);
    return {};
  }
  Status operator()(const RequestSnapshotV2& v) const {
    write_request_snapshot_variant(w, name, v);
    return {};
  }
  Status operator()(const RequestTranscriptV2& v) const {
    return entry([&] { write_request_transcript_body(w, v); });
  }
  Status operator()(const TranscriptChunkV2& v) const {
    return entry([&] { write_transcript_chunk_body(w, v); });
  }
  Status operator()(const InputEventV2& v) const {
    return entry([&] { write_input_event_payload(w, v); });
  }
  Status operator()(const InputAckV2& v) const {
    write_input_ack_variant(w, name, v);
    return {};
  }
  Status operator()(const ResizeEventV2& v) const {
    write_resize_event_variant(w, name, v);
    return {};
  }
  Status operator()(const ResizeAckV2& v) const {
    write_resize_ack_variant(w, name, v);
    return {};
  }
  Status operator()(const TerminalStreamV2& v) const {
    return entry([&] { write_terminal_stream_payload(w, v); });
  }
  // Read back by the bare identifier branch of decode_plain_msg, not through read_payload.
  Status operator()(const Heartbeat&) const {
    w.str(name);  // the bare name, no map
    return {};
  }
  Status operator()(const CliStatus& v) const {
    return entry([&] { write_cli_status_payload(w, v); });
  }
  Status operator()(const CliMetadata& v) const {
    return entry([&] { write_cli_metadata_payload(w, v); });
  }
  // The workspace envelope writers return a Status of their own, so these overloads pass it on
  // instead of going through entry, which would drop it.
  Status operator()(const WorkspaceRequestEnvelope& v) const {
    w.variant_tag(name);
    return write_workspace_request_envelope(w, v);
  }
  Status operator()(const WorkspaceResponseEnvelope& v) const {
    w.variant_tag(name);
    return write_workspace_response_envelope(w, v);
  }
  Status operator()(const WorkspaceEventEnvelope& v) const {
    w.variant_tag(name);
    return write_workspace_event_envelope(w, v);
  }
};

// The payload's type T selects the variant alternative, so the kind of the result follows from the
// decoder called, not from the index read. This needs each payload type to occur once in
// PlainMsg::Value. An error is moved on unchanged.
template <class T>
Result<PlainMsg> as_message(Result<T> payload) {
  if (!payload) return base::fail(std::move(payload.error()));
  return PlainMsg{std::move(*payload)};
}

// Heartbeat in map form, which KindWriter does not produce but decoding accepts; the content after
// the name still has to be read.
Result<PlainMsg> read_heartbeat_content(Reader& r) {
  QM_TRY(msgpack::read_unit_content(r));
  return PlainMsg{Heartbeat{}};
}

// Expects the reader just past the kind identifier. A case paired with the wrong decoder would
// compile and yield a message of another kind, as as_message goes by type.
Result<PlainMsg> read_payload(Reader& r, PlainMsgKind kind) {
  switch (kind) {
    case PlainMsgKind::kHelloV2: return as_message(decode_hello_payload(r));
    case PlainMsgKind::kHelloAckV2: return as_message(decode_hello_ack_payload(r));
    case PlainMsgKind::kProtocolRejectV2: return as_message(decode_protocol_reject_payload(r));
    case PlainMsgKind::kResumeV2: return as_message(decode_resume_payload(r));
    case PlainMsgKind::kResumeAcceptedV2: return as_message(decode_resume_accepted_payload(r));
    case PlainMsgKind::kProcessExit: return as_message(decode_process_exit_payload(r));
    case PlainMsgKind::kTerminalSnapshotV2: return as_message(decode_terminal_snapshot_payload(r));
    case PlainMsgKind::kTerminalPatchV2: return as_message(decode_terminal_patch_payload(r));
    case PlainMsgKind::kRenderAckV2: return as_message(decode_render_ack_payload(r));
    case PlainMsgKind::kRequestSnapshotV2: return as_message(decode_request_snapshot_payload(r));
    case PlainMsgKind::kRequestTranscriptV2:
      return as_message(decode_request_transcript_payload(r));
    case PlainMsgKind::kTranscriptChunkV2: return as_message(decode_transcript_chunk_payload(r));
    case PlainMsgKind::kInputEventV2: return as_message(decode_input_event_payload(r));
    case PlainMsgKind::kInputAckV2: return as_message(decode_input_ack_payload(r));
    case PlainMsgKind::kResizeEventV2: return as_message(decode_resize_event_payload(r));
    case PlainMsgKind::kResizeAckV2: return as_message(decode_resize_ack_payload(r));
    case PlainMsgKind::kTerminalStreamV2: return as_message(decode_terminal_stream_payload(r));
    case PlainMsgKind::kHeartbeat: return read_heartbeat_content(r);
    case PlainMsgKind::kCliStatus: return as_message(decode_cli_status_payload(r));
    case PlainMsgKind::kCliMetadata: return as_message(decode_cli_metadata_payload(r));
    case PlainMsgKind::kWorkspaceRequest: return as_message(decode_workspace_request_envelope(r));
    case PlainMsgKind::kWorkspaceResponse: return as_message(decode_workspace_response_envelope(r));
    case PlainMsgKind::kWorkspaceEvent: return as_message(decode_workspace_event_envelope(r));
  }
  // Reached only by a value outside the enumerators, such as 23; without a default label,
  // compilers can warn when a new kind has no case.
  return base::fail(base::Error("unknown PlainMsg kind"));
}

}  // namespace

// The kind must be one of the enumerators, as the index is not checked: kProcessExit is 5 and
// gives "process_exit".
std::string_view plain_msg_kind_name(PlainMsgKind kind) {
  return enum_names::kPlainMsg[static_cast<std::size_t>(kind)];
}

Status write_plain_msg(Writer& w, const PlainMsg& message) {
  QM_TRY(std::visit(KindWriter{w, message.kind_name()}, message.value));
  // An overload may return success while the writer has failed, so the writer's own status decides
  // last.
  return w.status();
}

// A size that cannot be counted only skips the reservation; the write still runs and its result
// decides. On failure the bytes written so far are dropped with the buffer.
Result<std::vector<std::uint8_t>> encode_plain_msg(const PlainMsg& message) {
  std::vector<std::uint8_t> out;
  // Counted from the parts (cheap next to writing the cells), so the buffer never grows and
  // copies what it holds.
  if (const std::uint64_t size = plain_msg_encoded_size(message); size != kSizeFailure)
    out.reserve(size);
  Writer w(out);
  QM_TRY(write_plain_msg(w, message));
  return out;
}

// The table is built over the same names KindWriter writes, so the index found converts directly
// to PlainMsgKind.
Result<std::size_t> read_plain_msg_kind(Reader& r) {
  return msgpack::identify_variant(r, enum_tables::kPlainMsg);
}

Result<PlainMsg> decode_plain_msg(std::span<const std::uint8_t> input) {
  Reader r(input);
  msgpack::Head head;
  // This consumes the first head, so the bare branch below must pass it on instead of calling
  // read_plain_msg_kind, which would start at the next one.
  QM_TRY(r.next(head));
  if (head.family == msgpack::Family::kMap) {
    // An empty map or one with two entries is refused before a key is read.
    if (head.length != 1) return base::fail(msgpack::length_mismatch(head.length));
    QM_TRY(r.enter());  // the message's own map is the first of the 1023 levels
    QM_TRY_ASSIGN(std::size_t index, read_plain_msg_kind(r));
    return read_payload(r, static_cast<PlainMsgKind>(index));
  }
  // A bare identifier: only the kind without data may stand alone.
  QM_TRY_ASSIGN(std::size_t index,
                msgpack::identify_variant_from_head(r, head, enum_tables::kPlainMsg));
  if (index == kHeartbeatIndex) return PlainMsg{Heartbeat{}};
  // A known name is still an error when its payload is absent. The flag is true for process_exit
  // alone; a bare "hello_v2" has index 0 and passes false.
  return base::fail(msgpack::bare_data_variant(index == kProcessExitIndex));
}

}  // namespace quillmox::protocol
