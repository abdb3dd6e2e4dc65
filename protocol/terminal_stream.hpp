#pragma once
// A further terminal carried beside the session's main one: `TerminalStreamV2` names the stream
// and holds one `TerminalStreamMessageV2`, one of the main terminal's own messages (written and
// read by the same record routines, under short names) or the stream's `input` and `exit`.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/patch.hpp"
#include "protocol/session_records.hpp"
#include "protocol/snapshot.hpp"

namespace quillmox::protocol {

struct TerminalStreamMessageV2 {
  // The stream's input event: like InputEventV2, but every field is required.
  struct Input {
    std::string input_stream_id;
    std::uint64_t input_seq = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Input&, const Input&) = default;
  };
  // The end of the stream's process, with its exit code when it gave one.
  struct Exit {
    std::optional<std::int32_t> code;
    friend bool operator==(const Exit&, const Exit&) = default;
  };
  // In kind index order: snapshot, patch, render_ack, request_snapshot, resume, resume_accepted,
  // input, input_ack, resize, resize_ack, exit.
  using Value =
      std::variant<TerminalSnapshotV2, TerminalPatchV2, RenderAckV2, RequestSnapshotV2, ResumeV2,
                   ResumeAcceptedV2, Input, InputAckV2, ResizeEventV2, ResizeAckV2, Exit>;
  Value value;

  std::string_view kind_name() const { return enum_names::kTerminalStreamMessageV2[value.index()]; }
  friend bool operator==(const TerminalStreamMessageV2&, const TerminalStreamMessageV2&) = default;
};

struct TerminalStreamV2 {
  std::string stream_id;
  TerminalStreamMessageV2 message;
  friend bool operator==(const TerminalStreamV2&, const TerminalStreamV2&) = default;
};

// {kind: payload}, the record kinds through their own variant writers.
void write_terminal_stream_message(Writer& w, const TerminalStreamMessageV2& message);
// The record: {"stream_id": ..., "message": ...}.
void write_terminal_stream_payload(Writer& w, const TerminalStreamV2& stream);

Result<TerminalStreamMessageV2> decode_terminal_stream_message(Reader& r);
Result<TerminalStreamV2> decode_terminal_stream_payload(Reader& r);

}  // namespace quillmox::protocol
