#include "desktop/app_shell/run_desktop_app.hpp"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "desktop/app_shell/context_thread.hpp"
#include "desktop/app_shell/tray.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/shell_operations.hpp"
#include "desktop/crash_log/crash_log.hpp"
#include "desktop/shell/stdio_host.hpp"
#include "platform/panic.hpp"
#include "platform/runtime.hpp"

namespace quillmox::desktop {
namespace {

constexpr std::string_view kNoWindowHost =
    "no window host in this build (QUILLMOX_DESKTOP_HOST=stdio runs the headless host)";

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

[[noreturn]] void fail_start(const base::Error& error) {
  platform::panic_main_thread("error while running QuillMox GUI: " + error.message());
}

// A login entry left by this program at another path (moved, or installed elsewhere) would start
// that one, or nothing: it follows the program that runs now.
base::Result<bool> follow_login_entry(const config::AppContext& app) {
  QM_TRY_ASSIGN(const autostart::Autostart entry, commands::login_entry(app));
  return entry.refresh();
}

}  // namespace

base::Result<std::unique_ptr<shell::ShellHost>> choose_host(const DesktopHosts& hosts,
                                                            const config::AppContext& app,
                                                            const base::EnvLookup& env) {
  const std::optional<std::string> choice = env("QUILLMOX_DESKTOP_HOST");
  if (choice == "stdio") return std::make_unique<shell::StdioHost>();
  const HostFactory& factory = choice == "loopback" ? hosts.loopback : hosts.window;
  if (!factory) return base::fail(std::string(kNoWindowHost));
  return factory(app);
}

void run_desktop_app(const DesktopHosts& hosts, const app_shell::ContextBuilder& build_context) {
  // First, so that every later panic, on any thread, leaves a crash record.
  crash_log::install_crash_hook();
  // No window, tray or loop exists before the context is complete.
  static const config::AppContext app = app_shell::build_context_on_own_thread(
      page_assets::PageAssets(page_assets::embedded_page_table()), build_context);
  if (auto followed = follow_login_entry(app); !followed) {
    const std::string line =
        "quillmox: start at login not updated: " + followed.error().full_text(": ") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  auto host = choose_host(hosts, app);
  if (!host) fail_start(host.error());
  shell::ShellHost& shell_host = **host;
  auto runtime = platform::Runtime::build();
  if (!runtime) fail_start(runtime.error());
  // These live until the process ends without unwinding, so tasks and session threads that
  // still hold the context when the loop returns never see it go.
  commands::AppState state;  // starts with an empty session table
  commands::CommandContext context{state, shell_host, **runtime};
  commands::ShellOperations operations{shell_host, app, **runtime};
  shell_host.set_call_handler(
      commands::with_shell_operations(operations, commands::make_invoke_handler(context)));
  auto code = shell_host.run(app_shell::setup_tray);
  if (!code) fail_start(code.error());
  end_process(*code);
}

}  // namespace quillmox::desktop
