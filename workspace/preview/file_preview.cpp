#include "workspace/preview/file_preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"
#include "platform/detail/unique_fd.hpp"
#include "workspace/preview/archive_preview.hpp"
#include "workspace/preview/database_preview.hpp"
#include "workspace/preview/file_reads.hpp"
#include "workspace/preview/image_header.hpp"
#include "workspace/preview/image_thumbnail.hpp"
#include "workspace/project_directory.hpp"
#include "workspace/project_paths.hpp"
#include "workspace/text_language.hpp"

namespace quillmox::workspace {
namespace {

using platform::detail::UniqueFd;
using protocol::FilePreview;

constexpr std::string_view kNotAFileText = "path is not a file";
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

constexpr std::array<std::string_view, 21> kBinaryExtensions = {
    "o",     "a",     "db",    "so",     "orc",     "db3",     "dex",
    "obj",   "lib",   "dll",   "exe",    "pdb",     "avro",    "wasm",
    "arrow", "class", "dylib", "sqlite", "parquet", "feather", "sqlite3"};

struct ImageType {
  std::string_view extension;
  std::string_view mime;
};
constexpr std::array<ImageType, 5> kImageTypes = {{{"png", "image/png"},
                                                   {"jpg", "image/jpeg"},
                                                   {"jpeg", "image/jpeg"},
                                                   {"gif", "image/gif"},
                                                   {"webp", "image/webp"}}};

std::error_code last_os_error() { return {errno, std::generic_category()}; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view final_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text after the last dot of the final component, lower-cased; none for "..", for a name
// whose only dot leads it, and for an extension that is empty or not UTF-8.
std::optional<std::string> lowered_extension(std::string_view resolved) {
  const std::string_view name = final_component(resolved);
  const auto dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || !base::is_valid_utf8(extension)) return std::nullopt;
  return ascii_lower(extension);
}

std::optional<std::string_view> image_mime(const std::optional<std::string>& extension) {
  if (!extension) return std::nullopt;
  for (const ImageType& type : kImageTypes) {
    if (type.extension == *extension) return type.mime;
  }
  return std::nullopt;
}

bool is_binary_extension(const std::optional<std::string>& extension) {
  return extension && std::find(kBinaryExtensions.begin(), kBinaryExtensions.end(), *extension) !=
                          kBinaryExtensions.end();
}

// The file a request path names, found beneath the project root and opened for reading when it
// can be. A file that cannot be opened is still classified by its name and size: only a step that
// needs its bytes reports why it could not be read.
struct ProjectFile {
  std::string name;  // the final component, a link's target's when the path ends in one
  std::uint64_t size = 0;
  UniqueFd content;  // -1 when the open for reading failed
  std::error_code content_error;
};

WorkspaceResult<std::uint64_t> regular_file_size(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return tl::unexpected(workspace_error_from_io(last_os_error()));
  if (!S_ISREG(status.st_mode)) return tl::unexpected(invalid_request_error(kNotAFileText));
  return static_cast<std::uint64_t>(status.st_size);
}

// Located without being opened for reading first (O_PATH), so a FIFO or a socket planted under
// the name is never opened; then opened non-blocking and checked again, since the name is
// resolved a second time.
WorkspaceResult<ProjectFile> open_project_file(const ProjectDirectory& project,
                                               std::string_view path) {
  auto located = project.open_request_path(path, O_PATH);
  if (!located) return tl::unexpected(confined_open_error(located.error()));
  ProjectFile file;
  QM_TRY_ASSIGN(file.size, regular_file_size(located->fd.get()));
  file.name = std::move(located->final_name);
  auto readable = project.open_request_path(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!readable) {
    if (leaves_project(readable.error())) return tl::unexpected(path_outside_project_error());
    file.content_error = readable.error();
    return file;
  }
  QM_TRY_ASSIGN(file.size, regular_file_size(readable->fd.get()));
  file.content = std::move(readable->fd);
  return file;
}

bool has_sqlite_header(int fd) {
  auto header = preview::read_at_most(fd, 0, kSqliteHeader.size());
  return header && header->size() == kSqliteHeader.size() &&
         std::memcmp(header->data(), kSqliteHeader.data(), kSqliteHeader.size()) == 0;
}

FilePreview too_large(std::string_view path, std::uint64_t size, std::uint64_t limit) {
  return protocol::FilePreviewTooLarge{std::string(path), size, limit};
}

FilePreview binary(std::string_view path, std::uint64_t size) {
  return protocol::FilePreviewBinary{std::string(path), size};
}

// The file itself with its header dimensions, or a JPEG thumbnail when one is asked for, a side
// is above the edge, and it can be made.
FilePreview image_preview(std::string_view path, std::string_view mime,
                          std::vector<std::uint8_t> bytes, protocol::ImageVariant variant,
                          const preview::PreviewBudget& budget) {
  const auto size =
      preview::image_dimensions_from_header(mime, bytes).value_or(preview::ImageSize{});
  const bool wanted = variant == protocol::ImageVariant::kThumbnail &&
                      std::max(size.width, size.height) > budget.thumbnail_edge;
  if (wanted) {
    if (auto thumbnail = preview::make_image_thumbnail(bytes, budget)) {
      return protocol::FilePreviewImage{std::string(path),          "image/jpeg",
                                        thumbnail->width,           thumbnail->height,
                                        std::move(thumbnail->jpeg), false};
    }
  }
  return protocol::FilePreviewImage{std::string(path), std::string(mime), size.width,
                                    size.height,       std::move(bytes),  false};
}

FilePreview text_or_binary(std::string_view path, std::string_view name, std::uint64_t size,
                           std::vector<std::uint8_t> bytes) {
  std::string content(bytes.begin(), bytes.end());
  if (content.find('\0') != std::string::npos || !base::is_valid_utf8(content))
    return binary(path, size);
  return protocol::FilePreviewText{std::string(path), std::string(detect_text_language(name)),
                                   std::move(content), false};
}

}  // namespace

WorkspaceResult<FilePreview> preview_project_file(const ProjectRoot& project, std::string_view path,
                                                  std::uint64_t max_bytes,
                                                  protocol::ImageVariant image_variant,
                                                  const PreviewLimits& limits,
                                                  const PreviewSeams& seams) {
  if (!request_path_components(path)) return tl::unexpected(path_outside_project_error());
  QM_TRY_ASSIGN(const ProjectDirectory directory, ProjectDirectory::open(project));
  QM_TRY_ASSIGN(ProjectFile file, open_project_file(directory, path));
  const int fd = file.content.get();
  const std::uint64_t size = file.size;

  // A database is known by its content whatever its name; one whose schema cannot be read goes
  // on as any other file, one whose schema is over the bounds is too large as one over the limit.
  if (fd >= 0 && has_sqlite_header(fd)) {
    if (size > limits.database_limit) return too_large(path, size, limits.database_limit);
    auto database = preview::preview_database(fd, file.name, path, size, seams.budget);
    if (database) return std::move(*database);
    if (database.error() == preview::DatabaseRefusal::kOverBounds)
      return too_large(path, size, limits.database_limit);
  }

  const auto extension = lowered_extension(file.name);
  if (is_binary_extension(extension)) return binary(path, size);

  if (const auto archive = preview::archive_kind_of(file.name)) {
    return preview::preview_archive({fd, file.content_error}, path, file.name, size, *archive,
                                    seams.budget);
  }

  const auto mime = image_mime(extension);
  const std::uint64_t limit = std::min(std::max<std::uint64_t>(max_bytes, 1),
                                       mime ? limits.image_limit : limits.text_limit);
  if (size > limit) return too_large(path, size, limit);
  if (fd < 0) return tl::unexpected(workspace_error_from_io(file.content_error));

  if (seams.before_content_read) seams.before_content_read();
  // One byte past the limit tells a file that grew since its size was taken, without reading it.
  auto bytes = preview::read_at_most(fd, 0, limit + 1);
  if (!bytes) return tl::unexpected(workspace_error_from_io(bytes.error()));
  if (bytes->size() > limit) {
    struct stat now {};
    const std::uint64_t grown =
        ::fstat(fd, &now) == 0 ? static_cast<std::uint64_t>(now.st_size) : 0;
    return too_large(path, std::max(grown, limit + 1), limit);
  }
  if (mime) return image_preview(path, *mime, std::move(*bytes), image_variant, seams.budget);
  return text_or_binary(path, file.name, size, std::move(*bytes));
}

}  // namespace quillmox::workspace
