// Waiting for a borrowed descriptor: the wait ends when it turns readable, or when it is
// cancelled, and the descriptor stays open and the caller's either way.
#include "platform/descriptor_wait.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include <gtest/gtest.h>

namespace quillmox::platform {
namespace {

namespace asio = boost::asio;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(DescriptorWait, EndsWhenReadableOrCancelledAndLeavesTheDescriptorOpen) {
  for (const bool cancelled : {false, true}) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<bool> readable;
    asio::co_spawn(io, until_readable(ends[0]),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr error, bool value) {
                         readable = error ? false : value;
                       }));
    io.poll();
    EXPECT_FALSE(readable) << "nothing written yet";
    if (cancelled) {
      cancel.emit(asio::cancellation_type::terminal);
    } else {
      ASSERT_EQ(::write(ends[1], "x", 1), 1);
    }
    io.restart();
    io.run();
    EXPECT_EQ(readable, !cancelled);
    EXPECT_TRUE(is_open(ends[0]));
    ::close(ends[0]);
    ::close(ends[1]);
  }
}

}  // namespace
}  // namespace quillmox::platform
