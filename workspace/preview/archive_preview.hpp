#pragma once
// Archives known by the suffix of their name, listed without extracting anything.
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "protocol/workspace/file_preview.hpp"
#include "workspace/preview/preview_budget.hpp"
#include "workspace/workspace_error.hpp"

namespace quillmox::workspace::preview {

enum class ArchiveLister { kGzipTar, kZip, kSevenZip, kTar, kGzip };

struct ArchiveKind {
  std::string_view suffix;
  std::string_view format;
  ArchiveLister lister;
};

// The first row whose suffix ends `file_name` (ASCII letter case ignored); none for a name that
// is not UTF-8 or shorter than 3 bytes.
std::optional<ArchiveKind> archive_kind_of(std::string_view file_name);

// The archive's descriptor, or -1 with the reason it could not be opened for reading.
struct ArchiveFile {
  int fd = -1;
  std::error_code open_error;
};

// The listing of the archive open as `file.fd` (`size` bytes by its metadata), or TooLarge over
// the archive size cap for every kind but a single gzip file. An archive within the cap that could
// not be opened: "archive could not be read" for 7z, whose reader opens the file as part of
// reading the archive, the I/O error for the others.
WorkspaceResult<protocol::FilePreview> preview_archive(ArchiveFile file,
                                                       std::string_view request_path,
                                                       std::string_view file_name,
                                                       std::uint64_t size, const ArchiveKind& kind,
                                                       const PreviewBudget& budget);

}  // namespace quillmox::workspace::preview
