/*
 * Turns the wheel reports the app sends into the mouse encoding the agent asked for and copies all
 * other input unchanged. The scan takes the bytes from ESC [ < to the next M as one report; if
 * they do not parse, only the ESC is copied and the scan goes on from the byte after it. Nothing
 * is kept between calls, so a report cut between two inputs passes as it came.
 */
#include "relay_child/console/mouse_wheel.hpp"

#include <array>
#include <optional>

#include "base/decimal.hpp"
#include "base/utf8.hpp"

namespace quillmox::relay_child {
namespace {

constexpr std::size_t kMaxReportParams = 16;

struct WheelReport {
  unsigned button, col, row;
};

std::optional<unsigned> parse_field(std::string_view field) {
  return base::parse_decimal<std::uint16_t>(field, base::LeadingPlus::kAllowed);
}

std::optional<WheelReport> parse_wheel_report(std::string_view params) {
  if (params.size() > kMaxReportParams || !base::is_valid_utf8(params)) return std::nullopt;
  std::array<unsigned, 3> fields{};
  std::size_t start = 0;
  for (std::size_t f = 0; f < 3; ++f) {
    std::size_t cut = params.find(';', start);
    if ((f < 2) == (cut == std::string_view::npos)) return std::nullopt;  // exactly three fields
    if (cut == std::string_view::npos) cut = params.size();
    auto value = parse_field(params.substr(start, cut - start));
    if (!value) return std::nullopt;
    fields[f] = *value;
    start = cut + 1;
  }
  // Only plain wheel turns are rewritten: a click (0) or a wheel turn with shift (68) stays in the
  // input as it came. A column or row of 0 is raised to 1, as these coordinates count from 1.
  if (fields[0] != 64 && fields[0] != 65) return std::nullopt;
  return WheelReport{fields[0], std::max(fields[1], 1u), std::max(fields[2], 1u)};
}

// X10 has one byte per coordinate, offset by 32: 10 becomes 42 and 222 becomes 254; from 223 on it
// stays at 255.
char x10_coordinate(unsigned value) { return static_cast<char>(value >= 223 ? 255 : value + 32); }

void append_report(std::string& out, const WheelReport& r, MouseReportEncoding encoding) {
  const std::string tail = std::to_string(r.col) + ";" + std::to_string(r.row) + "M";
  switch (encoding) {
    case MouseReportEncoding::kDisabled: break;
    case MouseReportEncoding::kSgr: out += "\x1b[<" + std::to_string(r.button) + ";" + tail; break;
    case MouseReportEncoding::kUrxvt:
      // This form is decimal like SGR but keeps the X10 offset on the button, so 64 is sent as 96.
      out += "\x1b[" + std::to_string(r.button + 32) + ";" + tail;
      break;
    case MouseReportEncoding::kX10:
      out += "\x1b[M";
      out += static_cast<char>(r.button + 32);
      out += x10_coordinate(r.col);
      out += x10_coordinate(r.row);
      break;
  }
}

}  // namespace

RewrittenInput rewrite_app_wheel_reports(std::string_view input, MouseReportEncoding encoding) {
  RewrittenInput out;
  out.bytes.reserve(input.size());
  std::size_t i = 0;
  while (i < input.size()) {
    if (input.size() - i >= 4 && input.compare(i, 3, "\x1b[<") == 0) {
      const std::size_t m = input.find('M', i + 3);
      if (m != std::string_view::npos) {
        if (auto report = parse_wheel_report(input.substr(i + 3, m - i - 3))) {
          ++out.count;
          append_report(out.bytes, *report, encoding);
          i = m + 1;
          continue;
        }
      }
    }
    out.bytes += input[i++];
  }
  return out;
}

}  // namespace quillmox::relay_child
