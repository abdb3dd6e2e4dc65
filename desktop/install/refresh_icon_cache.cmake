# At install and uninstall time, on the real system only (no DESTDIR): a hicolor folder with an
# icon cache is looked up through the cache alone, so the cache is made again.
if(NOT "$ENV{DESTDIR}" STREQUAL "" OR NOT EXISTS "${QUILLMOX_ICON_THEME}/icon-theme.cache")
  return()
endif()
find_program(QUILLMOX_ICON_CACHE_TOOL gtk-update-icon-cache)
if(QUILLMOX_ICON_CACHE_TOOL)
  execute_process(COMMAND "${QUILLMOX_ICON_CACHE_TOOL}" -q -t -f "${QUILLMOX_ICON_THEME}")
endif()
