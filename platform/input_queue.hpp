#pragma once
// Input for a program that may stop reading it for a while (an agent busy thinking, a job stopped
// with Ctrl-Z, a slow shell prompt, a paste larger than the terminal's input buffer). Writers
// queue their bytes and go on at once; one thread of the queue's own writes the entries in order,
// each one whole before the next, and never waits inside a write, so a program that does not read
// holds no caller and the queue can always be closed.
//
// The queue is bounded by the bytes it holds: beyond the bound an entry is refused, and nothing
// once queued is dropped (except by close or a failed write, after which nothing is written).
// A stall (queued input not taken for `stall_after`, or an entry refused) is reported once when
// it begins and once when the queue has emptied again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/pty.hpp"

namespace quillmox::platform {

// Where a queue's bytes go: written without waiting, with a wait for room apart.
class InputDestination {
 public:
  virtual ~InputDestination() = default;
  // Writes a prefix of `bytes` without waiting and gives its length; 0 when nothing fits now.
  virtual base::Result<std::size_t> write_now(std::string_view bytes) = 0;
  // Waits up to `timeout` for room; false when none came.
  virtual base::Result<bool> wait_for_room(std::chrono::milliseconds timeout) = 0;
};

// A pseudo-terminal's input writer, switched to non-blocking mode.
base::Result<std::unique_ptr<InputDestination>> pty_input_destination(PtyWriter writer);

inline constexpr std::size_t kInputQueueMaxPendingBytes = 1 << 20;
// Charged for every entry besides its bytes, so entries without bytes are bounded too.
inline constexpr std::size_t kInputEntryOverhead = 64;

struct InputQueueOptions {
  std::size_t max_pending_bytes = kInputQueueMaxPendingBytes;
  std::chrono::milliseconds stall_after{2000};
  // How long the writer waits for room at a time before it looks for a close.
  std::chrono::milliseconds wait_slice{100};
  std::string thread_name = "input-writer";  // at most 15 bytes
};

struct InputStall {
  enum class Phase : std::uint8_t { kBegan, kEnded };
  Phase phase = Phase::kBegan;
  std::size_t pending_bytes = 0;        // began: the bytes waiting
  bool refusing = false;                // began: by an entry beyond the bound
  std::chrono::milliseconds lasted{0};  // ended: since it began
  std::size_t refused = 0;              // ended: entries refused meanwhile
};

enum class InputPush : std::uint8_t { kQueued, kFull, kFailed };

// What writers of input use: the queue, or a stand-in in their tests.
class QueuedInput {
 public:
  // Runs once every byte of its entry is written, before the next entry.
  using Written = std::function<void()>;
  virtual ~QueuedInput() = default;
  // Queues `bytes` (may be empty: `written` then only keeps its place in the order). kFull when
  // the queue holds something and this entry would pass the bound; an empty queue takes any
  // entry. kFailed once a write has failed or the queue is closed (`failure()` says which).
  virtual InputPush push(std::string bytes, Written written = {}) = 0;
  // An entry was refused since the queue last emptied.
  virtual bool refusing() const = 0;
  // The error of the failed write, or "the input queue is closed"; none while it runs.
  virtual std::optional<base::Error> failure() const = 0;
};

class InputQueue final : public QueuedInput {
 public:
  // Called on the writer thread or a pushing thread, one report at a time.
  using StallObserver = std::function<void(const InputStall&)>;

  // Starts the writer thread; fails with the system's error when it cannot.
  static base::Result<std::shared_ptr<InputQueue>> start(
      std::unique_ptr<InputDestination> destination, InputQueueOptions options = {},
      StallObserver observer = {});

  // Closes, without waiting: the writer thread ends within a wait slice (or once the callback
  // it runs returns) and releases the destination then.
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // `written` runs on the writer thread.
  InputPush push(std::string bytes, Written written = {}) override;
  bool refusing() const override;
  std::optional<base::Error> failure() const override;
  // Stops writing: queued entries are dropped, later pushes fail.
  void close();

  struct State;

 private:
  explicit InputQueue(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quillmox::platform
