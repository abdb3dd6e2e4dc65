#pragma once
// The desktop's record of a relay session's shared project terminal: the command path to the
// child and a bounded replay buffer of the current shell's output.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/loopback_tcp.hpp"

namespace quillmox::desktop::sessions {

struct WorkspaceTerminalState {
  std::string bridge_token;
  // A handle on the child's current connection, present once it has said "ready".
  std::optional<platform::TcpStream> command_writer;
  // The generation of the connection that gave `command_writer`; present exactly with it.
  std::optional<std::uint64_t> writer_generation;
  // The generation the next accepted connection takes (saturating).
  std::uint64_t connection_generation = 1;
  std::optional<std::string> shell_id;
  std::vector<std::uint8_t> output_buffer;
  // Output chunks accepted since the session started, across shells (saturating).
  std::uint64_t output_seq = 0;
  bool exited = false;
  std::optional<std::int32_t> exit_code;
};

}  // namespace quillmox::desktop::sessions
