// Untrusted input into the secure layer: record-file text through the member readers and key
// decoders, and sequences of received data frames through one receiving channel.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.hpp"
#include "pairing/pairing.hpp"
#include "secure_channel/inbound.hpp"

namespace secure_channel = quillmox::secure_channel;
namespace pairing = quillmox::pairing;
namespace protocol = quillmox::protocol;

namespace {

void fuzz_record_text(std::string_view text) {
  for (std::string_view key : {"version", "created_at_unix", "relay", "room", "kind",
                               "cli_private_key", "cli_public_key", "token"}) {
    // Any answer will do; only crashes count.
    (void)pairing::json_u64_field(text, key);
    if (auto value = pairing::json_string_field(text, key)) {
      (void)pairing::decode_pairing_key(key, *value);
      (void)pairing::decode_pairing_token(*value);
    }
  }
}

// Each frame: 1 byte direction, 8 bytes seq, 12 bytes nonce, 1 byte ciphertext length, ciphertext.
void fuzz_frames(const std::uint8_t* data, std::size_t size) {
  secure_channel::SessionKeys keys;
  keys.keys[1].fill(0x42);
  secure_channel::SecureChannel channel("room", keys);
  auto open = [&](const secure_channel::DataFrameFields& frame) {
    return secure_channel::open_by_trial<std::string>(
        keys, frame, [](std::string_view kind, secure_channel::Bytes plain) {
          return quillmox::base::Result<std::optional<std::string>>(
              std::string(plain.begin(), plain.end()) == kind
                  ? std::optional<std::string>(std::string(kind))
                  : std::nullopt);
        });
  };
  std::size_t pos = 0;
  while (size - pos >= 22) {
    secure_channel::DataFrameFields frame;
    frame.room_id = "room";
    frame.direction =
        (data[pos] & 1) ? protocol::Direction::kAppToCli : protocol::Direction::kCliToApp;
    for (int i = 0; i < 8; ++i) frame.seq = (frame.seq << 8) | data[pos + 1 + i];
    frame.nonce = secure_channel::ByteView(data + pos + 9, 12);
    const std::size_t length = std::min<std::size_t>(data[pos + 21], size - pos - 22);
    frame.ciphertext = secure_channel::ByteView(data + pos + 22, length);
    pos += 22 + length;
    auto outcome = secure_channel::accept_data_frame<std::string>(
        channel, protocol::Direction::kAppToCli, frame, open);
    if (std::holds_alternative<quillmox::base::Error>(outcome)) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    fuzz_frames(data + 1, size - 1);
  } else {
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The reader only ever sees valid UTF-8.
    if (quillmox::base::is_valid_utf8(text)) fuzz_record_text(text);
  }
  return 0;
}
