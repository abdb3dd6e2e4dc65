#pragma once
// Everything the relay child writes to its own console besides the agent's output: the status
// line and reconnecting notice as window titles, the remote grid announcement, screen clearing
// and focus reporting. Every write goes through a ConsoleOutput, whose re-entrant lock the agent
// output pump takes too, so no sequence is ever cut into another write.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/poison_cell.hpp"
#include "base/result.hpp"
#include "cli/command_line/agent_profile.hpp"
#include "cli/command_line/target_command.hpp"
#include "relay_child/common/view_state.hpp"
#include "platform/terminal_mode.hpp"

namespace quillmox::relay_child {

// Where console bytes end up: the process's standard output, or a capture in tests.
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  virtual base::Status write(std::string_view bytes) = 0;
  virtual base::Status flush() = 0;
};

class StdoutSink final : public ConsoleSink {
 public:
  explicit StdoutSink(int fd = 1) : fd_(fd) {}
  base::Status write(std::string_view bytes) override;
  base::Status flush() override;

 private:
  int fd_;
};

class CaptureSink final : public ConsoleSink {
 public:
  base::Status write(std::string_view bytes) override;
  base::Status flush() override;
  // Written bytes that were flushed, and those that were not.
  std::string flushed;
  std::string unflushed;
};

class ConsoleOutput {
 public:
  explicit ConsoleOutput(ConsoleSink& sink) : sink_(sink) {}
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  // Write and flush under one hold of the lock; the first failure is returned.
  base::Status write_and_flush(std::string_view bytes);
  // For a caller that does more under the same hold (the lock is re-entrant).
  std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock(mutex_); }

 private:
  ConsoleSink& sink_;
  std::recursive_mutex mutex_;
};

// The process's standard output with the process-wide standard-output lock.
ConsoleOutput& process_console();

// The process-wide inputs of the console functions; tests replace them.
struct ConsoleTarget {
  ConsoleOutput& out = process_console();
  DesktopSizeCell& desktop_size = desktop_size_cell();
  bool chinese = default_chinese();
  bool bridged = default_bridged();

  static bool default_chinese();
  static bool default_bridged();
};

struct ConsoleTitleState {
  // The agent's last complete title sequence, as it was written.
  base::PoisonCell<std::optional<std::string>> title;
  // Whether the reconnecting notice is shown; changed only by exchange.
  std::atomic<bool> notice_shown{false};
};

// Stores the last complete OSC 0/1/2 title among the control strings of `bytes`; an unterminated
// string ends the scan. Nothing is stored when none is found or the cell is poisoned. Gives where
// that unterminated string (or a final lone ESC) begins, npos when there is none, so a caller
// reading a stream can scan it again with the next bytes.
std::size_t capture_console_title(ConsoleTitleState& state, std::string_view bytes);
void show_reconnecting_title(ConsoleTitleState& state, ConsoleOutput& out = process_console());
void restore_console_title(ConsoleTitleState& state, ConsoleOutput& out = process_console());
void reset_console_title(ConsoleOutput& out = process_console());

struct StatusLabels {
  std::optional<std::string> project_label;
  std::optional<std::string> kind_label;
  friend bool operator==(const StatusLabels&, const StatusLabels&) = default;
};

// Drops C0 controls, DEL and C1 controls, trims white space; empty (or invalid UTF-8) gives none.
std::optional<std::string> sanitize_label_text(std::string_view text);
StatusLabels resolve_status_labels(const cli::TargetCommand& target);
std::string status_label(const StatusLabels& labels);
std::string format_status_line(bool local_mode, std::uint16_t cols, const StatusLabels& labels,
                               bool chinese);
std::string status_line_title(bool local_mode, base::TerminalGrid grid, const StatusLabels& labels,
                              bool chinese);

// Nothing while the reconnecting notice is shown; the desktop size wins when it is known.
void draw_status_line(bool local_mode, ConsoleTitleState& state, base::TerminalGrid grid,
                      const StatusLabels& labels, const ConsoleTarget& target = {});
// Clears the notice first: entering LocalMode replaces it.
void draw_status_line_for_mode(bool local_mode, ConsoleTitleState& state, base::TerminalGrid grid,
                               const StatusLabels& labels, const ConsoleTarget& target = {});
void draw_status_line_sized(bool local_mode, base::TerminalGrid grid, const StatusLabels& labels,
                            const ConsoleTarget& target = {});

// The grid the phone may give the pseudo console: within the desktop size, then the mirror's
// clamp (terminal_mirror::clamp_terminal_grid).
base::TerminalGrid clamp_app_grid(base::TerminalGrid grid,
                                  std::optional<base::TerminalGrid> desktop);
// The grid an app size gives the pseudo console: widened to the agent's floor, then clamped.
base::TerminalGrid effective_app_grid(const cli::AgentProfile& agent, base::TerminalGrid reported,
                                      std::optional<base::TerminalGrid> desktop);
void clear_local_screen_if_smaller(base::TerminalGrid grid,
                                   std::optional<base::TerminalGrid> desktop,
                                   ConsoleOutput& out = process_console());
// 0 and 0 announce the return to the local size.
void announce_remote_grid(std::uint16_t cols, std::uint16_t rows,
                          ConsoleOutput& out = process_console());
void announce_remote_grid_if_bridged(std::uint16_t cols, std::uint16_t rows,
                                     const ConsoleTarget& target = {});
void disable_focus_reporting(ConsoleOutput& out = process_console());

// Raw mode of the local console while the session runs; the saved mode when it was switched on.
// A failure is logged at WARN and gives nothing. Focus reporting is switched off in every case.
std::optional<platform::SavedTerminalMode> enable_local_raw_mode(
    int fd = 0, ConsoleOutput& out = process_console());
void restore_local_terminal_mode(const std::optional<platform::SavedTerminalMode>& saved,
                                 ConsoleOutput& out = process_console());

}  // namespace quillmox::relay_child
