#pragma once
// The process's TLS client set-up: OpenSSL initialised once, and one shared client context that
// trusts the system CA store and verifies every peer.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "base/result.hpp"

namespace quillmox::platform {

// Initialises OpenSSL for the whole process; later calls do nothing.
void init_tls_client();

// The shared client context (built on first use, after `init_tls_client`): TLS 1.2 or later,
// the system's default CA paths, peer verification on. Lives until the process ends.
boost::asio::ssl::context& tls_client_context();

// Per connection: sends `host` as SNI and requires the peer certificate to name it.
base::Status verify_peer_host(SSL* ssl, const std::string& host);

}  // namespace quillmox::platform
