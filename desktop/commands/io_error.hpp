#pragma once
// The command layer's name for the shared input/output error text.
#include "desktop/io_error/io_error.hpp"

namespace quillmox::desktop::commands {

using desktop::io_error_to_string;

}  // namespace quillmox::desktop::commands
