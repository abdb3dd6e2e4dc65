#pragma once
// The renderer conversation: acknowledgements that release retained patches, a resume answered by
// nothing, a replay of retained patches or a fresh snapshot, the resize the app asks for (always
// answered with an acknowledgement and a snapshot) and the local resize (which sends nothing).
#include <cstdint>
#include <span>
#include <vector>

#include "terminal_mirror/terminal_core.hpp"
#include "protocol/plain_msg.hpp"

namespace quillmox::terminal_mirror {

// Drops the retained patches the renderer has applied; an ack for another run or snapshot is
// ignored.
void apply_render_ack(TerminalCore& core, const protocol::RenderAckV2& ack);

// Nothing when the renderer is up to date, the retained patches it misses (merged where they fit
// together) when they can be replayed safely, else snapshot messages with reset_app_cache set.
CoreResult<std::vector<protocol::PlainMsg>> resume_terminal_stream(
    TerminalCore& core, const protocol::ResumeV2& resume);

// The ResumeAcceptedV2 sent ahead of a resume's answer: its mode follows from the messages
// (a snapshot, else a patch, else nothing) and its target is the core's state seq after them.
protocol::ResumeAcceptedV2 resume_accepted_for(const TerminalCore& core,
                                               std::span<const protocol::PlainMsg> answer);

// Clamps the asked size, resizes the model when it changed, and answers resize_ack_v2 followed by
// full snapshot messages, also for the same size. The screen stays resized when the snapshot fails.
CoreResult<std::vector<protocol::PlainMsg>> apply_remote_resize(
    TerminalCore& core, const protocol::ResizeEventV2& event, bool reset_app_cache);

// The local console's size: a new size starts a new snapshot id at state seq 0 with no retained
// patches, so a renderer that comes back resumes with a snapshot. Nothing is sent.
void resize_terminal_core(TerminalCore& core, base::TerminalGrid grid);

}  // namespace quillmox::terminal_mirror
