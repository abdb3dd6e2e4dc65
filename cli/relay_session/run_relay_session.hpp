#pragma once
// The relay session engine's entry: one mirrored session of `target` through `relay`, driven on
// the child's runtime. Requires the TLS client set-up to have run.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "cli/command_line/target_command.hpp"
#include "platform/runtime.hpp"

namespace quillmox::cli::relay_session {

boost::asio::awaitable<base::Status> run_relay_session(platform::Runtime& runtime,
                                                       TargetCommand target, std::string relay);

// How the start-up reaches the engine; test programs pass a fake.
using RelaySessionRunner = std::function<boost::asio::awaitable<base::Status>(
    platform::Runtime& runtime, TargetCommand target, std::string relay)>;

}  // namespace quillmox::cli::relay_session
