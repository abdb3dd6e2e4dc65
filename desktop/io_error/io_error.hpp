#pragma once
// An input/output error as the text a page command answers; shared by the command layer and the
// workspace panel's commands below it.
#include <string>

#include "base/error.hpp"

namespace quillmox::desktop {

// "{system message} (os error N)" for an OS error, otherwise the error's message.
std::string io_error_to_string(const base::Error& error);

}  // namespace quillmox::desktop
