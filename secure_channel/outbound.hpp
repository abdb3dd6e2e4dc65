#pragma once
// The outbound half of a secure channel, apart from the envelope codec: one payload becomes one
// data frame with the direction's next sequence number. The size is predicted before anything is
// sealed, the number is spent only once sealing succeeded, and the encoded length must equal the
// prediction.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "secure_channel/inbound.hpp"
#include "secure_channel/secure_channel.hpp"

namespace quillmox::secure_channel {

// Why sealing failed: `kTooLarge` (the size check, before any sequence number is spent) can be
// told from every other failure without reading the text.
enum class SealErrorKind : std::uint8_t { kOther, kTooLarge };

struct SealError {
  SealErrorKind kind = SealErrorKind::kOther;
  base::Error error;
  std::uint64_t predicted = 0;  // kTooLarge: the frame's exact size
  std::uint64_t limit = 0;      // kTooLarge: the limit it exceeds
};

template <class T>
using SealResult = base::Result<T, SealError>;

inline tl::unexpected<SealError> seal_failure(base::Error error) {
  return tl::unexpected(SealError{SealErrorKind::kOther, std::move(error)});
}

// `predict(fields, ciphertext_length)` is the exact encoded size of the data frame (the largest
// u64 when it cannot be computed); `encode(fields)` gives its bytes. `kind` is the payload's
// PlainMsg kind name, bound into the AAD.
template <class Predict, class Encode>
SealResult<Bytes> seal_data_frame_checked(SecureChannel& channel, Direction direction,
                                          std::string_view kind, ByteView payload,
                                          std::uint64_t max_frame_bytes, Predict&& predict,
                                          Encode&& encode) {
  const std::size_t d = direction_index(direction);
  const std::uint64_t seq = channel.next_send_seq[d];
  if (seq == UINT64_MAX) return seal_failure(base::Error("sequence number overflow"));
  const Nonce nonce = secure_frame_nonce(direction, seq);
  DataFrameFields fields{channel.room_id, direction, seq, nonce, {}};
  const std::uint64_t predicted =
      predict(fields, static_cast<std::uint64_t>(payload.size()) + kTagSize);
  if (predicted > max_frame_bytes) {
    return tl::unexpected(
        SealError{SealErrorKind::kTooLarge,
                  base::Error("encoded relay frame exceeds " + std::to_string(max_frame_bytes) +
                              " bytes: " + std::to_string(predicted)),
                  predicted, max_frame_bytes});
  }
  auto sealed = seal_payload(channel.keys, direction, channel.room_id, seq, kind, payload);
  if (!sealed)
    return seal_failure(base::Error("failed to encrypt PlainMsg", to_error(sealed.error())));
  channel.next_send_seq[d] = seq + 1;  // spent from here on, whatever follows
  fields.ciphertext = *sealed;
  base::Result<Bytes> encoded = encode(fields);
  if (!encoded)
    return seal_failure(
        base::Error("failed to encode secure relay frame", std::move(encoded).error()));
  if (encoded->size() != predicted) {
    return seal_failure(base::Error("secure relay frame length prediction mismatch: predicted " +
                                    std::to_string(predicted) + ", encoded " +
                                    std::to_string(encoded->size())));
  }
  return std::move(*encoded);
}

// The same with the failure as a plain error.
template <class Predict, class Encode>
base::Result<Bytes> seal_data_frame(SecureChannel& channel, Direction direction,
                                    std::string_view kind, ByteView payload,
                                    std::uint64_t max_frame_bytes, Predict&& predict,
                                    Encode&& encode) {
  SealResult<Bytes> sealed =
      seal_data_frame_checked(channel, direction, kind, payload, max_frame_bytes,
                              std::forward<Predict>(predict), std::forward<Encode>(encode));
  if (!sealed) return base::fail(std::move(sealed.error().error));
  return std::move(*sealed);
}

}  // namespace quillmox::secure_channel
