#pragma once
// The wording that the JSON and the wire readers share in their errors, as Rust's serde words
// them.
#include <span>
#include <string>
#include <string_view>

namespace quillmox::base {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
// Shortest round-trip decimal with a decimal point, never an exponent ("1.0", "1000.0").
std::string float_text(double d);

}  // namespace quillmox::base
