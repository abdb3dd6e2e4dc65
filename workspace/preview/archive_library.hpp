#pragma once
// libarchive's entry points of the 7z listing, from the library opened by the first 7z preview
// (platform/shared_library): a relay child whose phone opens no 7z archive maps neither it nor
// the compression and XML libraries it brings.
#include <archive.h>
#include <archive_entry.h>

namespace quillmox::workspace::preview {

// Each `archive_<name>` the listing calls, as `X(name)`.
// clang-format off
#define QM_ARCHIVE_ENTRY_POINTS(X) \
  X(read_new) \
  X(read_free) \
  X(read_support_format_7zip) \
  X(read_set_read_callback) \
  X(read_set_seek_callback) \
  X(read_set_skip_callback) \
  X(read_set_callback_data) \
  X(read_open1) \
  X(read_next_header) \
  X(set_error) \
  X(entry_mtime_is_set) \
  X(entry_mtime) \
  X(entry_pathname_utf8) \
  X(entry_pathname) \
  X(entry_filetype) \
  X(entry_size)
// clang-format on

struct ArchiveLibrary {
#define QM_ARCHIVE_ENTRY(name) decltype(&::archive_##name) name = nullptr;
  QM_ARCHIVE_ENTRY_POINTS(QM_ARCHIVE_ENTRY)
#undef QM_ARCHIVE_ENTRY
};

// Opened once; null when the library or one of its entry points is missing.
const ArchiveLibrary* archive_library();

// Only where `archive_library()` was found: below the listing's own check.
inline const ArchiveLibrary& libarchive() { return *archive_library(); }

}  // namespace quillmox::workspace::preview
