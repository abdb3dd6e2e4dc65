/*
 * Words the answer for a panicked job, inserting the panic's message unescaped.
 */
#include "desktop/panel/panel_job.hpp"

namespace quillmox::desktop::panel {

std::string failed_job_text(const base::Panic& panic) {
  return "blocking job of the command panicked with message \"" + panic.message() + "\"";
}

}  // namespace quillmox::desktop::panel
