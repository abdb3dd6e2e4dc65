#pragma once
// Making the session's SecureSession from its pairing record: the connection salt is drawn here,
// once, and then kept for every join of the session.
#include <memory>

#include "base/result.hpp"
#include "cli/relay/pairing.hpp"
#include "cli/relay/secure/secure_session.hpp"

namespace quillmox::cli::relay {

// Shared by the session entry, the relay connection and the reader; fails when no random salt
// can be had ("failed to generate connection salt").
base::Result<std::shared_ptr<const SecureSession>> new_secure_session(
    const PairingSession& pairing);
base::Result<std::shared_ptr<const SecureSession>> new_secure_session(const PairingSession& pairing,
                                                                      const RandomSource& random);

}  // namespace quillmox::cli::relay
