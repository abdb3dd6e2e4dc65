#include "desktop/app_shell/run_desktop_app.hpp"

#include <unistd.h>

#include <cstdio>

namespace quillmox::desktop {

void run_desktop_app() {
  std::fputs("error while running QuillMox GUI: the desktop application is not built yet\n",
             stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace quillmox::desktop
