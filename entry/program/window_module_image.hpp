#pragma once
// The window module's file, carried inside the executable (see window_module.hpp): the program
// stays one file, so an update that replaces it can never leave a module of another version.
#include "desktop/shell/window_module/window_module_loader.hpp"

namespace quillmox::entry {

desktop::shell::window_module::ModuleImage window_module_image();

}  // namespace quillmox::entry
