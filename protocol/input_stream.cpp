#include "protocol/input_stream.hpp"

namespace quillmox::protocol {

std::string default_input_stream_id() { return "legacy"; }

void replace_string_if_changed(InputTracker& tracker, std::string_view id) {
  if (tracker.stream_id && *tracker.stream_id == id) return;
  tracker.stream_id = std::string(id);
  tracker.highest_contiguous_seq = 0;
}

}  // namespace quillmox::protocol
