/*
 * Answers the panel's requests for a folder page and for a file preview. Both resolve the project
 * first, bring the page's numbers into range, call the shared workspace layer and reduce any error
 * to its message text. A preview then goes through a visitor that turns each kind into the same
 * flat record of kind, content, mime type and size, with archives and databases written out as
 * lines of text. The path's extension, read before the file is touched, decides which byte limit
 * applies.
 */
#include "desktop/panel/workspace_files.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "workspace/directory_listing.hpp"
#include "workspace/preview/file_preview.hpp"
#include "workspace/project_root.hpp"

namespace quillmox::desktop::panel {
namespace {

// Compared with the lower-cased extension, so new entries must be in lower case.
constexpr std::array<std::string_view, 5> kImageExtensions{"png", "jpg", "jpeg", "gif", "webp"};
constexpr std::string_view kMoreItemsLine = "\u2026 Showing the first 50 items";
constexpr std::string_view kMoreObjectsLine = "\u2026 Showing the first 50 objects";

// Changes only A to Z and does not depend on the locale, so the bytes of multi-byte UTF-8
// characters pass through untouched.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Line breaks go between lines only: no lines give an empty text, and a single line has no break.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += lines[i];
  }
  return text;
}

std::string archive_listing(const protocol::FilePreviewArchive& archive) {
  std::vector<std::string> lines;
  for (const protocol::ArchiveEntry& entry : archive.entries) {
    // Size and path are separated by a tab, as in "3 B", tab, "a.txt"; a folder has DIR in place
    // of a size.
    const std::string size = entry.is_directory ? "DIR" : std::to_string(entry.size) + " B";
    lines.push_back(size + "\t" + entry.path);
  }
  if (archive.has_more) lines.emplace_back(kMoreItemsLine);
  return joined_lines(lines);
}

// A key column id of type INTEGER that is not nullable gives "  id  INTEGER  PRIMARY KEY NOT
// NULL". A nullable column without a key has no flags and so no trailing spaces.
std::string column_line(const protocol::DatabaseColumn& column) {
  std::string flags;
  if (column.primary_key) flags = "PRIMARY KEY";
  if (!column.nullable) flags += flags.empty() ? "NOT NULL" : " NOT NULL";
  std::string line = "  " + column.name + "  " +
                     (column.declared_type.empty() ? std::string("ANY") : column.declared_type);
  if (!flags.empty()) line += "  " + flags;
  return line;
}

std::string database_listing(const protocol::FilePreviewDatabase& database) {
  std::vector<std::string> lines;
  for (const protocol::DatabaseObject& object : database.objects) {
    lines.push_back(ascii_upper(object.kind) + "  " + object.name +
                    (object.table_name ? " ON " + *object.table_name : std::string()));
    for (const protocol::DatabaseColumn& column : object.columns) {
      lines.push_back(column_line(column));
    }
    // An empty line sets each object apart from what follows. After the last object it would leave
    // a dangling break, which the trim below removes unless the notice comes after it.
    lines.emplace_back();
  }
  if (database.has_more) lines.emplace_back(kMoreObjectsLine);
  return std::string(base::trim_white_space_end(joined_lines(lines)));
}

// Built in one buffer of its final size: an image of 20 MiB is a 28 MB text.
std::string data_url(const protocol::FilePreviewImage& image) {
  constexpr std::string_view kBase64Marker = ";base64,";
  std::string url;
  // 5 is the length of "data:". The sum must cover each part appended below, or the string would
  // have to grow and copy itself.
  url.reserve(5 + image.mime.size() + kBase64Marker.size() +
              base::base64_encoded_length(image.bytes.size(), base::kBase64Standard));
  url.append("data:").append(image.mime).append(kBase64Marker);
  base::base64_encode_append(url, image.bytes);
  return url;
}

// One overload for each kind of preview. std::visit needs a match for every alternative, so a new
// kind without an overload here fails to compile.
struct Flatten {
  FilePreviewDto operator()(const protocol::FilePreviewText& text) const {
    return {"text", text.content, std::nullopt, text.content.size()};
  }
  FilePreviewDto operator()(const protocol::FilePreviewImage& image) const {
    return {"image", data_url(image), image.mime, image.bytes.size()};
  }
  FilePreviewDto operator()(const protocol::FilePreviewArchive& archive) const {
    // The format, such as zip, takes the place of the mime type, and the size is given as 0.
    return {"archive", archive_listing(archive), archive.format, 0};
  }
  FilePreviewDto operator()(const protocol::FilePreviewDatabase& database) const {
    return {"database", database_listing(database), database.format, database.size};
  }
  FilePreviewDto operator()(const protocol::FilePreviewBinary& binary) const {
    return {"binary", "", std::nullopt, binary.size};
  }
  FilePreviewDto operator()(const protocol::FilePreviewTooLarge& too_large) const {
    return {"too_large", "", std::nullopt, too_large.size};
  }
};

PanelResult<workspace::ProjectRoot> panel_project_root(std::string_view project) {
  auto root = workspace::resolve_project_root(project);
  if (!root) return tl::unexpected(std::move(root).error().message);
  return std::move(*root);
}

}  // namespace

// Looks only at the last component, with both slashes as separators: dir\y.Md gives md, a.d/b
// gives nothing. Works on the text alone, without looking at the disk.
std::optional<std::string> page_path_extension(std::string_view relative_path) {
  const auto separator = relative_path.find_last_of("/\\");
  const std::string_view last =
      separator == std::string_view::npos ? relative_path : relative_path.substr(separator + 1);
  // Needs its own check: the last dot of ".." is at index 1, so the test below would let it
  // through with an empty extension.
  if (last == "..") return std::nullopt;
  const auto dot = last.rfind('.');
  // A dot at index 0 starts a hidden name such as .gitignore and is not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = last.substr(dot + 1);
  if (!base::is_valid_utf8(extension)) return std::nullopt;
  return ascii_lower(std::string(extension));
}

FilePreviewDto flatten_file_preview(const protocol::FilePreview& preview) {
  return std::visit(Flatten{}, preview);
}

PanelResult<WorkspaceDirectoryPage> list_workspace_page(const GitSetup&, std::string project,
                                                        std::string relative_path,
                                                        std::uint64_t offset, std::uint64_t limit) {
  QM_TRY_ASSIGN(const workspace::ProjectRoot root, panel_project_root(project));
  // The clamp must come before the cast: 65536 cut straight to 16 bits would become 0 and show the
  // first page again. 5000 becomes 1000.
  const auto page_offset = static_cast<std::uint16_t>(std::min<std::uint64_t>(offset, 1000));
  const auto page_limit =
      static_cast<std::uint16_t>(limit == 0 ? 1 : std::min<std::uint64_t>(limit, 100));
  auto page = workspace::list_project_directory(root, relative_path, page_offset, page_limit);
  if (!page) return tl::unexpected(std::move(page).error().message);
  WorkspaceDirectoryPage answer{{}, page->has_more, page->capped};
  // The names and paths are moved out of the page, which is not used again after the loop.
  for (protocol::DirectoryEntry& entry : page->entries) {
    answer.entries.push_back(WorkspaceEntry{std::move(entry.name), std::move(entry.path),
                                            entry.is_directory, entry.size,
                                            entry.modified_unix_seconds});
  }
  return answer;
}

PanelResult<FilePreviewDto> read_workspace_file_preview(const GitSetup&, std::string project,
                                                        std::string relative_path,
                                                        std::uint64_t max_bytes) {
  const auto extension = page_path_extension(relative_path);
  const bool image =
      extension && std::ranges::find(kImageExtensions, *extension) != kImageExtensions.end();
  const bool markdown = extension && (*extension == "md" || *extension == "markdown");
  const std::uint64_t text_limit = markdown ? kPanelMarkdownLimit : kPanelTextLimit;
  QM_TRY_ASSIGN(const workspace::ProjectRoot root, panel_project_root(project));
  // For images the caller's max_bytes is ignored, as a data URL is only of use whole. Otherwise it
  // is raised to at least 1 and cut to the text limit: 0 becomes 1, and 10000000 becomes the limit
  // for the file's extension.
  const std::uint64_t byte_limit =
      image ? kPanelImageLimit : std::min(std::max<std::uint64_t>(max_bytes, 1), text_limit);
  // These limits are passed beside byte_limit, so a small max_bytes from the page does not lower
  // the ones for images and databases.
  const workspace::PreviewLimits limits{text_limit, kPanelImageLimit, kPanelDatabaseLimit};
  auto preview = workspace::preview_project_file(root, relative_path, byte_limit,
                                                 protocol::ImageVariant::kOriginal, limits);
  if (!preview) return tl::unexpected(std::move(preview).error().message);
  return flatten_file_preview(*preview);
}

}  // namespace quillmox::desktop::panel
