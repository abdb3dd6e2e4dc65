/*
 * Keeps a table of shells, each served by two detached threads, and turns their output and end
 * into events when polled. Spawning starts a reader that queues output chunks and a waiter that
 * releases the console once the process has ended. A poll collects Started, Output and Exit from
 * each shell and then drops the ended ones. Closing takes the shell out of the table before ending
 * it, so its Exit travels through the separate pending queue. Poll and close share the
 * exit_reported flag, and whichever sets it first reports the exit.
 */
#include "workspace/shells/shell_manager.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <string_view>
#include <utility>

#include "platform/threads.hpp"

namespace quillmox::workspace {
namespace {

using protocol::WorkspaceErrorCode;
using ShellTable = std::unordered_map<std::string, ShellPointer>;

// Used both when a shell is still running and when a poisoned cell cannot be entered; the last
// argument marks it retryable.
protocol::WorkspaceError busy_error() {
  return workspace_error(WorkspaceErrorCode::kBusy, kWorkspaceBusyText, true);
}

// One numbering for the whole process: ids are never reused, and a failed spawn uses one up.
class ProcessShellNumbers {
 public:
  // The first number is 1. The atomic add gives different numbers to managers spawning at the same
  // time, which share no lock.
  static std::uint64_t take() { return next_.fetch_add(1); }

 private:
  static inline std::atomic<std::uint64_t> next_{1};
};

std::uint16_t at_least_one(std::uint16_t value) { return std::max<std::uint16_t>(value, 1); }

// The kernel keeps 15 bytes of a thread name; the shell's number is what must survive.
std::string shell_thread_name(std::string_view shell_id, std::string_view role) {
  // shell-12-reader is exactly 15 bytes and is kept; shell-123-reader would be 16, so that thread
  // is called shell-123.
  std::string name = std::string(shell_id) + "-" + std::string(role);
  return name.size() <= 15 ? name : std::string(shell_id);
}

// The name is set inside the new thread because the naming call acts on the thread that runs it. A
// failed start comes back as an error, which the caller must handle by undoing the launch.
base::Result<std::thread> start_shell_thread(std::string name, std::function<void()> body) {
  return platform::spawn_thread([name = std::move(name), body = std::move(body)] {
    platform::name_current_thread(name);
    body();
  });
}

// Both sequence numbers are the last output's and the byte list is empty, so the snapshot carries
// no earlier output.
ShellSnapshot snapshot_of(const ShellDescriptor& descriptor) {
  return ShellSnapshot{
      descriptor, descriptor.last_output_seq, descriptor.last_output_seq, {}, false};
}

// The interpreter may end while a background job keeps the terminal open; releasing the console
// once it is reaped lets the reader hand out what is buffered and end.
void wait_then_release(const ShellPointer& shell, const std::shared_ptr<ShellProcess>& process) {
  // Waits with no cell locked, so input, resizing and closing go on while the process runs.
  process->wait_for_end();
  // A poisoned cell keeps the console until the shell goes.
  (void)shell->master.with([](std::unique_ptr<ShellConsole>& console) {
    // This is the console's own release, not the one of unique_ptr: the object stays owned by its
    // cell. Closing a shell calls it too, so it has to bear a second call.
    if (console) console->release();
  });
}

}  // namespace

// The table and the pending queue have separate locks, and no path here holds both at once, so
// there is no order to keep between them. Keep it that way when adding a step to spawn, close or
// poll.
struct ShellManagerState {
  explicit ShellManagerState(ShellManagerOptions given) : options(std::move(given)) {}
  ~ShellManagerState();

  ShellManagerOptions options;
  base::PoisonCell<ShellTable> shells;
  base::PoisonCell<std::deque<ShellEvent>> pending;
};

namespace {

WorkspaceResult<void> close_shell_in(ShellManagerState& state, const std::string& shell_id);

WorkspaceResult<void> close_all_in(ShellManagerState& state) {
  // The ids are copied out first because close_shell_in locks the table itself and erases from it,
  // which must not happen during this iteration.
  base::Result<std::vector<std::string>> ids = state.shells.with([](ShellTable& table) {
    std::vector<std::string> out;
    out.reserve(table.size());
    for (const auto& [id, shell] : table) out.push_back(id);
    return out;
  });
  if (!ids) return tl::unexpected(busy_error());
  for (const std::string& id : *ids) {
    if (WorkspaceResult<void> closed = close_shell_in(state, id); !closed) return closed;
  }
  return {};
}

// Also used for a shell whose threads could not be started. With the receiver reset, a poll that
// still holds the shell finds an empty optional in take_output and adds no output.
void end_reader_and_console(WorkspaceShell& shell) {
  // A poisoned cell keeps its part until the shell goes; ending is best effort.
  (void)shell.output.with([](std::optional<ShellChunkReceiver>& output) { output.reset(); });
  (void)shell.master.with([](std::unique_ptr<ShellConsole>& console) {
    if (console) console->release();
  });
}

WorkspaceResult<void> close_shell_in(ShellManagerState& state, const std::string& shell_id) {
  // Finding and erasing under one lock means that of two callers closing the same shell one gets
  // the pointer and the other gets not found. The pointer is moved out before the erase destroys
  // its slot, and it keeps the shell alive for the slower steps below, which run without the table
  // lock.
  base::Result<ShellPointer> removed = state.shells.with([&](ShellTable& table) -> ShellPointer {
    auto it = table.find(shell_id);
    if (it == table.end()) return nullptr;
    ShellPointer shell = std::move(it->second);
    table.erase(it);
    return shell;
  });
  if (!removed) return tl::unexpected(busy_error());
  if (!*removed) return tl::unexpected(shell_not_found_error());
  WorkspaceShell& shell = **removed;
  // Tells only whether the child cell could be entered; the outcome of terminate is dropped.
  const bool terminated = shell.child
                              .with([](std::shared_ptr<ShellProcess>& process) {
                                // A shell that already ended is what is wanted.
                                if (process) (void)process->terminate();
                              })
                              .has_value();
  if (!terminated) return tl::unexpected(busy_error());
  end_reader_and_console(shell);
  // exchange returns the old value, so when a poll has already reported this exit nothing is
  // queued and nothing rings.
  if (!shell.exit_reported.exchange(true)) {
    // A poisoned queue loses the Exit; the close itself succeeded.
    (void)state.pending.with([&](std::deque<ShellEvent>& queue) {
      // Takes the code the descriptor holds at this moment. If none is recorded yet, or the
      // descriptor is poisoned, the Exit carries no code.
      base::Result<std::optional<std::int32_t>> code =
          shell.descriptor.with([](const ShellDescriptor& d) { return d.exit_code; });
      queue.push_back(shell_event::Exit{shell_id, code ? *code : std::nullopt});
    });
    // Rings after the queue's lock is released, so a poll set off by the ring can take the lock
    // and finds the Exit.
    state.options.pending->ring();
  }
  return {};
}

}  // namespace

// A destructor has no one to tell; a shell left open ends with the process.
ShellManagerState::~ShellManagerState() { (void)close_all_in(*this); }

ShellManager::ShellManager(ShellManagerOptions options)
    : state_(std::make_shared<ShellManagerState>(std::move(options))) {}

WorkspaceResult<ShellSnapshot> ShellManager::spawn_workspace_shell(std::uint16_t cols,
                                                                   std::uint16_t rows) {
  // The table guard lives inside this call, so the ring below comes after the table is unlocked
  // and the new shell is in it.
  WorkspaceResult<ShellSnapshot> spawned = spawn_into_table(cols, rows);
  if (spawned) state_->options.pending->ring();  // its Started waits for the poll
  return spawned;
}

WorkspaceResult<ShellSnapshot> ShellManager::spawn_into_table(std::uint16_t cols,
                                                              std::uint16_t rows) {
  // Held until return. Without it two callers could both find no running shell and each start one;
  // the price is that listing, polling and closing wait while a launch is under way.
  base::Result<base::PoisonCell<ShellTable>::Guard> table = state_->shells.lock();
  if (!table) return tl::unexpected(busy_error());
  for (const auto& [id, shell] : **table) {
    // A shell that has ended but was not yet polled away does not block a new one. One whose
    // descriptor is poisoned counts as running, because its end cannot be confirmed.
    base::Result<bool> exited =
        shell->descriptor.with([](const ShellDescriptor& d) { return d.exited; });
    if (!exited || !*exited) return tl::unexpected(busy_error());
  }
  const std::string shell_id = "shell-" + std::to_string(ProcessShellNumbers::take());
  const base::TerminalGrid size{.cols = at_least_one(cols), .rows = at_least_one(rows)};

  WorkspaceResult<StartedShell> started = state_->options.launcher(
      ShellLaunch{state_->options.root, size, state_->options.environment});
  if (!started) return tl::unexpected(started.error());
  // Both are taken before *started is moved into the shell further down. The output source belongs
  // to the reader alone, while the process is shared by the shell, the waiter and give_up.
  std::unique_ptr<ShellOutputSource> source = std::move(started->output);
  std::shared_ptr<ShellProcess> process = started->process;

  const ShellDescriptor descriptor{.shell_id = shell_id,
                                   .title = std::string(kShellTitle),
                                   .cols = size.cols,
                                   .rows = size.rows,
                                   .last_output_seq = 0,
                                   .exited = false,
                                   .exit_code = std::nullopt};
  // The receiver goes to the shell, where polls drain it, and the sender to the reader thread. The
  // bound limits how many chunks can wait between polls.
  ShellChunkQueue queue = ShellChunkQueue::bounded(kShellOutputQueueChunks);
  auto shell =
      std::make_shared<WorkspaceShell>(descriptor, std::move(queue.receiver), std::move(*started));

  // Undoes a launch when a thread cannot be started. The shell is not in the table yet, so nothing
  // has to be removed there. If the waiter is what failed, the reader is already running detached,
  // and ending the process and the console is what brings it to its end.
  auto give_up = [&](const base::Error& error) {
    (void)process->terminate();  // the start's error is the one returned
    end_reader_and_console(*shell);
    return tl::unexpected(workspace_error_from_io(error));
  };
  // The body is stored in a std::function, which needs a copyable callable, so the unique source
  // becomes a shared_ptr. The lambda is mutable because it moves the sender out when it runs.
  base::Result<std::thread> reader = start_shell_thread(
      shell_thread_name(shell_id, "reader"),
      [shell, source = std::shared_ptr<ShellOutputSource>(std::move(source)),
       sender = std::move(queue.sender), pending = state_->options.pending]() mutable {
        read_shell_output(*source, std::move(sender), shell->descriptor,
                          [&pending] { pending->ring(); });
      });
  if (!reader) return give_up(reader.error());
  // Nothing joins this thread or the waiter. Each captures the shell pointer, so the cells they
  // use outlive the shell's removal from the table.
  reader->detach();
  base::Result<std::thread> waiter = start_shell_thread(
      shell_thread_name(shell_id, "wait"), [shell, process] { wait_then_release(shell, process); });
  if (!waiter) return give_up(waiter.error());
  waiter->detach();

  (**table)[shell_id] = shell;
  // Built from the local descriptor, so it starts at sequence 0 even if the reader has already
  // queued output; that output arrives through the poll.
  return ShellSnapshot{descriptor, 0, 0, {}, false};
}

WorkspaceResult<ShellSnapshot> ShellManager::create_workspace_shell(std::uint16_t cols,
                                                                    std::uint16_t rows) {
  // The list is read before spawning takes the lock, so two callers may both find it empty. The
  // check is repeated in spawn_into_table, where the second caller gets busy instead of a second
  // shell.
  const std::vector<ShellDescriptor> running = list_shells();
  // The running shell keeps its own grid; cols and rows matter only for a new one.
  if (!running.empty()) return snapshot_of(running.front());
  return spawn_workspace_shell(cols, rows);
}

WorkspaceResult<ShellDescriptor> ShellManager::ensure_workspace_shell(std::uint16_t cols,
                                                                      std::uint16_t rows) {
  WorkspaceResult<ShellSnapshot> snapshot = create_workspace_shell(cols, rows);
  if (!snapshot) return tl::unexpected(snapshot.error());
  return std::move(snapshot->descriptor);
}

// Shells that have exited or whose descriptor is poisoned are left out. A poisoned table gives an
// empty list, so create_workspace_shell goes on to spawn and gets its busy error there.
std::vector<ShellDescriptor> ShellManager::list_shells() {
  base::Result<std::vector<ShellDescriptor>> listed = state_->shells.with([](ShellTable& table) {
    std::vector<ShellDescriptor> out;
    for (const auto& [id, shell] : table) {
      base::Result<std::optional<ShellDescriptor>> running =
          shell->descriptor.with([](const ShellDescriptor& d) -> std::optional<ShellDescriptor> {
            if (d.exited) return std::nullopt;
            return d;
          });
      if (running && *running) out.push_back(std::move(**running));
    }
    return out;
  });
  if (!listed) return {};
  // Sorts the copies after the table is unlocked. Shells spawned here all have the same title, and
  // the stable sort leaves equal titles in table order.
  std::stable_sort(
      listed->begin(), listed->end(),
      [](const ShellDescriptor& a, const ShellDescriptor& b) { return a.title < b.title; });
  return std::move(*listed);
}

// The table is locked only for the lookup. The returned pointer keeps the shell alive even if it
// is closed while the caller uses it.
WorkspaceResult<ShellPointer> ShellManager::find_shell(const std::string& shell_id) {
  base::Result<ShellPointer> found = state_->shells.with([&](ShellTable& table) -> ShellPointer {
    auto it = table.find(shell_id);
    return it == table.end() ? nullptr : it->second;
  });
  if (!found) return tl::unexpected(busy_error());
  if (!*found) return tl::unexpected(shell_not_found_error());
  return std::move(*found);
}

// The table has no fixed order, but spawning requires the other shells to have exited, so at most
// one entry can match.
std::optional<std::string> ShellManager::find_active_shell_id() {
  base::Result<std::optional<std::string>> found =
      state_->shells.with([](ShellTable& table) -> std::optional<std::string> {
        for (const auto& [id, shell] : table) {
          base::Result<bool> exited =
              shell->descriptor.with([](const ShellDescriptor& d) { return d.exited; });
          if (exited && !*exited) return id;
        }
        return std::nullopt;
      });
  return found ? std::move(*found) : std::nullopt;
}

WorkspaceResult<void> ShellManager::write_active_shell_input(std::vector<std::uint8_t> bytes) {
  const std::optional<std::string> active = find_active_shell_id();
  if (!active) return tl::unexpected(shell_not_found_error());
  // The shell may be closed between the two lookups; this one then answers not found.
  WorkspaceResult<ShellPointer> shell = find_shell(*active);
  if (!shell) return tl::unexpected(shell.error());
  // Two results are nested: the outer one fails when the writer cell is poisoned, which is busy,
  // and the inner one when the write or flush fails. Both steps run under one lock, so input from
  // two callers is not mixed.
  base::Result<base::Status> written =
      (*shell)->writer.with([&](std::unique_ptr<ShellInputWriter>& writer) -> base::Status {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // A failed write returns from the lambda here and skips the flush.
        QM_TRY(writer->write_all(text));
        return writer->flush();
      });
  if (!written) return tl::unexpected(busy_error());
  if (!*written) return tl::unexpected(workspace_error_from_io(written->error()));
  return {};
}

WorkspaceResult<void> ShellManager::resize_shell(const std::string& shell_id, std::uint16_t cols,
                                                 std::uint16_t rows) {
  WorkspaceResult<ShellPointer> shell = find_shell(shell_id);
  if (!shell) return tl::unexpected(shell.error());
  const base::TerminalGrid size{.cols = at_least_one(cols), .rows = at_least_one(rows)};
  base::Result<base::Status> resized = (*shell)->master.with(
      [&](std::unique_ptr<ShellConsole>& console) { return console->resize(size); });
  if (!resized) return tl::unexpected(busy_error());
  if (!*resized) return tl::unexpected(workspace_error_from_pty(resized->error()));
  // Stored only after the terminal took the new size, so after a refused resize the descriptor
  // still shows the old grid.
  base::Status stored = (*shell)->descriptor.with([&](ShellDescriptor& d) {
    d.cols = size.cols;
    d.rows = size.rows;
  });
  if (!stored) return tl::unexpected(busy_error());
  return {};
}

WorkspaceResult<void> ShellManager::resize_active_shell(std::uint16_t cols, std::uint16_t rows) {
  const std::optional<std::string> active = find_active_shell_id();
  if (!active) return tl::unexpected(shell_not_found_error());
  return resize_shell(*active, cols, rows);
}

WorkspaceResult<void> ShellManager::close_shell(const std::string& shell_id) {
  return close_shell_in(*state_, shell_id);
}

WorkspaceResult<void> ShellManager::close_all_shells() { return close_all_in(*state_); }

WorkspaceResult<void> ShellManager::close_active_shell() {
  const std::optional<std::string> active = find_active_shell_id();
  // No active shell counts as success here, unlike for input and resizing, since the wanted state
  // already holds.
  if (!active) return {};
  return close_shell(*active);
}

namespace {

struct RankedShell {
  unsigned rank;
  ShellPointer shell;
};

// Copies the pointers under the table lock, then ranks and sorts without it. Inside the braces the
// rank is evaluated before the pointer is moved, as braced lists run left to right.
std::vector<RankedShell> ranked_shells(base::PoisonCell<ShellTable>& shells) {
  base::Result<std::vector<ShellPointer>> copied = shells.with([](ShellTable& table) {
    std::vector<ShellPointer> out;
    out.reserve(table.size());
    for (const auto& [id, shell] : table) out.push_back(shell);
    return out;
  });
  std::vector<RankedShell> out;
  if (!copied) return out;
  // Each rank is read once: a reader setting `exited` mid-sort must not change a key.
  for (ShellPointer& shell : *copied) out.push_back({shell_poll_rank(*shell), std::move(shell)});
  // Lower ranks are polled first, and equal ranks keep the order in which they were copied.
  std::stable_sort(out.begin(), out.end(),
                   [](const RankedShell& a, const RankedShell& b) { return a.rank < b.rank; });
  return out;
}

void take_output(WorkspaceShell& shell, const std::string& shell_id,
                 std::vector<ShellEvent>& events) {
  // A poisoned reader cell gives no output; the shell's exit still comes.
  (void)shell.output.with([&](std::optional<ShellChunkReceiver>& output) {
    if (!output) return;
    // Drains whatever is queued now without waiting; any status other than a received chunk ends
    // the loop.
    for (;;) {
      platform::TryReceiveResult<ShellChunk> got = output->try_receive();
      if (got.status != platform::ReceiveStatus::kReceived) return;
      events.push_back(shell_event::Output{shell_id, std::move(*got.value)});
    }
  });
}

// One shell's events; its id when its end was seen.
std::optional<std::string> poll_one_shell(WorkspaceShell& shell, std::vector<ShellEvent>& events) {
  // The copy must come before the output is taken. A shell that ends during the drain still shows
  // as running in the copy, so its Exit waits for the next poll, which drains once more first.
  base::Result<ShellDescriptor> copy =
      shell.descriptor.with([](const ShellDescriptor& d) { return d; });
  if (!copy) return std::nullopt;
  // The flag makes Started a one-time event, ahead of any output taken from this shell.
  if (!shell.announced.exchange(true)) events.push_back(shell_event::Started{*copy});
  take_output(shell, copy->shell_id, events);
  if (!copy->exited) return std::nullopt;
  if (!shell.exit_reported.exchange(true))
    events.push_back(shell_event::Exit{copy->shell_id, copy->exit_code});
  // Returned even when a close had already claimed the Exit, so the caller may still try to remove
  // the shell.
  return copy->shell_id;
}

void remove_reported(base::PoisonCell<ShellTable>& shells, const std::vector<std::string>& ids) {
  // A poisoned table keeps the shells; the next poll tries again.
  (void)shells.with([&](ShellTable& table) {
    for (const std::string& id : ids) {
      auto it = table.find(id);
      // The table was unlocked since the poll, so a close may have erased the entry already. Both
      // conditions are tested again under the lock before anything is erased.
      if (it == table.end() || !it->second->exit_reported.load()) continue;
      base::Result<bool> exited =
          it->second->descriptor.with([](const ShellDescriptor& d) { return d.exited; });
      if (exited && *exited) table.erase(it);
    }
  });
}

}  // namespace

std::vector<ShellEvent> ShellManager::poll_shell_events() {
  std::vector<ShellEvent> events;
  // A poisoned queue gives no events.
  (void)state_->pending.with([&](std::deque<ShellEvent>& queue) {
    for (ShellEvent& event : queue) events.push_back(std::move(event));
    // The events were moved from but still occupy the queue; without this the next poll would hand
    // out their emptied remains.
    queue.clear();
  });
  std::vector<std::string> ended;
  for (RankedShell& ranked : ranked_shells(state_->shells)) {
    if (std::optional<std::string> id = poll_one_shell(*ranked.shell, events))
      ended.push_back(std::move(*id));
  }
  // Runs after every shell was polled, so each Exit is already in the list when its shell leaves
  // the table.
  if (!ended.empty()) remove_reported(state_->shells, ended);
  return events;
}

void ShellManager::poison_map_for_test() { state_->shells.poison_for_test(); }
void ShellManager::poison_pending_for_test() { state_->pending.poison_for_test(); }

}  // namespace quillmox::workspace
