#pragma once
// PlainMsg: the one message that travels sealed between the command-line side and the phone app,
// 23 kinds in index order. Every kind is {wire name: payload} (first byte 0x81) except
// `heartbeat`, written as its bare name (0xa9 "heartbeat"); no message begins with 0x00 or 0x01,
// which the payload compression relies on. The decoded kind is exactly the one written: the relay
// transport compares its wire name with the sealed frame's associated data.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/msgpack/enum_table.hpp"
#include "protocol/patch.hpp"
#include "protocol/session_records.hpp"
#include "protocol/snapshot.hpp"
#include "protocol/terminal_stream.hpp"
#include "protocol/transcript.hpp"
#include "protocol/workspace_payload_seam.hpp"

namespace quillmox::protocol {

enum class PlainMsgKind : std::uint8_t {
  kHelloV2,
  kHelloAckV2,
  kProtocolRejectV2,
  kResumeV2,
  kResumeAcceptedV2,
  kProcessExit,
  kTerminalSnapshotV2,
  kTerminalPatchV2,
  kRenderAckV2,
  kRequestSnapshotV2,
  kRequestTranscriptV2,
  kTranscriptChunkV2,
  kInputEventV2,
  kInputAckV2,
  kResizeEventV2,
  kResizeAckV2,
  kTerminalStreamV2,
  kHeartbeat,
  kCliStatus,
  kCliMetadata,
  kWorkspaceRequest,
  kWorkspaceResponse,
  kWorkspaceEvent,
};
inline constexpr std::size_t kPlainMsgKindCount = 23;

namespace enum_names {
inline constexpr std::array<std::string_view, kPlainMsgKindCount> kPlainMsg = {
    "hello_v2",
    "hello_ack_v2",
    "protocol_reject_v2",
    "resume_v2",
    "resume_accepted_v2",
    "process_exit",
    "terminal_snapshot_v2",
    "terminal_patch_v2",
    "render_ack_v2",
    "request_snapshot_v2",
    "request_transcript_v2",
    "transcript_chunk_v2",
    "input_event_v2",
    "input_ack_v2",
    "resize_event_v2",
    "resize_ack_v2",
    "terminal_stream_v2",
    "heartbeat",
    "cli_status",
    "cli_metadata",
    "workspace_request",
    "workspace_response",
    "workspace_event"};
}  // namespace enum_names

namespace enum_tables {
inline constexpr msgpack::EnumTable kPlainMsg{"PlainMsg", enum_names::kPlainMsg, "enum PlainMsg"};
}  // namespace enum_tables

// The keep-alive; it carries nothing.
struct Heartbeat {
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

struct PlainMsg {
  // The alternative's index is the kind's index.
  using Value =
      std::variant<HelloV2, HelloAckV2, ProtocolRejectV2, ResumeV2, ResumeAcceptedV2, ProcessExit,
                   TerminalSnapshotV2, TerminalPatchV2, RenderAckV2, RequestSnapshotV2,
                   RequestTranscriptV2, TranscriptChunkV2, InputEventV2, InputAckV2, ResizeEventV2,
                   ResizeAckV2, TerminalStreamV2, Heartbeat, CliStatus, CliMetadata,
                   WorkspaceRequestEnvelope, WorkspaceResponseEnvelope, WorkspaceEventEnvelope>;
  Value value;

  PlainMsgKind kind() const { return static_cast<PlainMsgKind>(value.index()); }
  std::string_view kind_name() const { return enum_names::kPlainMsg[value.index()]; }
};
static_assert(std::variant_size_v<PlainMsg::Value> == kPlainMsgKindCount);

std::string_view plain_msg_kind_name(PlainMsgKind kind);

// One message, written with the codec's writer (over a buffer or the counting sink).
Status write_plain_msg(Writer& w, const PlainMsg& message);
Result<std::vector<std::uint8_t>> encode_plain_msg(const PlainMsg& message);

// A kind identifier: a wire name (str or bin), or a kind index.
Result<std::size_t> read_plain_msg_kind(Reader& r);
// One message from the start of `input`; bytes after it are not examined. The first error wins
// and no partial message is returned.
Result<PlainMsg> decode_plain_msg(std::span<const std::uint8_t> input);

}  // namespace quillmox::protocol
