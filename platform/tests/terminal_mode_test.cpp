#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/terminal_mode.hpp"

namespace quillmox::platform {
namespace {

struct PtyPair {
  int master = -1;
  int slave = -1;
  PtyPair() {
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The test drives both ends from one thread: a read must not block on an empty side.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
  }
  ~PtyPair() {
    ::close(master);
    ::close(slave);
  }
};

std::string read_available(int fd) {
  char buffer[256];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void write_all(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::tcdrain(fd), 0);
}

TEST(TerminalMode, RawModePassesKeysAndOutputUnchangedAndRestoresExactly) {
  PtyPair pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);

  auto saved = enable_raw_mode(pty.slave);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->has_value());

  // Enter, Ctrl+C and Ctrl+G reach the reader as bytes, without line editing or signals.
  write_all(pty.master, "\r\x03\x07");
  EXPECT_EQ(read_available(pty.slave), "\r\x03\x07");
  // Output is not processed: LF stays LF.
  write_all(pty.slave, "a\nb");
  EXPECT_EQ(read_available(pty.master), "a\nb");

  ASSERT_TRUE(restore_terminal_mode(**saved));
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST(TerminalMode, NotATerminalIsLeftAlone) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  auto saved = enable_raw_mode(::fileno(file));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->has_value());
  std::fclose(file);
}

TEST(TerminalMode, RestoreFailureIsReported) {
  auto restored = restore_terminal_mode(SavedTerminalMode{-1, {}});
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace quillmox::platform
