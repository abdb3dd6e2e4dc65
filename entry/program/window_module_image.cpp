#include "entry/program/window_module_image.hpp"

#include "base/desktop_data.hpp"

// The module's bytes, included by the assembler at build time: no generator has to turn a
// multi-megabyte file into source text. The section is the desktop's read-only data, mapped but
// never touched (so never resident) in the processes that do not open a window.
__asm__(".pushsection " QM_DESKTOP_DATA_SECTION
        ", \"a\"\n"
        ".balign 64\n"
        "quillmox_window_module_image_begin:\n"
        ".incbin \"" QUILLMOX_WINDOW_MODULE_FILE
        "\"\n"
        "quillmox_window_module_image_end:\n"
        ".popsection\n");

// The labels of the assembly above name these symbols.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" const unsigned char quillmox_window_module_image_begin[];
extern "C" const unsigned char quillmox_window_module_image_end[];
// NOLINTEND(readability-identifier-naming)

namespace quillmox::entry {

desktop::shell::window_module::ModuleImage window_module_image() {
  return {quillmox_window_module_image_begin,
          static_cast<std::size_t>(quillmox_window_module_image_end -
                                   quillmox_window_module_image_begin)};
}

}  // namespace quillmox::entry
