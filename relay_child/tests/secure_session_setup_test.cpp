/*
 * Checks that a new session takes room, token and public key from the pairing record and keeps one
 * connection salt, while a second session from the same record gets a different one.
 */
#include "relay_child/link/secure_session_setup.hpp"

#include <gtest/gtest.h>

#include "pairing/pairing.hpp"

namespace quillmox::relay_child {
namespace {

TEST(NewSecureSession, CarriesTheRecordAndOneSalt) {
  const pairing::PairingSession pairing =
      *pairing::new_pairing_session("wss://relay.example/ws", *cli::parse_session_kind("codex"));
  auto session = new_secure_session(pairing);
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->room_id(), pairing.room);
  EXPECT_EQ((*session)->token(), secure_channel::Bytes(pairing.token.begin(), pairing.token.end()));
  EXPECT_EQ((*session)->cli_public_key(), pairing.cli_public_key);
  EXPECT_EQ(current_connection_salt(**session), current_connection_salt(**session));
  auto other = new_secure_session(pairing);
  ASSERT_TRUE(other);
  EXPECT_NE(current_connection_salt(**session), current_connection_salt(**other));
  // A random source that fails must stop the creation, and its own text follows the prefix that
  // names the failed step.
  auto refused = new_secure_session(
      pairing, [](std::span<std::uint8_t>) -> base::Status { return base::fail("no entropy"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "failed to generate connection salt: no entropy");
}

}  // namespace
}  // namespace quillmox::relay_child
