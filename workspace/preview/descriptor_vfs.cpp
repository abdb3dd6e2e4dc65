/*
 * Lets SQLite read a database through a descriptor that is already open, instead of opening a
 * path. descriptor_database_uri registers the VFS on first use and puts its name and the
 * descriptor number into the URI; when SQLite opens that URI, open_file takes the number back out
 * and attaches the read-only file methods. Reads then go through pread, writes are refused, and
 * locks and syncs succeed without doing anything. The descriptor must stay open until the
 * connection is closed.
 */
#include "workspace/preview/descriptor_vfs.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "workspace/preview/database_preview.hpp"
#include "workspace/preview/sqlite_library.hpp"

namespace quillmox::workspace::preview {
namespace {

constexpr const char* kVfsName = "quillmox-descriptor";

// base must stay the first member: SQLite allocates the block and passes sqlite3_file pointers,
// which are cast back to this type.
struct DescriptorFile {
  sqlite3_file base;
  int fd;
};

int descriptor_of(sqlite3_file* file) { return reinterpret_cast<DescriptorFile*>(file)->fd; }

int close_file(sqlite3_file*) { return SQLITE_OK; }  // the descriptor is the caller's

int read_file(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
  auto* bytes = static_cast<char*>(into);
  int have = 0;
  while (have < amount) {
    // pread leaves the descriptor's shared position alone, and a short count just moves on: with
    // 4096 wanted and 1000 received, the next call asks for 3096 at offset + 1000.
    const ssize_t got = ::pread(descriptor_of(file), bytes + have,
                                static_cast<std::size_t>(amount - have), offset + have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return SQLITE_IOERR_READ;
    if (got == 0) break;
    have += static_cast<int>(got);
  }
  if (have == amount) return SQLITE_OK;
  // SQLite asks for the unread rest to be zeroed.
  std::memset(bytes + have, 0, static_cast<std::size_t>(amount - have));
  return SQLITE_IOERR_SHORT_READ;
}

int refuse_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int refuse_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int sync_file(sqlite3_file*, int) { return SQLITE_OK; }

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  struct stat status {};
  if (::fstat(descriptor_of(file), &status) != 0) return SQLITE_IOERR_FSTAT;
  *size = status.st_size;
  return SQLITE_OK;
}

// Immutable: nobody else is taken to write, so no lock is ever needed.
int lock_file(sqlite3_file*, int) { return SQLITE_OK; }
int check_reserved_lock(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}
int file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int sector_size(sqlite3_file*) { return 4096; }
int device_characteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

// Version 1 of the method table, so SQLite does not look at the shared-memory and mapping entries
// left null at its end.
const sqlite3_io_methods kDescriptorMethods = {1,
                                               close_file,
                                               read_file,
                                               refuse_write,
                                               refuse_truncate,
                                               sync_file,
                                               file_size,
                                               lock_file,
                                               lock_file,
                                               check_reserved_lock,
                                               file_control,
                                               sector_size,
                                               device_characteristics,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr};

sqlite3_vfs* system_vfs() { return sqlite().vfs_find(nullptr); }

// The main database from the URI's descriptor; SQLite's own nameless temporary files (a large
// sort) through the system VFS; anything else named (a journal, a WAL) does not exist.
int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  // SQLite calls xClose even after a failed open if pMethods is set, so it stays null until the
  // open has succeeded.
  file->pMethods = nullptr;
  if (name == nullptr) return system_vfs()->xOpen(system_vfs(), name, file, flags, out_flags);
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0) return SQLITE_CANTOPEN;
  const sqlite3_int64 fd = sqlite().uri_int64(name, "fd", -1);
  if (fd < 0) return SQLITE_CANTOPEN;
  reinterpret_cast<DescriptorFile*>(file)->fd = static_cast<int>(fd);
  file->pMethods = &kDescriptorMethods;
  if (out_flags != nullptr) *out_flags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int refuse_delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

// Reports no journal or WAL beside the database, so SQLite tries no recovery from one.
int nothing_beside(sqlite3_vfs*, const char*, int, int* exists) {
  *exists = 0;
  return SQLITE_OK;
}

int name_as_given(sqlite3_vfs*, const char* name, int size, char* out) {
  const std::size_t length = std::strlen(name);
  if (length + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

sqlite3_vfs* registered_vfs() {
  static sqlite3_vfs* const vfs = [] {
    // Copying the system VFS keeps its clock, randomness and sleep functions. The copy is static
    // because SQLite holds on to the pointer after registration.
    static sqlite3_vfs made = *system_vfs();
    // The same block holds either a DescriptorFile or the system VFS's own file object for a
    // temporary file, so it takes the larger size.
    made.szOsFile = std::max<int>(made.szOsFile, static_cast<int>(sizeof(DescriptorFile)));
    made.zName = kVfsName;
    made.pNext = nullptr;
    made.xOpen = open_file;
    made.xDelete = refuse_delete;
    made.xAccess = nothing_beside;
    made.xFullPathname = name_as_given;
    // The 0 leaves the system VFS as the default, which system_vfs() relies on when it looks up
    // the default with a null name.
    return sqlite().vfs_register(&made, 0) == SQLITE_OK ? &made : nullptr;
  }();
  return vfs;
}

}  // namespace

std::string descriptor_database_uri(int fd, std::string_view name) {
  if (registered_vfs() == nullptr) return {};
  // An empty name would ask SQLite for a temporary database instead.
  return sqlite_readonly_uri(name.empty() ? std::string_view("database") : name) +
         "&vfs=" + kVfsName + "&fd=" + std::to_string(fd);
}

}  // namespace quillmox::workspace::preview
