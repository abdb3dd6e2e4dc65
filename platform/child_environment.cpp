/*
 * Removes two fixed lists of names from the caller's environment in place; names are matched
 * whole, not by prefix.
 */
#include "platform/child_environment.hpp"

namespace quillmox::platform {

void strip_gui_bridge_variables(Environment& environment) {
  for (std::string_view name : kGuiBridgeVariableNames) environment.remove(name);
}

void strip_desktop_host_variables(Environment& environment) {
  for (std::string_view name : kDesktopHostVariableNames) environment.remove(name);
}

}  // namespace quillmox::platform
