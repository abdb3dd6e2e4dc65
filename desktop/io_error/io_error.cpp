/*
 * Turns an error into text, rebuilding the message from a nonzero OS code, so any other wording
 * the error carried is dropped.
 */
#include "desktop/io_error/io_error.hpp"

namespace quillmox::desktop {

std::string io_error_to_string(const base::Error& error) {
  if (error.os_code() != 0) return base::Error::from_errno(error.os_code()).message();
  return error.message();
}

}  // namespace quillmox::desktop
