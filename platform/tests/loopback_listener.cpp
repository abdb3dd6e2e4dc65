/*
 * Provides the peer side of a TCP connection for tests, using plain blocking sockets with a poll
 * in front of each accept and receive. The listener takes a port chosen by the kernel and hands
 * each accepted descriptor to a connection object, which owns and closes it. Received bytes
 * collect in that object's buffer until a full line can be cut off. Descriptor -1 means closed
 * throughout, and reads and waits on it fail at once.
 */
#include "platform/tests/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quillmox::platform::testing {
namespace {

bool wait_readable(int fd, std::chrono::steady_clock::time_point until) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    // The time left is worked out again on each pass, so an interrupted poll does not extend the
    // deadline. It is cut to whole milliseconds, so a remainder of 0.9 ms counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    // A hang-up or socket error also counts as ready; the caller's next `recv` then tells which it
    // was.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

PeerConnection::~PeerConnection() { close(); }

PeerConnection::PeerConnection(PeerConnection&& other) noexcept
    : fd_(other.fd_), buffered_(std::move(other.buffered_)) {
  // Without this both objects would close the same descriptor.
  other.fd_ = -1;
}

PeerConnection& PeerConnection::operator=(PeerConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    buffered_ = std::move(other.buffered_);
    other.fd_ = -1;
  }
  return *this;
}

std::optional<std::string> PeerConnection::read_line(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The buffer is searched before the socket, because one receive may bring several lines: after
    // "a\nb\n" the first call returns "a\n" and the next returns "b\n" without receiving, even if
    // the connection was closed in between.
    std::size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline + 1);
      buffered_.erase(0, newline + 1);
      return line;
    }
    // On a timeout an unfinished line stays buffered, and a later call can complete it.
    if (fd_ < 0 || !wait_readable(fd_, until)) return std::nullopt;
    char chunk[65536];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

bool PeerConnection::wait_for_end(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (fd_ < 0 || !wait_readable(fd_, until)) return false;
    char chunk[65536];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return true;
  }
}

bool PeerConnection::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would end the whole
    // test program.
    ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

void PeerConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LoopbackListener::LoopbackListener(bool listen_now) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding with port 0 lets the kernel pick a free one, and `getsockname` writes it back into
  // `address`.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind a loopback listener");
  }
  port_ = ntohs(address.sin_port);
  if (listen_now) listen();
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

void LoopbackListener::listen() {
  if (::listen(fd_, 16) != 0) throw std::runtime_error("cannot listen");
}

std::string LoopbackListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

PeerConnection LoopbackListener::accept(std::chrono::milliseconds deadline) {
  if (!wait_readable(fd_, std::chrono::steady_clock::now() + deadline)) return PeerConnection();
  // A failed accept yields -1, which is the same closed connection the caller gets past the
  // deadline.
  return PeerConnection(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace quillmox::platform::testing
