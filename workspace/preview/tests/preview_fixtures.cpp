/*
 * Runs outside programs for the tests, turning a non-zero exit into a test failure that shows
 * their error output, and previews project files under fixed limits.
 */
#include "workspace/preview/tests/preview_fixtures.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/tests/run_program.hpp"

namespace quillmox::workspace::preview::testing {

void run_python(const std::string& script, const std::string& directory) {
  const auto run = platform::testing::run_program("/usr/bin/python3", {"-c", script, directory});
  // A fatal assertion returns only from this function, so the calling test runs on after a
  // failure.
  ASSERT_EQ(run.status, 0) << run.err;
}

std::string tool_output(const std::string& program, const std::vector<std::string>& args) {
  const auto run = platform::testing::run_program(program, args);
  // ASSERT_EQ needs a void function; here the output is returned even after a failure.
  EXPECT_EQ(run.status, 0) << program << ": " << run.err;
  return run.out;
}

PreviewClock stepping_clock(std::chrono::steady_clock::duration step) {
  // Copies of the clock share this time point, which starts at the epoch: with a step of 5 ms,
  // readings give 5, 10, 15 ms, whichever copy is called.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return [now, step] { return *now += step; };
}

WorkspaceResult<protocol::FilePreview> preview_of(const ProjectRoot& project, std::string_view path,
                                                  const PreviewSeams& seams,
                                                  protocol::ImageVariant variant) {
  return preview_project_file(project, path, 4294967295u, variant,
                              PreviewLimits{524288, 1048576, 67108864}, seams);
}

}  // namespace quillmox::workspace::preview::testing
