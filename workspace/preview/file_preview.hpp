#pragma once
// One project file as one preview record: its whole text, an image, or only its size when it is
// binary or over its limit. Nothing is ever answered with part of a file.
#include <cstdint>
#include <functional>
#include <string_view>

#include "protocol/workspace/file_preview.hpp"
#include "protocol/workspace/request.hpp"
#include "workspace/preview/preview_budget.hpp"
#include "workspace/project_root.hpp"
#include "workspace/workspace_error.hpp"

namespace quillmox::workspace {

// The byte limits of one caller, by the kind of file.
struct PreviewLimits {
  std::uint64_t text_limit = 0;
  std::uint64_t image_limit = 0;
  std::uint64_t database_limit = 0;
  friend bool operator==(const PreviewLimits&, const PreviewLimits&) = default;
};

// What a test may change: a step run between the size check and the read of the content, and
// the bounds of archive, database and image work.
struct PreviewSeams {
  std::function<void()> before_content_read;
  preview::PreviewBudget budget;
};

// The preview of `path` (relative to the project) within `max_bytes`, raised to 1 and cut to the
// limit of its kind. A SQLite file (by its content) is shown as its schema and an archive (by its
// name) as its first entries, neither bound by `max_bytes`. An image goes out as the file itself,
// or as a JPEG thumbnail for `thumbnail` when a side is above 512 pixels. Failures: the path's
// resolution, invalid_request "path is not a file" for anything but a regular file (a FIFO is never
// waited on), or the I/O error of the read. Blocking; keeps no state between calls.
WorkspaceResult<protocol::FilePreview> preview_project_file(const ProjectRoot& project,
                                                            std::string_view path,
                                                            std::uint64_t max_bytes,
                                                            protocol::ImageVariant image_variant,
                                                            const PreviewLimits& limits,
                                                            const PreviewSeams& seams = {});

}  // namespace quillmox::workspace
