#pragma once
// The outbound half of a secure channel, apart from the envelope codec: one payload becomes one
// data frame with the direction's next sequence number. The size is predicted before anything is
// sealed, the number is spent only once sealing succeeded, and the encoded length must equal the
// prediction.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cli/relay/secure/inbound.hpp"
#include "cli/relay/secure/secure_channel.hpp"

namespace quillmox::cli::relay {

// `predict(fields, ciphertext_length)` is the exact encoded size of the data frame (the largest
// u64 when it cannot be computed); `encode(fields)` gives its bytes. `kind` is the payload's
// PlainMsg kind name, bound into the AAD.
template <class Predict, class Encode>
base::Result<Bytes> seal_data_frame(SecureChannel& channel, Direction direction, std::string_view kind,
                                    ByteView payload, std::uint64_t max_frame_bytes, Predict&& predict,
                                    Encode&& encode) {
  const std::size_t d = direction_index(direction);
  const std::uint64_t seq = channel.next_send_seq[d];
  if (seq == UINT64_MAX) return base::fail("sequence number overflow");
  const Nonce nonce = secure_frame_nonce(direction, seq);
  DataFrameFields fields{channel.room_id, direction, seq, nonce, {}};
  const std::uint64_t predicted = predict(fields, static_cast<std::uint64_t>(payload.size()) + kTagSize);
  if (predicted > max_frame_bytes) {
    return base::fail("encoded relay frame exceeds " + std::to_string(max_frame_bytes) + " bytes: " +
                      std::to_string(predicted));
  }
  auto sealed = seal_payload(channel.keys, direction, channel.room_id, seq, kind, payload);
  if (!sealed) return base::fail("failed to encrypt PlainMsg", to_error(sealed.error()));
  channel.next_send_seq[d] = seq + 1;  // spent from here on, whatever follows
  fields.ciphertext = *sealed;
  base::Result<Bytes> encoded = encode(fields);
  if (!encoded) return base::fail("failed to encode secure relay frame", std::move(encoded).error());
  if (encoded->size() != predicted) {
    return base::fail("secure relay frame length prediction mismatch: predicted " + std::to_string(predicted) +
                      ", encoded " + std::to_string(encoded->size()));
  }
  return std::move(*encoded);
}

}  // namespace quillmox::cli::relay
