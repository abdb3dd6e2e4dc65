#pragma once
// The order in which an inbound data frame is tried against the PlainMsg kind names (the kind is
// bound into the AAD, not carried): the app's most frequent kinds first.
#include <array>
#include <string_view>

namespace quillmox::secure_channel {

inline constexpr std::array<std::string_view, 23> kTrialOrder = {
    "terminal_patch_v2",  "input_event_v2",       "render_ack_v2",         "input_ack_v2",
    "heartbeat",          "terminal_snapshot_v2", "resize_event_v2",       "resize_ack_v2",
    "terminal_stream_v2", "request_snapshot_v2",  "request_transcript_v2", "transcript_chunk_v2",
    "resume_v2",          "resume_accepted_v2",   "hello_ack_v2",          "hello_v2",
    "protocol_reject_v2", "cli_status",           "cli_metadata",          "workspace_request",
    "workspace_response", "workspace_event",      "process_exit",
};

}  // namespace quillmox::secure_channel
