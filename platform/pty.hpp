#pragma once
// Pseudo-terminals and the programs that run on them.
//
// Rules this layer keeps:
// - Every descriptor is close-on-exec from birth (no openpty: a concurrent fork in another
//   thread would inherit the slave, and the output would then never end).
// - Children are forked by one long-lived spawner thread: the parent-death signal follows the
//   forking thread, so a spawn requested by a short-lived thread must not fork there.
// - A child's status is taken at one reaping point (platform/child_process.hpp).
// - Releasing the master ends every reader, even while a background process keeps the slave open.
#include <sys/types.h>

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/terminal_grid.hpp"
#include "platform/child_command.hpp"
#include "platform/child_process.hpp"

namespace quillmox::platform {

// The pseudo-terminal spawn takes the command every spawn takes.
using PtyCommand = ChildCommand;

struct PtyPair;

class WakeDescriptor;

// One reader of the child's output: a descriptor of its own, so clones read independently.
class PtyReader {
 public:
  PtyReader(PtyReader&&) noexcept;
  PtyReader& operator=(PtyReader&&) noexcept;
  ~PtyReader();

  // Blocks for output. 0 bytes means the end: the slave side has closed (EIO) or the master
  // was released. EINTR is retried.
  base::Result<std::size_t> read(std::span<char> buffer);
  // Whether a read would return at once (output waiting, or the end), without waiting.
  bool ready() const;
  base::Result<PtyReader> try_clone() const;

 private:
  friend class PtyMaster;
  PtyReader(int fd, std::shared_ptr<WakeDescriptor> released);
  int fd_ = -1;
  std::shared_ptr<WakeDescriptor> released_;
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

  // For a writer that must never wait inside a write (platform/input_queue.hpp): switches the
  // descriptor to non-blocking mode. The mode belongs to the master's open file, which its readers
  // share; they poll before they read, so they are unaffected. `write_all` then fails with EAGAIN
  // when the terminal is full.
  base::Status set_nonblocking();
  // Writes what the terminal takes now: the count, 0 when its input buffer is full (EINTR
  // retried). Non-blocking mode only.
  base::Result<std::size_t> write_now(std::string_view bytes);
  // Waits up to `timeout` for room in the terminal's input buffer; false when none came. Fails
  // with EIO once every slave descriptor has closed (the master then never takes input again).
  base::Result<bool> wait_for_room(std::chrono::milliseconds timeout);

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
  base::Status resize(base::TerminalGrid size);
  base::Result<PtyReader> try_clone_reader() const;
  // The input writer, once; a second call fails.
  base::Result<PtyWriter> take_writer();
  // Closes the master and ends every reader: each hands out what is already buffered, then 0.
  void release() noexcept;

 private:
  friend base::Result<PtyPair> open_pty(base::TerminalGrid size);
  PtyMaster(int fd, std::shared_ptr<WakeDescriptor> released);
  int fd_ = -1;
  bool writer_taken_ = false;
  std::shared_ptr<WakeDescriptor> released_;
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
  friend base::Result<PtyPair> open_pty(base::TerminalGrid size);
  explicit PtySlave(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct PtyPair {
  PtyMaster master;
  PtySlave slave;
};

// Opens a pseudo-terminal of `size` with the default modes plus IUTF8.
base::Result<PtyPair> open_pty(base::TerminalGrid size);

}  // namespace quillmox::platform
