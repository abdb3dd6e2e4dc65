/*
 * Turns failures into WorkspaceError values. An error chain is first reduced to one
 * std::error_code, which is then classified; every path ends in workspace_error, which builds the
 * value. No state is kept between calls.
 */
#include "workspace/workspace_error.hpp"

#include <string>

namespace quillmox::workspace {

using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;

WorkspaceError workspace_error(WorkspaceErrorCode code, std::string_view message, bool retryable) {
  // Copies the text, so the caller's view need not outlive this call.
  return WorkspaceError{code, std::string(message), retryable};
}

WorkspaceError workspace_error_from_io(std::error_code error) {
  // Comparing with std::errc matches equivalent system-category codes too, not just generic ones.
  if (error == std::errc::no_such_file_or_directory) {
    return workspace_error(WorkspaceErrorCode::kNotFound, kPathNotFoundText, false);
  }
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return workspace_error(WorkspaceErrorCode::kPermissionDenied, kPermissionDeniedText, false);
  }
  return workspace_error(WorkspaceErrorCode::kInternal, kWorkspaceIoFailedText, true);
}

std::error_code first_os_error(const base::Error& error) {
  for (const base::Error* level = &error; level != nullptr; level = level->cause()) {
    // Zero means no code at this level, so levels 0, ENOENT, EACCES yield ENOENT.
    if (level->os_code() != 0) return std::error_code(level->os_code(), std::generic_category());
  }
  // Value 0 matches neither errc test above, so such a chain becomes the retryable internal error.
  return std::error_code();
}

WorkspaceError workspace_error_from_io(const base::Error& error) {
  return workspace_error_from_io(first_os_error(error));
}

WorkspaceError invalid_request_error(std::string_view message) {
  return workspace_error(WorkspaceErrorCode::kInvalidRequest, message, false);
}

WorkspaceError path_outside_project_error() {
  return workspace_error(WorkspaceErrorCode::kPathOutsideProject, kPathOutsideProjectText, false);
}

WorkspaceError shell_not_found_error() {
  return workspace_error(WorkspaceErrorCode::kNotFound, kShellNotFoundText, false);
}

}  // namespace quillmox::workspace
