/*
 * Splits the agent's output into bytes for the local view, bytes for the mirror and answers to
 * terminal queries. Each filter call first lets an oversize sequence run out, then walks the held
 * bytes joined with the new chunk. Plain text goes to both views, while a complete sequence goes
 * to apply_csi or apply_string, which pass, change, answer or drop it for each view. An unfinished
 * tail waits in pending, so a sequence cut between chunks is still judged whole; chunks must
 * therefore arrive in stream order.
 */
#include "relay_child/console/output_filter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/decimal.hpp"

namespace quillmox::relay_child {
namespace {

bool only_digits_and_semicolons(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == ';'; });
}

bool only_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  return base::parse_decimal<std::uint16_t>(text);
}

// Visits empty pieces too: an empty text gives one empty part, and "1;" gives "1" and an empty
// one.
template <typename Visit>
void for_each_part(std::string_view text, char sep, Visit visit) {
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = text.find(sep, start);
    visit(text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) return;
    start = cut + 1;
  }
}

bool has_param(std::string_view params, std::initializer_list<std::string_view> wanted) {
  bool found = false;
  for_each_part(params, ';', [&](std::string_view part) {
    found = found || std::find(wanted.begin(), wanted.end(), part) != wanted.end();
  });
  return found;
}

// ESC [ ? + the parameters not in `dropped` + final; nothing when none remain.
void append_private_without(std::string& out, std::string_view params, char final_byte,
                            std::initializer_list<std::string_view> dropped) {
  // The flag, not the emptiness of the text, tells whether anything remains, since an empty
  // parameter also counts as kept. With 1004 dropped, "1049;1004;25" becomes "1049;25".
  std::string kept;
  bool any = false;
  for_each_part(params, ';', [&](std::string_view part) {
    if (std::find(dropped.begin(), dropped.end(), part) != dropped.end()) return;
    if (any) kept += ';';
    kept += part;
    any = true;
  });
  if (!any) return;
  out += "\x1b[?";
  out += kept;
  out += final_byte;
}

void append_scroll_region(std::string& out, std::uint16_t top, std::uint16_t bottom) {
  out += "\x1b[" + std::to_string(std::max<std::uint16_t>(top, 1)) + ";" + std::to_string(bottom) +
         "r";
}

// A region reaching the PTY's last row is stretched to the local view's last row.
void append_local_scroll_region(std::string& out, std::string_view seq, std::string_view params,
                                std::uint16_t rows, std::uint16_t local_rows) {
  // Without parameters the sequence resets the region to the full screen, which already suits the
  // taller local view, so it passes as it is.
  const auto semicolons = std::count(params.begin(), params.end(), ';');
  if (params.empty() || semicolons > 1) {
    out += seq;
    return;
  }
  const std::size_t cut = params.find(';');
  const std::string_view top_text = params.substr(0, cut);
  const std::uint16_t top = parse_u16(top_text).value_or(1);
  // A missing bottom means the last row: with 40 local rows, both "5" and "5;" become 5;40.
  if (cut == std::string_view::npos || cut + 1 == params.size()) {
    append_scroll_region(out, top, local_rows);
    return;
  }
  const auto bottom = parse_u16(params.substr(cut + 1));
  // With 24 PTY rows and 40 local rows, "1;24" becomes 1;40, while "1;20" ends above the last row
  // and is kept.
  if (bottom && *bottom >= rows) append_scroll_region(out, top, local_rows);
  else out += seq;
}

}  // namespace

OutputFilter::OutputFilter(std::optional<terminal_mirror::TerminalPalette> palette_in,
                           bool screen_switching_in, std::size_t max_held)
    : palette(std::move(palette_in)),
      screen_switching(screen_switching_in),
      max_held_(std::max<std::size_t>(max_held, 2)) {}

FilteredOutput OutputFilter::filter(std::string_view chunk) {
  FilteredOutput out;
  const std::size_t total = pending.size() + chunk.size();
  out.local.reserve(total);
  out.remote.reserve(total);
  // This must come before the walk: the chunk may begin inside an oversize sequence, whose bytes
  // would otherwise be read as text or as new sequences.
  chunk.remove_prefix(stream_passthrough(chunk, out));
  if (pending.empty()) {
    walk(chunk, out);
  } else {
    // The held bytes move to a string of their own because walk may assign pending again while it
    // still reads its data.
    std::string joined = std::move(pending);
    pending.clear();
    joined.append(chunk);
    walk(joined, out);
  }
  return out;
}

// A sequence that outgrew the bound goes out as it comes, up to its end.
std::size_t OutputFilter::stream_passthrough(std::string_view chunk, FilteredOutput& out) {
  const std::size_t n = oversize_.consume(chunk);
  out.local.append(chunk.substr(0, n));
  out.remote.append(chunk.substr(0, n));
  return n;
}

// Returns whether the tail was held; otherwise it went out and the caller starts following it.
bool OutputFilter::hold(std::string_view tail, FilteredOutput& out) {
  // A tail that has reached the bound can only end as a sequence longer than it, which walk passes
  // unfiltered anyway, so sending it early does not change the outcome.
  if (tail.size() < max_held_) {
    pending.assign(tail);
    return true;
  }
  out.local.append(tail);
  out.remote.append(tail);
  return false;
}

void OutputFilter::walk(std::string_view data, FilteredOutput& out) {
  std::size_t i = 0;
  while (i < data.size()) {
    const void* esc = std::memchr(data.data() + i, kEsc, data.size() - i);
    const std::size_t at =
        esc ? static_cast<std::size_t>(static_cast<const char*>(esc) - data.data()) : data.size();
    out.local.append(data.substr(i, at - i));
    out.remote.append(data.substr(i, at - i));
    i = at;
    if (i == data.size()) return;
    // A lone ESC does not yet show which kind of sequence follows, so it is held whatever the
    // bound.
    if (i + 1 == data.size()) {
      pending.assign(data.substr(i));
      return;
    }
    const char kind = data[i + 1];
    std::size_t end = std::string_view::npos;
    if (kind == '[') {
      end = find_csi_final(data, i + 2);
      if (end == std::string_view::npos) {
        if (!hold(data.substr(i), out)) oversize_.start_csi();
        return;
      }
    } else if (kind == ']' || kind == 'P') {
      bool trailing_esc = false;
      end = find_string_end(data, i + 2, trailing_esc);
      if (end == std::string_view::npos) {
        if (!hold(data.substr(i), out)) oversize_.start_string(trailing_esc);
        return;
      }
    } else {
      // For other kinds only the ESC is copied and the next byte is looked at afresh. ESC 7 thus
      // passes whole, and in ESC ESC [ the second ESC still opens a sequence.
      out.local += kEsc;
      out.remote += kEsc;
      ++i;
      continue;
    }
    const std::string_view seq = data.substr(i, end + 1 - i);
    if (seq.size() > max_held_) {
      out.local.append(seq);
      out.remote.append(seq);
    } else if (kind == '[') {
      apply_csi(seq, out);
    } else {
      apply_string(seq, out);
    }
    i = end + 1;
  }
}

// The first matching branch decides, so the order counts: the exact size query ESC [ 18t must
// stand before the branch that drops window operations, or it would never be answered.
void OutputFilter::apply_csi(std::string_view seq, FilteredOutput& out) const {
  // The shortest sequence is ESC [ and a final byte, so index 2 exists, though it may be the final
  // byte itself.
  const bool is_private = seq[2] == '?';
  const char final_byte = seq.back();
  const std::size_t params_start = is_private ? 3 : 2;
  const std::string_view params = seq.substr(params_start, seq.size() - params_start - 1);
  const bool set_or_reset = final_byte == 'h' || final_byte == 'l';

  if (is_private && set_or_reset && screen_switching && has_param(params, {"47", "1047", "1049"})) {
    // The alternate screen is switched in the local view only, and focus reporting (1004) is
    // removed from both. "1049;25" with h goes out locally in full and to the mirror as "25".
    append_private_without(out.local, params, final_byte, {"1004"});
    append_private_without(out.remote, params, final_byte, {"47", "1047", "1049", "1004"});
  } else if (seq == "\x1b[6n") {
    // The cursor is not tracked here, so the reply is a fixed row 1, column 1; the query reaches
    // neither view.
    out.answers += "\x1b[1;1R";
  } else if (seq == "\x1b[18t") {
    // Rows come before columns: a grid of 80 by 24 is answered with 8;24;80. While the grid is
    // unknown the query is dropped without a reply.
    if (screen_switching && cols != 0 && rows != 0)
      out.answers += "\x1b[8;" + std::to_string(rows) + ";" + std::to_string(cols) + "t";
  } else if (seq == "\x1b[?6n") {
    out.answers += "\x1b[?1;1R";
  } else if (is_private && final_byte == 'c') {
    // device attribute queries: dropped unanswered
  } else if (is_private && set_or_reset && has_param(params, {"1004"})) {
    append_private_without(out.local, params, final_byte, {"1004"});
    append_private_without(out.remote, params, final_byte, {"1004"});
  } else if (is_private && final_byte == 'p' && params.find('$') != std::string_view::npos) {
    // mode reports: dropped unanswered
  } else if (!is_private && final_byte == 't' && only_digits_and_semicolons(params)) {
    // window operations: dropped
  } else if (!is_private && final_byte == 'c' && (params.empty() || params == ">")) {
    // primary and secondary device attributes: dropped unanswered
  } else if (!is_private && final_byte == 'r' && only_digits_and_semicolons(params) && rows != 0 &&
             local_rows > rows) {
    // The mirror keeps the region the agent set; only the taller local view needs the stretched
    // one.
    append_local_scroll_region(out.local, seq, params, rows, local_rows);
    out.remote += seq;
  } else {
    out.local += seq;
    out.remote += seq;
  }
}

// The palette must be set, which both callers check. Each 8-bit value is written twice to make the
// 16-bit form, so 1e becomes 1e1e.
std::string OutputFilter::colour_text(const protocol::TerminalColor& color) const {
  const protocol::Rgb c = resolve_rgb(color, *palette);
  char text[32];
  std::snprintf(text, sizeof text, "rgb:%02x%02x/%02x%02x/%02x%02x", c.r, c.r, c.g, c.g, c.b, c.b);
  return text;
}

void OutputFilter::apply_string(std::string_view seq, FilteredOutput& out) const {
  const bool is_osc = seq[1] == ']';
  // The string ends either in BEL, one byte, or in ESC \, two bytes, and neither belongs to the
  // content.
  const std::size_t terminator = seq.back() == kBel ? 1 : 2;
  const std::string_view content = seq.substr(2, seq.size() - 2 - terminator);

  if (is_osc && palette && (content == "10;?" || content == "11;?" || content == "12;?")) {
    const protocol::TerminalColor& color = content[1] == '0'   ? palette->fg
                                           : content[1] == '1' ? palette->bg
                                                               : palette->cursor;
    out.answers += "\x1b]";
    out.answers += content.substr(0, 2);
    out.answers += ";" + colour_text(color) + "\x07";
    return;
  }
  if (is_osc && palette && content.substr(0, 2) == "4;") {
    bool any_query = false;
    std::string answers;
    std::optional<std::string_view> index;
    // The parts come in pairs of index and colour: the first fills index, the second uses it and
    // clears it. "1;?;2;?" therefore gives two answers.
    for_each_part(content.substr(2), ';', [&](std::string_view part) {
      if (!index) {
        index = part;
        return;
      }
      if (part == "?" && only_digits(*index)) {
        any_query = true;
        if (auto i = parse_u16(*index))
          answers += "\x1b]4;" + std::string(*index) + ";" +
                     colour_text(protocol::TerminalColor::indexed(*i)) + "\x07";
      }
      index.reset();
    });
    // A sequence that only sets colours holds no query and goes on to the checks below.
    if (any_query) {
      out.answers += answers;
      return;
    }
  }
  // Queries not answered above end here without a reply, such as "10;?" when there is no palette.
  if (seq.size() >= 4 && content.find(";?") != std::string_view::npos) return;
  // Requests for terminal capabilities and for settings are also dropped unanswered.
  if (seq.size() >= 4 && (content.substr(0, 2) == "+q" || content.substr(0, 2) == "$q")) return;
  // Window and icon titles go to the mirror only, so the agent's title does not reach the local
  // view through this filter.
  if (is_osc && content.size() >= 2 && content[1] == ';' &&
      (content[0] == '0' || content[0] == '1' || content[0] == '2')) {
    out.remote += seq;
    return;
  }
  out.local += seq;
  out.remote += seq;
}

}  // namespace quillmox::relay_child
