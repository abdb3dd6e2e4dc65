// The relay writer's start and its sources: the core made from the start values, then each piece
// of work (a new sink, CLI status, the flush timer, an outbound item, a control update) turned
// into the batch that writer_batch.cpp sends.
#include "relay_child/writer/writer.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <limits>
#include <utility>

#include "relay_child/common/diagnostics.hpp"
#include "relay_child/writer/writer_messages.hpp"

namespace quillmox::relay_child {
namespace {

using protocol::PlainMsg;

std::string byte_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

base::Result<std::string> make_terminal_run_id(
    const std::function<base::Status(std::span<std::uint8_t>)>& random) {
  std::array<std::uint8_t, kRunIdLength> bytes{};
  QM_TRY(random(bytes));
  std::string id;
  for (const std::uint8_t byte : bytes) id += kRunIdAlphabet[byte % kRunIdAlphabet.size()];
  return id;
}

terminal_mirror::CoreResult<std::vector<PlainMsg>> flush_pending_output(
    std::vector<std::uint8_t>& pending_output, std::optional<WriterInstant>& flush_deadline,
    terminal_mirror::TerminalCore& core, const std::optional<std::string>& label,
    const WriterLog& log) {
  flush_deadline.reset();
  if (pending_output.empty()) return std::vector<PlainMsg>{};
  const std::vector<std::uint8_t> raw = std::exchange(pending_output, {});
  auto fed = feed_terminal_output(core, raw);
  if (!fed) return tl::unexpected(std::move(fed).error());
  if (label) {
    const std::string piece = byte_text(raw);
    for (const auto& patch : fed->patches)
      log("INFO", format_terminal_patch_diag(*label, piece, patch, core));
  }
  return terminal_mirror::append_patch_messages(std::move(fed->messages), std::move(fed->patches));
}

// ---- Start ----

base::Result<std::unique_ptr<RelayWriter>> RelayWriter::create(
    RelayWriterConfig config, WriterStart start, WriterShared shared, WriterPorts ports,
    std::unique_ptr<FrameSink> first_sink) {
  base::Result<std::string> run_id = make_terminal_run_id(ports.random_bytes);
  if (!run_id) return base::fail("failed to make the terminal run id", std::move(run_id).error());
  terminal_mirror::TerminalCore core = new_terminal_core(
      terminal_mirror::TerminalCoreConfig{*run_id, config.retain_limit, start.initial_grid},
      start.palette);
  core.screen_frame_mode = start.screen_frame_mode;
  core.incremental_attrs = shared.link->incremental_attrs_for_core();
  return std::unique_ptr<RelayWriter>(new RelayWriter(std::move(config), std::move(start),
                                                      std::move(shared), std::move(ports),
                                                      std::move(core), std::move(first_sink)));
}

RelayWriter::RelayWriter(RelayWriterConfig config, WriterStart start, WriterShared shared,
                         WriterPorts ports, terminal_mirror::TerminalCore core,
                         std::unique_ptr<FrameSink> first_sink)
    : config_(std::move(config)),
      start_(std::move(start)),
      shared_(std::move(shared)),
      ports_(std::move(ports)),
      state_(std::move(core)) {
  state_.sink = std::move(first_sink);
  state_.send_tokens = config_.send_burst;
  state_.last_refill = ports_.clock.now();
}

void RelayWriter::log(std::string_view level, std::string_view message) const {
  if (ports_.log) ports_.log(level, message);
}

// ---- Helpers ----

void RelayWriter::mark_screen_changed(const std::vector<PlainMsg>& messages) {
  if (state_.local && std::any_of(messages.begin(), messages.end(), changes_screen)) {
    state_.screen_changed_while_local = true;
  }
}

base::Status RelayWriter::flush_into_outgoing() {
  auto flushed = flush_pending_output(state_.pending_output, state_.flush_deadline, state_.core,
                                      start_.diagnostics_label, ports_.log);
  if (!flushed) return base::fail(std::move(flushed.error().message));
  mark_screen_changed(*flushed);
  state_.outgoing = std::move(*flushed);
  return {};
}

// ---- The sources ----

void RelayWriter::on_new_sink(std::unique_ptr<FrameSink> sink) {
  if (shared_.view->is_local_mode()) return;  // LocalMode keeps the relay closed
  state_.sink = std::move(sink);
  state_.announce_metadata = true;
}

boost::asio::awaitable<WriterStep> RelayWriter::on_cli_status(protocol::CliStatus status) {
  state_.outgoing = {PlainMsg{std::move(status)}};
  co_return co_await send_batch();
}

boost::asio::awaitable<WriterStep> RelayWriter::on_flush_timer() {
  base::Status flushed = flush_into_outgoing();
  if (!flushed) co_return tl::unexpected(std::move(flushed).error());
  co_return co_await send_batch();
}

// g++ 12 takes the coroutine frame's own operator delete for a mismatch with its operator new
// when it inlines the frame's destruction in the handlers below; the frame's allocator pairs them
// itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<WriterStep> RelayWriter::on_outbound(RelayOutbound item) {
  if (auto* output = std::get_if<outbound::PtyOutput>(&item))
    co_return co_await on_pty_output(std::move(output->bytes));
  if (auto* message = std::get_if<outbound::Message>(&item)) {
    state_.outgoing = {std::move(message->message)};
    co_return co_await send_batch();
  }
  if (auto* shell = std::get_if<outbound::WorkspaceShell>(&item))
    co_return co_await on_workspace_shell(std::move(shell->event));
  co_return co_await on_process_exit(std::get<outbound::ProcessExit>(item));
}

boost::asio::awaitable<WriterStep> RelayWriter::on_pty_output(std::vector<std::uint8_t> bytes) {
  if (state_.pending_output.empty()) {
    state_.pending_output = std::move(bytes);
  } else {
    state_.pending_output.insert(state_.pending_output.end(), bytes.begin(), bytes.end());
  }
  const WriterInstant now = ports_.clock.now();
  if (state_.settle_deadline && state_.settle_started) {
    const WriterInstant pushed =
        std::min(now + config_.settle_push, *state_.settle_started + config_.settle_max);
    state_.settle_deadline = std::max(*state_.settle_deadline, pushed);
  }
  if (!state_.flush_deadline) state_.flush_deadline = now + config_.coalesce_delay;
  if (state_.pending_output.size() < config_.coalesce_bytes) co_return WriterFlow::kRunning;
  co_return co_await on_flush_timer();
}

boost::asio::awaitable<WriterStep> RelayWriter::on_process_exit(const outbound::ProcessExit& exit) {
  base::Status flushed = flush_into_outgoing();
  if (!flushed) co_return tl::unexpected(std::move(flushed).error());
  protocol::ProcessExit message;
  if (exit.code <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    message.code = static_cast<std::int32_t>(exit.code);
  }
  state_.outgoing.push_back(PlainMsg{message});
  co_return co_await send_batch();
}

boost::asio::awaitable<WriterStep> RelayWriter::on_update(RelayWriterUpdate update) {
  using namespace writer_update;
  if (std::holds_alternative<Reconnected>(update)) co_return co_await on_reconnected();
  if (auto* u = std::get_if<Resume>(&update)) co_return co_await on_resume(u->resume);
  if (std::holds_alternative<RequestSnapshot>(update)) co_return co_await on_request_snapshot();
  if (auto* u = std::get_if<RequestTranscript>(&update))
    co_return co_await on_request_transcript(u->request);
  if (auto* u = std::get_if<Resize>(&update)) co_return co_await on_resize(*u);
  if (auto* u = std::get_if<TerminalStream>(&update))
    co_return co_await on_terminal_stream(std::move(u->stream));
  if (auto* u = std::get_if<DesktopCommand>(&update))
    co_return co_await on_desktop_command(u->command);
  if (auto* u = std::get_if<LocalResize>(&update)) co_return co_await on_local_resize(u->pty_size);
  if (std::holds_alternative<EnterLocalMode>(update)) co_return co_await on_enter_local_mode();
  if (std::holds_alternative<ResumeRelay>(update)) co_return co_await on_resume_relay();
  // The rest send nothing.
  if (auto* u = std::get_if<RenderAck>(&update)) on_render_ack(u->ack);
  if (std::holds_alternative<SizeChanged>(update)) on_size_changed();
  if (std::holds_alternative<ModeChanged>(update)) on_mode_changed();
  co_return WriterFlow::kRunning;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace quillmox::relay_child
