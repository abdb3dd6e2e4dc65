#include "terminal_screen/screen_handler.hpp"

#include "base/utf8.hpp"
#include "terminal_screen/sgr.hpp"

namespace quillmox::terminal_screen {
namespace {

// The first value of group g; 0 when the group is missing (a group present has a value).
template <class Params>
std::uint16_t value_at(const Params& params, std::size_t g) {
  return g < params.group_count() ? params.group(g)[0] : 0;
}

// The count convention: a missing, empty or zero value gives the default.
template <class Params>
std::uint16_t count_at(const Params& params, std::size_t g, std::uint16_t fallback) {
  const std::uint16_t v = value_at(params, g);
  return v == 0 ? fallback : v;
}

}  // namespace

std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void ScreenHandler::print(char32_t c) {
  if (c == 0xFFFD || (c >= 0x80 && c <= 0x9F)) return;
  screen_.print_char(c);
}

// A redraw's rows and a log's lines are runs of text between plain sequences (SGR, cursor moves,
// erases) and line ends: taken in one call, each sequence applied as csi_plain is and each line
// end as execute does, without a return to the parser between.
std::size_t ScreenHandler::print_text(std::span<const std::uint8_t> text) {
  const std::uint8_t* const p = text.data();
  const std::size_t n = text.size();
  std::size_t i = screen_.print_text(text);
  PlainValues values;
  while (i < n) {
    if (p[i] == '\r' || p[i] == '\n') {
      // A line's end, and the next line's text, in the same call: output a line at a time.
      execute(p[i++]);
    } else if (p[i] == 0x1B) {
      // A row's colours (a direct colour after a cursor move) are read straight into the pen.
      if (const std::size_t taken = apply_short_sgr(screen_.attrs, p + i, n - i)) {
        i += taken;
      } else {
        const PlainCsi csi = read_plain_csi(p + i, n - i, values);
        if (csi.len == 0) break;
        csi_plain(std::span(values.data(), csi.count), csi.final_byte);
        i += csi.len;
      }
    } else {
      break;
    }
    // Sequences and controls often follow each other (a cursor move, then colours): text is
    // looked for only where something else starts.
    if (i < n && p[i] != 0x1B && p[i] != '\r' && p[i] != '\n')
      i += screen_.print_text(text.subspan(i));
  }
  return i;
}

void ScreenHandler::execute(std::uint8_t control) {
  Grid& g = screen_.active_grid();
  switch (control) {
    case 0x07: events_.bell = true; break;
    case 0x08: g.backspace(); break;
    case 0x09: g.tab(); break;
    case 0x0A:
    case 0x0B:
    case 0x0C: g.line_feed(); break;
    case 0x0D: g.carriage_return(); break;
    default: break;  // SO, SI and the rest: character sets are not switched
  }
}

void ScreenHandler::csi_dispatch(const VtParams& params, const VtIntermediates& intermediates,
                                 char final_byte) {
  if (intermediates.empty()) {
    csi_unmarked(params, final_byte);
  } else if (intermediates.first() == '?') {
    csi_private(params, final_byte);
  }
}

void ScreenHandler::csi_plain(std::span<const std::uint16_t> values, char final_byte) {
  csi_unmarked(PlainParams{values}, final_byte);
}

// Inline, as the colours below: csi_plain's only work is this.
template <class Params>
[[gnu::always_inline]] inline void ScreenHandler::csi_unmarked(const Params& params,
                                                               char final_byte) {
  Grid& g = screen_.active_grid();
  const TextAttrs& pen = screen_.attrs;
  const auto n = [&] { return count_at(params, 0, 1); };
  switch (final_byte) {
    case '@': g.insert_cells(n()); break;
    case 'A': g.cursor_up(n()); break;
    case 'B': g.cursor_down(n()); break;
    case 'C': g.cursor_forward(n()); break;
    case 'D': g.cursor_back(n()); break;
    case 'E': g.next_line(n()); break;
    case 'F': g.previous_line(n()); break;
    case 'G': g.set_col(n()); break;
    case 'H': g.set_pos(n(), count_at(params, 1, 1)); break;
    case 'J': erase_display(value_at(params, 0)); break;
    case 'K': erase_line(value_at(params, 0)); break;
    case 'L': g.insert_lines(n()); break;
    case 'M': g.delete_lines(n()); break;
    case 'P': g.delete_cells(n()); break;
    case 'S': g.scroll_up(n()); break;
    case 'T': g.scroll_down(n()); break;
    case 'X': g.erase_cells(n(), pen); break;
    case 'd': g.set_row(n()); break;
    case 'm': select_graphic_rendition(screen_.attrs, params); break;
    case 'r': g.set_scroll_region(count_at(params, 0, 1), count_at(params, 1, g.size.rows)); break;
    default: break;  // 't' (window operations) and every query: no effect, no reply
  }
}

void ScreenHandler::csi_private(const VtParams& params, char final_byte) {
  switch (final_byte) {
    case 'J': erase_display(value_at(params, 0)); break;
    case 'K': erase_line(value_at(params, 0)); break;
    case 'h':
    case 'l':
      for (std::size_t i = 0; i < params.group_count(); ++i) {
        const auto group = params.group(i);
        if (group.size() == 1) set_private_mode(group[0], final_byte == 'h');
      }
      break;
    default: break;
  }
}

void ScreenHandler::erase_display(std::uint16_t mode) {
  Grid& g = screen_.active_grid();
  switch (mode) {
    case 0: g.erase_below(screen_.attrs); break;
    case 1: g.erase_above(screen_.attrs); break;
    case 2: g.erase_all(screen_.attrs); break;
    default: break;
  }
}

void ScreenHandler::erase_line(std::uint16_t mode) {
  Grid& g = screen_.active_grid();
  switch (mode) {
    case 0: g.erase_row_forward(screen_.attrs); break;
    case 1: g.erase_row_backward(screen_.attrs); break;
    case 2: g.erase_row(screen_.attrs); break;
    default: break;
  }
}

void ScreenHandler::set_private_mode(std::uint16_t mode, bool on) {
  Screen& s = screen_;
  const auto flag = [&](std::uint8_t bit) {
    s.modes = static_cast<std::uint8_t>(on ? (s.modes | bit) : (s.modes & ~bit));
  };
  // A mouse mode replaces the previous one; its reset clears only itself.
  const auto mouse = [&](MouseProtocolMode m) {
    if (on) {
      s.mouse_protocol_mode = m;
    } else if (s.mouse_protocol_mode == m) {
      s.mouse_protocol_mode = MouseProtocolMode::kNone;
    }
  };
  const auto encoding = [&](MouseProtocolEncoding e) {
    if (on) {
      s.mouse_protocol_encoding = e;
    } else if (s.mouse_protocol_encoding == e) {
      s.mouse_protocol_encoding = MouseProtocolEncoding::kDefaultEncoding;
    }
  };
  switch (mode) {
    case 1: flag(kModeApplicationCursor); break;
    case 6: {
      Grid& g = s.active_grid();
      g.origin_mode = on;
      g.pos = {on ? g.scroll_top : std::uint16_t{0}, 0};
      break;
    }
    case 9: mouse(MouseProtocolMode::kPress); break;
    case 25:
      on = !on;  // set shows the cursor, reset hides it
      flag(kModeHideCursor);
      break;
    case 47:
      if (on) {
        s.enter_alternate_screen();
      } else {
        s.leave_alternate_screen(false);
      }
      break;
    case 1000: mouse(MouseProtocolMode::kPressRelease); break;
    case 1002: mouse(MouseProtocolMode::kButtonMotion); break;
    case 1003: mouse(MouseProtocolMode::kAnyMotion); break;
    case 1005: encoding(MouseProtocolEncoding::kUtf8); break;
    case 1006: encoding(MouseProtocolEncoding::kSgr); break;
    case 1049:
      if (on) {
        s.enter_alternate_screen_cleared();
      } else {
        s.leave_alternate_screen(true);
      }
      break;
    case 2004: flag(kModeBracketedPaste); break;
    default: break;
  }
}

void ScreenHandler::esc_dispatch(const VtIntermediates& intermediates, char final_byte) {
  if (!intermediates.empty()) return;  // character-set designations and the like
  switch (final_byte) {
    case '7': screen_.save_cursor(); break;
    case '8': screen_.restore_cursor(); break;
    case '=': screen_.modes |= kModeApplicationKeypad; break;
    case '>': screen_.modes &= static_cast<std::uint8_t>(~kModeApplicationKeypad); break;
    case 'M': screen_.active_grid().reverse_index(); break;
    case 'c':
      screen_.hard_reset();
      events_.bell = false;
      break;
    case 'g': events_.bell = true; break;
    default: break;
  }
}

void ScreenHandler::osc_dispatch(const OscParams& params) {
  if (params.count() != 2) return;
  const std::string_view which = params.param(0);
  if (which != "0" && which != "2") return;
  const std::string decoded = base::utf8_lossy(params.param(1));
  events_.title.assign(cut_at_char_boundary(decoded, ScreenEvents::kTitleLimit));
}

}  // namespace quillmox::terminal_screen
