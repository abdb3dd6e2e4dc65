/*
 * Starts a test of the running program again as a child process, lets it finish at least one
 * write, kills it and then lets the caller inspect what it left behind. Parent and child share an
 * environment variable that carries the role and a pipe that carries one byte per finished write.
 * In each round the pipe comes first, then the spawn, the first byte, the kill and the reaping,
 * and only then the callback.
 */
#include "platform/tests/kill_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

extern char** environ;

namespace quillmox::platform::testing {
namespace {

constexpr const char* kRoleVariable = "QUILLMOX_WRITER_CHILD";
constexpr int kReportFd = 3;

// Starts the child with its report pipe on descriptor 3 and its output discarded.
pid_t start_child(const std::string& child_test, const std::string& role, int report_fd) {
  const std::string filter = "--gtest_filter=" + child_test;
  std::vector<std::string> env_text{std::string(kRoleVariable) + "=" + role};
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited role is dropped, so the child finds only the new one. The match is by prefix,
    // so longer names starting the same way go too.
    if (!std::string_view(*e).starts_with(kRoleVariable)) env_text.emplace_back(*e);
  }
  std::vector<char*> env;
  // Pointers are taken only once `env_text` is complete, since growing it could move the strings
  // and leave them dangling.
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  std::vector<char*> argv{self, const_cast<char*>(filter.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report_fd, kReportFd);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self, &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the child's first finished write; false when none comes within a minute.
bool first_write_seen(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  // If the child exits without writing, the last write end closes and `read` returns 0, so the
  // answer is false without waiting out the minute. This needs the parent to have closed its own
  // write end.
  return ::poll(&p, 1, 60000) == 1 && ::read(fd, &byte, 1) == 1;
}

}  // namespace

std::optional<std::string> writer_child_role() {
  const char* role = std::getenv(kRoleVariable);
  if (role == nullptr) return std::nullopt;
  return std::string(role);
}

void report_write() {
  const char byte = 'w';
  // A lost report fails the test that reads it.
  (void)!::write(kReportFd, &byte, 1);
}

void run_kill_loop(const std::string& child_test, const std::string& role, int rounds,
                   const std::function<void(int round)>& after_kill) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("kill loop seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Most kills land inside a write: a write with its syncs takes about as long as this.
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < rounds; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t pid = start_child(child_test, role, pipe_fds[1]);
    ::close(pipe_fds[1]);
    ASSERT_GT(pid, 0) << "the writer child did not start";
    const bool started = first_write_seen(pipe_fds[0]);
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipe_fds[0]);
    // Checked only after the kill and the close, so a failed round leaves no child or descriptor
    // behind.
    ASSERT_TRUE(started) << "the writer child " << child_test << " never wrote";
    after_kill(round);
    // A fatal assertion in `after_kill` returns only from the callback, so the loop has to stop
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace quillmox::platform::testing
