#include "cli/relay/secure_session_setup.hpp"

#include "platform/random.hpp"

namespace quillmox::cli::relay {

base::Result<std::shared_ptr<const SecureSession>> new_secure_session(
    const PairingSession& pairing) {
  return new_secure_session(pairing, platform::fill_random);
}

base::Result<std::shared_ptr<const SecureSession>> new_secure_session(const PairingSession& pairing,
                                                                      const RandomSource& random) {
  Key32 salt{};
  if (auto drawn = random(salt); !drawn)
    return base::fail("failed to generate connection salt", std::move(drawn).error());
  return std::make_shared<const SecureSession>(
      pairing.room, Bytes(pairing.token.begin(), pairing.token.end()), pairing.cli_private_key,
      pairing.cli_public_key, salt);
}

}  // namespace quillmox::cli::relay
