#include "platform/watchdog.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/utf8.hpp"
#include "platform/child_reaping.hpp"
#include "platform/process_table.hpp"
#include "platform/threads.hpp"

namespace quillmox::platform {
namespace {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = 0;  // one past the last non-white-space character
  std::size_t pos = 0;
  bool seen = false;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = base::decode_utf8_at(text, pos);
    if (is_unicode_white_space(c)) continue;
    if (!seen) start = at;
    seen = true;
    end = pos;
  }
  return seen ? text.substr(start, end - start) : std::string_view();
}

// Blocks until `pid` has ended. An id that cannot be opened (0, beyond INT_MAX, already gone,
// refused) counts as ended at once.
void wait_for_process_end(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;
  pollfd entry{fd, POLLIN, 0};
  // Any outcome other than an interruption counts as the parent's end.
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {}
  ::close(fd);
}

}  // namespace

std::optional<std::uint32_t> parse_parent_pid(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  std::string_view digits = trim_unicode_white_space(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void end_process_tree() {
  // Orphans re-parent to us (child subreaper), so the tree holds everything we started.
  kill_process_tree(::getpid());
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

namespace {

// The detached thread that ends the child and everything it started once the desktop is gone.
[[noreturn]] void parent_watcher(std::uint32_t parent_pid) {
  wait_for_process_end(parent_pid);
  end_process_tree();
}

}  // namespace

void watch_parent_process() {
  const char* raw = std::getenv("QUILLMOX_GUI_PARENT_PID");
  if (raw == nullptr) return;
  std::optional<std::uint32_t> parent = parse_parent_pid(raw);
  if (!parent) return;
  // Result deliberately unchecked: without it, orphans escape the walk but the child still ends.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (auto reaper = start_adopted_zombie_reaper(); !reaper) {
    expect_thread_spawned(tl::unexpected(reaper.error()));
  }
  std::uint32_t pid = *parent;
  expect_thread_spawned(spawn_thread([pid] { parent_watcher(pid); })).detach();
}

}  // namespace quillmox::platform
