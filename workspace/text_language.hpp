#pragma once
// The language id a text preview carries, from the file's name alone.
#include <string_view>

namespace quillmox::workspace {

// By the whole file name (ASCII lower-cased), else by its last extension (ASCII lower-cased),
// else "plain_text". A leading dot alone starts no extension; a name that is not UTF-8 skips the
// name table, an extension that is empty or not UTF-8 gives "plain_text". The caller passes the
// resolved path, so a link counts by its target's name.
std::string_view detect_text_language(std::string_view path);

}  // namespace quillmox::workspace
