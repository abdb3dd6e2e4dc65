/*
 * Keeps an input position per stream while peers switch between streams. The followed stream's
 * position is live in highest_contiguous_seq; those of streams left behind wait in earlier. A
 * switch takes the new stream's position out, stores the old one and only then overwrites the live
 * fields.
 */
#include "protocol/input_stream.hpp"

#include <algorithm>
#include <utility>

namespace quillmox::protocol {
namespace {

bool follows(const InputTracker& tracker, std::string_view id) {
  return tracker.stream_id && *tracker.stream_id == id;
}

std::vector<InputStreamPosition>::iterator find_earlier(InputTracker& tracker,
                                                        std::string_view id) {
  return std::find_if(tracker.earlier.begin(), tracker.earlier.end(),
                      [id](const InputStreamPosition& known) { return known.stream_id == id; });
}

// The position reached on `id` before, taken out of the remembered ones; 0 for a stream not known.
std::uint64_t take_earlier_position(InputTracker& tracker, std::string_view id) {
  const auto found = find_earlier(tracker, id);
  if (found == tracker.earlier.end()) return 0;
  const std::uint64_t position = found->highest_contiguous_seq;
  tracker.earlier.erase(found);
  return position;
}

void remember_followed(InputTracker& tracker) {
  if (!tracker.stream_id) return;
  tracker.earlier.push_back({std::move(*tracker.stream_id), tracker.highest_contiguous_seq});
  // The followed stream takes one of the eight places, so at most seven stay here.
  if (tracker.earlier.size() >= kKnownInputStreams) tracker.earlier.erase(tracker.earlier.begin());
}

}  // namespace

std::string default_input_stream_id() { return "legacy"; }

void replace_string_if_changed(InputTracker& tracker, std::string_view id) {
  if (follows(tracker, id)) return;
  // Taken before the old stream is stored: with seven remembered, storing first would evict the
  // oldest, which may be the very one returning, and it would restart at 0.
  const std::uint64_t position = take_earlier_position(tracker, id);
  remember_followed(tracker);
  tracker.stream_id = std::string(id);
  tracker.highest_contiguous_seq = position;
}

void raise_acknowledged(InputTracker& tracker, std::string_view id, std::uint64_t last_input_ack) {
  // Asked before the switch, because afterwards `id` is the followed stream in either case.
  const bool known = follows(tracker, id) || find_earlier(tracker, id) != tracker.earlier.end();
  replace_string_if_changed(tracker, id);
  if (!known) tracker.highest_contiguous_seq = last_input_ack;
}

}  // namespace quillmox::protocol
