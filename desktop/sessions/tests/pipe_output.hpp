#pragma once
// The read end of a pipe as a session's output reader; the caller writes and closes the other end.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <span>

#include "base/result.hpp"
#include "desktop/sessions/session_threads.hpp"

namespace quillmox::desktop::sessions::testing {

class PipeOutput final : public OutputReader {
 public:
  explicit PipeOutput(int fd) : fd_(fd) {}
  ~PipeOutput() override { ::close(fd_); }
  PipeOutput(const PipeOutput&) = delete;
  PipeOutput& operator=(const PipeOutput&) = delete;
  base::Result<std::size_t> read(std::span<char> buffer) override {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) return base::fail_errno(errno);
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

}  // namespace quillmox::desktop::sessions::testing
