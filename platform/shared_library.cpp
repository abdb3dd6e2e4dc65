/*
 * Opens a library by soname and turns a loader failure into an error with the text of dlerror,
 * which is cleared once read.
 */
#include "platform/shared_library.hpp"

#include <string>

namespace quillmox::platform {

base::Result<void*> open_shared_library(const char* soname) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library != nullptr) return library;
  const char* why = ::dlerror();
  return base::fail("failed to load " + std::string(soname),
                    base::Error(why != nullptr ? why : "no reason given"));
}

}  // namespace quillmox::platform
