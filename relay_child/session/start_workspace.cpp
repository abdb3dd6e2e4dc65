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

  WorkspaceShellPump shell_pump{s.service, startup.outbound_queue.sender,
                                startup.settings.shell_pump_period};
  s.shell_pump = platform::TaskHandle<void>::spawn(startup.executor,
                                                   run_workspace_shell_pump(std::move(shell_pump)));
  DesktopCommandPump desktop_pump;
  desktop_pump.send = [updates = startup.writer_update_queue.sender](
                          gui_bridge::GuiWorkspaceTerminalCommand command) mutable {
    return updates.try_send(writer_update::DesktopCommand{std::move(command)}).sent();
  };
  desktop_pump.period = startup.settings.desktop_command_period;
  s.desktop_pump = platform::TaskHandle<void>::spawn(
      startup.executor, run_desktop_command_pump(std::move(desktop_pump)));
  return {};
}

}  // namespace quillmox::relay_child
