#pragma once
// Display width of a character in terminal columns, from its Unicode properties.
#include <cstdint>

namespace quillmox::terminal_screen {

// General category Mn, Me, Cf (except U+00AD) and the conjoining jamo U+1160-U+11FF and
// U+D7B0-U+D7FF: 0. Otherwise East_Asian_Width W or F: 2. Everything else, and all of ASCII: 1.
// The zero-width rule comes first, so the few wide combining marks (U+302A-U+302D, U+3099,
// U+309A, U+16FE4) join their base character.
int char_width(char32_t c);

}  // namespace quillmox::terminal_screen
