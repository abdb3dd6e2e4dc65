#include "platform/http_get.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "base/url.hpp"
#include "platform/shared_library.hpp"

namespace quillmox::platform {
namespace {

// The client library's entry points. It is opened on the first request rather than linked: a
// relay child, which never makes a request through it, then neither maps it nor the two dozen
// libraries it brings (TLS, Kerberos, LDAP, SSH, IDN). Once open it stays open: its resolver
// threads may outlive a request.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
};

// The soname of the ABI the headers describe (version 4 since 2006).
constexpr const char* kCurlLibrary = "libcurl.so.4";

base::Result<CurlApi> open_curl() {
  auto library = open_shared_library(kCurlLibrary);
  if (!library) return base::fail("failed to load the HTTP client", std::move(library).error());
  CurlApi api;
  if (!find_entry(*library, "curl_global_init", api.global_init) ||
      !find_entry(*library, "curl_easy_init", api.easy_init) ||
      !find_entry(*library, "curl_easy_cleanup", api.easy_cleanup) ||
      !find_entry(*library, "curl_easy_setopt", api.easy_setopt) ||
      !find_entry(*library, "curl_easy_getinfo", api.easy_getinfo) ||
      !find_entry(*library, "curl_easy_perform", api.easy_perform) ||
      !find_entry(*library, "curl_easy_strerror", api.easy_strerror)) {
    return base::fail("failed to load the HTTP client",
                      base::Error(std::string(kCurlLibrary) + " lacks an entry point"));
  }
  if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return base::fail(api.easy_strerror(code));
  }
  return api;
}

const base::Result<CurlApi>& loaded_curl() {
  static const base::Result<CurlApi> api = open_curl();
  return api;
}

// Only after `http_client_init` succeeded.
const CurlApi& curl() { return *loaded_curl(); }

struct Transfer {
  CURL* handle = nullptr;
  std::size_t cap = 0;
  bool following = false;      // redirects are followed by curl
  bool location = false;       // the header block read now has a Location
  bool final_headers = false;  // the final answer's headers are in
  bool not_success = false;    // ...and its status is not 2xx: stopped before the body
  bool redirected = false;     // curl has been handed a redirect to follow
  std::string redirect_from;   // the URL whose answer was the last redirect
  bool over_cap = false;
  std::string body;
};

bool is_followed_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_ascii_case_blind(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

// Sees every header block. The one that ends a final answer (not an interim 1xx, not a redirect
// curl follows) marks the headers as in; a status other than 2xx stops there, before the body.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    transfer.location = false;
    return bytes;
  }
  if (starts_with_ascii_case_blind(line, "location:")) transfer.location = true;
  if (line != "\r\n" && line != "\n") return bytes;
  long status = 0;
  curl().easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return bytes;
  if (transfer.following && transfer.location && is_followed_status(status)) {
    transfer.redirected = true;
    const char* from = nullptr;
    curl().easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_URL, &from);
    transfer.redirect_from = from != nullptr ? from : "";
    return bytes;
  }
  transfer.final_headers = true;
  if (status > 299) {
    transfer.not_success = true;
    return 0;
  }
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.body.size() + bytes > transfer.cap) {
    transfer.over_cap = true;
    return 0;
  }
  transfer.body.append(data, bytes);
  return bytes;
}

// Every descriptor close-on-exec, also curl's sockets.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

base::Status http_client_init() {
  if (const auto& api = loaded_curl(); !api) return tl::unexpected(api.error());
  return {};
}

namespace {

using CurlHandle = std::unique_ptr<CURL, void (*)(CURL*)>;

// A handle for one GET of `url` over `protocols`: verified TLS, no proxy, no redirects (unless
// the caller turns them on), no signals, close-on-exec sockets.
base::Result<CurlHandle> new_request(const std::string& url, const char* protocols) {
  QM_TRY(http_client_init());
  CurlHandle handle(curl().easy_init(), curl().easy_cleanup);
  if (!handle) return base::fail("failed to create HTTP client");
  CURL* h = handle.get();
  curl().easy_setopt(h, CURLOPT_URL, url.c_str());
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_PROXY, "");
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl().easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl().easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  curl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  return handle;
}

struct Download {
  CURL* handle = nullptr;
  const HttpDownloadLimits* limits = nullptr;
  const DownloadSink* sink = nullptr;
  bool started = false;
  std::uint64_t received = 0;
  std::optional<base::Error> refusal;  // the first error of a check or the sink
  long status = 0;
};

// Once the headers of the final answer are in: a status that is not 2xx stops the transfer
// before its body; else the sink learns the length.
base::Status start_download(Download& d) {
  curl().easy_getinfo(d.handle, CURLINFO_RESPONSE_CODE, &d.status);
  if (d.status < 200 || d.status > 299)
    return base::fail("HTTP status " + std::to_string(d.status));
  curl_off_t length = -1;
  curl().easy_getinfo(d.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> announced;
  if (length >= 0) announced = static_cast<std::uint64_t>(length);
  if (announced && d.limits->max_body_bytes && *announced > d.limits->max_body_bytes) {
    return base::fail("the download is larger than " + std::to_string(d.limits->max_body_bytes) +
                      " bytes");
  }
  d.started = true;
  return d.sink->started ? d.sink->started(announced) : base::Status{};
}

std::size_t on_download_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& d = *static_cast<Download*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  // The empty line ends a header block; an interim 1xx block is followed by another.
  if (line != "\r\n" && line != "\n") return bytes;
  long status = 0;
  curl().easy_getinfo(d.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return bytes;
  if (auto started = start_download(d); !started) {
    d.refusal = std::move(started).error();
    return 0;
  }
  return bytes;
}

std::size_t on_download_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& d = *static_cast<Download*>(user);
  const std::size_t bytes = size * count;
  if (!d.started) {
    if (auto started = start_download(d); !started) {
      d.refusal = std::move(started).error();
      return 0;
    }
  }
  d.received += bytes;
  if (d.limits->max_body_bytes && d.received > d.limits->max_body_bytes) {
    d.refusal = base::Error("the download is larger than " +
                            std::to_string(d.limits->max_body_bytes) + " bytes");
    return 0;
  }
  if (d.sink->chunk) {
    auto taken = d.sink->chunk(std::span(reinterpret_cast<const std::uint8_t*>(data), bytes));
    if (!taken) {
      d.refusal = std::move(taken).error();
      return 0;
    }
  }
  return bytes;
}

}  // namespace

base::Status http_download(const std::string& url, const HttpDownloadLimits& limits,
                           const DownloadSink& sink) {
  QM_TRY_ASSIGN(CurlHandle handle, new_request(url, "https"));
  CURL* h = handle.get();
  Download download;
  download.handle = h;
  download.limits = &limits;
  download.sink = &sink;
  curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits.connect_timeout.count()));
  curl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_download_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &download);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_download_body);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &download);
  const CURLcode code = curl().easy_perform(h);
  if (download.refusal) return tl::unexpected(std::move(*download.refusal));
  if (code == CURLE_PARTIAL_FILE) return base::fail("the download was cut short");
  if (code != CURLE_OK) {
    return base::fail("the download failed", base::Error(curl().easy_strerror(code)));
  }
  if (!download.started) {
    // An empty body: no chunk came, the headers' end did.
    if (auto started = start_download(download); !started) return started;
  }
  return {};
}

namespace {

// A URL curl reports, in the form base/url writes it.
std::string effective_url_text(const std::string& text) {
  auto parsed = base::parse_url(text);
  return parsed ? parsed->href() : text;
}

// The URL curl used last.
std::string effective_url(CURL* handle, const std::string& asked) {
  const char* used = nullptr;
  curl().easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &used);
  return effective_url_text(used != nullptr ? std::string(used) : asked);
}

HttpFailureKind failure_kind(CURLcode code, const Transfer& transfer) {
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS: return HttpFailureKind::kRedirect;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return transfer.redirected ? HttpFailureKind::kRedirect : HttpFailureKind::kBuild;
    case CURLE_URL_MALFORMAT:
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT: return HttpFailureKind::kBuild;
    default: return transfer.final_headers ? HttpFailureKind::kBody : HttpFailureKind::kSend;
  }
}

}  // namespace

tl::expected<HttpResponse, HttpFailure> http_request(const std::string& url,
                                                     const HttpGetLimits& limits) {
  auto handle = new_request(url, "http,https");
  if (!handle) {
    return tl::unexpected(HttpFailure{HttpFailureKind::kBuild, url, std::move(handle).error()});
  }
  CURL* h = handle->get();
  Transfer transfer;
  transfer.handle = h;
  transfer.cap = limits.max_body_bytes;
  transfer.following = limits.max_redirects > 0;
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (transfer.following) {
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(limits.max_redirects));
    curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (!limits.user_agent.empty())
    curl().easy_setopt(h, CURLOPT_USERAGENT, limits.user_agent.c_str());

  const CURLcode code = curl().easy_perform(h);
  HttpResponse response;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (transfer.not_success) return response;
  if (transfer.over_cap) {
    return tl::unexpected(
        HttpFailure{HttpFailureKind::kBody, effective_url(h, url),
                    base::Error("HTTP response body exceeds " +
                                std::to_string(limits.max_body_bytes) + " bytes")});
  }
  if (code != CURLE_OK) {
    const HttpFailureKind kind = failure_kind(code, transfer);
    // A refused redirect concerns the URL that answered with it, not its target.
    const std::string concerns =
        kind == HttpFailureKind::kRedirect && !transfer.redirect_from.empty()
            ? effective_url_text(transfer.redirect_from)
            : effective_url(h, url);
    return tl::unexpected(
        HttpFailure{kind, concerns,
                    base::Error("HTTP request failed", base::Error(curl().easy_strerror(code)))});
  }
  if (response.status < 200 || response.status > 299) return response;
  response.body = std::move(transfer.body);
  return response;
}

base::Result<HttpResponse> http_get(const std::string& url, const HttpGetLimits& limits) {
  auto response = http_request(url, limits);
  if (!response) return tl::unexpected(std::move(response.error().error));
  return std::move(*response);
}

}  // namespace quillmox::platform
