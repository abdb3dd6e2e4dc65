/*
 * Splits local input into keys for the agent and a count of Ctrl+G presses, dropping terminal
 * responses, and separately follows the agent's output to learn which mouse reports it asked for.
 * Both scanners keep an unfinished sequence in a `carry` and put it before the next chunk, so each
 * stream needs its own state object and its chunks in order. Input is held only up to a bound;
 * past that the held bytes go to the agent, and OversizeSequence follows the rest of the sequence
 * through later chunks.
 */
#include "relay_child/console/input_filter.hpp"

#include <algorithm>

namespace quillmox::relay_child {
namespace {

// True for empty text, so callers that need parameters test for that first.
bool all_in(std::string_view text, std::string_view allowed_non_digits) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || allowed_non_digits.find(c) != std::string_view::npos;
  });
}

// Focus events and the terminal's reports to queries nobody here asked.
bool is_terminal_response(std::string_view seq) {
  if (seq == "\x1b[I" || seq == "\x1b[O") return true;
  const char final_byte = seq.back();
  // The caller passes a complete CSI of at least three bytes, so the subtraction cannot wrap. ESC
  // [?1;2c gives "?1;2".
  const std::string_view params = seq.substr(2, seq.size() - 3);
  const char first = params.empty() ? '\0' : params.front();
  switch (final_byte) {
    case 'c': return first == '>' || first == '?';
    case 't': return !params.empty() && all_in(params, ";");
    case 'x': return !params.empty() && all_in(params, " !\"$';>?");
    case 'y': return first == '?';
    default: return false;
  }
}

bool is_control_string_introducer(char c) { return c == 'P' || c == ']' || c == '^' || c == '_'; }

}  // namespace

// At least 2, so that a lone final ESC, held without a check, is still shorter than the bound.
InputFilter::InputFilter(std::size_t max_held) : max_held_(std::max<std::size_t>(max_held, 2)) {}

FilteredInput filter_local_input(InputFilter& filter, std::string_view chunk) {
  FilteredInput out;
  out.keys.reserve(filter.carry.size() + chunk.size());
  // Bytes that continue an oversize sequence go out before the scan, where a BEL ending the string
  // would count as Ctrl+G. The carry is empty while such a sequence is open, so no held byte is
  // overtaken.
  const std::size_t streamed = filter.oversize_.consume(chunk);
  out.keys.append(chunk.substr(0, streamed));
  chunk.remove_prefix(streamed);
  std::string joined = std::move(filter.carry);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  filter.carry.clear();
  joined.append(chunk);
  const std::string_view data = joined;

  // Held while shorter than the bound; a longer tail goes to the agent as it is.
  auto hold = [&](std::size_t from) {
    if (data.size() - from < filter.max_held_) {
      filter.carry.assign(data.substr(from));
      return true;
    }
    out.keys.append(data.substr(from));
    return false;
  };

  std::size_t i = 0;
  while (i < data.size()) {
    const char c = data[i];
    // Ctrl+G arrives as BEL. One that ends a complete control string is skipped with that string
    // below and not counted.
    if (c == kBel) {
      ++out.ctrl_g_count;
      ++i;
      continue;
    }
    if (c != kEsc) {
      std::size_t run_end = i + 1;
      while (run_end < data.size() && data[run_end] != kEsc && data[run_end] != kBel) ++run_end;
      out.keys.append(data.substr(i, run_end - i));
      i = run_end;
      continue;
    }
    if (i + 1 == data.size()) {
      filter.carry.assign(data.substr(i));
      break;
    }
    std::size_t end = std::string_view::npos;
    const char kind = data[i + 1];
    if (is_control_string_introducer(kind)) {
      bool trailing_esc = false;
      end = find_string_end(data, i + 2, trailing_esc);
      if (end == std::string_view::npos) {
        if (!hold(i)) filter.oversize_.start_string(trailing_esc);
        break;
      }
    } else if (kind == '[') {
      end = find_csi_final(data, i + 2);
      if (end == std::string_view::npos) {
        if (!hold(i)) filter.oversize_.start_csi();
        break;
      }
    } else {
      // Passes on just the ESC and scans the next byte afresh, so a sequence or a Ctrl+G right
      // after it is still recognised.
      out.keys += kEsc;
      ++i;
      continue;
    }
    const std::string_view seq = data.substr(i, end + 1 - i);
    // An arrow key such as ESC [A is passed on, while a response or a control string is dropped.
    // Anything over the bound is passed on even when it arrived whole, as a long unfinished tail
    // is.
    if (seq.size() > filter.max_held_ || (kind == '[' && !is_terminal_response(seq)))
      out.keys.append(seq);
    i = end + 1;
  }
  return out;
}

std::string_view to_string(MouseReportEncoding encoding) {
  switch (encoding) {
    case MouseReportEncoding::kDisabled: return "Disabled";
    case MouseReportEncoding::kSgr: return "Sgr";
    case MouseReportEncoding::kUrxvt: return "Urxvt";
    case MouseReportEncoding::kX10: return "X10";
  }
  return "Disabled";
}

namespace {

void apply_mouse_mode(MouseModes& modes, std::string_view params, bool value) {
  std::size_t start = 0;
  while (start <= params.size()) {
    std::size_t cut = params.find(';', start);
    if (cut == std::string_view::npos) cut = params.size();
    const std::string_view p = params.substr(start, cut - start);
    // One flag stands for four modes, so resetting any of them clears it. "1000;1006" with 'h'
    // sets both tracking and sgr.
    if (p == "9" || p == "1000" || p == "1002" || p == "1003") modes.tracking = value;
    if (p == "1006" || p == "1016") modes.sgr = value;
    if (p == "1015") modes.urxvt = value;
    start = cut + 1;
  }
}

}  // namespace

void track_mouse_modes(MouseModes& modes, std::string_view output) {
  std::string joined = std::move(modes.carry);
  modes.carry.clear();
  joined.append(output);
  const std::string_view data = joined;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != kEsc) continue;
    // Fewer than three bytes cannot yet show whether this is ESC [ ?, so they wait for more
    // output.
    if (data.size() - i < 3) {
      modes.carry.assign(data.substr(i));
      return;
    }
    if (data[i + 1] != '[' || data[i + 2] != '?') continue;
    const std::size_t end = find_csi_final(data, i + 3);
    if (end == std::string_view::npos) {
      // The limit covers the whole sequence, earlier carry included. A longer one is dropped, and
      // its later bytes are scanned as ordinary output.
      if (data.size() - i <= kMouseCarryLimit) modes.carry.assign(data.substr(i));
      return;
    }
    if (data[end] == 'h' || data[end] == 'l')
      apply_mouse_mode(modes, data.substr(i + 3, end - i - 3), data[end] == 'h');
    // Stops on the final byte; the loop's increment steps past it.
    i = end;
  }
}

// When several encodings are set, SGR wins over urxvt; tracking with neither means X10.
MouseReportEncoding mouse_report_encoding(const MouseModes& modes) {
  if (!modes.tracking) return MouseReportEncoding::kDisabled;
  if (modes.sgr) return MouseReportEncoding::kSgr;
  if (modes.urxvt) return MouseReportEncoding::kUrxvt;
  return MouseReportEncoding::kX10;
}

MouseReportEncoding mouse_report_encoding(MouseModeCell& mouse_mode_state) {
  auto guard = mouse_mode_state.lock();
  if (!guard) return MouseReportEncoding::kSgr;
  return mouse_report_encoding(**guard);
}

}  // namespace quillmox::relay_child
