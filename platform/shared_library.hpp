#pragma once
// Libraries opened on first use instead of linked, so a process that never needs one (the relay
// child, for the HTTP client and the preview codecs of files nobody opened) does not map it and
// the libraries it brings at start-up. An opened library stays open for the process's life.
#include <dlfcn.h>

#include <optional>

#include "base/result.hpp"

namespace quillmox::platform {

// dlopen(soname, RTLD_NOW | RTLD_LOCAL); the error is "failed to load {soname}" with the
// loader's reason.
base::Result<void*> open_shared_library(const char* soname);

// The entry point `name` of `library` as a pointer of the type `entry` has; false without one.
template <class F>
bool find_entry(void* library, const char* name, F& entry) {
  entry = reinterpret_cast<F>(::dlsym(library, name));
  return entry != nullptr;
}

// `Library`, a set of entry points, from `soname` opened by the first call and filled by `find`;
// null (for every call) when the library or one of its entry points is missing.
template <class Library, bool (*find)(void* library, Library& entries)>
const Library* entry_points_once(const char* soname) {
  static const std::optional<Library> entries = [soname]() -> std::optional<Library> {
    auto library = open_shared_library(soname);
    if (!library) return std::nullopt;
    Library found;
    if (!find(*library, found)) return std::nullopt;
    return found;
  }();
  return entries ? &*entries : nullptr;
}

}  // namespace quillmox::platform
