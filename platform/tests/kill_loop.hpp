#pragma once
// Test helper: a writer child killed at random moments. The child is the test program itself
// started again to run one test, which sees its role in `writer_child_role`, writes in a loop and
// reports each finished write with `report_write`, until it is killed.
#include <functional>
#include <optional>
#include <string>

namespace quillmox::platform::testing {

// The role the kill loop gave this process; none in an ordinary test run, where the child test
// skips.
std::optional<std::string> writer_child_role();
// Tells the kill loop that one more write is complete.
void report_write();

// `rounds` times: starts the test `child_test` (Suite.Name) of this program with `role`, kills
// it (SIGKILL) at a random moment within its first writes, reaps it and calls
// `after_kill(round)`.
void run_kill_loop(const std::string& child_test, const std::string& role, int rounds,
                   const std::function<void(int round)>& after_kill);

}  // namespace quillmox::platform::testing
