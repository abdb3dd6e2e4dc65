#pragma once
// The panel's file tree and preview pane: the workspace service's own listing and preview, called
// directly with the panel's larger limits, and their answers made flat for the page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/panel/panel_git.hpp"
#include "desktop/panel/panel_json.hpp"
#include "protocol/workspace/file_preview.hpp"

namespace quillmox::desktop::panel {

struct WorkspaceEntry {
  std::string name;
  std::string relative_path;
  bool is_dir = false;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_unix_seconds;
  friend bool operator==(const WorkspaceEntry&, const WorkspaceEntry&) = default;
};

template <>
struct RecordFields<WorkspaceEntry> {
  using E = WorkspaceEntry;
  static constexpr auto fields =
      std::tuple{field("name", &E::name), field("relative_path", &E::relative_path),
                 field("is_dir", &E::is_dir), field("size_bytes", &E::size_bytes),
                 field("modified_unix_seconds", &E::modified_unix_seconds)};
};

struct WorkspaceDirectoryPage {
  std::vector<WorkspaceEntry> entries;
  bool has_more = false;
  bool capped = false;
};

template <>
struct RecordFields<WorkspaceDirectoryPage> {
  using P = WorkspaceDirectoryPage;
  static constexpr auto fields = std::tuple{
      field("entries", &P::entries), field("has_more", &P::has_more), field("capped", &P::capped)};
};

// Every preview kind as one text, a MIME type or format, and a byte count; also the diffs' form.
struct FilePreviewDto {
  std::string kind;
  std::string content;
  std::optional<std::string> mime_type;
  std::uint64_t size_bytes = 0;
  friend bool operator==(const FilePreviewDto&, const FilePreviewDto&) = default;
};

template <>
struct RecordFields<FilePreviewDto> {
  using D = FilePreviewDto;
  static constexpr auto fields =
      std::tuple{field("kind", &D::kind), field("content", &D::content),
                 field("mime_type", &D::mime_type), field("size_bytes", &D::size_bytes)};
};

inline constexpr std::uint64_t kPanelTextLimit = 4194304;
inline constexpr std::uint64_t kPanelMarkdownLimit = 8388608;
inline constexpr std::uint64_t kPanelImageLimit = 20971520;
inline constexpr std::uint64_t kPanelDatabaseLimit = 536870912;

// The extension of a page path as sent, ASCII lower-cased: none for "..", a leading dot, or text
// that is not UTF-8.
std::optional<std::string> page_path_extension(std::string_view relative_path);

// The flattening into the page's record, archive and database listings as text.
FilePreviewDto flatten_file_preview(const protocol::FilePreview& preview);

PanelResult<WorkspaceDirectoryPage> list_workspace_page(const GitSetup& setup, std::string project,
                                                        std::string relative_path,
                                                        std::uint64_t offset, std::uint64_t limit);

PanelResult<FilePreviewDto> read_workspace_file_preview(const GitSetup& setup, std::string project,
                                                        std::string relative_path,
                                                        std::uint64_t max_bytes);

}  // namespace quillmox::desktop::panel
