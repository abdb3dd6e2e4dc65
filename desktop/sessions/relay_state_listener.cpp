/*
 * Receives relay-state lines from the child, checks their token and passes newer snapshots to the
 * page as events. The shared accept loop calls RelayStateLines for each connection, and the small
 * Connection objects hand their lines straight back to it, so the token check and the revision
 * rule sit in one place. The last kept snapshot lives in the caller's cell, not in a connection,
 * so a reconnecting child cannot bring back an older state.
 */
#include "desktop/sessions/relay_state_listener.hpp"

#include "gui_bridge/bridge_line_reader.hpp"
#include "desktop/sessions/bridge_listener.hpp"
#include "desktop/sessions/session_events.hpp"

namespace quillmox::desktop::sessions {
namespace {

using gui_bridge::GuiRelayStateSnapshot;

// Every connection's lines go to the one cell, whose lock orders their snapshots.
class RelayStateLines final : public BridgeConnectionHandler {
 public:
  RelayStateLines(const shell::HostLink& host, const std::string& id, const std::string& token,
                  RelayStateCell& cell)
      : host_(host), id_(id), token_(token), cell_(cell) {}

  std::unique_ptr<BridgeConnection> opened(platform::TcpStream&) override {
    return std::make_unique<Connection>(*this);
  }

  LineVerdict line(std::string_view line) {
    auto envelope = gui_bridge::parse_gui_relay_state_envelope(line);
    if (!envelope) return LineVerdict::kSkip;
    // The token is checked before the snapshot is looked at, so a line with a wrong token changes
    // nothing in the cell and raises no event.
    if (!gui_bridge::tokens_equal(envelope->token, token_)) return LineVerdict::kClose;
    if (auto kept = keep_if_newer(envelope->snapshot)) {
      host_.emit(kRelayEvent,
                 serialize_relay_state_payload(relay_state_payload_from_snapshot(id_, *kept)));
    }
    // A correct token counts as served even when the snapshot was too old to keep; a repeated
    // report does not cost the child its connection.
    return LineVerdict::kServed;
  }

 private:
  struct Connection final : BridgeConnection {
    explicit Connection(RelayStateLines& lines) : lines(lines) {}
    LineVerdict line(std::string_view text) override { return lines.line(text); }
    RelayStateLines& lines;
  };

  // The snapshot as stored, or none when it is not newer (or the cell is poisoned).
  std::optional<GuiRelayStateSnapshot> keep_if_newer(const GuiRelayStateSnapshot& snapshot) {
    // The lock may fail, and what it guards may still be empty: `*stored` is the guard, `**stored`
    // the optional snapshot. With revision 7 stored, 6 and 7 are dropped and 8 replaces it.
    auto stored = cell_.lock();
    if (!stored) return std::nullopt;
    if (**stored && (**stored)->revision >= snapshot.revision) return std::nullopt;
    **stored = snapshot;
    return snapshot;
  }

  const shell::HostLink& host_;
  const std::string& id_;
  const std::string& token_;
  RelayStateCell& cell_;
};

}  // namespace

RelayStatePayload relay_state_payload_from_snapshot(std::string id,
                                                    const GuiRelayStateSnapshot& s) {
  return {std::move(id), s.revision,  std::string(gui_bridge::gui_relay_state_name(s.state)),
          s.code,        s.retryable, s.message};
}

std::string serialize_relay_state_payload(const RelayStatePayload& payload) {
  namespace json = base::json;
  using P = RelayStatePayload;
  // Each key is bound to its member here, so a field added to the payload reaches the page only
  // once it is listed too.
  static constexpr json::Field<P> kFields[] = {
      json::field<&P::id>("id"),
      json::field<&P::revision>("revision"),
      json::field<&P::state>("state"),
      json::field<&P::code>("code", json::Presence::kOmittedWhenEmpty),
      json::field<&P::retryable>("retryable", json::Presence::kOmittedWhenEmpty),
      json::field<&P::message>("message", json::Presence::kOmittedWhenEmpty),
  };
  static constexpr json::Table<P> kTable{"struct RelayStatePayload", kFields};
  return page_payload(kTable, payload);
}

void serve_relay_state(const shell::HostLink& host, const std::string& id,
                       platform::TcpListener listener, const std::string& token,
                       const RunningFlag& running, RelayStateCell& cell,
                       const SessionThreadSettings& settings) {
  // The handler holds references to this function's arguments and lives on its stack. That holds
  // because serve_bridge_connections returns only after the connections' threads have ended.
  RelayStateLines lines(host, id, token, cell);
  serve_bridge_connections(std::move(listener), running, settings.relay_state_longest_line,
                           settings, lines);
}

}  // namespace quillmox::desktop::sessions
