// quillmox as it would be built without the window host: the same entry and relay child, and a
// desktop mode with no host. Only the relay child start benchmark runs it.
#include <string>
#include <vector>

#include "desktop/app_shell/run_desktop_app.hpp"
#include "entry/process_main.hpp"

int main(int argc, char** argv) {
  quillmox::entry::process_main(std::vector<std::string>(argv, argv + argc),
                                {quillmox::relay_child::default_relay_session_runner(),
                                 [] { quillmox::desktop::run_desktop_app({}); }});
}
