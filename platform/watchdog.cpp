#include "platform/watchdog.hpp"

#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

// What the watcher's descriptor of signals brought: a hang-up, or only ended children.
bool took_hang_up(int signal_fd) {
  signalfd_siginfo info[8];
  ssize_t got;
  while ((got = ::read(signal_fd, info, sizeof info)) < 0 && errno == EINTR) {}
  // A failed read counts as a hang-up: the descriptor would stay readable.
  if (got <= 0) return true;
  for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof info[0]); ++i) {
    if (info[i].ssi_signo == SIGHUP) return true;
  }
  return false;
}

// Blocks until `pid` has ended or `signal_fd` (-1 for none) brings a SIGHUP, reaping adopted
// zombies meanwhile: after each SIGCHLD, and once more a second later in case a spawn under way
// held the pass back (every second without the descriptor). An id that cannot be opened (0,
// beyond INT_MAX, already gone, refused) counts as ended at once.
void wait_for_parent_end_or_hang_up(std::uint32_t pid, int signal_fd) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;
  constexpr int kLookAgainMs = 1000;
  const int idle_timeout = signal_fd >= 0 ? -1 : kLookAgainMs;
  pollfd entries[2] = {{fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  int timeout = 0;  // a first pass at once
  for (;;) {
    const int ready = ::poll(entries, signal_fd >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    // Any other failure counts as the parent's end.
    if (ready < 0 || (entries[0].revents != 0)) break;
    if (ready > 0 && took_hang_up(signal_fd)) break;
    reap_adopted_zombies();
    timeout = ready > 0 ? kLookAgainMs : idle_timeout;
  }
  ::close(fd);
}

// SIGHUP to the group of every living child of this process (to the child alone when it leads
// none); false when there is none.
bool hang_up_children() {
  const pid_t self = ::getpid();
  bool any = false;
  for (const ProcessEntry& entry : read_process_table()) {
    if (entry.parent != self || entry.is_gone()) continue;
    any = true;
    if (::kill(-entry.pid, SIGHUP) != 0) (void)::kill(entry.pid, SIGHUP);
  }
  return any;
}

bool descendants_alive() {
  for (const ProcessEntry& entry : descendants_of(::getpid(), read_process_table())) {
    if (!entry.is_gone()) return true;
  }
  return false;
}

constexpr std::chrono::milliseconds kLookAgain{20};

struct FarewellHolds {
  std::mutex mutex;
  std::condition_variable gone;
  int count = 0;
};

FarewellHolds& farewell_holds() {
  static FarewellHolds holds;
  return holds;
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

FarewellHold::FarewellHold() {
  std::lock_guard lock(farewell_holds().mutex);
  ++farewell_holds().count;
}

FarewellHold::~FarewellHold() {
  FarewellHolds& holds = farewell_holds();
  std::lock_guard lock(holds.mutex);
  if (--holds.count == 0) holds.gone.notify_all();
}

namespace {

// Ends the agent as a closed terminal would, then the rest, once it has had its grace and the
// session has told the phone.
[[noreturn]] void hang_up_and_end() {
  if (hang_up_children()) {
    const auto deadline = std::chrono::steady_clock::now() + kHangUpGrace;
    while (descendants_alive() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kLookAgain);
    }
    kill_process_tree(::getpid());
  }
  FarewellHolds& holds = farewell_holds();
  {
    std::unique_lock lock(holds.mutex);
    holds.gone.wait_for(lock, kFarewellLimit, [&] { return holds.count == 0; });
  }
  end_process_tree();
}

// The detached thread that reaps adopted orphans, and ends the child and everything it started
// once the desktop is gone or has hung it up.
[[noreturn]] void parent_watcher(std::uint32_t parent_pid, int signal_fd) {
  wait_for_parent_end_or_hang_up(parent_pid, signal_fd);
  hang_up_and_end();
}

// SIGHUP and SIGCHLD blocked here (and so in every thread started later) and readable on the
// descriptor returned; -1, with the signals left as they were, when the descriptor cannot be made.
// Children start with no signal blocked (the spawn layers clear the mask).
int take_watched_signals() {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGHUP);
  sigaddset(&watched, SIGCHLD);
  if (::pthread_sigmask(SIG_BLOCK, &watched, nullptr) != 0) return -1;
  const int fd = ::signalfd(-1, &watched, SFD_CLOEXEC);
  if (fd < 0) ::pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
  return fd;
}

}  // namespace

void watch_parent_process() {
  const char* raw = std::getenv("QUILLMOX_GUI_PARENT_PID");
  if (raw == nullptr) return;
  std::optional<std::uint32_t> parent = parse_parent_pid(raw);
  if (!parent) return;
  // Result deliberately unchecked: without it, orphans escape the walk but the child still ends.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Before the first thread: every thread started later keeps both signals blocked.
  const int signal_fd = take_watched_signals();
  std::uint32_t pid = *parent;
  expect_thread_spawned(spawn_thread([pid, signal_fd] {
    parent_watcher(pid, signal_fd);
  })).detach();
}

}  // namespace quillmox::platform
