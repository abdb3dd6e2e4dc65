/*
 * Turns an opened archive into a preview record that lists its entries. The kind is chosen from
 * the file name alone, and the caller passes it back in with the file. Size and descriptor are
 * checked before a lister for that kind runs. Plain and gzipped tar share one lister and differ
 * only in the stream that feeds it. An archive over the size cap is an ordinary result, while a
 * failed open or listing is an error.
 */
#include "workspace/preview/archive_preview.hpp"

#include <array>
#include <string>

#include "base/utf8.hpp"
#include "workspace/preview/byte_stream.hpp"
#include "workspace/preview/gzip_listing.hpp"
#include "workspace/preview/sevenzip_listing.hpp"
#include "workspace/preview/tar_listing.hpp"
#include "workspace/preview/zip_listing.hpp"

namespace quillmox::workspace::preview {
namespace {

// The first matching suffix wins, so ".tar.gz" must stand before ".gz": "a.tar.gz" ends with both.
// The array size must equal the number of rows, or a blank row is left at the end.
constexpr std::array<ArchiveKind, 18> kArchiveKinds = {{
    {".tar.gz", "tar.gz", ArchiveLister::kGzipTar},
    {".tgz", "tgz", ArchiveLister::kGzipTar},
    {".zip", "zip", ArchiveLister::kZip},
    {".jar", "zip", ArchiveLister::kZip},
    {".war", "zip", ArchiveLister::kZip},
    {".ear", "zip", ArchiveLister::kZip},
    {".apk", "zip", ArchiveLister::kZip},
    {".aab", "zip", ArchiveLister::kZip},
    {".aar", "zip", ArchiveLister::kZip},
    {".ipa", "zip", ArchiveLister::kZip},
    {".whl", "zip", ArchiveLister::kZip},
    {".egg", "zip", ArchiveLister::kZip},
    {".nupkg", "zip", ArchiveLister::kZip},
    {".vsix", "zip", ArchiveLister::kZip},
    {".crx", "zip", ArchiveLister::kZip},
    {".7z", "7z", ArchiveLister::kSevenZip},
    {".tar", "tar", ArchiveLister::kTar},
    {".gz", "gz", ArchiveLister::kGzip},
}};

// Changes only A to Z, whatever the locale, so the bytes of other UTF-8 characters stay as they
// are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

WorkspaceResult<ArchiveListing> run_lister(int fd, std::string_view file_name, std::uint64_t size,
                                           ArchiveLister lister, const PreviewBudget& budget) {
  switch (lister) {
    case ArchiveLister::kZip: return list_zip_entries(fd, size, budget);
    case ArchiveLister::kSevenZip: return list_7z_entries(fd, size, budget);
    case ArchiveLister::kTar: {
      BufferedStream stream(file_chunks(fd, size));
      return list_tar_entries(stream, budget);
    }
    case ArchiveLister::kGzipTar: {
      // Inflating takes a cap of its own, because the size check in preview_archive sees only the
      // compressed bytes.
      BufferedStream stream(inflated_chunks(file_chunks(fd, size), budget.inflated_tar_cap));
      return list_tar_entries(stream, budget);
    }
    case ArchiveLister::kGzip: return list_gzip_file(fd, file_name, budget);
  }
  // Reached only by a value that none of the cases names; it gives the function a result on that
  // path too.
  return tl::unexpected(archive_unreadable_error());
}

}  // namespace

std::optional<ArchiveKind> archive_kind_of(std::string_view file_name) {
  // The shortest suffixes, ".7z" and ".gz", have 3 characters, so a shorter name cannot match. A
  // name that is just ".gz" does match.
  if (file_name.size() < 3 || !base::is_valid_utf8(file_name)) return std::nullopt;
  const std::string lowered = ascii_lower(file_name);
  for (const ArchiveKind& kind : kArchiveKinds) {
    if (std::string_view(lowered).ends_with(kind.suffix)) return kind;
  }
  return std::nullopt;
}

WorkspaceResult<protocol::FilePreview> preview_archive(ArchiveFile file,
                                                       std::string_view request_path,
                                                       std::string_view file_name,
                                                       std::uint64_t size, const ArchiveKind& kind,
                                                       const PreviewBudget& budget) {
  // A size equal to the cap still passes. A plain .gz is exempt, a gzipped tar is not. This comes
  // before the descriptor checks, so a file that is too large is reported as such even when it
  // could not be opened.
  if (kind.lister != ArchiveLister::kGzip && size > budget.archive_size_cap)
    return protocol::FilePreviewTooLarge{std::string(request_path), size, budget.archive_size_cap};
  // A 7z file that could not be opened gives the general "could not be read" error; the other
  // kinds report the cause of the failed open below. Both checks must come before the lister,
  // which needs a valid descriptor.
  if (file.fd < 0 && kind.lister == ArchiveLister::kSevenZip)
    return tl::unexpected(archive_unreadable_error());
  if (file.fd < 0) return tl::unexpected(workspace_error_from_io(file.open_error));
  QM_TRY_ASSIGN(ArchiveListing listing, run_lister(file.fd, file_name, size, kind.lister, budget));
  return protocol::FilePreviewArchive{std::string(request_path), std::string(kind.format),
                                      std::move(listing.entries), listing.has_more};
}

}  // namespace quillmox::workspace::preview
