#pragma once
// Ctrl-C (SIGINT) as an awaitable event. The signal is caught from construction until
// destruction; a SIGINT that arrives while nobody waits is kept for the next wait, so one object
// held across several races loses no key press (and none kills the process between them).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace quillmox::platform {

class CtrlC {
 public:
  explicit CtrlC(const boost::asio::any_io_executor& executor);
  CtrlC(const CtrlC&) = delete;
  CtrlC& operator=(const CtrlC&) = delete;

  // Completes at the next SIGINT; a cancelled wait ends with operation_aborted. One wait at a time.
  boost::asio::awaitable<void> pressed();

 private:
  boost::asio::signal_set signals_;
};

}  // namespace quillmox::platform
