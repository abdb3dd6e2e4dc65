#pragma once
// One HTTP(S) GET with libcurl: TLS peer and host name verified against the system CA store
// (SSL_CERT_FILE / SSL_CERT_DIR override it, as for OpenSSL), a time-out for the whole request,
// no proxy, redirects only when asked for (and only to http or https), and a capped body. A
// download streams its body to a sink instead.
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
  std::size_t max_redirects = 0;            // 0: a redirect is an answer like any other
  std::string user_agent;                   // none is sent when empty
};

struct HttpResponse {
  long status = 0;
  std::string body;  // empty unless the status is 2xx: other bodies are not read
};

// What went wrong with a request, for callers that answer each kind in words of their own.
enum class HttpFailureKind : std::uint8_t {
  kBuild,     // the request could not be made (no handle, a URL the client cannot use)
  kSend,      // before the final answer's headers: resolution, connection, TLS, the time-out
  kRedirect,  // one redirect more than allowed, or one to a scheme other than http or https
  kBody,      // after the final answer's headers: the body cut short, late or over the cap
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::kSend;
  std::string url;  // the URL it concerns (after redirects, the last one), as base/url writes it
  base::Error error;
};

// The process-wide set-up of the HTTP client, done once; its failure is the client's text. Every
// request makes sure of it; a caller that reports "cannot create a client" asks first.
base::Status http_client_init();

// The GET with the failure kind as a value. A status outside 2xx is an answer, not a failure.
tl::expected<HttpResponse, HttpFailure> http_request(const std::string& url,
                                                     const HttpGetLimits& limits);

// Fails on a transport error, the time-out, or a 2xx body above the cap.
base::Result<HttpResponse> http_get(const std::string& url, const HttpGetLimits& limits);

// The code and the phrase the IANA status-code registry gives it ("503 Service Unavailable"), or
// "{code} <unknown status code>" for a code it does not list.
std::string http_reason_phrase(long code);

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
