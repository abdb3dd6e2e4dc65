/*
 * Takes byte strings from its callers and writes them in order from one detached thread. A push
 * charges its entry to the queue under the lock and wakes that thread, which takes the entry,
 * writes it piece by piece without holding the lock, runs its callback and then gives the charge
 * back. The handle and the thread share one state object, so the thread can outlive the handle. A
 * close and a failed write both set the same flag, drop what waits and zero the counts; the thread
 * ends when it sees that flag.
 */
#include "platform/input_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/threads.hpp"

namespace quillmox::platform {
namespace {

using Clock = std::chrono::steady_clock;

class PtyInputDestination final : public InputDestination {
 public:
  explicit PtyInputDestination(PtyWriter writer) : writer_(std::move(writer)) {}
  base::Result<std::size_t> write_now(std::string_view bytes) override {
    return writer_.write_now(bytes);
  }
  base::Result<bool> wait_for_room(std::chrono::milliseconds timeout) override {
    return writer_.wait_for_room(timeout);
  }

 private:
  PtyWriter writer_;
};

struct Entry {
  std::string bytes;
  InputQueue::Written written;
};

// With the default bound of 1048576 bytes, 16384 entries without bytes fit at 64 each; an entry of
// 10 bytes counts as 74.
std::size_t charge_of(const std::string& bytes) { return bytes.size() + kInputEntryOverhead; }

}  // namespace

base::Result<std::unique_ptr<InputDestination>> pty_input_destination(PtyWriter writer) {
  // Comes before the writer is handed over: the queue looks for a close and measures stalls
  // between writes, so a write that blocked would hold up both.
  QM_TRY(writer.set_nonblocking());
  return std::unique_ptr<InputDestination>(
      std::make_unique<PtyInputDestination>(std::move(writer)));
}

// The entries, counts, flags and failure are read and changed under the mutex; the options and the
// observer are const and are read without it.
struct InputQueue::State {
  State(std::unique_ptr<InputDestination> destination, InputQueueOptions options,
        StallObserver observer)
      : destination(std::move(destination)),
        options(std::move(options)),
        observer(std::move(observer)) {}

  // The writer thread's alone.
  std::unique_ptr<InputDestination> destination;
  const InputQueueOptions options;
  const StallObserver observer;

  mutable std::mutex mutex;
  std::condition_variable wake;  // an entry or the close
  std::deque<Entry> entries;     // waiting
  std::size_t pending = 0;       // charged bytes of `entries` and of the entry being written
  std::size_t in_flight = 0;     // the charge of the entry being written
  bool closed = false;
  std::optional<base::Error> failure;
  // The stall in progress.
  bool stalled = false;
  Clock::time_point stall_began{};
  bool refusing = false;
  std::size_t refused = 0;

  // Under the lock, so reports never cross.
  void begin_stall_locked(bool by_refusal) {
    // A stall that began by slowness and then meets a refusal, or the reverse, stays one stall
    // with one report.
    if (stalled) return;
    stalled = true;
    stall_began = Clock::now();
    // Runs with the mutex held, so the observer must not call back into this queue: push,
    // refusing, failure and close all take the same mutex.
    if (observer) observer(InputStall{InputStall::Phase::kBegan, pending, by_refusal, {}, 0});
  }
  void end_stall_locked() {
    if (stalled && observer) {
      const auto lasted =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stall_began);
      observer(InputStall{InputStall::Phase::kEnded, 0, false, lasted, refused});
    }
    stalled = false;
    refusing = false;
    refused = 0;
  }

  // Keeps the first error and closes in one step. Nothing is notified, since the caller is the
  // writer thread itself, the one that waits on `wake`.
  void fail(base::Error error) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(error);
    closed = true;
    entries.clear();
    pending = 0;
    in_flight = 0;
  }

  bool is_closed() const {
    std::lock_guard lock(mutex);
    return closed;
  }

  // The next entry to write, still charged until it is finished, or none once closed.
  std::optional<Entry> next_entry() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return closed || !entries.empty(); });
    if (closed) return std::nullopt;
    Entry entry = std::move(entries.front());
    entries.pop_front();
    // The entry has left `entries` but `pending` still counts it, so pushes made during a slow
    // write are measured against its bytes too.
    in_flight = charge_of(entry.bytes);
    return entry;
  }

  // Writes every byte of the entry, waiting for room in slices; false when the queue closed or a
  // write failed meanwhile.
  bool write_entry(std::string_view bytes) {
    // Restarted by each write that takes something. With the defaults, a stall begins after about
    // 20 waits of 100 ms without room, which reach the 2000 ms of `stall_after`.
    Clock::time_point last_progress = Clock::now();
    while (!bytes.empty()) {
      base::Result<std::size_t> written = destination->write_now(bytes);
      if (!written) {
        fail(std::move(written).error());
        return false;
      }
      if (*written > 0) {
        bytes.remove_prefix(*written);
        last_progress = Clock::now();
        continue;
      }
      base::Result<bool> room = destination->wait_for_room(options.wait_slice);
      if (!room) {
        fail(std::move(room).error());
        return false;
      }
      std::lock_guard lock(mutex);
      if (closed) return false;
      if (!*room && Clock::now() - last_progress >= options.stall_after) begin_stall_locked(false);
    }
    // An entry without bytes skips the loop, and a close may come during the last write; a close
    // seen here keeps the callback from running.
    return !is_closed();
  }

  void finish_entry() {
    std::lock_guard lock(mutex);
    // The counts are already zero after a close or failure, and a stall cut off that way gets no
    // end report.
    if (closed) return;
    pending -= std::exchange(in_flight, 0);
    // One finished entry is not enough to end a stall; nothing may be waiting behind it.
    if (entries.empty()) end_stall_locked();
  }

  void run() {
    while (std::optional<Entry> entry = next_entry()) {
      // False means the queue is closed, so next_entry gives none and the loop ends.
      if (!write_entry(entry->bytes)) continue;
      // Still charged while its callback runs, so what follows waits behind it.
      if (entry->written) entry->written();
      finish_entry();
    }
  }
};

base::Result<std::shared_ptr<InputQueue>> InputQueue::start(
    std::unique_ptr<InputDestination> destination, InputQueueOptions options,
    StallObserver observer) {
  auto state =
      std::make_shared<State>(std::move(destination), std::move(options), std::move(observer));
  base::Result<std::thread> thread = spawn_thread([state] {
    name_current_thread(state->options.thread_name);
    try {
      state->run();
    } catch (...) {
      state->fail(base::Error("the input writer ended by an unexpected error"));
      throw;  // reported by the thread's handler
    }
  });
  if (!thread) return base::fail(std::move(thread).error());
  // The thread holds the state (and the destination) until it sees the close, within a slice.
  thread->detach();
  return std::shared_ptr<InputQueue>(new InputQueue(std::move(state)));
}

InputQueue::InputQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

InputQueue::~InputQueue() { close(); }

InputPush InputQueue::push(std::string bytes, Written written) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return InputPush::kFailed;
  const std::size_t charge = charge_of(bytes);
  // An entry of 2000000 bytes is taken when nothing is pending, though it passes the default
  // bound; until it is finished even an empty entry is refused. Without the first test it could
  // never be queued.
  if (state_->pending > 0 && state_->pending + charge > state_->options.max_pending_bytes) {
    state_->refusing = true;
    ++state_->refused;
    state_->begin_stall_locked(true);
    return InputPush::kFull;
  }
  state_->entries.push_back(Entry{std::move(bytes), std::move(written)});
  state_->pending += charge;
  state_->wake.notify_one();
  return InputPush::kQueued;
}

bool InputQueue::refusing() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusing;
}

std::optional<base::Error> InputQueue::failure() const {
  std::lock_guard lock(state_->mutex);
  // A failed write also sets `closed`, so its error is looked at first.
  if (state_->failure) return state_->failure;
  if (state_->closed) return base::Error("the input queue is closed");
  return std::nullopt;
}

// An entry being written may be left half sent: the thread notices the close after its next wait
// for room or at the entry's end. The wake-up is for a thread idle in next_entry.
void InputQueue::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->entries.clear();
  state_->pending = 0;
  state_->in_flight = 0;
  state_->wake.notify_all();
}

}  // namespace quillmox::platform
