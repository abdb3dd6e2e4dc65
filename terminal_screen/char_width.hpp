#pragma once
// Display width of a character in terminal columns, from its Unicode properties.
#include <cstdint>

namespace quillmox::terminal_screen {

// East_Asian_Width W or F: 2. General category Mn, Me, Cf (except U+00AD) and the conjoining
// jamo U+1160-U+11FF and U+D7B0-U+D7FF: 0. Everything else, and all of ASCII: 1.
// Wide is tested first, so a wide combining mark (U+302A, U+3099) counts 2.
int char_width(char32_t c);

}  // namespace quillmox::terminal_screen
