#pragma once
// One HTTP(S) GET with libcurl: TLS peer and host name verified against the system CA store
// (SSL_CERT_FILE / SSL_CERT_DIR override it, as for OpenSSL), a time-out for the whole request,
// no proxy, no redirects, and a capped body. A download streams its body to a sink instead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

struct HttpDownloadLimits {
  std::chrono::milliseconds connect_timeout{15000};
  // A transfer slower than one byte a second for this long fails; a long download may take as
  // long as it needs otherwise.
  std::chrono::seconds stall_timeout{60};
  std::uint64_t max_body_bytes = 0;  // a longer body (or announced length) fails the download
};

// Where a download's body goes, on the calling thread. `started` comes once the headers of a
// 2xx answer are in, with the announced length when there is one; `chunk` with every piece of
// the body. Either may refuse to go on with an error, which becomes the download's error.
struct DownloadSink {
  std::function<base::Status(std::optional<std::uint64_t> content_length)> started;
  std::function<base::Status(std::span<const std::uint8_t> bytes)> chunk;
};

// A GET over https only, its body handed to `sink`. Fails on a status that is not 2xx ("HTTP
// status {n}", nothing handed on), a transport error or a body cut short of its announced length,
// a body over the cap, or the sink's refusal.
base::Status http_download(const std::string& url, const HttpDownloadLimits& limits,
                           const DownloadSink& sink);

}  // namespace quillmox::platform
