#pragma once
// Full Unicode lower-casing (the root locale's mapping, one character may become several, with the
// final-sigma context rule), the one form every case-insensitive order and match compares.
#include <string>
#include <string_view>

namespace quillmox::base {

// The lower-cased form of `text`; invalid UTF-8 sequences become U+FFFD first (`utf8_lossy`). ASCII
// text takes a fast path that gives the same result.
std::string lower_case(std::string_view text);

}  // namespace quillmox::base
