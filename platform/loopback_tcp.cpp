/*
 * Wraps IPv4 and IPv6 stream sockets in move-only style owners of one descriptor, where -1 means
 * closed, and turns failed system calls into errors that carry errno. A listener binds to the IPv4
 * loopback address on a port the system picks and reports it as text; parse_socket_address turns
 * such text into the address that connect takes. Connecting is done in non-blocking mode to bound
 * its time, after which the stream blocks again, limited by the send and receive time-outs if they
 * are set.
 */
#include "platform/loopback_tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/decimal.hpp"

namespace quillmox::platform {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The highest port, 65535, has five digits, so "000080" is turned away by its length alone.
  if (text.size() > 5) return std::nullopt;
  return base::parse_decimal<std::uint16_t>(text);
}

// Splits the time-out into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero
// means no time-out to the socket layer, not an immediate one.
base::Status set_socket_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
    return base::fail_errno(errno);
  }
  return {};
}

}  // namespace

// Takes numeric addresses only, since inet_pton resolves no names: "localhost:80" gives none. An
// IPv6 address needs its brackets, because its own colons would blur where the port begins.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress address;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" `close` is 4, so the port starts at 6 and the host is the 3 characters from
    // 1.
    auto port = parse_port(text.substr(close + 2));
    std::string host(text.substr(1, close - 1));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  // Copied because inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string host(text.substr(0, colon));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (!port || ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  address.length = sizeof(sockaddr_in);
  return address;
}

// A blocking recv that runs into SO_RCVTIMEO fails with these codes, which lets a caller of
// receive tell a quiet peer from a broken connection.
bool is_receive_timeout(const base::Error& error) noexcept {
  return error.os_code() == EAGAIN || error.os_code() == EWOULDBLOCK;
}

TcpStream::~TcpStream() { close(); }

// The source is set to -1 so that its destructor does not close the descriptor now owned here.
TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  // Without this test, moving a stream onto itself would close its socket.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Starts the connection without blocking, waits for its outcome until the deadline, then makes the
// socket blocking. On each failure the local stream closes the socket as it goes out of scope.
base::Result<TcpStream> TcpStream::connect(const SocketAddress& address,
                                           std::chrono::milliseconds timeout) {
  TcpStream stream(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!stream.is_open()) return base::fail_errno(errno);
  if (::connect(stream.fd_, reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
      0) {
    if (errno != EINPROGRESS) return base::fail_errno(errno);
    // A fixed deadline keeps signals from stretching the wait: with 500 ms allowed and an
    // interruption after 200, the next poll gets about 300.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd entry{stream.fd_, POLLOUT, 0};
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Held at zero or above, since a negative time-out makes poll wait without end.
      int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready > 0) break;
      if (ready == 0) return base::fail_errno(ETIMEDOUT);
      if (errno != EINTR) return base::fail_errno(errno);
    }
    // Poll also reports a refused or failed connection as ready, so the real outcome has to be
    // fetched from the socket.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(stream.fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return base::fail_errno(errno);
    }
    if (error != 0) return base::fail_errno(error);
  }
  int flags = ::fcntl(stream.fd_, F_GETFL);
  if (flags < 0 || ::fcntl(stream.fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::fail_errno(errno);
  }
  return stream;
}

base::Status TcpStream::set_nodelay(bool on) {
  int value = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    return base::fail_errno(errno);
  }
  return {};
}

base::Status TcpStream::set_receive_timeout(std::chrono::milliseconds timeout) {
  return set_socket_timeout(fd_, SO_RCVTIMEO, timeout);
}

base::Status TcpStream::set_send_timeout(std::chrono::milliseconds timeout) {
  return set_socket_timeout(fd_, SO_SNDTIMEO, timeout);
}

// Both descriptors refer to the same socket: time-outs and shutdown on one affect the other, while
// closing one leaves the other usable.
base::Result<TcpStream> TcpStream::try_clone() const {
  int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::fail_errno(errno);
  return TcpStream(copy);
}

// A send may take only part: if 4 of 10 bytes go, the loop carries on with the other 6. After an
// error some bytes may already have been sent, and the caller is not told how many.
base::Status TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a connection closed by the peer gives EPIPE here instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return base::fail_errno(errno);
    }
    if (sent == 0) return base::fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

base::Result<std::size_t> TcpStream::receive(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::recv(fd_, buffer, size, 0);
    // Zero for a non-empty buffer means the peer has finished sending; it is a result, not an
    // error.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return base::fail_errno(errno);
  }
}

// Ends both directions but keeps the descriptor, so a thread blocked in receive on this stream or
// a clone wakes up; close still has to follow.
void TcpStream::shutdown() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpStream::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close harmless; the old number may by then belong to another file.
    fd_ = -1;
  }
}

TcpListener::~TcpListener() { close(); }

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

base::Result<TcpListener> TcpListener::bind_loopback() {
  TcpListener listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.is_open()) return base::fail_errno(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which local_address reads back.
  address.sin_port = 0;
  if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd_, SOMAXCONN) != 0) {
    return base::fail_errno(errno);
  }
  return listener;
}

base::Result<std::string> TcpListener::local_address() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::fail_errno(errno);
  }
  char host[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host) == nullptr) {
    return base::fail_errno(errno);
  }
  // The port is stored in network byte order, so ntohs comes before printing.
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

base::Status TcpListener::set_nonblocking(bool on) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return base::fail_errno(errno);
  // F_SETFL replaces all the status flags, so the current ones are read first and only O_NONBLOCK
  // changes.
  if (::fcntl(fd_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
    return base::fail_errno(errno);
  }
  return {};
}

// Gives an empty optional when a non-blocking listener has no connection waiting; a blocking one
// waits here instead.
base::Result<std::optional<TcpStream>> TcpListener::accept() {
  for (;;) {
    // The accepted socket does not take the listener's O_NONBLOCK: it starts blocking.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<TcpStream>(TcpStream(fd));
    // A connection dropped by its peer before it was accepted says nothing about the listener, so
    // the next one is tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<TcpStream>();
    return base::fail_errno(errno);
  }
}

void TcpListener::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace quillmox::platform
