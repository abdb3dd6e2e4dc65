#pragma once
// The answer to a file-reading request: one of six kind-tagged variants, written as one map with
// "kind" first and the variant's fields after it. It is always decoded from buffered values: the
// kind split takes the tag off, then the variant's field table reads the rest.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "protocol/workspace/file_preview_kind.hpp"
#include "protocol/workspace/records.hpp"

namespace quillmox::protocol {

struct FilePreviewText {
  std::string path;
  std::string language;
  std::string content;
  bool truncated = false;
  friend bool operator==(const FilePreviewText&, const FilePreviewText&) = default;
};

struct FilePreviewImage {
  std::string path;
  std::string mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;
  bool truncated = false;
  friend bool operator==(const FilePreviewImage&, const FilePreviewImage&) = default;
};

struct FilePreviewArchive {
  std::string path;
  std::string format;
  std::vector<ArchiveEntry> entries;
  bool has_more = false;
  friend bool operator==(const FilePreviewArchive&, const FilePreviewArchive&) = default;
};

struct FilePreviewDatabase {
  std::string path;
  std::string format;
  std::uint64_t size = 0;
  std::vector<DatabaseObject> objects;
  bool has_more = false;
  friend bool operator==(const FilePreviewDatabase&, const FilePreviewDatabase&) = default;
};

struct FilePreviewBinary {
  std::string path;
  std::uint64_t size = 0;
  friend bool operator==(const FilePreviewBinary&, const FilePreviewBinary&) = default;
};

struct FilePreviewTooLarge {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const FilePreviewTooLarge&, const FilePreviewTooLarge&) = default;
};

// The alternative's index is the kind's index (FilePreviewKind).
using FilePreview = std::variant<FilePreviewText, FilePreviewImage, FilePreviewArchive,
                                 FilePreviewDatabase, FilePreviewBinary, FilePreviewTooLarge>;

void write_file_preview(Writer& w, const FilePreview& preview);
std::uint64_t file_preview_encoded_size(const FilePreview& preview);

// The whole value: the kind split, then the variant's fields.
Result<FilePreview> decode_file_preview_from_stream(Reader& r);
Result<FilePreview> decode_file_preview_from_buffered(const BufferedValue& v);

// The variants' field decoders over what the split left (a map without "kind", or the elements
// after the tag).
Result<FilePreviewText> decode_file_preview_text_fields(const BufferedValue& rest);
Result<FilePreviewImage> decode_file_preview_image_fields(const BufferedValue& rest);
Result<FilePreviewArchive> decode_file_preview_archive_fields(const BufferedValue& rest);
Result<FilePreviewDatabase> decode_file_preview_database_fields(const BufferedValue& rest);
Result<FilePreviewBinary> decode_file_preview_binary_fields(const BufferedValue& rest);
Result<FilePreviewTooLarge> decode_file_preview_too_large_fields(const BufferedValue& rest);

}  // namespace quillmox::protocol
