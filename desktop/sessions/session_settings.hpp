#pragma once
// The times and limits of a session's threads in one value, so tests can shrink the waits.
#include <chrono>
#include <cstddef>

namespace quillmox::desktop::sessions {

struct SessionThreadSettings {
  // Output pump.
  std::size_t read_buffer_bytes = 16384;
  std::size_t link_window_bytes = 65536;
  // After the output ends, how long the child's exit code is looked for, and how often. A
  // pseudo-terminal's output ends while its child is still exiting: the child closes its side
  // before it can be reaped.
  std::chrono::milliseconds exit_code_wait{1000};
  std::chrono::milliseconds exit_code_poll{2};
  // Pairing-link watcher: 301 polls, one read and one pause each (about a minute).
  unsigned link_file_polls = 301;
  std::chrono::milliseconds link_file_interval{200};
  // Bridge listeners.
  std::chrono::milliseconds accept_pause{50};
  std::chrono::milliseconds receive_timeout{250};
  // A connection that has not shown the bridge token by then is closed; at most this many are
  // served at once (the oldest without the token gives way to a new one).
  std::chrono::milliseconds token_deadline{2000};
  std::size_t most_bridge_connections = 8;
  std::size_t relay_state_longest_line = 65536;
  std::size_t workspace_terminal_longest_line = 524288;
  // How long a command to the project terminal may wait for the child to take it.
  std::chrono::milliseconds command_send_timeout{2000};
  // Project-terminal replay buffer: its bound, and the earliest cut that leaves room for the
  // 11-byte reset prefix.
  std::size_t replay_buffer_bytes = 2097152;
  std::size_t replay_keep_bytes = 2097141;
};

}  // namespace quillmox::desktop::sessions
