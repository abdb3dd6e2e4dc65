/*
 * Runs one relay session by moving the target and relay text into the session entry, with default
 * services built on the runtime, and returns its status unchanged.
 */
#include "cli/relay_session/run_relay_session.hpp"

#include "cli/relay/session_entry.hpp"

namespace quillmox::cli::relay_session {

boost::asio::awaitable<base::Status> run_relay_session(platform::Runtime& runtime,
                                                       TargetCommand target, std::string relay) {
  auto session = relay::run_session_entry(std::move(target), std::move(relay),
                                          relay::default_session_entry_services(runtime));
  co_return co_await std::move(session);
}

}  // namespace quillmox::cli::relay_session
