#pragma once
// The loopback host shows no dialog: the answers come from a JSON file named by
// QUILLMOX_LOOPBACK_DIALOGS, one queue per dialog, taken in order; an empty queue cancels.
//   {"confirm": [true, false], "open": ["/some/folder", null], "save": ["/a/report.txt"]}
#include <string>

#include "base/result.hpp"
#include "desktop/shell/headless_host.hpp"

namespace quillmox::desktop::shell::loopback {

// Reads the script at `path` and queues its answers on `host`. A file that cannot be read, or
// that is not an object of those three queues (booleans for "confirm", texts or null for the
// others), is an error naming the file.
base::Status load_dialog_script(const std::string& path, HeadlessHost& host);

}  // namespace quillmox::desktop::shell::loopback
