# `make uninstall`: removes each file that the install rules name in
# QUILLMOX_BUILD_DIR/quillmox_install_files.cmake from DESTDIR + QUILLMOX_PREFIX. Folders stay:
# other programs share them.
#   cmake -DQUILLMOX_BUILD_DIR=build/release -DQUILLMOX_PREFIX=/usr/local -P uninstall.cmake
set(list_file "${QUILLMOX_BUILD_DIR}/quillmox_install_files.cmake")
if(NOT EXISTS "${list_file}")
  message(FATAL_ERROR "${list_file} is missing: configure that build tree first (make release)")
endif()
if(NOT IS_ABSOLUTE "${QUILLMOX_PREFIX}")
  message(FATAL_ERROR "the prefix must be an absolute path: '${QUILLMOX_PREFIX}'")
endif()
include("${list_file}")
string(REGEX REPLACE "/+$" "" prefix "${QUILLMOX_PREFIX}")
foreach(file IN LISTS QUILLMOX_INSTALLED_FILES)
  set(path "$ENV{DESTDIR}${prefix}/${file}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    file(REMOVE "${path}")
    message(STATUS "Removed: ${path}")
  endif()
endforeach()

set(QUILLMOX_ICON_THEME "${prefix}/${QUILLMOX_ICON_THEME_DIR}")
include("${CMAKE_CURRENT_LIST_DIR}/refresh_icon_cache.cmake")
