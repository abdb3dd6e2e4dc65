#pragma once
// Test helpers of the previews: fixtures written by python3 and the reference tools, and the
// previews of their files.
#include <string>
#include <vector>

#include "workspace/preview/file_preview.hpp"

namespace quillmox::workspace::preview::testing {

// Runs the python3 `script` with `directory` as its first argument; fails the test unless it
// exits with 0.
void run_python(const std::string& script, const std::string& directory);
// The standard output of `program` run with `args`; fails the test unless it exits with 0.
std::string tool_output(const std::string& program, const std::vector<std::string>& args);

// A clock that moves on by `step` at every reading, to run a budget out without waiting.
PreviewClock stepping_clock(std::chrono::steady_clock::duration step);

// The preview of `path` in `project` within generous limits, with `seams`.
WorkspaceResult<protocol::FilePreview> preview_of(
    const ProjectRoot& project, std::string_view path, const PreviewSeams& seams = {},
    protocol::ImageVariant variant = protocol::ImageVariant::kOriginal);

}  // namespace quillmox::workspace::preview::testing
