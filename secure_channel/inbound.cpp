/*
 * Checks a data frame's nonce against its direction and sequence number, and counts the bad frames
 * tolerated before a direction is synced.
 */
#include "secure_channel/inbound.hpp"

#include <algorithm>

namespace quillmox::secure_channel {

base::Status check_frame_nonce(const DataFrameFields& frame) {
  const Nonce expected = secure_frame_nonce(frame.direction, frame.seq);
  if (!std::equal(frame.nonce.begin(), frame.nonce.end(), expected.begin(), expected.end())) {
    return base::fail("secure data nonce does not match direction and sequence");
  }
  return {};
}

std::optional<base::Error> book_bad_frame(SecureChannel& channel, Direction direction,
                                          base::Error error) {
  const std::size_t d = direction_index(direction);
  // Tested before counting: with 127 booked one more is dropped, with 128 the error comes back.
  if (channel.synced[d] || channel.bad_frames[d] >= kMaxSkippedBadFrames) return error;
  ++channel.bad_frames[d];
  return std::nullopt;
}

}  // namespace quillmox::secure_channel
