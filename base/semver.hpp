#pragma once
// Semantic Versioning 2.0.0 texts and their order, with build metadata as the last tiebreak.
// Our own: a small grammar whose exact acceptance decides compatibility verdicts.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmox::base {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"
};

// Exactly MAJOR.MINOR.PATCH[-PRE][+BUILD]: no leading zeros in the numbers or in numeric
// pre-release identifiers, no empty identifier, nothing before or after; a number above
// 2^64 - 1 does not parse.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: major, minor, patch; a release above its pre-releases; pre-release identifiers one
// by one (numeric ones by value and below alphanumeric ones, which compare in ASCII order; a
// shorter list below a longer one it begins). Only when all that is equal: no build below a build,
// build identifiers compared the same way.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace quillmox::base
