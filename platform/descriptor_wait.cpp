/*
 * Lends a descriptor to Asio for a single readiness wait, through a guard that lives in the
 * coroutine frame and takes it back when the frame unwinds or is destroyed.
 */
#include "platform/descriptor_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmox::platform {
namespace {

// Asio closes what it holds; this hands the descriptor back instead, on every way out.
class BorrowedDescriptor {
 public:
  BorrowedDescriptor(const boost::asio::any_io_executor& executor, int fd)
      : descriptor_(executor, fd) {}
  // Without release(), the member's own destructor would close the caller's descriptor.
  ~BorrowedDescriptor() { (void)descriptor_.release(); }
  BorrowedDescriptor(const BorrowedDescriptor&) = delete;
  BorrowedDescriptor& operator=(const BorrowedDescriptor&) = delete;

  boost::asio::posix::stream_descriptor& get() { return descriptor_; }

 private:
  boost::asio::posix::stream_descriptor descriptor_;
};

}  // namespace

Awaitable<bool> until_readable(int fd) {
  BorrowedDescriptor descriptor(co_await boost::asio::this_coro::executor, fd);
  // wait_read reports readiness and consumes nothing, so the data is still there for the caller to
  // read; as_tuple makes a failed wait a false result.
  auto [error] =
      co_await descriptor.get().async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !error;
}

}  // namespace quillmox::platform
