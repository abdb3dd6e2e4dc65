#pragma once
// Our own escape-sequence parser: the DEC/ANSI state machine (ground, escape, CSI, OSC, DCS
// passthrough, SOS/PM/APC ignore) with UTF-8 decoding. Written here rather than taken from a
// library because its bounds and its treatment of malformed input are part of the screen's
// contract.
//
// Bounds (cut, never a failure): 32 parameter values in all, each u16 saturating at 65535, an
// empty value is 0; ":" joins sub-parameters into one group. 2 intermediates, a leading private
// marker ("?", "<", "=", ">") being the first. OSC: 16 parameters split at ";", 64 KiB of string
// stored while ";" keeps being counted. DCS, SOS, PM and APC content is never stored.
//
// Choices where the state diagram leaves room:
// - UTF-8 only: a byte 0x80-0x9F on its own is malformed UTF-8 (U+FFFD), never C1. A malformed
//   sequence gives one U+FFFD per maximal invalid subpart, and the byte that broke it (ASCII, ESC,
//   a new lead byte) is then handled on its own. An incomplete character waits between feeds.
// - C0 controls inside an escape or control sequence are executed and the sequence goes on;
//   inside OSC, DCS and SOS/PM/APC strings they are ignored, except as below.
// - CAN (0x18) and SUB (0x1A) abort any sequence or string: nothing is dispatched.
// - A string (OSC, DCS, SOS/PM/APC) ends with ST (ESC \). An OSC also ends with BEL.
//   ESC followed by anything other than "\" abandons the string (an OSC is then not dispatched)
//   and starts a new escape sequence with that byte.
// - A byte 0x80-0xFF inside an escape or control sequence abandons it, and is then read as text.
// - DEL (0x7F) is ignored everywhere.
// All state, including half-read sequences and characters, survives the end of a feed.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmox::terminal_screen {

class VtParams {
 public:
  static constexpr std::size_t kMaxValues = 32;

  std::size_t group_count() const { return group_count_; }
  bool empty() const { return group_count_ == 0; }
  // The values of group g: the first is the parameter, the rest its ":" sub-parameters.
  std::span<const std::uint16_t> group(std::size_t g) const {
    if (g >= group_count_) return {};
    const std::size_t start = group_start_[g];
    const std::size_t end = g + 1 < group_count_ ? group_start_[g + 1] : value_count_;
    return {values_.data() + start, end - start};
  }
  std::size_t value_count() const { return value_count_; }

  void clear() {
    value_count_ = 0;
    group_count_ = 0;
  }
  // Parser side: values arrive one by one; `starts_group` is false after ":".
  void push(std::uint16_t value, bool starts_group);

 private:
  std::array<std::uint16_t, kMaxValues> values_{};
  std::array<std::uint8_t, kMaxValues> group_start_{};
  std::size_t value_count_ = 0;
  std::size_t group_count_ = 0;
};

struct VtIntermediates {
  static constexpr std::size_t kMaxBytes = 2;
  std::array<char, kMaxBytes> bytes{};
  std::uint8_t count = 0;

  std::string_view view() const { return {bytes.data(), count}; }
  bool empty() const { return count == 0; }
  char first() const { return count ? bytes[0] : '\0'; }
  void clear() { count = 0; }
  void push(char c) {
    if (count < kMaxBytes) bytes[count++] = c;
  }
};

class OscParams {
 public:
  static constexpr std::size_t kMaxParams = 16;
  // Every ";" counts, also past the storage cap, so a parameter-count test sees the real count.
  std::size_t count() const { return count_; }
  // Stored parameters: the first min(count, 16), cut where the stored string ends.
  std::size_t stored() const { return stored_; }
  std::string_view param(std::size_t i) const {
    return i < stored_ ? params_[i] : std::string_view();
  }

 private:
  friend class VtParser;
  std::array<std::string_view, kMaxParams> params_{};
  std::size_t stored_ = 0;
  std::size_t count_ = 0;
};

class VtHandler {
 public:
  virtual ~VtHandler() = default;
  virtual void print(char32_t c) = 0;
  // A run of printable ASCII (0x20-0x7E); must equal print of each byte.
  virtual void print_ascii(std::string_view text) = 0;
  // Offered the text at the start of `text` (which starts with printable ASCII or a byte
  // 0x80-0xFF): prints the printable ASCII and whole, well-formed UTF-8 characters it takes from
  // the start,
  // exactly as print_ascii and print of each would, and returns how many bytes it took. It may
  // also take whole plain control sequences (read_plain_csi) and the controls CR and LF between
  // them, doing what csi_plain and execute do with each. What it leaves the parser reads on its
  // own.
  virtual std::size_t print_text(std::span<const std::uint8_t>) { return 0; }
  virtual void execute(std::uint8_t control) = 0;
  virtual void csi_dispatch(const VtParams& params, const VtIntermediates& intermediates,
                            char final_byte) = 0;
  // At most this many parameters in a sequence offered to csi_plain.
  static constexpr std::size_t kMaxPlainValues = 16;
  // A control sequence of the plainest shape, whole in one feed: no private marker, intermediate
  // or ":" sub-parameter, at most kMaxPlainValues parameters, each as in VtParams (an empty one
  // is 0, a value saturates at 65535), no values when there are no parameter bytes. Must do what
  // csi_dispatch does with the same parameters in groups of one; unless overridden, calls it.
  virtual void csi_plain(std::span<const std::uint16_t> values, char final_byte);
  virtual void esc_dispatch(const VtIntermediates& intermediates, char final_byte) = 0;
  virtual void osc_dispatch(const OscParams& params) = 0;
  virtual void dcs_hook(const VtParams&, const VtIntermediates&, char) {}
  virtual void dcs_put(std::uint8_t) {}
  virtual void dcs_unhook() {}
};

// Whether `b` ends a control sequence.
inline bool is_final_byte(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }

// The values of a control sequence of the shape VtHandler::csi_plain takes.
using PlainValues = std::array<std::uint16_t, VtHandler::kMaxPlainValues>;

// Such a sequence read whole from a buffer: its length (0 when it is not one), final byte and
// value count. Returned rather than stored beside the values, so it stays in registers.
struct PlainCsi {
  std::size_t len = 0;
  std::size_t count = 0;
  char final_byte = 0;
};

// The plain control sequence whole in the n bytes at p (an ESC), its values read into `values`;
// len 0 when what starts there is not one (another shape, more values, cut by the end). Inline:
// the parser and a handler reading the sequences between its text runs take it in their loops.
inline PlainCsi read_plain_csi(const std::uint8_t* p, std::size_t n, PlainValues& values) {
  if (n < 3 || p[1] != '[') return {};
  std::size_t count = 0;
  std::uint32_t value = 0;
  std::size_t k = 2;
  for (; k < n; ++k) {
    const std::uint32_t digit = p[k] - std::uint32_t{'0'};
    if (digit < 10) {
      value = std::min<std::uint32_t>(value * 10 + digit, 65535);
    } else if (p[k] == ';') {
      if (count + 1 == values.size()) return {};  // the value after this one would not fit
      values[count++] = static_cast<std::uint16_t>(value);
      value = 0;
    } else {
      break;
    }
  }
  if (k == n || !is_final_byte(p[k])) return {};                   // no final byte
  if (k > 2) values[count++] = static_cast<std::uint16_t>(value);  // a parameter byte was read
  return {k + 1, count, static_cast<char>(p[k])};
}

class VtParser {
 public:
  static constexpr std::size_t kOscLimit = 64 * 1024;

  void feed(std::span<const std::uint8_t> bytes, VtHandler& handler);
  void feed(std::string_view bytes, VtHandler& handler) {
    feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), handler);
  }

 private:
  enum class State : std::uint8_t {
    kGround,
    kEscape,
    kEscapeIntermediate,
    kCsiEntry,
    kCsiParam,
    kCsiIntermediate,
    kCsiIgnore,
    kDcsEntry,
    kDcsParam,
    kDcsIntermediate,
    kDcsPassthrough,
    kDcsIgnore,
    kOscString,
    kSosPmApcString,
  };
  enum class StringKind : std::uint8_t { kNone, kOsc, kDcs, kIgnored };

  std::size_t csi_run(const std::uint8_t* p, std::size_t n, VtHandler& handler);
  static std::size_t plain_csi_run(const std::uint8_t* p, std::size_t n, VtHandler& handler);
  void utf8_byte(std::uint8_t b, VtHandler& handler);
  void flush_utf8(VtHandler& handler);
  void step(std::uint8_t b, VtHandler& handler);
  void enter_escape();
  void clear_sequence();
  void param_byte(std::uint8_t b);
  void finish_params();
  void osc_start();
  void osc_put(std::uint8_t b);
  void osc_dispatch(VtHandler& handler);
  void finish_pending_string(bool terminated, VtHandler& handler);
  void abort_sequence(VtHandler& handler);
  void csi_byte(std::uint8_t b, VtHandler& handler);
  void dcs_header_byte(std::uint8_t b, VtHandler& handler);

  State state_ = State::kGround;
  // ESC seen inside a string: "\" completes ST, anything else abandons the string.
  StringKind pending_string_ = StringKind::kNone;

  // UTF-8 decoding.
  char32_t utf8_value_ = 0;
  std::uint8_t utf8_needed_ = 0;
  std::uint8_t utf8_seen_ = 0;
  std::uint8_t utf8_lower_ = 0x80;
  std::uint8_t utf8_upper_ = 0xBF;

  // Escape and control sequences.
  VtParams params_;
  VtIntermediates intermediates_;
  std::uint32_t current_value_ = 0;
  bool param_started_ = false;
  bool next_starts_group_ = true;

  // OSC.
  std::string osc_;
  std::array<std::size_t, OscParams::kMaxParams> osc_starts_{};
  std::array<std::size_t, OscParams::kMaxParams> osc_ends_{};
  std::size_t osc_param_count_ = 1;
  OscParams osc_params_;
};

}  // namespace quillmox::terminal_screen
