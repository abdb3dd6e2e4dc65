#include "workspace/preview/archive_library.hpp"

#include "platform/shared_library.hpp"

namespace quillmox::workspace::preview {
namespace {

bool find_archive(void* library, ArchiveLibrary& found) {
  bool complete = true;
#define QM_ARCHIVE_FIND(name) \
  complete = complete && platform::find_entry(library, "archive_" #name, found.name);
  QM_ARCHIVE_ENTRY_POINTS(QM_ARCHIVE_FIND)
#undef QM_ARCHIVE_FIND
  return complete;
}

}  // namespace

// By the soname of the ABI the headers describe.
const ArchiveLibrary* archive_library() {
  return platform::entry_points_once<ArchiveLibrary, find_archive>("libarchive.so.13");
}

}  // namespace quillmox::workspace::preview
