#pragma once
// One HTTP(S) GET with libcurl: TLS peer and host name verified against the system CA store
// (SSL_CERT_FILE / SSL_CERT_DIR override it, as for OpenSSL), a time-out for the whole request,
// no proxy, no redirects, and a capped body.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmox::platform {

struct HttpGetLimits {
  std::chrono::milliseconds timeout{3000};  // connection, request, headers and body together
  std::size_t max_body_bytes = 64 * 1024;   // a longer body fails the request
};

struct HttpResponse {
  long status = 0;
  std::string body;  // empty unless the status is 2xx: other bodies are not read
};

// Fails on a transport error, the time-out, or a 2xx body above the cap.
base::Result<HttpResponse> http_get(const std::string& url, const HttpGetLimits& limits);

}  // namespace quillmox::platform
