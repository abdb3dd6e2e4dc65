#include "desktop/shell/toolkit_environment.hpp"

#include <cstdlib>
#include <string>

namespace quillmox::desktop::shell {

void prepare_toolkit_environment() {
  for (const ToolkitDefault& variable : kToolkitDefaults) {
    // Overwrite off: a value already there, whatever it is, stays.
    ::setenv(std::string(variable.name).c_str(), std::string(variable.value).c_str(), 0);
  }
}

}  // namespace quillmox::desktop::shell
