/*
 * Converts file previews between the FilePreview variant and one MessagePack map in which the kind
 * sits beside the variant's own fields. Reading has two steps: a split turns the tag into an index
 * and leaves the remaining fields as a buffered value, then decode_split sends that value to the
 * matching field decoder. Writing visits the variant and emits the kind name together with the
 * record, using the same field tables as reading. Kind enum, name table and variant alternatives
 * must keep one common order.
 */
#include "protocol/workspace/file_preview.hpp"

#include "protocol/msgpack/tagged.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Field;
using msgpack::RecordSpec;

// All six specs take this one policy, so a change here alters how strictly each variant is read.
constexpr msgpack::RecordPolicy kPolicy = msgpack::kWorkspaceResultRecordPolicy;

// The variants are read from buffered values only; their stream field readers are never reached.
template <class V>
Result<V> buffered_only(Reader&) {
  // Fills the stream reader slot of list fields that have just a buffered reader. It fails without
  // touching the reader, so a wrongly routed decode ends in an error and not in an empty list.
  return base::fail(
      base::Error("internal: file preview fields are read from buffered values only"));
}

constexpr Field<FilePreviewText> kTextFields[] = {
    msgpack::string_field<&FilePreviewText::path>("path"),
    msgpack::string_field<&FilePreviewText::language>("language"),
    msgpack::string_field<&FilePreviewText::content>("content"),
    msgpack::bool_field<&FilePreviewText::truncated>("truncated"),
};
// "4 elements" counts the table's fields alone. The kind is taken off before this spec is used for
// reading and added by write_variant, so the written map has five entries.
constexpr RecordSpec<FilePreviewText> kTextSpec{"struct variant FilePreview::Text",
                                                "struct variant FilePreview::Text with 4 elements",
                                                kTextFields, kPolicy};

// `bytes` names a working stream reader as well, but previews reach this table through the
// buffered one.
constexpr Field<FilePreviewImage> kImageFields[] = {
    msgpack::string_field<&FilePreviewImage::path>("path"),
    msgpack::string_field<&FilePreviewImage::mime>("mime"),
    msgpack::int_field<&FilePreviewImage::width>("width"),
    msgpack::int_field<&FilePreviewImage::height>("height"),
    msgpack::value_field<&FilePreviewImage::bytes, &decode_record_bytes_from_stream,
                         &decode_record_bytes_from_buffered, &msgpack::write_bytes>("bytes",
                                                                                    "a sequence"),
    msgpack::bool_field<&FilePreviewImage::truncated>("truncated"),
};
constexpr RecordSpec<FilePreviewImage> kImageSpec{
    "struct variant FilePreview::Image", "struct variant FilePreview::Image with 6 elements",
    kImageFields, kPolicy};

// ArchiveEntryCodec supplies both the buffered reader and the writer of the list, so the format of
// an entry is changed there and not in this table.
constexpr Field<FilePreviewArchive> kArchiveFields[] = {
    msgpack::string_field<&FilePreviewArchive::path>("path"),
    msgpack::string_field<&FilePreviewArchive::format>("format"),
    msgpack::value_field<&FilePreviewArchive::entries, &buffered_only<std::vector<ArchiveEntry>>,
                         &ArchiveEntryCodec::list_from_buffered, &ArchiveEntryCodec::write_list>(
        "entries", "a sequence"),
    msgpack::bool_field<&FilePreviewArchive::has_more>("has_more"),
};
constexpr RecordSpec<FilePreviewArchive> kArchiveSpec{
    "struct variant FilePreview::Archive", "struct variant FilePreview::Archive with 4 elements",
    kArchiveFields, kPolicy};

// `objects` follows the pattern of the archive's `entries`: a stream stub, then the codec's pair
// of list functions.
constexpr Field<FilePreviewDatabase> kDatabaseFields[] = {
    msgpack::string_field<&FilePreviewDatabase::path>("path"),
    msgpack::string_field<&FilePreviewDatabase::format>("format"),
    msgpack::int_field<&FilePreviewDatabase::size>("size"),
    msgpack::value_field<&FilePreviewDatabase::objects, &buffered_only<std::vector<DatabaseObject>>,
                         &DatabaseObjectCodec::list_from_buffered,
                         &DatabaseObjectCodec::write_list>("objects", "a sequence"),
    msgpack::bool_field<&FilePreviewDatabase::has_more>("has_more"),
};
constexpr RecordSpec<FilePreviewDatabase> kDatabaseSpec{
    "struct variant FilePreview::Database", "struct variant FilePreview::Database with 5 elements",
    kDatabaseFields, kPolicy};

// Carries no file content, just the path and the size.
constexpr Field<FilePreviewBinary> kBinaryFields[] = {
    msgpack::string_field<&FilePreviewBinary::path>("path"),
    msgpack::int_field<&FilePreviewBinary::size>("size"),
};
constexpr RecordSpec<FilePreviewBinary> kBinarySpec{
    "struct variant FilePreview::Binary", "struct variant FilePreview::Binary with 2 elements",
    kBinaryFields, kPolicy};

// `size` and `limit` are two independent numbers; this table sets no rule that the first exceeds
// the second.
constexpr Field<FilePreviewTooLarge> kTooLargeFields[] = {
    msgpack::string_field<&FilePreviewTooLarge::path>("path"),
    msgpack::int_field<&FilePreviewTooLarge::size>("size"),
    msgpack::int_field<&FilePreviewTooLarge::limit>("limit"),
};
constexpr RecordSpec<FilePreviewTooLarge> kTooLargeSpec{
    "struct variant FilePreview::TooLarge", "struct variant FilePreview::TooLarge with 3 elements",
    kTooLargeFields, kPolicy};

// Hands on a failure, or moves the decoded struct into the variant; its type V selects the
// alternative.
template <class V>
Result<FilePreview> as_preview(Result<V> variant) {
  QM_TRY_ASSIGN(V value, std::move(variant));
  return FilePreview{std::move(value)};
}

// Takes the split as a Result so that a failed split from either source is returned here, before a
// kind is looked at. `parts` lives until the function returns, which covers the reference each
// field decoder borrows.
Result<FilePreview> decode_split(Result<msgpack::KindSplit> split) {
  QM_TRY_ASSIGN(msgpack::KindSplit parts, std::move(split));
  // The index is a position in the kind name table. Index 2, for example, is the archive kind and
  // also the third alternative of FilePreview.
  switch (static_cast<FilePreviewKind>(parts.index)) {
    case FilePreviewKind::kText: return as_preview(decode_file_preview_text_fields(parts.content));
    case FilePreviewKind::kImage:
      return as_preview(decode_file_preview_image_fields(parts.content));
    case FilePreviewKind::kArchive:
      return as_preview(decode_file_preview_archive_fields(parts.content));
    case FilePreviewKind::kDatabase:
      return as_preview(decode_file_preview_database_fields(parts.content));
    case FilePreviewKind::kBinary:
      return as_preview(decode_file_preview_binary_fields(parts.content));
    case FilePreviewKind::kTooLarge:
      return as_preview(decode_file_preview_too_large_fields(parts.content));
  }
  // Reached when the index matches no enumerator, for instance if the name table grew without a
  // new case here.
  return base::fail(base::Error("internal: file preview kind out of range"));
}

// V ties the spec to the value at compile time, but nothing ties `kind` to V. Passing kBinary with
// a text value would compile and write the wrong tag, so each caller has to pair them correctly.
template <class V>
void write_variant(Writer& w, FilePreviewKind kind, const RecordSpec<V>& spec, const V& value) {
  msgpack::write_tagged_record(w, msgpack::kKindTagKey,
                               enum_names::kFilePreviewKind[static_cast<std::size_t>(kind)], spec,
                               value);
}

// The single place where alternatives are paired with kinds for writing. Leaving out an overload
// for a new alternative is a compile error in std::visit.
struct VariantWriter {
  Writer& w;
  void operator()(const FilePreviewText& v) const {
    write_variant(w, FilePreviewKind::kText, kTextSpec, v);
  }
  void operator()(const FilePreviewImage& v) const {
    write_variant(w, FilePreviewKind::kImage, kImageSpec, v);
  }
  void operator()(const FilePreviewArchive& v) const {
    write_variant(w, FilePreviewKind::kArchive, kArchiveSpec, v);
  }
  void operator()(const FilePreviewDatabase& v) const {
    write_variant(w, FilePreviewKind::kDatabase, kDatabaseSpec, v);
  }
  void operator()(const FilePreviewBinary& v) const {
    write_variant(w, FilePreviewKind::kBinary, kBinarySpec, v);
  }
  void operator()(const FilePreviewTooLarge& v) const {
    write_variant(w, FilePreviewKind::kTooLarge, kTooLargeSpec, v);
  }
};

}  // namespace

void write_file_preview(Writer& w, const FilePreview& preview) {
  std::visit(VariantWriter{w}, preview);
}

// Runs the real writer to get the size, so the count includes the kind tag and follows changes to
// the field tables without separate arithmetic.
std::uint64_t file_preview_encoded_size(const FilePreview& preview) {
  return msgpack::encoded_size_with([&](Writer& w) { write_file_preview(w, preview); });
}

// Even from a stream the split leaves a buffered value, which is why the list fields can do
// without stream readers.
Result<FilePreview> decode_file_preview_from_stream(Reader& r) {
  return decode_split(msgpack::split_kind_tagged_msgpack_map(r, file_preview_kind_table()));
}

// For a preview that is already buffered; from the split on, it takes the same path as the stream
// version.
Result<FilePreview> decode_file_preview_from_buffered(const BufferedValue& v) {
  return decode_split(msgpack::split_kind_tagged_buffered_map(v, file_preview_kind_table()));
}

// Like the five decoders after it, this one does not look at the kind: the caller must have chosen
// the variant and removed the tag.
Result<FilePreviewText> decode_file_preview_text_fields(const BufferedValue& rest) {
  return msgpack::decode_record_buffered(rest, kTextSpec);
}
Result<FilePreviewImage> decode_file_preview_image_fields(const BufferedValue& rest) {
  return msgpack::decode_record_buffered(rest, kImageSpec);
}
Result<FilePreviewArchive> decode_file_preview_archive_fields(const BufferedValue& rest) {
  return msgpack::decode_record_buffered(rest, kArchiveSpec);
}
Result<FilePreviewDatabase> decode_file_preview_database_fields(const BufferedValue& rest) {
  return msgpack::decode_record_buffered(rest, kDatabaseSpec);
}
Result<FilePreviewBinary> decode_file_preview_binary_fields(const BufferedValue& rest) {
  return msgpack::decode_record_buffered(rest, kBinarySpec);
}
// `path` and `size` are also the whole field list of the binary variant, so the tag, not the set
// of fields, has to decide between the two.
Result<FilePreviewTooLarge> decode_file_preview_too_large_fields(const BufferedValue& rest) {
  return msgpack::decode_record_buffered(rest, kTooLargeSpec);
}

}  // namespace quillmox::protocol
