#pragma once
// The variant tag of a file preview, a kind-tagged record: {"kind": "text", ...fields}.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/msgpack/buffered_value.hpp"
#include "protocol/msgpack/enum_table.hpp"
#include "protocol/msgpack/tagged.hpp"

namespace quillmox::protocol {

enum class FilePreviewKind : std::uint8_t {
  kText,
  kImage,
  kArchive,
  kDatabase,
  kBinary,
  kTooLarge
};

namespace enum_names {
inline constexpr std::array<std::string_view, 6> kFilePreviewKind = {
    "text", "image", "archive", "database", "binary", "too_large"};
}  // namespace enum_names

// Names in index order; its enum_text "internally tagged enum FilePreview" names the whole value.
const msgpack::EnumTable& file_preview_kind_table();

msgpack::Result<FilePreviewKind> identify_file_preview_kind(std::string_view name);
msgpack::Result<FilePreviewKind> identify_file_preview_kind_bytes(
    std::span<const std::uint8_t> name);
msgpack::Result<FilePreviewKind> identify_file_preview_kind_from_stream(msgpack::Reader& r);
msgpack::Result<FilePreviewKind> identify_file_preview_kind_from_buffered(
    const msgpack::BufferedValue& v);

}  // namespace quillmox::protocol
