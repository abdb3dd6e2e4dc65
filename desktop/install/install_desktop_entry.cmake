# At install time: quillmox.desktop, made in QUILLMOX_ENTRY_WORK_DIR from QUILLMOX_ENTRY_TEMPLATE
# with Exec for QUILLMOX_ENTRY_EXECUTABLE, installed into QUILLMOX_ENTRY_DESTINATION (under
# DESTDIR, and listed in the install manifest).

# One Exec argument by the Desktop Entry rules: "%" doubled; an argument with a reserved
# character quoted, '"', '`', '$' and '\' escaped inside the quotes; then a backslash of the
# value doubled as in every string value of the file.
set(argument "${QUILLMOX_ENTRY_EXECUTABLE}")
if(argument MATCHES "[\n\t\r]")
  message(FATAL_ERROR "the install prefix holds a control character: ${argument}")
endif()
string(REPLACE "%" "%%" argument "${argument}")
if(argument MATCHES "[ \"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" argument "${argument}")
  set(argument "\"${argument}\"")
endif()
string(REPLACE "\\" "\\\\" QUILLMOX_DESKTOP_EXEC "${argument}")

set(entry "${QUILLMOX_ENTRY_WORK_DIR}/quillmox.desktop")
configure_file("${QUILLMOX_ENTRY_TEMPLATE}" "${entry}" @ONLY)
file(INSTALL DESTINATION "${QUILLMOX_ENTRY_DESTINATION}" TYPE FILE FILES "${entry}")
