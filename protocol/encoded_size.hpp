#pragma once
// Exact encoded sizes, counted by the writers themselves over a counting sink. A size is the
// exact length of the encoding, or kSizeFailure (over every budget) when counting failed.
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "protocol/enums.hpp"

namespace quillmox::protocol {

inline constexpr std::uint64_t kSizeFailure = std::numeric_limits<std::uint64_t>::max();

// The encoded length of an OuterFrame data frame with these fields and a ciphertext of
// `ciphertext_length` bytes, without the ciphertext at hand. kSizeFailure for a length of 2^32
// or more, a failed count and on overflow.
std::uint64_t predict_data_frame_size(std::string_view room_id, Direction direction,
                                      std::uint64_t seq, std::span<const std::uint8_t, 12> nonce,
                                      std::uint64_t ciphertext_length);

}  // namespace quillmox::protocol
