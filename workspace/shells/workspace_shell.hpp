#pragma once
// One workspace shell as the manager, its reader thread and its waiter share it, and the reader's
// body: output cut into chunks of at most 32 KiB, each counted in the descriptor before it is
// queued, with at most 64 waiting.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/poison_cell.hpp"
#include "platform/async_queue.hpp"
#include "workspace/shells/shell_pty.hpp"
#include "workspace/wire_types.hpp"

namespace quillmox::workspace {

inline constexpr std::size_t kShellReadBufferBytes = 32768;
inline constexpr std::size_t kShellOutputQueueChunks = 64;
inline constexpr std::string_view kShellTitle = "Shell 1";

using ShellChunk = std::vector<std::uint8_t>;
using ShellChunkQueue = platform::AsyncQueue<ShellChunk>;
using ShellChunkSender = platform::QueueSender<ShellChunk>;
using ShellChunkReceiver = platform::QueueReceiver<ShellChunk>;

struct WorkspaceShell {
  WorkspaceShell(ShellDescriptor descriptor, ShellChunkReceiver output, StartedShell started);

  base::PoisonCell<ShellDescriptor> descriptor;
  // Emptied by the poll; absent once the shell is closed, so nothing queued is handed out.
  base::PoisonCell<std::optional<ShellChunkReceiver>> output;
  base::PoisonCell<std::unique_ptr<ShellInputWriter>> writer;
  base::PoisonCell<std::unique_ptr<ShellConsole>> master;
  base::PoisonCell<std::shared_ptr<ShellProcess>> child;
  // Set by exchange, so exactly one caller emits the shell's Started, and one its Exit.
  std::atomic<bool> announced{false};
  std::atomic<bool> exit_reported{false};
};

// The reader thread's body. Ends at the end of output or a read failure (setting `exited`), or
// silently, `exited` untouched, on a poisoned descriptor or a closed queue. Calls `queued` after
// each chunk is queued and once `exited` is set, so the poll that takes them can run.
void read_shell_output(
    ShellOutputSource& source, ShellChunkSender sender,
    base::PoisonCell<ShellDescriptor>& descriptor, const std::function<void()>& queued = [] {});

// The poll's order: 0 ended, 1 announced, 2 new; a poisoned descriptor counts as running.
unsigned shell_poll_rank(WorkspaceShell& shell);

}  // namespace quillmox::workspace
