#pragma once
// The services of the real executable: the relay session and the desktop with its window host
// (the GTK module the executable carries, loaded when a window is asked for) and loopback host.
// Only the executables that carry the hosts link this file, so the entry itself stays free of
// them.
#include "entry/process_main.hpp"

namespace quillmox::entry {

ProcessServices default_services();

}  // namespace quillmox::entry
