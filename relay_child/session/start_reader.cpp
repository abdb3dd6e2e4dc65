// The stage that starts the relay reader on the hand-over's stream, its dispatch wired to the
// agent's input, the app's resizes and the workspace.
#include <memory>
#include <utility>

#include "relay_child/reader/app_input.hpp"
#include "relay_child/reader/app_resize.hpp"
#include "relay_child/reader/relay_reader.hpp"
#include "relay_child/reader/workspace_request.hpp"
#include "relay_child/session/start_stages.hpp"

namespace quillmox::relay_child {
namespace {

// The reader's own error ends only the reader; the session goes on until the agent exits.
boost::asio::awaitable<base::Status> logged_reader(boost::asio::awaitable<base::Status> reader) {
  // The status is passed on unchanged after logging, so whoever holds the task handle still sees
  // how the reader ended.
  base::Status ended = co_await std::move(reader);
  if (!ended) log_line("WARN", "relay reader ended: " + ended.error().full_text());
  co_return ended;
}

// One input tracker for the input, resume and resize events.
ReaderDispatch reader_dispatch(const SessionStartup& startup, const RunningSession& s) {
  // The handlers outlive this call, so they share ownership of the tracker. With a tracker each,
  // an acknowledgement raised by a resume would be unknown to the input and resize handlers.
  auto tracker = std::make_shared<protocol::InputTracker>();
  auto input_target = std::make_shared<AppInputTarget>(AppInputTarget{
      s.agent_input, startup.mouse_mode_state, startup.outbound_queue.sender,
      startup.reconnect.sender, startup.agent.tracks_mouse, startup.diagnostics_label});
  auto resize_target = std::make_shared<AppResizeTarget>(
      AppResizeTarget{startup.view, startup.writer_update_queue.sender, s.console_title_state,
                      startup.labels, startup.agent, ConsoleTarget{}});
  ReaderDispatch dispatch;
  dispatch.resume = [tracker](const protocol::ResumeV2& resume) {
    protocol::raise_acknowledged(*tracker, resume.input_stream_id, resume.last_input_ack);
  };
  // The input handler returns what apply_app_input_event reports, while the resize handler below
  // returns nothing to the reader.
  dispatch.input_event = [tracker, input_target](protocol::InputEventV2 event) {
    return apply_app_input_event(*tracker, std::move(event), *input_target);
  };
  dispatch.resize_event = [tracker, resize_target](protocol::ResizeEventV2 event) {
    apply_app_resize(*tracker, event, *resize_target);
  };
  // The runtime is captured by reference and must outlive the reader. The service pointer is
  // copied at this moment, so start_workspace has to have set it; a later change to s.service
  // would not reach the handler.
  dispatch.workspace_request =
      [&runtime = startup.runtime, service = s.service,
       answers = startup.outbound_queue.sender](protocol::WorkspaceRequestEnvelope request) {
        start_workspace_request(runtime, std::move(request), service, answers);
      };
  return dispatch;
}

}  // namespace

// Must follow start_workspace and start_relay_writer, since the dispatch copies the service from
// the one and the diagnostics label from the other. It can run once per start-up, because it moves
// away the hand-over's stream and the reconnect receiver, and there is one of each.
void start_relay_reader(SessionStartup& startup, RunningSession& s) {
  RelayHandover& handover = startup.handover;
  ReaderDispatch dispatch = reader_dispatch(startup, s);
  // handover.link is copied and not moved, because the reconnect initializer further down still
  // reads the connect parameters through it.
  RelayReaderInputs reader_inputs{
      .link = handover.link,
      .stream = make_reader_stream(std::move(handover.stream)),
      .reconnect =
          relay_reader_reconnect(handover.link->connect_params(), startup.relay_sink_queue.sender),
      .view = startup.view,
      .reconnect_signal = std::move(startup.reconnect.receiver),
      .reconnect_sender = startup.reconnect.sender,
      .writer_updates = startup.writer_update_queue.sender,
      .outbound = startup.outbound_queue.sender,
      .console_title_state = s.console_title_state,
      .dispatch = std::move(dispatch),
      .reporting = relay_reporting(startup.settings.bridge.relay_state),
      .clock = ReaderClock{},
      .no_traffic_limit = startup.settings.reader_no_traffic,
      .first_source = {},
  };
  // The inputs are moved into the reader, so nothing in this function may use them after this
  // call.
  boost::asio::awaitable<base::Status> reader = run_relay_reader(std::move(reader_inputs));
  s.reader =
      platform::TaskHandle<base::Status>::spawn(startup.executor, logged_reader(std::move(reader)));
}

}  // namespace quillmox::relay_child
