/*
 * Builds the SecureSession of a pairing record around a freshly drawn connection salt, with the
 * platform's random source unless the caller supplies another.
 */
#include "relay_child/link/secure_session_setup.hpp"

#include "platform/random.hpp"

namespace quillmox::relay_child {

base::Result<std::shared_ptr<const secure_channel::SecureSession>> new_secure_session(
    const pairing::PairingSession& pairing) {
  return new_secure_session(pairing, platform::fill_random);
}

base::Result<std::shared_ptr<const secure_channel::SecureSession>> new_secure_session(
    const pairing::PairingSession& pairing, const pairing::RandomSource& random) {
  secure_channel::Key32 salt{};
  // A failed draw ends here, so no session is made with the zero-filled salt.
  if (auto drawn = random(salt); !drawn)
    return base::fail("failed to generate connection salt", std::move(drawn).error());
  return std::make_shared<const secure_channel::SecureSession>(
      pairing.room, secure_channel::Bytes(pairing.token.begin(), pairing.token.end()),
      pairing.cli_private_key, pairing.cli_public_key, salt);
}

}  // namespace quillmox::relay_child
