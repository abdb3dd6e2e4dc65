#pragma once
// Perl-style patterns on UTF-8 text through PCRE2: Unicode `\d \s \b` (UTF and UCP), leftmost-
// first matching, every non-overlapping match replaced. std::regex has neither the Unicode
// classes nor the speed.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmox::base {

struct RegexOptions {
  bool jit = true;  // compile to machine code where PCRE2 can
};

class Regex {
 public:
  // "invalid pattern {pattern}: {PCRE2's message} at offset {n}".
  static Result<Regex> compile(std::string_view pattern, RegexOptions options = {});

  // Every match in `subject` replaced by `replacement`, where "$1" stands for group 1 and "$$"
  // for "$". A subject that is not valid UTF-8 is an error.
  Result<std::string> replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;  // compiled once, shared by copies, read-only
};

}  // namespace quillmox::base
