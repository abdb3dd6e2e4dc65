#include "protocol/input_stream.hpp"

#include <algorithm>

namespace quillmox::protocol {

std::string default_input_stream_id() { return "legacy"; }

void replace_string_if_changed(InputTracker& tracker, std::string_view id) {
  if (tracker.stream_id && *tracker.stream_id == id) return;
  tracker.stream_id = std::string(id);
  tracker.highest_contiguous_seq = 0;
}

void raise_acknowledged(InputTracker& tracker, std::string_view id, std::uint64_t last_input_ack) {
  replace_string_if_changed(tracker, id);
  tracker.highest_contiguous_seq = std::max(tracker.highest_contiguous_seq, last_input_ack);
}

}  // namespace quillmox::protocol
