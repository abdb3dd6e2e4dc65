#include "platform/child_reaping.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace quillmox::platform {
namespace {

// Blocks until `pid` has exited (for a child: is a zombie), through its pidfd.
void wait_until_exited(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(fd, 0);
  pollfd entry{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 10000), 1);
  ::close(fd);
}

// An orphan that this (subreaper) process adopts; it exits when `release` is closed.
pid_t start_adopted_orphan(int& release) {
  int gate[2], report[2];
  EXPECT_EQ(::pipe(gate), 0);
  EXPECT_EQ(::pipe(report), 0);
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t orphan = ::fork();
    if (orphan == 0) {
      ::close(gate[1]);
      char byte;
      // Any end of the gate, byte or close, releases the child.
      (void)!::read(gate[0], &byte, 1);
      ::_exit(0);
    }
    // A lost report fails the parent's read.
    (void)!::write(report[1], &orphan, sizeof orphan);
    ::_exit(0);
  }
  pid_t orphan = 0;
  EXPECT_EQ(::read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::waitpid(middle, nullptr, 0);
  ::close(gate[0]);
  ::close(report[0]);
  ::close(report[1]);
  release = gate[1];
  return orphan;
}

class ChildReaping : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0); }
};

TEST_F(ChildReaping, ReapsAdoptedZombieButLeavesOwnedChildToItsOwner) {
  pid_t owned;
  {
    OwnedChildSpawn spawn;
    owned = ::fork();
    if (owned == 0) ::_exit(7);
    spawn.own(owned);
  }
  int release = -1;
  pid_t orphan = start_adopted_orphan(release);
  ::close(release);
  wait_until_exited(orphan);
  wait_until_exited(owned);

  EXPECT_EQ(reap_adopted_zombies(), 1);
  EXPECT_EQ(::waitpid(orphan, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  int status = 0;
  ASSERT_EQ(::waitpid(owned, &status, 0), owned);
  EXPECT_EQ(WEXITSTATUS(status), 7);
  release_owned_child(owned);
}

TEST_F(ChildReaping, TakesNothingWhileASpawnIsInProgress) {
  int release = -1;
  pid_t orphan = start_adopted_orphan(release);
  ::close(release);
  wait_until_exited(orphan);
  {
    OwnedChildSpawn spawn;
    EXPECT_EQ(reap_adopted_zombies(), 0);
  }
  EXPECT_EQ(reap_adopted_zombies(), 1);
}

}  // namespace
}  // namespace quillmox::platform
