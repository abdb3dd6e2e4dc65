#pragma once
// The desktop's record of a relay session's shared project terminal. Its content (the replay
// buffer and the attachment) comes with the project-terminal bridge; the session table only
// holds the cell.
namespace quillmox::desktop::sessions {

struct WorkspaceTerminalState {};

}  // namespace quillmox::desktop::sessions
