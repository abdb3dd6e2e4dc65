/*
 * Checks address parsing and the TCP stream against a real listener on the loopback interface.
 * Apart from the parsing and refused-connection cases, each test connects first and accepts
 * afterwards on the same thread, which works because the kernel completes the connection from the
 * listener's backlog. The peer then reads, writes, stays silent or closes to bring about the
 * condition being checked.
 */
#include "platform/loopback_tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/tests/loopback_listener.hpp"

namespace quillmox::platform {
namespace {

// The table pins the edges: ports 0 and 65535 pass while 65536 and signed ports fail, brackets are
// required for IPv6 and refused for IPv4, and shortened IPv4 forms, zone suffixes, host names and
// surrounding spaces are refused.
TEST(SocketAddressParse, NumericAddressesOnly) {
  struct Case {
    const char* text;
    int family;  // 0: refused
  } cases[] = {
      {"127.0.0.1:8787", AF_INET},
      {"0.0.0.0:0", AF_INET},
      {"[::1]:65535", AF_INET6},
      {"[fe80::1:2]:1", AF_INET6},
      {"localhost:80", 0},
      {" 127.0.0.1:80", 0},
      {"127.0.0.1:80 ", 0},
      {"127.0.0.1", 0},
      {"127.0.0.1:", 0},
      {"127.0.0.1:65536", 0},
      {"127.0.0.1:-1", 0},
      {"127.0.0.1:+80", 0},
      {"127.1:80", 0},
      {"::1:80", 0},
      {"[::1]", 0},
      {"[::1]80", 0},
      {"[fe80::1%1]:80", 0},
      {"[127.0.0.1]:80", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    auto address = parse_socket_address(c.text);
    // A refused address counts as family 0, so one comparison covers both outcomes.
    EXPECT_EQ(address ? address->family() : 0, c.family) << '"' << c.text << '"';
  }
  auto v4 = parse_socket_address("127.0.0.1:8787");
  ASSERT_TRUE(v4);
  auto* in = reinterpret_cast<const sockaddr_in*>(&v4->storage);
  // The port is stored in network byte order; read unconverted on a little-endian machine, 8787
  // (0x2253) would appear as 21282 (0x5322).
  EXPECT_EQ(ntohs(in->sin_port), 8787);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(TcpStream, ConnectsWritesAndReceivesWithCloseOnExecDescriptors) {
  testing::LoopbackListener listener;
  auto stream =
      TcpStream::connect(*parse_socket_address(listener.address()), std::chrono::milliseconds(500));
  ASSERT_TRUE(stream) << stream.error().full_text();
  testing::PeerConnection peer = listener.accept();
  ASSERT_TRUE(peer.is_open());
  EXPECT_TRUE(::fcntl(stream->fd(), F_GETFD) & FD_CLOEXEC);
  // The stream must be in blocking mode after `connect`, even though the connect itself had a time
  // limit.
  EXPECT_FALSE(::fcntl(stream->fd(), F_GETFL) & O_NONBLOCK);

  ASSERT_TRUE(stream->set_nodelay(true));
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  ::getsockopt(stream->fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &length);
  EXPECT_EQ(nodelay, 1);

  // One line of 1 MiB, with its only newline at the end, so a lost or reordered part shows up in
  // the comparison. The peer starts reading only after `write_all` returns, so the socket buffers
  // must hold the whole line; a much larger one could block here.
  std::string big(1 << 20, 'x');
  big.back() = '\n';
  ASSERT_TRUE(stream->write_all(big));
  EXPECT_EQ(peer.read_line(), big);

  auto clone = stream->try_clone();
  ASSERT_TRUE(clone);
  // The clone has its own descriptor number but shares the connection, so it receives what the
  // peer sends to the original.
  EXPECT_NE(clone->fd(), stream->fd());
  EXPECT_TRUE(::fcntl(clone->fd(), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(peer.write("ping\n"));
  char buffer[16];
  auto got = clone->receive(buffer, sizeof buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, *got), "ping\n");
}

TEST(TcpStream, ReceiveTimeOutIsRecognisedAndEndOfDataIsZero) {
  testing::LoopbackListener listener;
  auto stream =
      TcpStream::connect(*parse_socket_address(listener.address()), std::chrono::milliseconds(500));
  ASSERT_TRUE(stream);
  testing::PeerConnection peer = listener.accept();
  // The peer stays open and silent, so the first receive can end only by running out of time. The
  // stream must remain usable afterwards, as the second receive shows.
  ASSERT_TRUE(stream->set_receive_timeout(std::chrono::milliseconds(20)));
  char buffer[8];
  auto timed_out = stream->receive(buffer, sizeof buffer);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(is_receive_timeout(timed_out.error())) << timed_out.error().full_text();
  peer.close();
  auto end = stream->receive(buffer, sizeof buffer);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(TcpStream, ConnectToAPortNotListeningIsRefused) {
  // Binding without listening keeps the port reserved, so no other program can answer there and
  // the refusal is certain.
  testing::LoopbackListener bound_only(false);
  auto stream = TcpStream::connect(*parse_socket_address(bound_only.address()),
                                   std::chrono::milliseconds(500));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().os_code(), ECONNREFUSED);
}

TEST(TcpStream, WriteAfterPeerClosedFailsWithoutSigpipe) {
  testing::LoopbackListener listener;
  auto stream =
      TcpStream::connect(*parse_socket_address(listener.address()), std::chrono::milliseconds(500));
  ASSERT_TRUE(stream);
  listener.accept().close();
  // The first write may still be accepted; a later one must fail (EPIPE or ECONNRESET).
  base::Status status;
  // The loop stops at the first failure. Writing to the closed peer provokes a reset, and which of
  // the two errors is seen depends on when that reset arrives.
  for (int i = 0; i < 100 && status; ++i) status = stream->write_all("line\n");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().os_code() == EPIPE || status.error().os_code() == ECONNRESET);
}

TEST(TcpStream, ShutdownEndsTheConnectionForEveryDescriptor) {
  testing::LoopbackListener listener;
  auto stream =
      TcpStream::connect(*parse_socket_address(listener.address()), std::chrono::milliseconds(500));
  ASSERT_TRUE(stream);
  testing::PeerConnection peer = listener.accept();
  auto clone = stream->try_clone();
  ASSERT_TRUE(clone);
  // Shutting down acts on the connection itself, so the peer sees the end although `stream` still
  // holds an open descriptor; merely closing the clone would not do that.
  clone->shutdown();
  EXPECT_TRUE(peer.wait_for_end());
  EXPECT_FALSE(stream->write_all("late\n"));
}

}  // namespace
}  // namespace quillmox::platform
