#pragma once
// Pseudo-terminals and the programs that run on them.
//
// Rules this layer keeps:
// - Every descriptor is close-on-exec from birth (no openpty: a concurrent fork in another
//   thread would inherit the slave, and the output would then never end).
// - Children are forked by one long-lived spawner thread: the parent-death signal follows the
//   forking thread, so a spawn requested by a short-lived thread must not fork there.
// - A child's status is taken at one reaping point, by pid, under a lock; wait, try_wait and
//   kill may run on different threads at once.
// - Releasing the master ends every reader, even while a background process keeps the slave open.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/environment.hpp"

namespace quillmox::platform {

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// What to run: program, arguments, working directory and the environment, given as a base
// (this process's environment unless replaced) with set and remove edits applied in order.
class PtyCommand {
 public:
  explicit PtyCommand(std::string program);

  PtyCommand& arg(std::string value);
  PtyCommand& args(const std::vector<std::string>& values);
  PtyCommand& cwd(std::string directory);
  PtyCommand& env(std::string name, std::string value);
  PtyCommand& env_remove(std::string name);
  PtyCommand& base_environment(Environment environment);

  const std::string& program() const noexcept { return program_; }
  const std::vector<std::string>& arguments() const noexcept { return args_; }
  const std::optional<std::string>& working_directory() const noexcept { return cwd_; }
  // The environment the child gets: the base, the edits in order, then the bridge variables
  // stripped (always last, whatever the edits say).
  Environment final_environment() const;

 private:
  struct Edit {
    std::string name;
    std::optional<std::string> value;  // absent: remove
  };
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_;
  std::optional<Environment> base_;
  std::vector<Edit> edits_;
};

// How a child ended: the exit code, or 128 + n for a signal n with "signal {n} ({NAME})".
struct ExitStatus {
  std::uint32_t code = 0;
  std::optional<std::string> termination;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct PtyPair;

namespace detail {
class ChildState;
class ReleaseSignal;
}  // namespace detail

// A handle that can only end the child; cheap to copy and usable from any thread.
class ChildKiller {
 public:
  // SIGKILL to the child's process group; once the child is reaped a successful no-op.
  base::Status kill() const;

 private:
  friend class PtyChild;
  explicit ChildKiller(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChildState> state_;
};

// A started child. Copies share the one child; every operation is thread-safe. When the last
// copy goes while the child still runs, a detached thread reaps it later.
class PtyChild {
 public:
  pid_t pid() const noexcept;
  base::Status kill() const;
  // Blocks until the child has ended.
  base::Result<ExitStatus> wait() const;
  // Never blocks, never fails: absent while the child runs.
  std::optional<ExitStatus> try_wait() const;
  ChildKiller killer() const { return ChildKiller(state_); }

 private:
  friend class PtySlave;
  explicit PtyChild(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChildState> state_;
};

// One reader of the child's output: a descriptor of its own, so clones read independently.
class PtyReader {
 public:
  PtyReader(PtyReader&&) noexcept;
  PtyReader& operator=(PtyReader&&) noexcept;
  ~PtyReader();

  // Blocks for output. 0 bytes means the end: the slave side has closed (EIO) or the master
  // was released. EINTR is retried.
  base::Result<std::size_t> read(std::span<char> buffer);
  base::Result<PtyReader> try_clone() const;

 private:
  friend class PtyMaster;
  PtyReader(int fd, std::shared_ptr<detail::ReleaseSignal> released);
  int fd_ = -1;
  std::shared_ptr<detail::ReleaseSignal> released_;
  // Bytes handed out since the release was first seen; absent before.
  std::optional<std::size_t> drained_after_release_;
};

// The child's input; taken once from the master.
class PtyWriter {
 public:
  PtyWriter(PtyWriter&&) noexcept;
  PtyWriter& operator=(PtyWriter&&) noexcept;
  ~PtyWriter();

  // Writes every byte (partial writes and EINTR are continued).
  base::Status write_all(std::string_view bytes);
  base::Status flush() { return {}; }

 private:
  friend class PtyMaster;
  explicit PtyWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class PtyMaster {
 public:
  PtyMaster(PtyMaster&&) noexcept;
  PtyMaster& operator=(PtyMaster&&) noexcept;
  // Releases: see release().
  ~PtyMaster();

  // TIOCSWINSZ; safe while another thread reads.
  base::Status resize(PtySize size);
  base::Result<PtyReader> try_clone_reader() const;
  // The input writer, once; a second call fails.
  base::Result<PtyWriter> take_writer();
  // Closes the master and ends every reader: each hands out what is already buffered, then 0.
  void release() noexcept;

 private:
  friend base::Result<PtyPair> open_pty(PtySize size);
  PtyMaster(int fd, std::shared_ptr<detail::ReleaseSignal> released);
  int fd_ = -1;
  bool writer_taken_ = false;
  std::shared_ptr<detail::ReleaseSignal> released_;
};

class PtySlave {
 public:
  PtySlave(PtySlave&&) noexcept;
  PtySlave& operator=(PtySlave&&) noexcept;
  ~PtySlave();

  // Starts the command with this slave as its controlling terminal and standard streams.
  // The executable is searched on the child's PATH (default "/bin:/usr/bin") before forking;
  // a program containing "/" is used as it is. Fails with the OS error of the failed step.
  base::Result<PtyChild> spawn(const PtyCommand& command) const;

 private:
  friend base::Result<PtyPair> open_pty(PtySize size);
  explicit PtySlave(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct PtyPair {
  PtyMaster master;
  PtySlave slave;
};

// Opens a pseudo-terminal of `size` with the default modes plus IUTF8.
base::Result<PtyPair> open_pty(PtySize size);

// The executable `program` names on `search_path` (entries split at ":", an empty entry is the
// current directory): the first regular, executable file. A program with "/" is returned as is.
std::optional<std::string> find_executable(std::string_view program, std::string_view search_path);

}  // namespace quillmox::platform
