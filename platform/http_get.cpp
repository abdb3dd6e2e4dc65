#include "platform/http_get.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmox::platform {
namespace {

struct Transfer {
  CURL* handle = nullptr;
  std::size_t cap = 0;
  std::string body;
  bool over_cap = false;
  bool not_success = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    transfer.not_success = true;
    return 0;  // stop: a failed status is answered without its body
  }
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

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using CurlHandle = std::unique_ptr<CURL, void (*)(CURL*)>;

// A handle for one GET of `url` over `protocols`: verified TLS, no proxy, no redirects, no
// signals, close-on-exec sockets.
base::Result<CurlHandle> new_request(const std::string& url, const char* protocols) {
  global_init();
  CurlHandle handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return base::fail("failed to create HTTP client");
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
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
  curl_easy_getinfo(d.handle, CURLINFO_RESPONSE_CODE, &d.status);
  if (d.status < 200 || d.status > 299)
    return base::fail("HTTP status " + std::to_string(d.status));
  curl_off_t length = -1;
  curl_easy_getinfo(d.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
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
  curl_easy_getinfo(d.handle, CURLINFO_RESPONSE_CODE, &status);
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
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_download_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &download);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_download_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
  const CURLcode code = curl_easy_perform(h);
  if (download.refusal) return tl::unexpected(std::move(*download.refusal));
  if (code == CURLE_PARTIAL_FILE) return base::fail("the download was cut short");
  if (code != CURLE_OK) {
    return base::fail("the download failed", base::Error(curl_easy_strerror(code)));
  }
  if (!download.started) {
    // An empty body: no chunk came, the headers' end did.
    if (auto started = start_download(download); !started) return started;
  }
  return {};
}

base::Result<HttpResponse> http_get(const std::string& url, const HttpGetLimits& limits) {
  QM_TRY_ASSIGN(CurlHandle handle, new_request(url, "http,https"));
  Transfer transfer{handle.get(), limits.max_body_bytes, {}, false, false};
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(h);
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (transfer.not_success) return response;
  if (transfer.over_cap) {
    return base::fail("HTTP response body exceeds " + std::to_string(limits.max_body_bytes) +
                      " bytes");
  }
  if (code != CURLE_OK)
    return base::fail("HTTP request failed", base::Error(curl_easy_strerror(code)));
  if (response.status < 200 || response.status > 299) return response;
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace quillmox::platform
