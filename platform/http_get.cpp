#include "platform/http_get.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <mutex>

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

}  // namespace

base::Result<HttpResponse> http_get(const std::string& url, const HttpGetLimits& limits) {
  global_init();
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return base::fail("failed to create HTTP client");
  Transfer transfer{handle.get(), limits.max_body_bytes, {}, false, false};
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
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
