#pragma once
// The workspace's own failures as `WorkspaceError` values, and the texts they carry.
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/workspace/response.hpp"

namespace quillmox::workspace {

inline constexpr std::string_view kPathNotFoundText = "path was not found";
inline constexpr std::string_view kPermissionDeniedText = "permission denied";
inline constexpr std::string_view kWorkspaceIoFailedText = "workspace I/O failed";
inline constexpr std::string_view kShellNotFoundText = "shell was not found";
inline constexpr std::string_view kWorkspaceBusyText = "workspace is busy";
inline constexpr std::string_view kPathOutsideProjectText = "path is outside the current project";

template <class T>
using WorkspaceResult = base::Result<T, protocol::WorkspaceError>;

protocol::WorkspaceError workspace_error(protocol::WorkspaceErrorCode code,
                                         std::string_view message, bool retryable);

// not_found "path was not found" and permission_denied "permission denied" (neither retryable)
// for those two kinds of failure; internal "workspace I/O failed", retryable, for any other.
protocol::WorkspaceError workspace_error_from_io(std::error_code error);
// The same by the first operating-system error in the chain; a chain without one is "other".
protocol::WorkspaceError workspace_error_from_io(const base::Error& error);
// The first operating-system error in the chain; an empty code when there is none.
std::error_code first_os_error(const base::Error& error);

// invalid_request with `message`, not retryable: a refusal of the request's arguments.
protocol::WorkspaceError invalid_request_error(std::string_view message);
// path_outside_project "path is outside the current project", not retryable.
protocol::WorkspaceError path_outside_project_error();

// not_found "shell was not found": no shell with that id, or no running shell.
protocol::WorkspaceError shell_not_found_error();

}  // namespace quillmox::workspace
