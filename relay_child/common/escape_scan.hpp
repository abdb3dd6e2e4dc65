#pragma once
// Finding where CSI sequences and control strings end, shared by the byte filters, and following
// a sequence that outgrew the held bound to its end while its bytes pass through.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmox::relay_child {

inline constexpr char kEsc = 0x1b;
inline constexpr char kBel = 0x07;

// An unterminated sequence is held back at most this long; a longer one passes through as text,
// so one runaway string cannot stall a stream.
inline constexpr std::size_t kMaxHeldSequence = 64 * 1024;

constexpr bool is_csi_final(char c) { return c >= 0x40 && c <= 0x7e; }

// The index of the first final byte at or after `from`, or npos.
std::size_t find_csi_final(std::string_view data, std::size_t from);

// The index of the last byte of the BEL or ESC "\" that ends a control string scanned from
// `from`, or npos; then `trailing_esc` tells whether the data ended on an ESC that may begin ST.
std::size_t find_string_end(std::string_view data, std::size_t from, bool& trailing_esc);

class OversizeSequence {
 public:
  enum class Kind : std::uint8_t { kNone, kCsi, kString, kStringAfterEsc };

  bool active() const { return kind_ != Kind::kNone; }
  void start_csi() { kind_ = Kind::kCsi; }
  void start_string(bool trailing_esc) {
    kind_ = trailing_esc ? Kind::kStringAfterEsc : Kind::kString;
  }

  // How many leading bytes of `chunk` still belong to the sequence; ends it when its end is among
  // them.
  std::size_t consume(std::string_view chunk);

 private:
  Kind kind_ = Kind::kNone;
};

}  // namespace quillmox::relay_child
