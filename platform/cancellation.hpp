#pragma once
// Cancellation as a value. A race's loser is cancelled every time another branch wins, several
// times a second in a busy session; ending each one with an exception unwinds a chain of
// coroutine frames and keeps the exception tables of every one of them in memory. The waits
// below that end in WaitEnd let a branch whose only step is the wait return instead; code that
// waits and then goes on uses the throwing forms (sleep.hpp, QueueReceiver::receive), whose
// cancellation ends the coroutine as Asio's own operations do.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/wait_end.hpp"

namespace quillmox::platform {

// What a cancelled throwing wait ends with.
[[noreturn]] inline void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace quillmox::platform
