#pragma once
// The window shell's own operations that the page calls as "plugin:{namespace}|{operation}":
// admission by the grant table, then the operations built here over any `ShellHost`. App commands
// (every other name) go to the command handler whatever the table holds.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/autostart/autostart.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::shell {

// Where a call comes from: the label of its window, and whether the page is the program's own
// (served from the embedded files).
struct PageOrigin {
  std::string window_label = "main";
  bool local_page = true;
};

inline constexpr std::string_view kShellOperationPrefix = "plugin:";

bool is_shell_operation(std::string_view name);

// The login entry of this program: <autostart folder>/<identifier>.desktop, starting the
// executable recorded at start-up (resolved, so an installed program's own path) with no
// arguments.
base::Result<autostart::Autostart> login_entry(const config::AppContext& app);

// Succeeds when a grant of `operation` covers `origin`; else "shell operation not allowed: {op}".
base::Status admit_shell_operation(const config::GrantAuthority& grants, std::string_view operation,
                                   const PageOrigin& origin);

// Answers one admitted-or-not shell operation call. Always answers the call.
void handle_shell_operation(ShellHost& host, const config::AppContext& app,
                            const PageOrigin& origin, PageCall& call);

// The handler a host is given: shell operations answered here, everything else passed to
// `commands` (the page command dispatcher).
CallHandler with_shell_operations(ShellHost& host, const config::AppContext& app,
                                  CallHandler commands);

}  // namespace quillmox::desktop::shell
