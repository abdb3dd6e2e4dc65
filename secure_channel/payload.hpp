#pragma once
// The payload inside a sealed frame: the encoded PlainMsg as it is, or, once the app asked for
// compression, the compression framing (a marker byte, then DEFLATE or the bytes unchanged).
#include "base/result.hpp"
#include "secure_channel/primitives.hpp"

namespace quillmox::secure_channel {

// The bytes to seal for one encoded message: no marker byte unless compression is on.
Bytes frame_plain_payload(Bytes encoded_message, bool compression);

// The encoded message inside an opened payload (either form); a bad DEFLATE body gives
// "failed to decompress PlainMsg payload: {}".
base::Result<Bytes> unframe_plain_payload(ByteView opened);

}  // namespace quillmox::secure_channel
