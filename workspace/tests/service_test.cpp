// The stand-in service's answers and the mapping of I/O failures to workspace errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "workspace/service.hpp"
#include "workspace/workspace_error.hpp"

namespace quillmox::workspace {
namespace {

using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;
using protocol::WorkspaceRequest;

// The project the service is created for; the requests below may name another.
constexpr const char* kProjectId = "0123456789abcdef0123456789abcdef";

const WorkspaceError kUnavailable{WorkspaceErrorCode::kUnsupported,
                                  "workspace service is not available in this build", false};
const WorkspaceError kShellNotFound{WorkspaceErrorCode::kNotFound, "shell was not found", false};

// One default value of every operation, in wire order.
template <std::size_t... I>
std::vector<WorkspaceRequest> every_operation(std::index_sequence<I...>) {
  // Expands to one element per index, each holding the default value of the alternative at that
  // index, so every operation must be default-constructible.
  return {WorkspaceRequest(std::in_place_index<I>)...};
}
std::vector<WorkspaceRequest> every_operation() {
  // The indices run from 0 to the operation count less one, so a new operation joins the list
  // without a change here.
  return every_operation(std::make_index_sequence<protocol::kWorkspaceOperationCount>());
}

// A foreign project and a deadline long past do not change the answer: the refusal does not depend
// on them. The response carries the service's project id, not the one in the request.
TEST(StandInService, AnswersEveryRequestUnsupportedWithItsIdAndTheServiceProject) {
  auto service = new_unavailable_workspace_service(kProjectId);
  const std::vector<WorkspaceRequest> operations = every_operation();
  // Written as a number on purpose of comparison with the count constant: adding or removing an
  // operation has to be matched here.
  ASSERT_EQ(operations.size(), 31u);
  for (const WorkspaceRequest& operation : operations) {
    const std::string name(protocol::workspace_operation_name(operation));
    RequestEnvelope request{.request_id = "req-" + name,
                            .project_id = "ffffffffffffffffffffffffffffffff",  // a foreign project
                            .deadline_unix_ms = 1,                             // long past
                            .idempotency_key = "key",
                            .operation = operation};
    // The request is moved from here on, so the checks below use `name` and not its fields.
    ResponseEnvelope response = service->handle_workspace_request(std::move(request));
    EXPECT_EQ(response.request_id, "req-" + name);
    EXPECT_EQ(response.project_id, kProjectId) << name;
    // Index 1 is the error alternative. The assertion stops the test before `std::get` would throw
    // on an Ok result.
    ASSERT_EQ(response.result.index(), 1u) << name << " answered Ok";
    EXPECT_EQ(std::get<WorkspaceError>(response.result), kUnavailable) << name;
  }
}

// Cancel gets no special treatment: the answer carries its own id "c1", not the target "r1", and
// the same refusal.
TEST(StandInService, CancelIsUnsupportedToo) {
  auto service = new_unavailable_workspace_service(kProjectId);
  ResponseEnvelope response = service->handle_workspace_request(
      RequestEnvelope{.request_id = "c1",
                      .project_id = kProjectId,
                      .deadline_unix_ms = 0,
                      .idempotency_key = std::nullopt,
                      .operation = protocol::workspace_op::Cancel{.target_request_id = "r1"}});
  EXPECT_EQ(response.request_id, "c1");
  EXPECT_EQ(std::get<WorkspaceError>(response.result), kUnavailable);
}

TEST(StandInService, HasNoEventsAndNoShells) {
  auto service = new_unavailable_workspace_service(kProjectId);
  EXPECT_TRUE(service->drain_workspace_events().empty());
  EXPECT_TRUE(service->poll_shell_events().empty());
  EXPECT_TRUE(service->list_shells().empty());

  // Opening a shell is refused as unavailable, whereas input and resize below fail with shell not
  // found, because they address an active shell and there is none.
  ShellResult<ShellDescriptor> shell = service->ensure_workspace_shell(80, 24);
  ASSERT_FALSE(shell.has_value());
  EXPECT_EQ(shell.error(), kUnavailable);
  // Asking for a shell starts none.
  EXPECT_TRUE(service->list_shells().empty());
  EXPECT_TRUE(service->poll_shell_events().empty());

  ShellStatus input = service->write_active_shell_input({'l', 's', '\r'});
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error(), kShellNotFound);
  ShellStatus resize = service->resize_active_shell(120, 40);
  ASSERT_FALSE(resize.has_value());
  EXPECT_EQ(resize.error(), kShellNotFound);

  // Closing succeeds with nothing open, so callers can close without asking first whether a shell
  // exists.
  EXPECT_TRUE(service->close_active_shell().has_value());
  EXPECT_TRUE(service->close_all_shells().has_value());
}

TEST(StandInService, ServesSeveralThreadsAtOnce) {
  auto service = new_unavailable_workspace_service(kProjectId);
  std::vector<std::thread> threads;
  // One counter per thread, sized before the threads start. Each thread writes only its own slot,
  // so no lock is needed.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        ResponseEnvelope response = service->handle_workspace_request(
            RequestEnvelope{id, kProjectId, 0, std::nullopt, protocol::workspace_op::GitStatus{}});
        // Counts a response that carries another request's id, as mixed-up state between threads
        // would give, or one that is not an error.
        if (response.request_id != id || response.result.index() != 1) ++wrong[t];
      }
    });
  }
  // The counters may be read only after every thread has finished.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// ---- workspace_error_from_io ----

struct IoCase {
  int errnum;
  WorkspaceError expected;
};

const WorkspaceError kPathNotFound{WorkspaceErrorCode::kNotFound, "path was not found", false};
const WorkspaceError kDenied{WorkspaceErrorCode::kPermissionDenied, "permission denied", false};
const WorkspaceError kIoFailed{WorkspaceErrorCode::kInternal, "workspace I/O failed", true};

TEST(WorkspaceErrorFromIo, MapsTheKindOfFailure) {
  // ENOENT alone means not found, and EACCES and EPERM both mean denied. The rest fall to the
  // general failure, even ENOTDIR, which also concerns the path, and 0, which is no error at all.
  const IoCase cases[] = {
      {ENOENT, kPathNotFound}, {EACCES, kDenied},   {EPERM, kDenied},    {EIO, kIoFailed},
      {ENOTDIR, kIoFailed},    {EEXIST, kIoFailed}, {ENOSPC, kIoFailed}, {0, kIoFailed},
  };
  for (const IoCase& c : cases) {
    SCOPED_TRACE(c.errnum);
    // The same number is tried in both standard categories, since library calls may report either.
    EXPECT_EQ(workspace_error_from_io(std::error_code(c.errnum, std::system_category())),
              c.expected);
    EXPECT_EQ(workspace_error_from_io(std::error_code(c.errnum, std::generic_category())),
              c.expected);
    // An operating-system error below a context text is found in the chain.
    if (c.errnum != 0) {
      EXPECT_EQ(workspace_error_from_io(
                    base::Error("failed to read x", base::Error::from_errno(c.errnum))),
                c.expected);
    }
  }
  // With no operating-system error anywhere in the chain, the general failure is the fallback.
  EXPECT_EQ(workspace_error_from_io(base::Error("no operating-system error")), kIoFailed);
}

TEST(WorkspaceErrorFromIo, AMissingPathFromTheFileSystem) {
  // The overload that takes an error code reports the failure here instead of throwing.
  std::error_code error;
  // Only the error code it leaves is wanted.
  (void)std::filesystem::canonical(
      std::filesystem::temp_directory_path() / "quillmox-no-such-dir-8d1f" / "x", error);
  // Guards the check below: had the path existed, there would be no error to map.
  ASSERT_TRUE(error);
  EXPECT_EQ(workspace_error_from_io(error), kPathNotFound);
}

}  // namespace
}  // namespace quillmox::workspace
