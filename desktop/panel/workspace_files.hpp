#pragma once
// The panel's file tree and preview pane: the workspace service's own listing and preview, called
// directly with the panel's larger limits, and their answers made flat for the page.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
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

inline constexpr base::json::Field<WorkspaceEntry> kWorkspaceEntryFields[] = {
    base::json::field<&WorkspaceEntry::name>("name"),
    base::json::field<&WorkspaceEntry::relative_path>("relative_path"),
    base::json::field<&WorkspaceEntry::is_dir>("is_dir"),
    base::json::field<&WorkspaceEntry::size_bytes>("size_bytes"),
    base::json::field<&WorkspaceEntry::modified_unix_seconds>("modified_unix_seconds"),
};
inline constexpr base::json::Table<WorkspaceEntry> kWorkspaceEntryTable{"struct WorkspaceEntry",
                                                                        kWorkspaceEntryFields};
inline const base::json::Table<WorkspaceEntry>& json_table(std::type_identity<WorkspaceEntry>) {
  return kWorkspaceEntryTable;
}

struct WorkspaceDirectoryPage {
  std::vector<WorkspaceEntry> entries;
  bool has_more = false;
  bool capped = false;
};

inline constexpr base::json::Field<WorkspaceDirectoryPage> kWorkspaceDirectoryPageFields[] = {
    base::json::field<&WorkspaceDirectoryPage::entries>("entries"),
    base::json::field<&WorkspaceDirectoryPage::has_more>("has_more"),
    base::json::field<&WorkspaceDirectoryPage::capped>("capped"),
};
inline constexpr base::json::Table<WorkspaceDirectoryPage> kWorkspaceDirectoryPageTable{
    "struct WorkspaceDirectoryPage", kWorkspaceDirectoryPageFields};
inline const base::json::Table<WorkspaceDirectoryPage>& json_table(
    std::type_identity<WorkspaceDirectoryPage>) {
  return kWorkspaceDirectoryPageTable;
}

// Every preview kind as one text, a MIME type or format, and a byte count; also the diffs' form.
struct FilePreviewDto {
  std::string kind;
  std::string content;
  std::optional<std::string> mime_type;
  std::uint64_t size_bytes = 0;
  friend bool operator==(const FilePreviewDto&, const FilePreviewDto&) = default;
};

inline constexpr base::json::Field<FilePreviewDto> kFilePreviewDtoFields[] = {
    base::json::field<&FilePreviewDto::kind>("kind"),
    base::json::field<&FilePreviewDto::content>("content"),
    base::json::field<&FilePreviewDto::mime_type>("mime_type"),
    base::json::field<&FilePreviewDto::size_bytes>("size_bytes"),
};
inline constexpr base::json::Table<FilePreviewDto> kFilePreviewDtoTable{"struct FilePreviewDto",
                                                                        kFilePreviewDtoFields};
inline const base::json::Table<FilePreviewDto>& json_table(std::type_identity<FilePreviewDto>) {
  return kFilePreviewDtoTable;
}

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
