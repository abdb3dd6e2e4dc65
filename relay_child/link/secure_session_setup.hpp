#pragma once
// Making the session's SecureSession from its pairing record: the connection salt is drawn here,
// once, and then kept for every join of the session.
#include <memory>

#include "base/result.hpp"
#include "pairing/pairing.hpp"
#include "secure_channel/secure_session.hpp"

namespace quillmox::relay_child {

// Shared by the session entry, the relay connection and the reader; fails when no random salt
// can be had ("failed to generate connection salt").
base::Result<std::shared_ptr<const secure_channel::SecureSession>> new_secure_session(
    const pairing::PairingSession& pairing);
base::Result<std::shared_ptr<const secure_channel::SecureSession>> new_secure_session(
    const pairing::PairingSession& pairing, const pairing::RandomSource& random);

}  // namespace quillmox::relay_child
