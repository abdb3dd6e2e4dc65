/*
 * Checks a strict semantic version parser and the ordering built on it. Fixed tables cover the
 * grammar and a chain of ascending versions, and random pairs are then compared with the answers
 * of npm's semver, run through node. Both ordering tests go through compare_texts, which parses
 * two texts and reduces the result to -1, 0 or 1.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/semver.hpp"

namespace quillmox::base {
namespace {

int sign(std::strong_ordering order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

// Returns 2 when either text does not parse, a value no ordering gives, so the caller's comparison
// fails as well.
int compare_texts(const std::string& a, const std::string& b) {
  auto va = parse_semver(a), vb = parse_semver(b);
  EXPECT_TRUE(va && vb) << a << " " << b;
  return va && vb ? sign(compare_semver(*va, *vb)) : 2;
}

TEST(SemVer, AcceptsOnlyTheStrictGrammar) {
  // Leading zeros are refused in the release numbers and in numeric pre-release identifiers, but
  // build metadata may have them, as in build.001. Release numbers must fit 64 bits:
  // 18446744073709551615 is accepted and one more is not.
  const std::pair<std::string, bool> cases[] = {
      {"0.1.4", true},
      {"0.1.4-rc.1", true},
      {"1.0.0-alpha-1.x-y", true},
      {"1.0.0+build.001", true},
      {"1.0.0-0.3.7+exp.sha.5114f85", true},
      {"18446744073709551615.0.0", true},
      {"v0.2.0", false},
      {"0.2", false},
      {"1.0", false},
      {"", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-a..b", false},
      {"1.2.3+a..b", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.3-a_b", false},
      {"18446744073709551616.0.0", false},
      {"1.2.-3", false},
      {"1.2.3-\xC3\xA9", false},
      {"=1.2.3", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_semver(text).has_value(), ok) << text;
  auto v = parse_semver("1.22.333-rc.1+b.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"b", "7"}));
}

TEST(SemVer, PrecedenceChainAndBuildTiebreak) {
  // Strictly ascending: the order of semver.org section 11, then build metadata as tiebreak.
  const std::vector<std::string> ascending = {"1.0.0-alpha",
                                              "1.0.0-alpha.1",
                                              "1.0.0-alpha.beta",
                                              "1.0.0-beta",
                                              "1.0.0-beta.2",
                                              "1.0.0-beta.11",
                                              "1.0.0-rc.1",
                                              "1.0.0",
                                              "1.0.0+0",
                                              "1.0.0+2",
                                              "1.0.0+10",
                                              "1.0.0+10.a",
                                              "1.0.0+a",
                                              "1.0.0+b",
                                              "1.0.1",
                                              "1.1.0",
                                              "2.0.0",
                                              "10.0.0",
                                              "18446744073709551615.0.0"};
  // Each neighbouring pair is compared both ways round, so an ordering that is not symmetric is
  // caught too.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_EQ(compare_texts(ascending[i], ascending[i + 1]), -1)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_texts(ascending[i + 1], ascending[i]), 1);
  }
  EXPECT_EQ(compare_texts("0.1.4", "0.1.4"), 0);
  EXPECT_EQ(compare_texts("0.1.4", "0.1.5"), -1);
  EXPECT_EQ(compare_texts("0.1.4", "0.1.4-rc.1"), 1);
  // Numeric identifiers of any length compare by value.
  EXPECT_EQ(
      compare_texts("1.0.0-123456789012345678901234567890", "1.0.0-99999999999999999999999999999"),
      1);
  // 01 and 1 are equal as numbers, so the next identifier decides and b comes after a. With
  // nothing following, the two versions compare equal although their texts differ.
  EXPECT_EQ(compare_texts("1.0.0+01.b", "1.0.0+1.a"), 1);
  EXPECT_EQ(compare_texts("1.0.0+01", "1.0.0+1"), 0);
}

// ---- differential against npm semver's compareBuild ----

std::string random_version(std::mt19937& rng) {
  const auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const char* words[] = {"alpha", "beta", "rc", "a", "b", "x-y", "A", "Z9", "-", "0a"};
  // Joins identifiers with dots: one to three of them, or none to three when allow_empty is set.
  // Half are numbers, mostly below 12 so that equal ones turn up often.
  const auto identifiers = [&](bool allow_empty) {
    std::string out;
    const int count = pick(allow_empty ? 4 : 3) + (allow_empty ? 0 : 1);
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += '.';
      out +=
          pick(2) == 0 ? std::to_string(pick(3) == 0 ? pick(1000000) : pick(12)) : words[pick(10)];
    }
    return out;
  };
  std::string v =
      std::to_string(pick(3)) + '.' + std::to_string(pick(3)) + '.' + std::to_string(pick(12));
  if (pick(2) == 0) v += '-' + identifiers(false);
  if (pick(2) == 0) v += '+' + identifiers(false);
  return v;
}

TEST(SemVer, AgreesWithNpmCompareBuild) {
  std::mt19937 rng(4103);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 3000; ++i) {
    auto a = random_version(rng);
    // Half the pairs share the release part so pre-release and build decide.
    auto b = i % 2 == 0 ? a.substr(0, a.find_first_of("-+")) + random_version(rng).substr(5)
                        : random_version(rng);
    // substr(5) assumes a release part of five characters. With a two-digit patch such as 1.2.10 a
    // digit is left over and joins the shared part: 0.1.0 becomes 0.1.00, which the strict grammar
    // refuses, so a new version is drawn.
    if (!parse_semver(b)) b = random_version(rng);
    pairs.emplace_back(a, b);
  }
  const char* source_dir = std::getenv("QUILLMOX_SOURCE_DIR");
  const std::filesystem::path root(source_dir ? source_dir : "..");
  // The process id keeps test runs going on at the same time from sharing a file.
  const auto input =
      std::filesystem::temp_directory_path() / ("quillmox_semver_" + std::to_string(::getpid()));
  {
    // The enclosing block closes the stream, so the pairs are all on disk before node reads them.
    std::ofstream out(input);
    for (const auto& [a, b] : pairs) out << a << ' ' << b << '\n';
  }
  const std::string command =
      "node '" + (root / "base/tests/semver_reference.js").string() + "' '" + input.string() + "'";
  std::vector<int> expected;
  // The script is expected to print one integer per pair, in input order; reading stops at the
  // first thing that is not a number.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    int value;
    while (std::fscanf(pipe, "%d", &value) == 1) expected.push_back(value);
    ::pclose(pipe);
  }
  std::filesystem::remove(input);
  // Must come before the loop, which indexes expected by pair. If node cannot run, the list is
  // empty and the test stops here with a hint.
  ASSERT_EQ(expected.size(), pairs.size()) << "node or npm semver did not answer (run npm ci)";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(compare_texts(pairs[i].first, pairs[i].second), expected[i])
        << pairs[i].first << " vs " << pairs[i].second;
  }
}

}  // namespace
}  // namespace quillmox::base
