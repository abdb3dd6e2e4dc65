// The stage that starts the project's workspace: its service, the shell pump that carries its
// shells' events to the relay writer, and the pump that passes the desktop's workspace-terminal
// commands on to the writer.
#include <utility>

#include "gui_bridge/workspace_terminal_bridge.hpp"
#include "relay_child/session/periodic_task_loops.hpp"
#include "relay_child/session/periodic_tasks.hpp"
#include "relay_child/session/start_stages.hpp"
#include "relay_child/session/workspace_shell_pump.hpp"
#include "relay_child/session/workspace_shell_pump_tasks.hpp"
#include "workspace/executor/workspace_executor.hpp"

namespace quillmox::relay_child {

base::Status start_workspace(SessionStartup& startup, RunningSession& s) {
  QM_TRY_ASSIGN(startup.identity, project_identity(startup.handover.target));
  s.service = workspace::new_workspace_service(startup.identity.root, startup.identity.project_id);

  // Each pump is rung by its source; what was queued before the ring was set up is taken by the
  // pump's first look.
  platform::WakeSignal shell_events = platform::WakeSignal::make();
  s.service->notify_events([ringer = std::move(shell_events.ringer)]() mutable { ringer.ring(); });
  WorkspaceShellPump shell_pump{s.service, startup.outbound_queue.sender,
                                std::move(shell_events.waiter)};
  s.shell_pump = platform::TaskHandle<void>::spawn(startup.executor,
                                                   run_workspace_shell_pump(std::move(shell_pump)));
  std::shared_ptr<gui_bridge::WorkspaceTerminalBridge> bridge =
      startup.settings.bridge.workspace_terminal;
  platform::WakeSignal commands = platform::WakeSignal::make();
  bridge->notify_commands([ringer = std::move(commands.ringer)]() mutable { ringer.ring(); });
  DesktopCommandPump desktop_pump{
      .send =
          [updates = startup.writer_update_queue.sender](
              gui_bridge::GuiWorkspaceTerminalCommand command) mutable {
            return updates.try_send(writer_update::DesktopCommand{std::move(command)}).sent();
          },
      .next = [bridge] { return bridge->try_recv_command(); },
      .arrivals = std::move(commands.waiter),
  };
  s.desktop_pump = platform::TaskHandle<void>::spawn(
      startup.executor, run_desktop_command_pump(std::move(desktop_pump)));
  return {};
}

}  // namespace quillmox::relay_child
