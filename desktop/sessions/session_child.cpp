#include "desktop/sessions/session_child.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <string>

#include "platform/threads.hpp"

namespace quillmox::desktop::sessions {
namespace {

// A fresh file in the project's .quillmox: whatever a cloned project left at the name, a link
// among them, is removed rather than written through.
base::Status write_fresh_file(const std::filesystem::path& path, std::string_view text) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail_errno(errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail_errno(errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::fail_errno(err);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return base::fail_errno(errno);
  return {};
}

}  // namespace

base::Status PtyChild::resize(std::uint16_t rows, std::uint16_t cols) {
  auto spawn = spawn_.lock();
  if (!spawn) return base::fail("failed to resize PTY", spawn.error());
  const base::TerminalGrid size{std::max<std::uint16_t>(cols, 1), std::max<std::uint16_t>(rows, 1)};
  if (auto r = (*spawn)->master.resize(size); !r)
    return base::fail("failed to resize PTY", r.error());
  return {};
}

base::Status PtyChild::kill() {
  auto spawn = spawn_.lock();
  if (!spawn) return base::fail("failed to kill child process", spawn.error());
  if (auto r = (*spawn)->child.kill(); !r) {
    return base::fail("failed to kill child process", r.error());
  }
  return {};
}

base::Status PtyChild::hang_up() {
  auto spawn = spawn_.lock();
  if (!spawn) return base::fail("failed to hang up child process", spawn.error());
  return (*spawn)->child.hang_up();
}

bool PtyChild::has_ended() {
  auto spawn = spawn_.lock();
  return !spawn || (*spawn)->child.has_ended();
}

std::optional<std::uint32_t> PtyChild::try_wait() {
  auto spawn = spawn_.lock();
  if (!spawn) return std::nullopt;
  auto status = (*spawn)->child.try_wait();
  if (!status) return std::nullopt;
  return status->code;
}

base::Status RelayChild::resize(std::uint16_t rows, std::uint16_t cols) {
  return publish_resize_file(resize_file_, rows, cols);
}

base::Status RelayChild::kill() {
  auto process = process_.lock();
  if (!process) return base::fail("failed to kill relay child", process.error());
  // The platform handle treats a child it has already reaped as a successful no-op, the same
  // answer a reaped child's invalid handle gets.
  // The agent leads a session of its own below the child, and its jobs groups of their own: the
  // whole tree goes, while the child still holds it together.
  if (auto r = (*process)->kill_tree(); !r)
    return base::fail("failed to kill relay child", r.error());
  return {};
}

base::Status RelayChild::hang_up() {
  auto process = process_.lock();
  if (!process) return base::fail("failed to hang up relay child", process.error());
  return (*process)->hang_up();
}

bool RelayChild::has_ended() {
  auto process = process_.lock();
  return !process || (*process)->has_ended();
}

void RelayChild::remove_session_files() {
  remove_relay_session_files(pairing_link_file_, resize_file_);
}

std::optional<std::uint32_t> RelayChild::try_wait() {
  auto process = process_.lock();
  if (!process) return std::nullopt;
  auto status = (*process)->try_wait();
  if (!status) return std::nullopt;
  return status->code;
}

namespace {

constexpr std::chrono::milliseconds kLookAgain{20};

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Waits for the hung-up child to end by itself, up to its grace, then kills what is left.
void end_after_grace(SessionChild& child) {
  const auto deadline = std::chrono::steady_clock::now() + child.hang_up_grace();
  while (!child.has_ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kLookAgain);
  }
  (void)child.kill();  // a child that already ended is what closing wants
}

}  // namespace

void close_session_child(std::shared_ptr<SessionChild> child) {
  child->remove_session_files();
  if (!child->hang_up()) {
    (void)child->kill();
    return;
  }
  auto ender = platform::spawn_thread([child] { end_after_grace(*child); });
  if (!ender) {
    (void)child->kill();
    return;
  }
  ender->detach();
}

void remove_relay_session_files(const std::filesystem::path& pairing_link_file,
                                const std::filesystem::path& resize_file) {
  remove_quietly(pairing_link_file);
  remove_quietly(resize_file);
  remove_quietly(resize_temporary_path(resize_file));
}

std::filesystem::path resize_temporary_path(const std::filesystem::path& resize_file) {
  return std::filesystem::path(resize_file).replace_extension("tmp");
}

base::Status publish_resize_file(const std::filesystem::path& path, std::uint16_t rows,
                                 std::uint16_t cols) {
  const std::filesystem::path temporary = resize_temporary_path(path);
  const std::string text = std::to_string(cols) + " " + std::to_string(rows);
  if (auto r = write_fresh_file(temporary, text); !r) {
    return base::fail("failed to write resize file", r.error());
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    return base::fail("failed to publish resize file", base::Error::from_errno(errno));
  }
  return {};
}

}  // namespace quillmox::desktop::sessions
