#include "cli/relay_session/run_relay_session.hpp"

namespace quillmox::cli::relay_session {

boost::asio::awaitable<base::Status> run_relay_session(TargetCommand target, std::string relay) {
  (void)target;
  (void)relay;
  co_return base::fail("the relay session engine is not built yet");
}

}  // namespace quillmox::cli::relay_session
