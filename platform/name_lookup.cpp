#include "platform/name_lookup.hpp"

#include "platform/runtime_tasks.hpp"

namespace quillmox::platform {

Awaitable<LookupResult> look_up(Runtime& runtime, std::string host, std::string service) {
  Awaitable<LookupResult> lookup = runtime.spawn_blocking(
      [&runtime, host = std::move(host), service = std::move(service)]() -> LookupResult {
        // Only the blocking lookup is used, which runs on the calling thread.
        boost::asio::ip::tcp::resolver resolver(runtime.io());
        boost::system::error_code error;
        auto found = resolver.resolve(host, service, error);
        return {error, std::move(found)};
      });
  co_return co_await std::move(lookup);
}

}  // namespace quillmox::platform
