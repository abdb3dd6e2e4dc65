/*
 * Compiles patterns with PCRE2 and replaces their matches in UTF-8 text. The compiled code sits
 * behind a shared pointer that copies of a Regex share, while each replacement creates its own
 * match data. PCRE2's error codes come back as failed Results with readable messages.
 */
#include "base/regex.hpp"

// Must stand before the include: it makes the plain pcre2_ names refer to the functions for 8-bit
// code units.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace quillmox::base {
namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  // A negative length means that PCRE2 has no text for the code or that the text did not fit, so
  // the number is given instead.
  if (length < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

PCRE2_SPTR units(std::string_view text) { return reinterpret_cast<PCRE2_SPTR>(text.data()); }

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  // Freeing a null pointer does nothing, so a failed compile needs no special case.
  ~Code() { pcre2_code_free(code); }
};

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(units(pattern), pattern.size(), PCRE2_UTF | PCRE2_UCP, &error, &offset,
                             nullptr);
  if (code->code == nullptr) {
    return fail("invalid pattern " + std::string(pattern) + ": " + pcre2_message(error) +
                " at offset " + std::to_string(offset));
  }
  // Without JIT support PCRE2 interprets the pattern, which gives the same matches.
  if (options.jit) (void)pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);
  return Regex(std::move(code));
}

Result<std::string> Regex::replace_all(std::string_view subject,
                                       std::string_view replacement) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  if (!match) return fail("out of memory for a match");
  // A first guess; PCRE2 tells the size it needs when that is too small.
  std::string out(subject.size() + subject.size() / 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Goes in as the buffer's capacity and comes back as the length of the result, without its
    // terminating zero.
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(code_->code, units(subject), subject.size(), 0,
                                    PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
                                    match.get(), nullptr, units(replacement), replacement.size(),
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return fail(pcre2_message(rc));
    // With the overflow option, PCRE2 reports the full size needed, including the terminating
    // zero, so the second attempt fits. A 100-byte subject starts with 189 bytes and comes here
    // only if the result needs more.
    out.resize(length);
  }
  return fail(pcre2_message(PCRE2_ERROR_NOMEMORY));
}

}  // namespace quillmox::base
