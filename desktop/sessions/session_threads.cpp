/*
 * Starts a session's detached threads and holds the bodies of two of them, the output pump and the
 * pairing-file watcher. The entry is built first, the threads then take shared references to its
 * running flag and cells, and only after that does the entry move into the table. The running flag
 * ties them together: the pump clears it when output ends, and the watcher and the bridge
 * listeners are given the same flag. Results reach the page as events sent through the host link.
 */
#include "desktop/sessions/session_threads.hpp"

#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "desktop/sessions/pairing_link_scan.hpp"
#include "desktop/sessions/relay_state_listener.hpp"
#include "desktop/sessions/session_events.hpp"
#include "desktop/sessions/workspace_terminal_bridge.hpp"
#include "platform/files.hpp"
#include "platform/threads.hpp"

namespace quillmox::desktop::sessions {
namespace {

std::span<const std::uint8_t> as_bytes(const char* data, std::size_t size) {
  return {reinterpret_cast<const std::uint8_t*>(data), size};
}

// Nobody joins the thread, so the body must own, or share ownership of, whatever it uses.
void start_detached(std::function<void()> body) {
  platform::expect_thread_spawned(platform::spawn_thread(std::move(body))).detach();
}

// The link the file holds, or none (missing, unreadable, not UTF-8, something else).
std::optional<std::string> read_link_file(const std::filesystem::path& path) {
  auto text = platform::read_whole_file(path.string());
  if (!text || !*text || !base::is_valid_utf8(**text)) return std::nullopt;
  const std::string_view trimmed = base::trim_white_space(**text);
  if (!trimmed.starts_with(kPairingLinkPrefix)) return std::nullopt;
  return std::string(trimmed);
}

// The child's exit code once it can be told, looked for until the settings' wait is over.
std::optional<std::uint32_t> exit_code_after_output(SessionChild& child,
                                                    const SessionThreadSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.exit_code_wait;
  for (;;) {
    // The child is asked before the clock is checked, so even a wait of zero makes one attempt.
    if (std::optional<std::uint32_t> code = child.try_wait()) return code;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(settings.exit_code_poll);
  }
}

}  // namespace

void pump_session_output(const shell::HostLink& host, const std::string& id, OutputReader& output,
                         RunningFlag& running, SessionChild& child, bool scan_links,
                         const SessionThreadSettings& settings) {
  std::vector<char> buffer(settings.read_buffer_bytes, 0);
  std::optional<PairingLinkScan> scan;
  if (scan_links) scan.emplace(settings.link_window_bytes);
  for (;;) {
    auto read = output.read(buffer);
    if (!read || *read == 0) break;
    const auto chunk = as_bytes(buffer.data(), *read);
    if (scan && scan->active()) {
      if (auto link = scan->feed(chunk)) {
        // Sent before the chunk that completed the link is forwarded. Dropping the scan afterwards
        // means later links are not announced and later chunks skip the search.
        host.emit(kPairingEvent, pairing_event_payload(id, *link));
        scan.reset();
      }
    }
    host.emit(kOutputEvent, output_event_payload(id, chunk));
  }
  // Cleared before looking for the exit code, so the session's other threads need not wait out
  // `exit_code_wait` as well.
  running.stop();
  host.emit(kStatusEvent, status_event_payload(id, exit_code_after_output(child, settings)));
}

void watch_pairing_file(const shell::HostLink& host, const std::string& id,
                        const std::filesystem::path& link_file, const RunningFlag& running,
                        const SessionThreadSettings& settings) {
  for (unsigned poll = 0; poll < settings.link_file_polls; ++poll) {
    // Checked before each read, so a stop is noticed after at most one pause and a file read.
    if (!running.running()) return;
    if (auto link = read_link_file(link_file)) {
      host.emit(kPairingEvent, pairing_event_payload(id, *link));
      return;
    }
    std::this_thread::sleep_for(settings.link_file_interval);
  }
}

void spawn_session_threads(SessionManager& sessions, std::shared_ptr<const shell::HostLink> host,
                           SessionStart start, const SessionThreadSettings& settings) {
  std::optional<RelayBridge> bridge = std::move(start.bridge);
  // The input is moved into the entry, but the child is shared, because the pump and the failure
  // path at the end still need it.
  ManagedSession entry = bridge ? relay_session(start.child, std::move(start.input))
                                : local_session(start.child, std::move(start.input));
  if (bridge) {
    // A fresh cell: it cannot be poisoned yet.
    if (auto state = entry.workspace_terminal->lock()) {
      (*state)->bridge_token = bridge->workspace_terminal_token;
    }
  }
  // Copied out because `entry` is moved away at the end, while the flag is still needed if the
  // insert fails.
  const std::shared_ptr<RunningFlag> running = entry.running;
  // `std::function` needs a copyable body, which a captured `unique_ptr` would prevent, so the
  // reader is held by a `shared_ptr`.
  std::shared_ptr<OutputReader> output = std::move(start.output);
  start_detached(
      [host, id = start.id, output, running, child = start.child, scan = bridge.has_value(),
       settings] { pump_session_output(*host, id, *output, *running, *child, scan, settings); });
  if (bridge) {
    auto state_listener =
        std::make_shared<platform::TcpListener>(std::move(bridge->relay_state_listener));
    // The callee gets plain references to host, flag and cell; the captured shared pointers keep
    // them alive until it returns, even if the entry has been removed. The listener is moved out
    // of its holder, which is fine as the body runs once.
    start_detached([host, id = start.id, state_listener, token = bridge->relay_state_token, running,
                    cell = entry.relay_state, settings] {
      serve_relay_state(*host, id, std::move(*state_listener), token, *running, *cell, settings);
    });
    auto terminal_listener =
        std::make_shared<platform::TcpListener>(std::move(bridge->workspace_terminal_listener));
    start_detached([host, id = start.id, terminal_listener,
                    token = bridge->workspace_terminal_token, running,
                    cell = entry.workspace_terminal, settings] {
      serve_workspace_terminal(*host, id, std::move(*terminal_listener), token, *running, *cell,
                               settings);
    });
    start_detached([host, id = start.id, file = bridge->pairing_link_file, running, settings] {
      watch_pairing_file(*host, id, file, *running, settings);
    });
  }
  // Last use of the id and the entry, since the threads hold their own copies. If the table
  // refuses, the threads are already running, so the flag is cleared to end them and the child is
  // killed through the reference kept in `start`.
  if (!sessions.insert(std::move(start.id), std::move(entry))) {
    running->stop();
    (void)start.child->kill();  // a child that already ended is what is wanted
  }
}

}  // namespace quillmox::desktop::sessions
