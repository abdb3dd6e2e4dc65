#pragma once
// One HTTP(S) GET on the runtime's own sockets and the process's TLS client context, for a
// process that must not load the HTTP client library (http_get.hpp) for one small request: the
// relay child's health check. The same contract as `http_get` without redirects: peer and host
// name verified, no proxy, the time-out covers resolution, connection, TLS, request and answer,
// a 2xx body above the cap fails, a status outside 2xx is an answer without its body.
#include "base/result.hpp"
#include "base/url.hpp"
#include "platform/asio_fwd.hpp"
#include "platform/http_get.hpp"
#include "platform/runtime.hpp"

namespace quillmox::platform {

// `url` is http or https; `limits.max_redirects` is not used (a redirect is an answer).
Awaitable<base::Result<HttpResponse>> runtime_http_get(Runtime& runtime, base::Url url,
                                                       HttpGetLimits limits);

}  // namespace quillmox::platform
