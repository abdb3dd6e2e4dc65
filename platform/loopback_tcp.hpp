#pragma once
// Loopback TCP sockets for the bridge channels: numeric addresses only, close-on-exec
// descriptors, connect with a time-out, sends that never raise SIGPIPE, and the desktop's
// listeners on 127.0.0.1 with a port of the system's choice.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmox::platform {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const noexcept { return storage.ss_family; }
};

// "a.b.c.d:port" or "[v6]:port", parsed with inet_pton; names, white space, a zone or a
// port beyond 65535 give none.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// True for the error a receive gives when its time-out runs out.
bool is_receive_timeout(const base::Error& error) noexcept;

class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(int fd) noexcept : fd_(fd) {}
  ~TcpStream();
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // A socket of the address's family, connected within `timeout` (ETIMEDOUT past it).
  static base::Result<TcpStream> connect(const SocketAddress& address,
                                         std::chrono::milliseconds timeout);

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }

  base::Status set_nodelay(bool on);
  base::Status set_receive_timeout(std::chrono::milliseconds timeout);
  // A send that cannot go on within `timeout` fails with EAGAIN (part of it may have gone out).
  base::Status set_send_timeout(std::chrono::milliseconds timeout);
  // A second, independent descriptor of the same connection (close-on-exec).
  base::Result<TcpStream> try_clone() const;

  // Sends every byte, repeating partial and interrupted sends. A send that takes no byte fails
  // with "failed to write whole buffer".
  base::Status write_all(std::string_view bytes);
  // Receives up to `size` bytes; 0 is end of data. Interrupted receives are repeated.
  base::Result<std::size_t> receive(char* buffer, std::size_t size);

  // Ends the connection both ways for every descriptor of it; errors are ignored.
  void shutdown() noexcept;
  void close() noexcept;

 private:
  int fd_ = -1;
};

// A listening socket on 127.0.0.1, not inherited by child processes.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // 127.0.0.1, port 0.
  static base::Result<TcpListener> bind_loopback();

  bool is_open() const noexcept { return fd_ >= 0; }
  // "127.0.0.1:{port}".
  base::Result<std::string> local_address() const;
  base::Status set_nonblocking(bool on);
  // A waiting connection (blocking, close-on-exec); none when nobody waits on a non-blocking
  // listener.
  base::Result<std::optional<TcpStream>> accept();
  void close() noexcept;

 private:
  explicit TcpListener(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quillmox::platform
