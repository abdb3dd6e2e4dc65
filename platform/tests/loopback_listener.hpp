#pragma once
// Test fixture playing the desktop's end of a bridge socket: a listener on 127.0.0.1:0 that the
// test binds first and may make listen only later, and accepted connections read line by line.
// Every wait has a generous deadline so that a broken peer fails the test instead of hanging it.
#include <chrono>
#include <optional>
#include <string>

namespace quillmox::platform::testing {

inline constexpr std::chrono::milliseconds kPeerDeadline{10000};

class PeerConnection {
 public:
  PeerConnection() = default;
  explicit PeerConnection(int fd) : fd_(fd) {}
  ~PeerConnection();
  PeerConnection(PeerConnection&& other) noexcept;
  PeerConnection& operator=(PeerConnection&& other) noexcept;

  bool is_open() const { return fd_ >= 0; }
  // The next line, "\n" included; none at end of data or past the deadline.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline = kPeerDeadline);
  // True when the peer ends the connection (end of data or reset) before the deadline; bytes
  // received meanwhile are discarded.
  bool wait_for_end(std::chrono::milliseconds deadline = kPeerDeadline);
  bool write(const std::string& bytes);
  void close();

 private:
  int fd_ = -1;
  std::string buffered_;
};

class LoopbackListener {
 public:
  explicit LoopbackListener(bool listen_now = true);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  void listen();
  std::string address() const;  // "127.0.0.1:{port}"
  // An accepted connection, or a closed one past the deadline.
  PeerConnection accept(std::chrono::milliseconds deadline = kPeerDeadline);

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

}  // namespace quillmox::platform::testing
