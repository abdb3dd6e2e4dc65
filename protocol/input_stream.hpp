#pragma once
// The identity of the peer's input stream: the default identifier, and the tracker a terminal
// core keeps of the stream it follows and the highest contiguous input sequence accepted on it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmox::protocol {

// "legacy": the identifier of a message that names no input stream.
std::string default_input_stream_id();

// How many input streams a tracker knows at once, the followed one included: two devices taking
// the room from each other, each with a stream per app session, fit; the stream left longest ago
// is forgotten first.
inline constexpr std::size_t kKnownInputStreams = 8;

// A stream followed before, with the position it had reached when it was left.
struct InputStreamPosition {
  std::string stream_id;
  std::uint64_t highest_contiguous_seq = 0;

  bool operator==(const InputStreamPosition&) const = default;
};

struct InputTracker {
  std::optional<std::string> stream_id;  // none until a peer names one
  std::uint64_t highest_contiguous_seq = 0;
  // The streams followed before, the one left last at the back. A peer coming back on one of
  // them continues from what was accepted on it, so input taken before it lost the room, whose
  // acknowledgement it never saw, is a duplicate and not taken again.
  std::vector<InputStreamPosition> earlier = {};

  // The identifier followed; "legacy" while none is held.
  std::string_view reported_stream_id() const noexcept {
    return stream_id ? std::string_view(*stream_id) : "legacy";
  }
};

// Adopts `id` unless the tracker already follows exactly these bytes: a stream it knows continues
// from its position, any other starts at 0; the stream left is remembered.
void replace_string_if_changed(InputTracker& tracker, std::string_view id);

// What a resume or resize tells of the peer's input: adopts `id`; on a stream the tracker did not
// know, the position becomes `last_input_ack`, the highest sequence the peer has seen
// acknowledged. On a known stream the tracker's own count stands: an acknowledgement never
// exceeds it, and a claim beyond it would have input that was never taken count as taken.
void raise_acknowledged(InputTracker& tracker, std::string_view id, std::uint64_t last_input_ack);

}  // namespace quillmox::protocol
