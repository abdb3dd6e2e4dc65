#pragma once
// Name lookups for the runtime's tasks, on its blocking pool: Asio's own asynchronous lookup
// starts a thread of its own that then lives as long as the runtime.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <tuple>

#include "platform/runtime.hpp"

namespace quillmox::platform {

using LookupResult =
    std::tuple<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>;

// The addresses of `host` for `service` (a port number), or the lookup's error. A lookup that
// has started runs to its end, as the system's lookup cannot be interrupted.
Awaitable<LookupResult> look_up(Runtime& runtime, std::string host, std::string service);

}  // namespace quillmox::platform
