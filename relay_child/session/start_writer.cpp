// The stage that starts the relay writer, the only owner of the session's terminal core and of
// the hand-over's sink.
#include <string_view>
#include <utility>

#include "gui_bridge/workspace_terminal_bridge.hpp"
#include "platform/random.hpp"
#include "relay_child/common/diagnostics.hpp"
#include "relay_child/link/relay_status.hpp"
#include "relay_child/reader/relay_reader.hpp"
#include "relay_child/session/start_stages.hpp"
#include "relay_child/writer/writer_loop.hpp"

namespace quillmox::relay_child {

// Runs after start_workspace, which sets the project identity and the service used here, and
// before start_relay_reader, which copies the diagnostics label. It moves the sink and three
// receivers away, so it can run once per start-up.
void start_relay_writer(SessionStartup& startup, RunningSession& s) {
  const cli::TargetCommand& target = startup.handover.target;
  // Kept in startup and not in a local, because the reader stage puts the same label into its
  // input target.
  startup.diagnostics_label = terminal_diagnostics_label(target.kind.str(), startup.settings.env);
  WriterStart start{startup.identity.root,
                    startup.identity.project_id,
                    startup.diagnostics_label,
                    startup.palettes.model_palette.to_palette_state(),
                    startup.grid,
                    startup.agent.screen_switching};
  WriterShared shared{startup.handover.link, startup.view};
  const RelayReporting reporting = relay_reporting(startup.settings.bridge.relay_state);
  // The two callbacks capture a shared pointer and a copied reporting value. A reference to
  // startup would dangle, since the writer runs on after start-up has returned.
  WriterPorts ports{
      steady_writer_clock(),
      platform::fill_random,
      log_line,
      startup.reconnect.sender,
      [title = s.console_title_state] { show_reconnecting_title(*title); },
      [reporting](std::string_view status) { set_app_terminal_status(reporting, status); },
      s.pty_master_cell,
      s.service,
      gui_bridge::workspace_terminal_event_sender(startup.settings.bridge.workspace_terminal),
      release_free_heap};
  // Moving the receivers makes the writer their one consumer. The matching senders stay in
  // startup, where the reader stage still copies them.
  RelayWriterQueues queues{
      std::move(startup.handover.sink), std::move(startup.relay_sink_queue.receiver),
      std::move(startup.writer_update_queue.receiver), std::move(startup.outbound_queue.receiver)};
  WriterStatistics statistics{target.program, startup.agent_pid, startup.settings.statistics};
  boost::asio::awaitable<base::Status> writer =
      run_relay_writer(startup.settings.writer, std::move(start), std::move(shared),
                       std::move(ports), std::move(queues), std::move(statistics));
  s.writer = platform::TaskHandle<base::Status>::spawn(startup.executor, std::move(writer));
}

}  // namespace quillmox::relay_child
