/*
 * Takes in the events a session's child sends about its workspace terminal, and sends commands
 * back over the connection that last said "ready". A line is parsed, checked against the session's
 * token and applied to the shared WorkspaceTerminalState under the cell's lock; the resulting
 * event goes to the host after the lock is released. The state also keeps a bounded tail of the
 * output, cut only between whole escape sequences and characters. Connections are numbered, so one
 * that ends late cannot take away the command writer of a newer one.
 */
#include "desktop/sessions/workspace_terminal_bridge.hpp"

#include <errno.h>

#include <cstring>
#include <limits>
#include <variant>

#include "gui_bridge/bridge_line_reader.hpp"
#include "desktop/sessions/bridge_listener.hpp"
#include "desktop/sessions/session_events.hpp"

namespace quillmox::desktop::sessions {
namespace {

namespace bridge = quillmox::gui_bridge;

// Resets the attributes, moves the cursor home and clears the screen, in 4 + 3 + 4 = 11 bytes. A
// trimmed buffer starts with it because the colours and positions set by the dropped bytes are
// lost.
constexpr std::string_view kResetPrefix = "\x1b[0m\x1b[H\x1b[2J";

// Where a byte stream stands within terminal escape sequences. Only kGround lies between
// sequences. The two states ending in Escape remember an ESC inside a string, which ends the
// string if a backslash follows.
enum class Scan : std::uint8_t { kGround, kEscape, kCsi, kOsc, kOscEscape, kString, kStringEscape };

constexpr std::uint8_t kEsc = 0x1b;

// Moves on by one byte and keeps nothing else. For ESC [ 3 1 m the states are kEscape, kCsi, kCsi,
// kCsi and, at the final m, kGround.
Scan step(Scan state, std::uint8_t b) {
  switch (state) {
    case Scan::kGround: return b == kEsc ? Scan::kEscape : Scan::kGround;
    case Scan::kEscape:
      if (b == 'P' || b == 'X' || b == '^' || b == '_') return Scan::kString;
      if (b == '[') return Scan::kCsi;
      if (b == ']') return Scan::kOsc;
      // Intermediate bytes keep the sequence open: in ESC ( B the bracket stays in kEscape and the
      // B ends it.
      if (b >= 0x20 && b <= 0x2f) return Scan::kEscape;
      return Scan::kGround;
    case Scan::kCsi:
      if (b == kEsc) return Scan::kEscape;
      if (b >= 0x40 && b <= 0x7e) return Scan::kGround;
      return Scan::kCsi;
    case Scan::kOsc:
      // BEL ends an OSC string but not the strings of kString, which need ESC and a backslash.
      if (b == 0x07) return Scan::kGround;
      if (b == kEsc) return Scan::kOscEscape;
      return Scan::kOsc;
    case Scan::kOscEscape: return b == '\\' ? Scan::kGround : Scan::kOsc;
    case Scan::kString: return b == kEsc ? Scan::kStringEscape : Scan::kString;
    case Scan::kStringEscape: return b == '\\' ? Scan::kGround : Scan::kString;
  }
  return Scan::kGround;
}

// A UTF-8 continuation byte; a cut just before one would split a character.
bool is_continuation(std::uint8_t b) { return b >= 0x80 && b <= 0xbf; }

// Stays at the maximum instead of wrapping to 0, so the numbers never go backwards.
std::uint64_t saturating_next(std::uint64_t n) {
  return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

// The event's payload as the page gets it; absent members left out.
struct TerminalEventPayload {
  std::string_view kind;
  std::optional<std::string> shell_id;
  std::optional<std::vector<std::uint8_t>> data;
  std::optional<std::uint64_t> output_seq;
  std::optional<std::int32_t> code;
};

// The event as the page hears it: the session's id first.
struct TerminalEventRecord {
  std::string id;
  std::string kind;
  std::optional<std::string> shell_id;
  std::optional<std::vector<std::uint8_t>> data;
  std::optional<std::uint64_t> output_seq;
  std::optional<std::int32_t> code;
};
namespace json = base::json;
// Absent members are not written: a "ready" before the first shell has only id and kind.
constexpr json::Field<TerminalEventRecord> kTerminalEventFields[] = {
    json::field<&TerminalEventRecord::id>("id"),
    json::field<&TerminalEventRecord::kind>("kind"),
    json::field<&TerminalEventRecord::shell_id>("shell_id", json::Presence::kOmittedWhenEmpty),
    json::field<&TerminalEventRecord::data, json::OptionalOf<PageBytes>>(
        "data", json::Presence::kOmittedWhenEmpty),
    json::field<&TerminalEventRecord::output_seq>("output_seq", json::Presence::kOmittedWhenEmpty),
    json::field<&TerminalEventRecord::code>("code", json::Presence::kOmittedWhenEmpty),
};
constexpr json::Table<TerminalEventRecord> kTerminalEventTable{"struct TerminalEventRecord",
                                                               kTerminalEventFields};

std::string serialize(std::string_view id, TerminalEventPayload p) {
  return page_payload(
      kTerminalEventTable,
      TerminalEventRecord{std::string(id), std::string(p.kind), std::move(p.shell_id),
                          std::move(p.data), p.output_seq, p.code});
}

// False as well while no shell has been started. Output and exits of a shell that has since been
// replaced are dropped by this check.
bool is_current_shell(const WorkspaceTerminalState& state, const std::string& shell_id) {
  return state.shell_id && *state.shell_id == shell_id;
}

// What every connection shares: the session's shared terminal record, behind its lock.
struct TerminalBridge {
  // All of these are borrowed from the caller of serve_workspace_terminal and must stay alive
  // until it returns.
  const shell::HostLink& host;
  const std::string& id;
  const std::string& token;
  WorkspaceTerminalCell& cell;
  const SessionThreadSettings& settings;
};

// One connection: its generation and its writer handle.
class WorkspaceTerminalLines final : public BridgeConnection {
 public:
  WorkspaceTerminalLines(const TerminalBridge& shared, std::uint64_t generation,
                         platform::TcpStream writer)
      : bridge_(shared), generation_(generation), writer_(std::move(writer)) {}

  // An unreadable line is skipped, but a wrong token closes the connection. With a poisoned state
  // the line counts as served and no event goes out.
  LineVerdict line(std::string_view line) override {
    auto envelope = bridge::parse_gui_workspace_terminal_envelope(line);
    if (!envelope) return LineVerdict::kSkip;
    if (!bridge::tokens_equal(envelope->token, bridge_.token)) return LineVerdict::kClose;
    const auto* event = std::get_if<bridge::GuiWorkspaceTerminalEvent>(&envelope->message);
    if (event == nullptr) return LineVerdict::kServed;  // commands go the other way only
    // Declared outside the block so that the lock is released before serialising and emitting; a
    // slow host then does not hold up commands, which need the same lock.
    std::optional<TerminalEventPayload> payload;
    {
      auto state = bridge_.cell.lock();
      if (!state) return LineVerdict::kServed;
      // The event's type picks the apply overload, so a new kind of event does not compile until
      // it has one.
      payload = std::visit([&](const auto& e) { return apply(**state, e); }, *event);
    }
    if (payload)
      bridge_.host.emit(kWorkspaceTerminalEvent, serialize(bridge_.id, std::move(*payload)));
    return LineVerdict::kServed;
  }

  // Suppose connection 4 was ready and 5 then took over: when 4 ends, the stored generation is 5,
  // so the newer writer stays. This connection's own handle is closed either way.
  void ended() override {
    if (auto state = bridge_.cell.lock(); state && (*state)->writer_generation == generation_) {
      (*state)->command_writer.reset();
      (*state)->writer_generation.reset();
    }
    writer_.close();
  }

 private:
  std::optional<TerminalEventPayload> apply(WorkspaceTerminalState& s,
                                            const bridge::TerminalReady&) {
    // The old writer goes first, so if the clone fails there is none, and commands report that the
    // bridge is not ready instead of going to an earlier connection.
    s.command_writer.reset();
    s.writer_generation.reset();
    if (auto fresh = writer_.try_clone()) {
      s.command_writer = std::move(*fresh);
      s.writer_generation = generation_;
    }
    return TerminalEventPayload{"ready", s.shell_id, {}, {}, {}};
  }
  std::optional<TerminalEventPayload> apply(WorkspaceTerminalState& s,
                                            const bridge::TerminalStarted& e) {
    // A new shell starts with an empty buffer and no exit, but output_seq is left alone, so the
    // numbers go on rising from one shell to the next.
    s.shell_id = e.shell_id;
    s.output_buffer.clear();
    s.exited = false;
    s.exit_code.reset();
    return TerminalEventPayload{"started", e.shell_id, {}, {}, {}};
  }
  std::optional<TerminalEventPayload> apply(WorkspaceTerminalState& s,
                                            const bridge::TerminalOutput& e) {
    if (!is_current_shell(s, e.shell_id)) return std::nullopt;
    // Raised only for output of the current shell, so dropped output leaves no gap. The event
    // carries the new number and just the new bytes, whatever the trim does to the buffer.
    s.output_seq = saturating_next(s.output_seq);
    s.output_buffer.insert(s.output_buffer.end(), e.bytes.begin(), e.bytes.end());
    trim_terminal_output(s.output_buffer, bridge_.settings.replay_buffer_bytes,
                         bridge_.settings.replay_keep_bytes);
    return TerminalEventPayload{"output", e.shell_id, e.bytes, s.output_seq, {}};
  }
  std::optional<TerminalEventPayload> apply(WorkspaceTerminalState& s,
                                            const bridge::TerminalExit& e) {
    if (!is_current_shell(s, e.shell_id)) return std::nullopt;
    // The shell id and the buffer stay, so output that still arrives for this shell after its exit
    // is accepted.
    s.exited = true;
    s.exit_code = e.code;
    return TerminalEventPayload{"exit", e.shell_id, {}, {}, e.code};
  }
  std::optional<TerminalEventPayload> apply(WorkspaceTerminalState&,
                                            const bridge::TerminalHeartbeat&) {
    return std::nullopt;
  }

  const TerminalBridge& bridge_;
  const std::uint64_t generation_;
  platform::TcpStream writer_;  // this connection's writer handle
};

class WorkspaceTerminalConnections final : public BridgeConnectionHandler {
 public:
  explicit WorkspaceTerminalConnections(TerminalBridge shared) : bridge_(shared) {}

  std::unique_ptr<BridgeConnection> opened(platform::TcpStream& connection) override {
    auto writer = connection.try_clone();
    // A send that cannot time out would hold the state's lock for as long as the child does not
    // read, so a connection without the limit is refused.
    if (!writer || !writer->set_send_timeout(bridge_.settings.command_send_timeout)) return nullptr;
    auto state = bridge_.cell.lock();
    if (!state) return nullptr;
    // Read and raised under one lock, so two connections do not get the same number.
    const std::uint64_t generation = (*state)->connection_generation;
    (*state)->connection_generation = saturating_next(generation);
    return std::make_unique<WorkspaceTerminalLines>(bridge_, generation, std::move(*writer));
  }

 private:
  const TerminalBridge bridge_;
};

}  // namespace

// Cuts a buffer longer than `limit` to the reset prefix and at most `keep` bytes. With 30 plain
// bytes, limit 20 and keep 10, the cut is at 20 and 11 + 10 = 21 bytes remain. `keep` must not
// exceed the length, or the subtraction wraps.
void trim_terminal_output(std::vector<std::uint8_t>& buffer, std::size_t limit, std::size_t keep) {
  const std::size_t length = buffer.size();
  if (length <= limit) return;
  const std::size_t earliest = length - keep;
  Scan state = Scan::kGround;
  // Stays at the end when no cut is found, as inside a sequence that never closes; then the prefix
  // alone remains.
  std::size_t cut = length;
  // The scan starts at byte 0, not at `earliest`, because only the bytes before tell whether that
  // place lies inside a sequence.
  for (std::size_t i = 0; i < length; ++i) {
    if (state == Scan::kGround && i >= earliest && !is_continuation(buffer[i])) {
      cut = i;
      break;
    }
    state = step(state, buffer[i]);
  }
  // In place: once full, the buffer is trimmed after every append, and a fresh 2 MiB buffer each
  // time would cost an allocation and its first touch as well as the copy.
  const std::size_t tail = length - cut;
  if (cut < kResetPrefix.size()) buffer.resize(kResetPrefix.size() + tail);  // a limit below 11
  // The tail moves before the prefix is written, which could otherwise overwrite it, and memmove
  // allows the two ranges to overlap. With cut 5 and tail 10, the 15 bytes were first grown to 21
  // to make room.
  std::memmove(buffer.data() + kResetPrefix.size(), buffer.data() + cut, tail);
  std::memcpy(buffer.data(), kResetPrefix.data(), kResetPrefix.size());
  buffer.resize(kResetPrefix.size() + tail);
}

void serve_workspace_terminal(const shell::HostLink& host, const std::string& id,
                              platform::TcpListener listener, const std::string& token,
                              const RunningFlag& running, WorkspaceTerminalCell& cell,
                              const SessionThreadSettings& settings) {
  // The handler lives on this stack frame and its connections refer to its copy of the bridge, so
  // it has to outlast the serving call below.
  WorkspaceTerminalConnections connections({host, id, token, cell, settings});
  serve_bridge_connections(std::move(listener), running, settings.workspace_terminal_longest_line,
                           settings, connections);
}

base::Status send_workspace_terminal_command(SessionManager& sessions, std::string_view id,
                                             const bridge::GuiWorkspaceTerminalCommand& command) {
  QM_TRY_ASSIGN(std::shared_ptr<WorkspaceTerminalCell> cell, sessions.workspace_terminal(id));
  // Held until the line is written, so two commands cannot mix their bytes and neither "ready" nor
  // an ending connection can replace the writer meanwhile.
  auto state = cell->lock();
  if (!state) return base::fail("workspace terminal state poisoned");
  if (!(*state)->command_writer) return base::fail("workspace terminal bridge is not ready");
  auto line = bridge::encode_gui_workspace_terminal_envelope((*state)->bridge_token, command);
  if (!line) return base::fail("failed to encode workspace terminal command");
  platform::TcpStream& writer = *(*state)->command_writer;
  if (auto written = writer.write_all(*line); !written) {
    // Part of the line may have gone out: that connection can no longer be trusted to frame
    // lines, so it ends and the child comes back with "ready".
    if (written.error().os_code() == EAGAIN || written.error().os_code() == EWOULDBLOCK) {
      // A send that times out reports one of these two codes. Other failures leave the stored
      // writer in place until its connection ends or a new "ready" replaces it.
      writer.shutdown();
    }
    return base::fail("failed to write workspace terminal command");
  }
  return {};
}

}  // namespace quillmox::desktop::sessions
