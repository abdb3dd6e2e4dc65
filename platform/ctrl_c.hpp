#pragma once
// Ctrl-C (SIGINT) as an awaitable event. The signal is caught from construction until
// destruction; a SIGINT that arrives while nobody waits is kept for the next wait, so one object
// held across several races loses no key press (and none kills the process between them).
// Once pressed it stays pressed: a press that completed the wait of a race decided the other way
// in the same instant would otherwise be dropped with that branch's result.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <atomic>

#include "platform/wait_end.hpp"

namespace quillmox::platform {

class CtrlC {
 public:
  explicit CtrlC(const boost::asio::any_io_executor& executor);
  CtrlC(const CtrlC&) = delete;
  CtrlC& operator=(const CtrlC&) = delete;

  // Completes at the first SIGINT, or at once after it; a cancelled wait ends with kCancelled (it
  // is a race's branch, cancellation.hpp). One wait at a time.
  boost::asio::awaitable<WaitEnd> pressed();

 private:
  boost::asio::signal_set signals_;
  std::atomic<bool> pressed_{false};
};

}  // namespace quillmox::platform
