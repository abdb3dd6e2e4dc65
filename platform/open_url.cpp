/*
 * Starts a program with posix_spawnp and leaves it running on its own, with its exit collected in
 * the background. launch_detached has prepare fill the spawn attributes and file actions, builds
 * argv and the environment list, spawns, and hands the pid to reap_later. open_url takes the same
 * path with xdg-open and a trimmed copy of this process's environment.
 */
#include "platform/open_url.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

#include "platform/child_environment.hpp"
#include "platform/child_reaping.hpp"
#include "platform/threads.hpp"

extern char** environ;

namespace quillmox::platform {
namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  // A copy would destroy the same two objects a second time.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int prepare(SpawnSetup& setup) {
  sigset_t none;
  sigset_t defaults;
  ::sigemptyset(&none);
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);  // ignored here; the opener gets the usual disposition back
  // These calls return the error number instead of setting errno, so rc carries the first failure
  // and the later steps are skipped. The empty mask matters because the child would otherwise
  // inherit the signals blocked in the calling thread.
  int rc = ::posix_spawnattr_setflags(
      &setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
    rc = ::posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                            fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  return rc;
}

void reap_later(pid_t pid) {
  auto reaper = spawn_thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    release_owned_child(pid);
  });
  if (reaper) {
    reaper->detach();
    return;
  }
  // No thread to wait with: wait here rather than leave a zombie behind.
  int status = 0;
  // The caller is held here until the program ends.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  release_owned_child(pid);
}

}  // namespace

base::Status launch_detached(const std::string& program, const std::vector<std::string>& args,
                             const std::optional<Environment>& environment) {
  SpawnSetup setup;
  if (int rc = prepare(setup); rc != 0) return base::fail_errno(rc);
  std::vector<char*> argv;
  // argv[0] is the program itself: open_url gives xdg-open, the URL, then the null that ends the
  // list.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  std::vector<char*> envp;
  if (environment) {
    // envp points into these strings, so entries must stay unchanged until the spawn returns.
    entries = environment->to_strings();
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  OwnedChildSpawn owned;
  int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                          environment ? envp.data() : environ);
  if (rc != 0) return base::fail_errno(rc);
  owned.own(pid);
  reap_later(pid);
  return {};
}

base::Status open_url(const std::string& url) {
  Environment environment = Environment::of_current_process();
  strip_desktop_host_variables(environment);
  return launch_detached("xdg-open", {url}, environment);
}

}  // namespace quillmox::platform
