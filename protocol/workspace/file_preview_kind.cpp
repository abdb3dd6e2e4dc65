/*
 * Maps the wire name of a file preview's variant to its enum value, whether the name arrives as
 * text, raw bytes, a MessagePack stream or a buffered value. Each path looks the name up in one
 * shared table and casts the resulting index, so the enumerators and kFilePreviewKind must stay in
 * the same order: "archive" is at index 2, which is kArchive.
 */
#include "protocol/workspace/file_preview_kind.hpp"

namespace quillmox::protocol {
namespace {

msgpack::Result<FilePreviewKind> as_kind(msgpack::Result<std::size_t> index) {
  QM_TRY_ASSIGN(std::size_t i, std::move(index));
  return static_cast<FilePreviewKind>(i);
}

}  // namespace

const msgpack::EnumTable& file_preview_kind_table() {
  static const msgpack::EnumTable table{"FilePreview", enum_names::kFilePreviewKind,
                                        "internally tagged enum FilePreview"};
  return table;
}

msgpack::Result<FilePreviewKind> identify_file_preview_kind(std::string_view name) {
  const auto& table = file_preview_kind_table();
  const std::size_t i = table.find(name);
  // A lookup that finds nothing yields table.count(), 6 with the present names. This test must
  // precede the cast, or 6 would become a value with no enumerator.
  if (i == table.count()) return base::fail(msgpack::unknown_variant(name, table.names));
  return static_cast<FilePreviewKind>(i);
}

msgpack::Result<FilePreviewKind> identify_file_preview_kind_bytes(
    std::span<const std::uint8_t> name) {
  return identify_file_preview_kind({reinterpret_cast<const char*>(name.data()), name.size()});
}

msgpack::Result<FilePreviewKind> identify_file_preview_kind_from_stream(msgpack::Reader& r) {
  return as_kind(msgpack::identify_variant(r, file_preview_kind_table()));
}

msgpack::Result<FilePreviewKind> identify_file_preview_kind_from_buffered(
    const msgpack::BufferedValue& v) {
  return as_kind(msgpack::identify_variant_buffered(v, file_preview_kind_table()));
}

}  // namespace quillmox::protocol
