#pragma once
// One screen position: UTF-8 text, packed flags and drawing attributes, 16 bytes.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quillmox::terminal_screen {

struct CellColor {
  enum class Kind : std::uint8_t { kDefaultColor = 0, kIndexed, kRgb };
  Kind kind = Kind::kDefaultColor;
  // indexed: r holds the palette index; rgb: all three components.
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr CellColor make_default() { return {}; }
  static constexpr CellColor make_indexed(std::uint8_t index) {
    return {Kind::kIndexed, index, 0, 0};
  }
  static constexpr CellColor make_rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return {Kind::kRgb, red, green, blue};
  }
  std::uint8_t index() const { return r; }

  friend constexpr bool operator==(const CellColor& a, const CellColor& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Kind::kDefaultColor: return true;
      case Kind::kIndexed: return a.r == b.r;
      case Kind::kRgb: return a.r == b.r && a.g == b.g && a.b == b.b;
    }
    return false;
  }
};

// Mode bits of TextAttrs.
inline constexpr std::uint8_t kModeIntensityMask = 0x03;
inline constexpr std::uint8_t kModeBold = 0x01;
inline constexpr std::uint8_t kModeDim = 0x02;
inline constexpr std::uint8_t kModeItalic = 0x04;
inline constexpr std::uint8_t kModeUnderline = 0x08;
inline constexpr std::uint8_t kModeInverse = 0x10;

struct TextAttrs {
  CellColor fgcolor;
  CellColor bgcolor;
  std::uint8_t mode = 0;

  bool is_bold() const { return (mode & kModeIntensityMask) == kModeBold; }
  bool is_dim() const { return (mode & kModeIntensityMask) == kModeDim; }
  void set_intensity(std::uint8_t intensity) {
    mode = static_cast<std::uint8_t>((mode & ~kModeIntensityMask) | intensity);
  }
  friend constexpr bool operator==(const TextAttrs&, const TextAttrs&) = default;
};

// Encodes a scalar value into `out`, returning the byte count (1 to 4).
inline std::uint8_t encode_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// A screen position in 16 bytes: the text inline when it is at most 6 bytes (any one character,
// most characters with a mark), else the index of its slot in the row's cluster table; packed
// length and flags; attributes. Bytes past the text are always zero, so equal cells have equal
// bytes.
class Cell {
 public:
  static constexpr std::size_t kInlineCapacity = 6;
  // Combining characters are refused from this length on, so the text never exceeds 21 bytes.
  static constexpr std::uint8_t kAppendLimit = 18;
  static constexpr std::size_t kTextLimit = 21;
  static constexpr std::uint8_t kLenMask = 0x07;
  // The length bits of a cell whose text is in its row's cluster table.
  static constexpr std::uint8_t kClusterLen = 0x07;
  static constexpr std::uint8_t kContinuationFlag = 0x40;
  static constexpr std::uint8_t kWideFlag = 0x80;

  std::array<char, kInlineCapacity> contents{};
  std::uint8_t len = 0;
  TextAttrs attrs;

  bool has_contents() const { return (len & kLenMask) != 0; }
  bool is_cluster() const { return (len & kLenMask) == kClusterLen; }
  bool is_wide() const { return (len & kWideFlag) != 0; }
  bool is_continuation() const { return (len & kContinuationFlag) != 0; }
  // The text of a cell that is not a cluster (a row's `text` reads any cell).
  std::string_view inline_text() const {
    return {contents.data(), is_cluster() ? 0 : static_cast<std::size_t>(len & kLenMask)};
  }
  std::uint32_t cluster_slot() const {
    std::uint32_t slot = 0;
    std::memcpy(&slot, contents.data(), sizeof slot);
    return slot;
  }

  void set_wide(bool on) {
    len = static_cast<std::uint8_t>(on ? (len | kWideFlag) : (len & ~kWideFlag));
  }
  void set_continuation(bool on) {
    len = static_cast<std::uint8_t>(on ? (len | kContinuationFlag) : (len & ~kContinuationFlag));
  }

  // Content becomes exactly `c`, wide when `wide`, never a continuation.
  void set(char32_t c, bool wide, const TextAttrs& pen) {
    contents = {};
    len = encode_utf8(c, contents.data());
    set_wide(wide);
    attrs = pen;
  }
  // set, from the character's UTF-8 form (1 to 4 bytes).
  void set_text(std::string_view utf8, bool wide, const TextAttrs& pen) {
    contents = {};
    for (std::size_t k = 0; k < utf8.size(); ++k) contents[k] = utf8[k];  // no call for 4 bytes
    len = static_cast<std::uint8_t>(utf8.size());
    set_wide(wide);
    attrs = pen;
  }
  // The printable-ASCII form of set, for the text fast path.
  void set_ascii(char c, const TextAttrs& pen) {
    contents = {c};
    len = 1;
    attrs = pen;
  }
  void clear(const TextAttrs& pen) {
    contents = {};
    len = 0;
    attrs = pen;
  }
  // The text becomes `text` (at most inline_capacity bytes), flags and attributes kept.
  void set_inline_text(std::string_view text) {
    contents = {};
    std::memcpy(contents.data(), text.data(), text.size());
    len = static_cast<std::uint8_t>((len & ~kLenMask) | text.size());
  }
  // The text becomes the row's cluster in `slot`, flags and attributes kept.
  void set_cluster_slot(std::uint32_t slot) {
    contents = {};
    std::memcpy(contents.data(), &slot, sizeof slot);
    len = static_cast<std::uint8_t>(len | kClusterLen);
  }

  // Equal to the default cell: empty, no flags, default attributes.
  bool is_default() const {
    // One test of the four bytes that matter (default colour kinds are 0), for the capture scan.
    return (len | attrs.mode | static_cast<std::uint8_t>(attrs.fgcolor.kind) |
            static_cast<std::uint8_t>(attrs.bgcolor.kind)) == 0;
  }
};

// Cells are equal when their len bytes, attributes and used content bytes match; two clusters
// compare their slots (a row compares their texts).
inline bool operator==(const Cell& a, const Cell& b) {
  if (a.len != b.len || !(a.attrs == b.attrs)) return false;
  const std::size_t used = a.is_cluster() ? sizeof(std::uint32_t) : a.len & Cell::kLenMask;
  return std::memcmp(a.contents.data(), b.contents.data(), used) == 0;
}

}  // namespace quillmox::terminal_screen
