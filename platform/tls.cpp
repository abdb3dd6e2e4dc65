#include "platform/tls.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace quillmox::platform {
namespace {

base::Error last_openssl_error(std::string what) {
  unsigned long code = ::ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ::ERR_error_string_n(code, text, sizeof text);
  ::ERR_clear_error();
  return base::Error(std::move(what), base::Error(text));
}

boost::asio::ssl::context* build_client_context() {
  init_tls_client();
  auto* context = new boost::asio::ssl::context(boost::asio::ssl::context::tls_client);
  boost::system::error_code ignored;
  // A missing CA store leaves the context without trust anchors: every handshake then fails
  // verification, which is the safe outcome.
  context->set_default_verify_paths(ignored);
  context->set_verify_mode(boost::asio::ssl::verify_peer, ignored);
  ::SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  return context;
}

}  // namespace

void init_tls_client() {
  static std::once_flag once;
  std::call_once(once, [] { ::OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr); });
}

boost::asio::ssl::context& tls_client_context() {
  // Never destroyed: detached threads may still hold streams on it at _exit.
  static boost::asio::ssl::context* context = build_client_context();
  return *context;
}

base::Status verify_peer_host(SSL* ssl, const std::string& host) {
  // An address literal is checked against the certificate's IP names and sent without SNI.
  std::string literal =
      host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  if (::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), literal.c_str()) == 1) return {};
  ::ERR_clear_error();
  if (::SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return base::fail(last_openssl_error("failed to set the TLS server name"));
  }
  ::SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (::SSL_set1_host(ssl, host.c_str()) != 1) {
    return base::fail(last_openssl_error("failed to set the TLS peer name check"));
  }
  return {};
}

}  // namespace quillmox::platform
