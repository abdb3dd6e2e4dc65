/*
 * Checks the shared TLS client context and the per-connection host check without opening a
 * connection. The settings are read back through OpenSSL's native handles.
 */
#include "platform/tls.hpp"

#include <gtest/gtest.h>

namespace quillmox::platform {
namespace {

TEST(TlsClient, OneSharedContextThatVerifiesPeersAgainstTheSystemStore) {
  // Initialising twice must do no harm, and later calls must return the same context object.
  init_tls_client();
  init_tls_client();
  boost::asio::ssl::context& first = tls_client_context();
  EXPECT_EQ(&first, &tls_client_context());
  SSL_CTX* native = first.native_handle();
  // The mode is a set of flags, so the one bit is masked out before comparing.
  EXPECT_EQ(SSL_CTX_get_verify_mode(native) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  EXPECT_GE(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
}

TEST(TlsClient, PeerNameCheckTakesHostNamesAndAddressLiterals) {
  SSL* ssl = SSL_new(tls_client_context().native_handle());
  ASSERT_NE(ssl, nullptr);
  EXPECT_TRUE(verify_peer_host(ssl, "relay.example.org"));
  EXPECT_STREQ(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name), "relay.example.org");
  SSL_free(ssl);

  ssl = SSL_new(tls_client_context().native_handle());
  EXPECT_TRUE(verify_peer_host(ssl, "127.0.0.1"));
  EXPECT_TRUE(verify_peer_host(ssl, "[::1]"));
  // Server name indication carries host names, not addresses, so neither literal, bracketed or
  // not, may set it. The fresh SSL object ensures that no name is left from the check above.
  EXPECT_EQ(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name), nullptr);
  SSL_free(ssl);
}

}  // namespace
}  // namespace quillmox::platform
