/*
 * Holds a started shell's parts, carries its output from the terminal to a bounded queue, and
 * ranks shells for the poll. The reader loop counts each chunk in the descriptor, sends it, then
 * calls queued. The descriptor is shared with other threads, so it is reached only through its
 * lock.
 */
#include "workspace/shells/workspace_shell.hpp"

#include <limits>
#include <span>
#include <utility>

namespace quillmox::workspace {

WorkspaceShell::WorkspaceShell(ShellDescriptor descriptor_value, ShellChunkReceiver receiver,
                               StartedShell started)
    : descriptor(std::move(descriptor_value)),
      output(std::optional<ShellChunkReceiver>(std::move(receiver))),
      writer(std::move(started.input)),
      master(std::move(started.console)),
      child(std::move(started.process)) {}

void read_shell_output(ShellOutputSource& source, ShellChunkSender sender,
                       base::PoisonCell<ShellDescriptor>& descriptor,
                       const std::function<void()>& queued) {
  std::vector<char> buffer(kShellReadBufferBytes);
  for (;;) {
    const base::Result<std::size_t> got = source.read(std::span<char>(buffer));
    if (!got || *got == 0) {
      // A poisoned descriptor stays unmarked; the reader ends all the same.
      (void)descriptor.with([](ShellDescriptor& d) { d.exited = true; });
      queued();
      return;
    }
    // Counted before the send, which may block: with 64 chunks waiting, the count already says 65.
    const bool counted = descriptor
                             .with([](ShellDescriptor& d) {
                               if (d.last_output_seq != std::numeric_limits<std::uint64_t>::max())
                                 ++d.last_output_seq;
                             })
                             .has_value();
    if (!counted) return;
    ShellChunk chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    // The receiver is gone, so the reader stops without marking the shell exited.
    if (!sender.blocking_send(std::move(chunk)).sent()) return;
    queued();
  }
}

unsigned shell_poll_rank(WorkspaceShell& shell) {
  const base::Result<bool> exited =
      shell.descriptor.with([](const ShellDescriptor& d) { return d.exited; });
  // An unreadable descriptor falls through to the announced flag and so never ranks as ended.
  if (exited && *exited) return 0;
  return shell.announced.load() ? 1 : 2;
}

}  // namespace quillmox::workspace
