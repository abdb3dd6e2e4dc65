/*
 * Formats floats and lists of expected names for messages. float_text takes the shortest
 * scientific form apart and places the decimal point itself.
 */
#include "base/error_texts.hpp"

#include <charconv>

namespace quillmox::base {

std::string float_text(double d) {
  // Shortest round-trip digits, then written out without an exponent, as Rust displays floats.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  std::string digits;
  bool negative = false;
  for (char c : sci.substr(0, e)) {
    if (c == '-') negative = true;
    else if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars refuses a leading `+`, so it is stepped over: in `1e+03` reading starts at the `0`.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // The value is 0.digits * 10^(exponent + 1).
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  // `1.5e-04` has digits 15 and point -3, giving `0.00015`.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // `1e+03` has digit 1 and point 4: three zeros are added, giving `1000.0`.
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // `1.25e+01` has point 2, so 125 is cut after two digits, giving `12.5`.
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string expected_names(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

}  // namespace quillmox::base
