#pragma once
// The output section of the large read-only data only the desktop reads (the page files, the
// icons, the window module's image). Kept out of .rodata, it sits apart from the constants a
// relay child reads, so the child's page faults, and the pages the kernel maps around them,
// do not bring it in. It holds no pointers: nothing relocates it at start-up.

// The section's name, for the assembler.
#define QM_DESKTOP_DATA_SECTION ".quillmox.desktop_data"
// On a namespace-scope constant array of bytes.
#define QM_DESKTOP_DATA [[gnu::section(QM_DESKTOP_DATA_SECTION)]]
