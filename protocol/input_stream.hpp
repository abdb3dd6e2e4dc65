#pragma once
// The identity of the peer's input stream: the default identifier, and the tracker a terminal
// core keeps of the stream it follows and the highest contiguous input sequence accepted on it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmox::protocol {

// "legacy": the identifier of a message that names no input stream.
std::string default_input_stream_id();

struct InputTracker {
  std::optional<std::string> stream_id;  // none until a peer names one
  std::uint64_t highest_contiguous_seq = 0;

  // The identifier followed; "legacy" while none is held.
  std::string_view reported_stream_id() const noexcept {
    return stream_id ? std::string_view(*stream_id) : "legacy";
  }
};

// Adopts `id` unless the tracker already holds exactly these bytes; adopting restarts the
// sequence at 0.
void replace_string_if_changed(InputTracker& tracker, std::string_view id);

// What a resume or resize tells of the peer's input: adopts `id`, then raises the position to
// `last_input_ack`, the highest sequence the peer has seen acknowledged.
void raise_acknowledged(InputTracker& tracker, std::string_view id, std::uint64_t last_input_ack);

}  // namespace quillmox::protocol
