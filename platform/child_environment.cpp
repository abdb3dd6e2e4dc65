#include "platform/child_environment.hpp"

namespace quillmox::platform {

void strip_gui_bridge_variables(Environment& environment) {
  for (std::string_view name : gui_bridge_variable_names) environment.remove(name);
}

void strip_desktop_host_variables(Environment& environment) {
  for (std::string_view name : desktop_host_variable_names) environment.remove(name);
}

}  // namespace quillmox::platform
