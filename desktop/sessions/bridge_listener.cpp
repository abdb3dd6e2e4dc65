#include "desktop/sessions/bridge_listener.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <string>
#include <thread>

#include "base/utf8.hpp"
#include "gui_bridge/bridge_line_reader.hpp"
#include "platform/threads.hpp"

namespace quillmox::desktop::sessions {
namespace {

using gui_bridge::BridgeLineReader;
using gui_bridge::LineOutcome;
using Clock = std::chrono::steady_clock;

// One accepted connection. Its descriptor is closed only when the listener drops the slot, after
// the thread has ended, so the listener may shut it down at any time without hitting a reused one.
struct ConnectionSlot {
  explicit ConnectionSlot(platform::TcpStream accepted) : stream(std::move(accepted)) {}
  platform::TcpStream stream;
  std::atomic<bool> proven{false};  // a line carried the right token
  std::atomic<bool> done{false};
  std::thread thread;
};

// Until the token has been shown, a read waits no longer than what is left of the deadline;
// false once it has passed.
bool read_within(ConnectionSlot& slot, Clock::time_point deadline,
                 const SessionThreadSettings& settings) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds::zero()) return false;
  return slot.stream.set_receive_timeout(std::min(left, settings.receive_timeout)).has_value();
}

void serve_lines(ConnectionSlot& slot, const RunningFlag& running, std::size_t longest_line,
                 const SessionThreadSettings& settings, BridgeConnection& connection) {
  const Clock::time_point deadline = Clock::now() + settings.token_deadline;
  BridgeLineReader reader(slot.stream, longest_line);
  std::string line;
  while (running.running()) {
    if (!slot.proven && !read_within(slot, deadline, settings)) return;
    const LineOutcome outcome = reader.next_or_timeout(line);
    if (outcome == LineOutcome::kTimedOut) continue;
    if (outcome != LineOutcome::kLine || !base::is_valid_utf8(line)) return;
    const LineVerdict verdict = connection.line(line);
    if (verdict == LineVerdict::kClose) return;
    if (verdict == LineVerdict::kServed && !slot.proven.exchange(true)) {
      if (!slot.stream.set_receive_timeout(settings.receive_timeout)) return;
    }
  }
}

void serve_connection(ConnectionSlot& slot, const RunningFlag& running, std::size_t longest_line,
                      const SessionThreadSettings& settings, BridgeConnection& connection) {
  serve_lines(slot, running, longest_line, settings, connection);
  connection.ended();
  // Every handle of the connection sees the end, so the child reconnects at once.
  slot.stream.shutdown();
  slot.done = true;
}

using Slots = std::list<std::unique_ptr<ConnectionSlot>>;  // in accept order

void drop_finished(Slots& slots) {
  for (auto it = slots.begin(); it != slots.end();) {
    if (!(*it)->done) {
      ++it;
      continue;
    }
    (*it)->thread.join();
    it = slots.erase(it);
  }
}

// Room for one more connection: at the most, the oldest one without the token is shut down (its
// thread ends by itself); false when every connection has shown it.
bool make_room(Slots& slots, std::size_t most) {
  if (slots.size() < most) return true;
  for (auto& slot : slots) {
    if (!slot->proven && !slot->done) {
      slot->stream.shutdown();
      return true;
    }
  }
  return false;
}

}  // namespace

void serve_bridge_connections(platform::TcpListener listener, const RunningFlag& running,
                              std::size_t longest_line, const SessionThreadSettings& settings,
                              BridgeConnectionHandler& handler) {
  Slots slots;
  if (listener.set_nonblocking(true)) {
    while (running.running()) {
      drop_finished(slots);
      auto accepted = listener.accept();
      if (!accepted) break;
      if (!*accepted) {
        std::this_thread::sleep_for(settings.accept_pause);
        continue;
      }
      auto slot = std::make_unique<ConnectionSlot>(std::move(**accepted));
      if (!slot->stream.set_receive_timeout(settings.receive_timeout)) continue;
      if (!make_room(slots, settings.most_bridge_connections)) continue;
      std::shared_ptr<BridgeConnection> connection = handler.opened(slot->stream);
      if (!connection) continue;
      auto started =
          platform::spawn_thread([&slot = *slot, &running, longest_line, &settings, connection] {
            serve_connection(slot, running, longest_line, settings, *connection);
          });
      if (!started) {
        connection->ended();
        continue;
      }
      slot->thread = std::move(*started);
      slots.push_back(std::move(slot));
    }
  }
  for (auto& slot : slots) slot->thread.join();
}

}  // namespace quillmox::desktop::sessions
