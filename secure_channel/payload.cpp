/*
 * Converts an encoded message to the bytes to be sealed and back; the opening side takes no
 * compression flag, so the payload itself must show its form.
 */
#include "secure_channel/payload.hpp"

#include "protocol/compression.hpp"

namespace quillmox::secure_channel {

Bytes frame_plain_payload(Bytes encoded_message, bool compression) {
  if (!compression) return encoded_message;
  return protocol::compress_payload(encoded_message, true);
}

base::Result<Bytes> unframe_plain_payload(ByteView opened) {
  auto payload = protocol::decompress_payload(opened);
  if (!payload)
    return base::fail("failed to decompress PlainMsg payload: " + payload.error().full_text());
  // Copied out, so the result owns its bytes.
  const auto bytes = payload->bytes();
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace quillmox::secure_channel
