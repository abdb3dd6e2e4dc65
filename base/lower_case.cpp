/*
 * Lower-cases ASCII text byte by byte and sends other text through ICU, from UTF-8 to UTF-16,
 * through the case mapping and back. Each of the three steps runs only if the one before
 * succeeded, and convert_sized handles the output buffer for all of them.
 */
#include "base/lower_case.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"

namespace quillmox::base {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Calls an ICU conversion twice when the first guess of the output size is short.
template <class Out, class Convert>
bool convert_sized(std::vector<Out>& out, std::size_t guess, Convert convert) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(guess);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = convert(out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU still reports the full length it needs, so the second attempt has exactly
      // enough room.
      guess = static_cast<std::size_t>(length);
      continue;
    }
    if (U_FAILURE(status)) return false;
    out.resize(static_cast<std::size_t>(length));
    return true;
  }
  return false;
}

}  // namespace

std::string lower_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // The repaired text is valid UTF-8, so this recursion goes only one level deep.
  if (!is_valid_utf8(text)) return lower_case(utf8_lossy(text));
  std::vector<UChar> utf16;
  const auto length = static_cast<int32_t>(text.size());
  // UTF-16 never needs more units than UTF-8 has bytes (a four-byte sequence becomes two units),
  // so the first guess is enough.
  const bool decoded =
      convert_sized(utf16, text.size(), [&](UChar* dst, int32_t cap, UErrorCode* s) {
        int32_t written = 0;
        u_strFromUTF8(dst, cap, &written, text.data(), length, s);
        return written;
      });
  // Lower-casing can lengthen the text: U+0130 becomes i followed by U+0307. The 8 spare units
  // absorb a few such cases before a retry is needed.
  std::vector<UChar> lowered;
  const bool mapped =
      decoded &&
      convert_sized(lowered, utf16.size() + 8, [&](UChar* dst, int32_t cap, UErrorCode* s) {
        return u_strToLower(dst, cap, utf16.data(), static_cast<int32_t>(utf16.size()), "", s);
      });
  // One UTF-16 unit takes at most three bytes of UTF-8, and a surrogate pair takes four for its
  // two units.
  std::vector<char> utf8;
  const bool encoded =
      mapped && convert_sized(utf8, lowered.size() * 3, [&](char* dst, int32_t cap, UErrorCode* s) {
        int32_t written = 0;
        u_strToUTF8(dst, cap, &written, lowered.data(), static_cast<int32_t>(lowered.size()), s);
        return written;
      });
  // ICU fails only on exhausted memory or texts over 2 GiB; the text then stays as it is.
  if (!encoded) return std::string(text);
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace quillmox::base
