// Prints fixed inputs and this implementation's outputs as one JSON object (bytes in hex), for
// crosscheck.mjs to recompute with node:crypto and @msgpack/msgpack.
#include <cstdio>
#include <string>
#include <string_view>

#include "secure_channel/constants.hpp"
#include "secure_channel/secure_frames.hpp"
#include "secure_channel/secure_session.hpp"
#include "secure_channel/tests/hex.hpp"

namespace relay = quillmox::secure_channel;
using relay::testing::to_hex;

namespace {

// Byte i is first + step * i, cut to eight bits, so the values wrap: fixed_key(0x83, 13) has 131 +
// 130 = 261 at index 10, stored as 5. Fixed inputs keep the printed vectors the same from run to
// run.
relay::Key32 fixed_key(std::uint8_t first, std::uint8_t step) {
  relay::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + step * i);
  return k;
}

// `last` leaves out the trailing comma, which JSON does not allow after the final member. The name
// goes in unescaped, so it must hold no quotes or backslashes; the hex value needs no escaping.
std::string field(std::string_view name, relay::ByteView bytes, bool last = false) {
  return "  \"" + std::string(name) + "\": \"" + to_hex(bytes) + (last ? "\"\n" : "\",\n");
}

}  // namespace

int main() {
  const std::string room = "q1Mox-room_ID0ab";
  const relay::Bytes token = relay::testing::counting(0xA0, 16);
  const relay::Key32 cli_private = fixed_key(0x11, 7);
  const relay::Key32 app_private = fixed_key(0x83, 13);
  const relay::Key32 cli_salt = fixed_key(0x05, 3);
  const relay::Key32 app_salt = fixed_key(0xF0, 5);
  const std::uint64_t seq = 0x0000012345678980ULL;  // nonce bytes of 0x80 and above
  const quillmox::protocol::PlainMsg message{
      quillmox::protocol::InputEventV2{"legacy", 7, {0x1B, 0x5B, 0x41}}};
  // The same kind string is used for sealing and for the AAD printed below, so the two cannot
  // drift apart.
  const std::string kind(message.kind_name());
  auto plaintext = quillmox::protocol::encode_plain_msg(message);
  if (!plaintext) return 1;

  auto cli_public = relay::x25519_public_key(cli_private);
  auto app_public = relay::x25519_public_key(app_private);
  if (!cli_public || !app_public) return 1;
  // The session stands for the CLI end. The app's private key never enters it; that key yields the
  // app's public key and is printed, so the key agreement can be recomputed from either side.
  const relay::SecureSession session(room, token, cli_private, *cli_public, cli_salt);
  const quillmox::protocol::PeerJoinedFrame join{
      relay::Role::kApp, *app_public,
      relay::pairing_token_proof(token, room, relay::Role::kApp, *app_public, app_salt), app_salt};
  // The result has two layers: an error means the join was refused, while an empty optional means
  // the frame was no app join. Both end the run here, with different text on stderr.
  auto joined = relay::accept_app_peer_join(session, quillmox::protocol::OuterFrame{join});
  if (!joined || !*joined) {
    std::fprintf(stderr, "%s\n", joined ? "no keys" : joined.error().full_text().c_str());
    return 1;
  }
  // Points into `joined`, which must therefore stay alive and unchanged until the last field is
  // written.
  const relay::SessionKeys* keys = &**joined;
  auto sealed =
      relay::seal_payload(*keys, relay::Direction::kCliToApp, room, seq, kind, *plaintext);
  if (!sealed) return 1;
  // The whole data frame, as the relay writer sends it (compression off).
  relay::SecureChannel channel(room, *keys);
  // Without this the frame would carry the channel's own first number instead of `seq`, and its
  // nonce and ciphertext would not correspond to the `nonce` and `sealed` fields.
  channel.next_send_seq[relay::direction_index(relay::Direction::kCliToApp)] = seq;
  auto frame = relay::encode_secure_frame(channel, relay::Direction::kCliToApp, message, 1 << 20);
  if (!frame) {
    std::fprintf(stderr, "%s\n", frame.error().full_text().c_str());
    return 1;
  }

  std::string out = "{\n";
  out += field("protocol_label", relay::as_bytes(relay::kProtocolLabel));
  out += field("admission_label", relay::as_bytes(relay::kAdmissionLabel));
  out += field("connection_salt_label", relay::as_bytes(relay::kConnectionSaltLabel));
  out += field("cli_to_app_key_label", relay::as_bytes(relay::kCliToAppKeyLabel));
  out += field("app_to_cli_key_label", relay::as_bytes(relay::kAppToCliKeyLabel));
  out += field("cli_to_app_nonce_tag", relay::as_bytes(relay::kCliToAppNonceTag));
  out += field("app_to_cli_nonce_tag", relay::as_bytes(relay::kAppToCliNonceTag));
  out += field("room", relay::as_bytes(room));
  out += field("token", token);
  out += field("cli_private_key", cli_private);
  out += field("cli_public_key", *cli_public);
  out += field("app_private_key", app_private);
  out += field("app_public_key", *app_public);
  out += field("cli_salt", cli_salt);
  out += field("app_salt", app_salt);
  // The one field that is not hex: a decimal string, so the reader must convert it to an integer
  // before building the nonce or AAD.
  out += "  \"seq\": \"" + std::to_string(seq) + "\",\n";
  out += field("kind", relay::as_bytes(kind));
  out += field("plaintext", *plaintext);
  out += field("relay_admission_proof", relay::relay_admission_proof(token, room));
  out += field("cli_pairing_token_proof",
               relay::pairing_token_proof(token, room, relay::Role::kCli, *cli_public, cli_salt));
  out += field("app_pairing_token_proof", *join.pairing_token_proof);
  // Index 0 is the cli_to_app key and index 1 the app_to_cli key.
  out += field("key_cli_to_app", keys->keys[0]);
  out += field("key_app_to_cli", keys->keys[1]);
  out += field("aad", relay::secure_frame_aad(room, relay::Direction::kCliToApp, seq, kind));
  out += field("nonce", relay::secure_frame_nonce(relay::Direction::kCliToApp, seq));
  out += field("sealed", *sealed);
  out += field("frame", *frame, true);
  out += "}\n";
  // The object is written in one go at the end, so each early return above leaves stdout empty
  // instead of holding half an object.
  std::fputs(out.c_str(), stdout);
  return 0;
}
