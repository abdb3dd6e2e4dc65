#pragma once
// The thread that carries everything the agent writes: it reads the pseudo-terminal in chunks,
// lets the welcome-card normalizer and the mouse-mode tracker see them, splits them with the
// output filter, and delivers the three parts in this order: answers to terminal queries back
// into the agent, the local part to the console, the remote part to the relay writer.
//
// The pump outlives the relay writer: once the writer has gone, answers and local output go on
// and the remote part is dropped (one WARN), so the desktop tab and the agent are never stalled.
// Only the end of output (or the master's release) and a read or write failure end it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "gui_bridge/bridge_settings.hpp"
#include "relay_child/console/console.hpp"
#include "relay_child/console/input_filter.hpp"
#include "relay_child/common/log.hpp"
#include "terminal_mirror/palette.hpp"
#include "relay_child/common/agent_input.hpp"
#include "relay_child/common/chunk_reader.hpp"
#include "relay_child/common/pty_cells.hpp"
#include "relay_child/common/view_state.hpp"
#include "platform/pty.hpp"
#include "platform/threads.hpp"

namespace quillmox::relay_child {

inline constexpr std::size_t kPtyReadChunk = 8192;
// While the writer keeps up (fewer than kWriterKeepsUp hand-offs wait for it), a burst gathers up
// to kPtyBurstLimit before it is handed over; otherwise one buffer's worth.
inline constexpr std::size_t kPtyBurstLimit = 65536;
inline constexpr std::size_t kWriterKeepsUp = 8;

// Hands remote bytes to the relay writer, waiting while its queue is full; false once the writer
// has gone (its queue is closed).
using RemoteOutputSender = std::function<bool(std::vector<std::uint8_t> bytes)>;
// How many hand-offs wait for the writer.
using RemoteBacklog = std::function<std::size_t()>;

// What the pump asks of the welcome-card normalizer: the chunk rewritten for `cols` columns
// (bytes may be held back), the cards handled since the last call, and everything still held.
class OutputNormalizer {
 public:
  virtual ~OutputNormalizer() = default;
  virtual std::string normalize(std::string_view bytes, std::uint16_t cols) = 0;
  virtual std::uint64_t take_card_count() = 0;
  virtual std::string finish() = 0;
};

// The session's normalizer: the agent's welcome card is redrawn when `enabled`.
std::unique_ptr<OutputNormalizer> make_welcome_normalizer(bool enabled);

struct PtyOutputPumpInputs {
  std::optional<terminal_mirror::TerminalPalette> filter_palette;
  ChunkReader reader;
  // Whether more output is waiting. With it, the local and remote parts of a burst of reads go out
  // together (one console write and one wake-up of the writer per burst); none: one of each per
  // read. A burst ends once it has read one buffer's worth, or kPtyBurstLimit while fewer than
  // kWriterKeepsUp hand-offs wait for the writer (`remote_backlog`): at most that many large
  // hand-offs are queued, the rest hold less than two reads, so the writer's bounded queue still
  // bounds the bytes in flight. Reads stay whole: a short read costs the kernel as much as a full
  // one.
  ReadyProbe more_waiting;
  RemoteBacklog remote_backlog;  // none: bursts of one buffer's worth
  // Answers to terminal queries are queued for the agent; a full queue drops them (an agent that
  // reads no input reads no answers either). None: answers dropped.
  std::shared_ptr<AgentInput> agent_input;
  std::shared_ptr<ConsoleTitleState> console_title_state;
  RemoteOutputSender send_remote;
  std::shared_ptr<ViewState> view;  // the PTY grid and the desktop size, both read without a lock
  std::shared_ptr<MouseModeCell> mouse_mode_state;
  bool welcome_card = false;
  bool screen_switching = false;
  bool track_mouse = false;
  // Whether the desktop bridge is on (then the local view has the PTY's rows).
  bool gui_bridge = gui_bridge::gui_bridge_enabled();
  ConsoleOutput* local = &process_console();
  LogFunction log = [](std::string_view level, std::string_view message) {
    log_message(level, message);
  };
  // Whether the first chunk's bytes are logged (terminal_bytes_logged).
  base::EnvLookup env = base::process_env;
  // Null: make_welcome_normalizer(welcome_card).
  std::unique_ptr<OutputNormalizer> normalizer;
};

// The local view's rows for the filter: the PTY's rows with the bridge on, else the rows of a
// known desktop size, else 0.
std::uint16_t filter_local_rows(bool gui_bridge, std::uint16_t pty_rows,
                                std::optional<base::TerminalGrid> desktop);

// Runs until the end of output (success) or a read, write or flush failure (that error).
base::Status pump_pty_output(PtyOutputPumpInputs inputs);

// The pump on a thread of its own; its handle tells whether it has ended and how.
base::Result<platform::ResultThread> start_pty_output_pump(PtyOutputPumpInputs inputs);

}  // namespace quillmox::relay_child
