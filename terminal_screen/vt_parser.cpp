#include "terminal_screen/vt_parser.hpp"

#include <algorithm>
#include <utility>

#include "terminal_screen/utf8_scan.hpp"

namespace quillmox::terminal_screen {
namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1A;
constexpr std::uint8_t kDel = 0x7F;
constexpr char32_t kReplacement = 0xFFFD;
constexpr std::size_t kNpos = static_cast<std::size_t>(-1);

bool is_c0(std::uint8_t b) { return b < 0x20; }
bool is_intermediate(std::uint8_t b) { return b >= 0x20 && b <= 0x2F; }
bool is_param(std::uint8_t b) { return (b >= '0' && b <= '9') || b == ':' || b == ';'; }
bool is_private_marker(std::uint8_t b) { return b >= 0x3C && b <= 0x3F; }

}  // namespace

// --- parameters ---------------------------------------------------------------------------------

void VtParams::push(std::uint16_t value, bool starts_group) {
  if (value_count_ == kMaxValues) return;  // still dispatched, with the first 32 values
  if (starts_group || group_count_ == 0)
    group_start_[group_count_++] = static_cast<std::uint8_t>(value_count_);
  values_[value_count_++] = value;
}

void VtHandler::csi_plain(std::span<const std::uint16_t> values, char final_byte) {
  VtParams params;
  for (const std::uint16_t value : values) params.push(value, true);
  csi_dispatch(params, VtIntermediates{}, final_byte);
}

void VtParser::clear_sequence() {
  params_.clear();
  intermediates_.clear();
  current_value_ = 0;
  param_started_ = false;
  next_starts_group_ = true;
}

void VtParser::param_byte(std::uint8_t b) {
  param_started_ = true;
  if (b >= '0' && b <= '9') {
    current_value_ = std::min<std::uint32_t>(current_value_ * 10 + (b - '0'), 65535);
    return;
  }
  params_.push(static_cast<std::uint16_t>(current_value_), next_starts_group_);
  current_value_ = 0;
  next_starts_group_ = b == ';';
}

void VtParser::finish_params() {
  if (param_started_) params_.push(static_cast<std::uint16_t>(current_value_), next_starts_group_);
  param_started_ = false;
}

// --- UTF-8 --------------------------------------------------------------------------------------

void VtParser::flush_utf8(VtHandler& handler) {
  utf8_needed_ = 0;
  utf8_seen_ = 0;
  utf8_lower_ = 0x80;
  utf8_upper_ = 0xBF;
  handler.print(kReplacement);
}

// A lead byte (or a stray one); the continuation bytes are taken in step().
void VtParser::utf8_byte(std::uint8_t b, VtHandler& handler) {
  utf8_lower_ = 0x80;
  utf8_upper_ = 0xBF;
  utf8_seen_ = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    utf8_needed_ = 1;
    utf8_value_ = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_needed_ = 2;
    utf8_value_ = b & 0x0F;
    if (b == 0xE0) utf8_lower_ = 0xA0;
    if (b == 0xED) utf8_upper_ = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8_needed_ = 3;
    utf8_value_ = b & 0x07;
    if (b == 0xF0) utf8_lower_ = 0x90;
    if (b == 0xF4) utf8_upper_ = 0x8F;  // nothing above U+10FFFF
  } else {
    handler.print(kReplacement);  // 0x80-0xC1 (C1 bytes included) and 0xF5-0xFF
  }
}

// --- strings ------------------------------------------------------------------------------------

void VtParser::osc_start() {
  osc_.clear();
  osc_param_count_ = 1;
  osc_starts_[0] = 0;
  osc_ends_[0] = kNpos;
}

void VtParser::osc_put(std::uint8_t b) {
  if (b == ';') {
    const std::size_t ending = osc_param_count_ - 1;
    if (ending < OscParams::kMaxParams && osc_ends_[ending] == kNpos)
      osc_ends_[ending] = osc_.size();
    ++osc_param_count_;
    const std::size_t starting = osc_param_count_ - 1;
    if (starting < OscParams::kMaxParams) {
      osc_starts_[starting] = osc_.size() < kOscLimit ? osc_.size() + 1 : kNpos;
      osc_ends_[starting] = kNpos;
    }
  }
  if (osc_.size() < kOscLimit) osc_.push_back(static_cast<char>(b));
}

void VtParser::osc_dispatch(VtHandler& handler) {
  OscParams& out = osc_params_;
  out.count_ = osc_param_count_;
  out.stored_ = 0;
  const std::size_t n = std::min(osc_param_count_, OscParams::kMaxParams);
  for (std::size_t i = 0; i < n && osc_starts_[i] != kNpos; ++i) {
    const std::size_t start = std::min(osc_starts_[i], osc_.size());
    const std::size_t end = osc_ends_[i] == kNpos ? osc_.size() : osc_ends_[i];
    out.params_[i] = std::string_view(osc_).substr(start, end - start);
    out.stored_ = i + 1;
  }
  handler.osc_dispatch(out);
}

void VtParser::finish_pending_string(bool terminated, VtHandler& handler) {
  const StringKind kind = std::exchange(pending_string_, StringKind::kNone);
  if (kind == StringKind::kOsc && terminated) osc_dispatch(handler);
  if (kind == StringKind::kDcs) handler.dcs_unhook();
}

void VtParser::abort_sequence(VtHandler& handler) {
  if (state_ == State::kDcsPassthrough) handler.dcs_unhook();
  finish_pending_string(false, handler);
  state_ = State::kGround;
}

void VtParser::enter_escape() {
  clear_sequence();
  state_ = State::kEscape;
}

// --- the state machine --------------------------------------------------------------------------

void VtParser::feed(std::span<const std::uint8_t> bytes, VtHandler& handler) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (state_ == State::kGround && utf8_needed_ == 0) {
      // Dispatched on the first byte: a sequence, a control and text each start with bytes of
      // their own, so no path tests for another's.
      const std::uint8_t b = p[i];
      if (b == kEsc) {
        // The plain shape first, without csi_run's general reading around it.
        if (const std::size_t len = plain_csi_run(p + i, n - i, handler)) {
          i += len;
          continue;
        }
        if (const std::size_t len = csi_run(p + i, n - i, handler)) {
          i += len;
          continue;
        }
      } else if (is_c0(b)) {
        handler.execute(b);  // as step() would in the ground state
        ++i;
        continue;
      } else if (b != kDel) {
        const std::size_t ascii_end = b < 0x80 ? i + printable_ascii_prefix(p + i, n - i) : i;
        // Text with a multi-byte character or a sequence after it goes to the handler's own text
        // path first, as far as it takes it: one call for the runs and the colours between them.
        // ASCII alone is printed as ASCII, which costs less.
        const bool more = ascii_end < n && (p[ascii_end] >= 0x80 || p[ascii_end] == kEsc);
        if (more) {
          if (const std::size_t taken = handler.print_text(std::span(p + i, n - i))) {
            i += taken;
            continue;
          }
        }
        if (ascii_end > i) {
          handler.print_ascii(
              std::string_view(reinterpret_cast<const char*>(p + i), ascii_end - i));
          i = ascii_end;
          continue;
        }
        // A whole, well-formed character in the buffer is decoded at once; anything else
        // (malformed, or cut by the end of the feed) goes byte by byte through step().
        if (const std::size_t len = whole_utf8_char(p + i, n - i)) {
          handler.print(decode_whole_utf8(p + i, len));
          i += len;
          continue;
        }
      }
    }
    step(p[i++], handler);
  }
}

// A whole control sequence of the common shape (ESC [, an optional private marker, parameters,
// the final byte) in the buffer is dispatched at once, as step() would dispatch it; anything
// else (intermediates, controls inside, a sequence cut by the end of the feed) returns 0 and
// goes through step() from its ESC.
std::size_t VtParser::csi_run(const std::uint8_t* p, std::size_t n, VtHandler& handler) {
  if (n < 3 || p[1] != '[') return 0;
  clear_sequence();
  std::size_t k = 2;
  if (is_private_marker(p[k])) intermediates_.push(static_cast<char>(p[k++]));
  // param_byte and finish_params over locals: nothing is stored per byte. A sequence that is not
  // taken here is read again by step() from its ESC, which clears what was pushed.
  std::uint32_t value = 0;
  bool started = false;
  bool starts_group = true;
  for (; k < n; ++k) {
    const std::uint8_t b = p[k];
    if (b >= '0' && b <= '9') {
      value = std::min<std::uint32_t>(value * 10 + (b - '0'), 65535);
    } else if (b == ';' || b == ':') {
      params_.push(static_cast<std::uint16_t>(value), starts_group);
      value = 0;
      starts_group = b == ';';
    } else {
      break;
    }
    started = true;
  }
  if (k == n || !is_final_byte(p[k])) return 0;
  if (started) params_.push(static_cast<std::uint16_t>(value), starts_group);
  handler.csi_dispatch(params_, intermediates_, static_cast<char>(p[k]));
  return k + 1;
}

// The commonest sequences (SGR, cursor moves, erases) have only plain values: read into a local
// array and handed over without the general parameter list. Anything else returns 0 for
// csi_run's general reading.
std::size_t VtParser::plain_csi_run(const std::uint8_t* p, std::size_t n, VtHandler& handler) {
  PlainValues values;
  const PlainCsi csi = read_plain_csi(p, n, values);
  if (csi.len != 0) handler.csi_plain(std::span(values.data(), csi.count), csi.final_byte);
  return csi.len;
}

void VtParser::step(std::uint8_t b, VtHandler& handler) {
  if (state_ == State::kGround) {
    if (utf8_needed_ != 0) {
      if (b >= utf8_lower_ && b <= utf8_upper_) {
        utf8_lower_ = 0x80;
        utf8_upper_ = 0xBF;
        utf8_value_ = (utf8_value_ << 6) | (b & 0x3F);
        if (++utf8_seen_ == utf8_needed_) {
          utf8_needed_ = 0;
          handler.print(utf8_value_);
        }
        return;
      }
      flush_utf8(handler);  // and the byte that broke the character is read on its own
    }
    if (b >= 0x80) {
      utf8_byte(b, handler);
    } else if (b == kEsc) {
      enter_escape();
    } else if (is_c0(b)) {
      handler.execute(b);
    } else if (b != kDel) {
      const char c = static_cast<char>(b);
      handler.print_ascii(std::string_view(&c, 1));
    }
    return;
  }

  if (state_ == State::kEscape && pending_string_ != StringKind::kNone) {
    const bool terminated = b == '\\';
    finish_pending_string(terminated, handler);
    if (terminated) {
      state_ = State::kGround;
      return;
    }
  }
  if (b == kCan || b == kSub) {
    abort_sequence(handler);
    return;
  }
  if (b == kEsc) {
    switch (state_) {
      case State::kOscString: pending_string_ = StringKind::kOsc; break;
      case State::kDcsPassthrough: pending_string_ = StringKind::kDcs; break;
      case State::kDcsIgnore:
      case State::kSosPmApcString: pending_string_ = StringKind::kIgnored; break;
      default: pending_string_ = StringKind::kNone; break;
    }
    enter_escape();
    return;
  }
  if (b == kDel) return;

  switch (state_) {
    case State::kGround: break;
    case State::kEscape:
    case State::kEscapeIntermediate:
      if (b >= 0x80) {
        state_ = State::kGround;
        step(b, handler);
      } else if (is_c0(b)) {
        handler.execute(b);
      } else if (is_intermediate(b)) {
        intermediates_.push(static_cast<char>(b));
        state_ = State::kEscapeIntermediate;
      } else if (state_ == State::kEscape && b == '[') {
        state_ = State::kCsiEntry;
      } else if (state_ == State::kEscape && b == ']') {
        osc_start();
        state_ = State::kOscString;
      } else if (state_ == State::kEscape && b == 'P') {
        state_ = State::kDcsEntry;
      } else if (state_ == State::kEscape && (b == 'X' || b == '^' || b == '_')) {
        state_ = State::kSosPmApcString;
      } else {
        handler.esc_dispatch(intermediates_, static_cast<char>(b));
        state_ = State::kGround;
      }
      break;
    case State::kCsiEntry:
    case State::kCsiParam:
    case State::kCsiIntermediate:
    case State::kCsiIgnore: csi_byte(b, handler); break;
    case State::kDcsEntry:
    case State::kDcsParam:
    case State::kDcsIntermediate: dcs_header_byte(b, handler); break;
    case State::kDcsPassthrough: handler.dcs_put(b); break;
    case State::kDcsIgnore:
    case State::kSosPmApcString: break;
    case State::kOscString:
      if (b == kBel) {
        osc_dispatch(handler);
        state_ = State::kGround;
      } else if (!is_c0(b)) {
        osc_put(b);
      }
      break;
  }
}

void VtParser::csi_byte(std::uint8_t b, VtHandler& handler) {
  if (b >= 0x80) {
    state_ = State::kGround;
    step(b, handler);
    return;
  }
  if (is_c0(b)) {
    handler.execute(b);
    return;
  }
  if (state_ == State::kCsiIgnore) {
    if (is_final_byte(b)) state_ = State::kGround;
    return;
  }
  if (is_final_byte(b)) {
    finish_params();
    handler.csi_dispatch(params_, intermediates_, static_cast<char>(b));
    state_ = State::kGround;
  } else if (is_intermediate(b)) {
    intermediates_.push(static_cast<char>(b));
    state_ = State::kCsiIntermediate;
  } else if (state_ == State::kCsiIntermediate) {
    state_ = State::kCsiIgnore;  // parameter bytes after an intermediate
  } else if (is_param(b)) {
    param_byte(b);
    state_ = State::kCsiParam;
  } else if (state_ == State::kCsiEntry && is_private_marker(b)) {
    intermediates_.push(static_cast<char>(b));
    state_ = State::kCsiParam;
  } else {
    state_ = State::kCsiIgnore;  // a private marker after parameters
  }
}

void VtParser::dcs_header_byte(std::uint8_t b, VtHandler& handler) {
  if (b >= 0x80) {
    state_ = State::kGround;
    step(b, handler);
    return;
  }
  if (is_c0(b)) return;
  if (is_final_byte(b)) {
    finish_params();
    handler.dcs_hook(params_, intermediates_, static_cast<char>(b));
    state_ = State::kDcsPassthrough;
  } else if (is_intermediate(b)) {
    intermediates_.push(static_cast<char>(b));
    state_ = State::kDcsIntermediate;
  } else if (state_ == State::kDcsIntermediate) {
    state_ = State::kDcsIgnore;
  } else if (is_param(b)) {
    param_byte(b);
    state_ = State::kDcsParam;
  } else if (state_ == State::kDcsEntry && is_private_marker(b)) {
    intermediates_.push(static_cast<char>(b));
    state_ = State::kDcsParam;
  } else {
    state_ = State::kDcsIgnore;
  }
}

}  // namespace quillmox::terminal_screen
