// The update manifest's reader: what it takes from a manifest, and the text of each refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "desktop/updater/updater.hpp"

namespace quillmox::desktop::updater {
namespace {

// "c2ln" is the Base64 of "sig".
std::string with_entry(std::string_view entry) {
  // `entry` is pasted in as raw JSON; the two closing braces end `platforms` and the manifest.
  return R"({"version":"0.2.0","platforms":{"linux-x86_64":)" + std::string(entry) + "}}";
}
const std::string kEntry = R"({"url":"https://h/a","signature":"c2ln"})";

// Gives "read" for an accepted manifest, so a case that wrongly passes shows up as a text
// mismatch.
std::string refusal(const std::string& text) {
  auto manifest = parse_manifest(text);
  return manifest ? std::string("read") : manifest.error().full_text(": ");
}

TEST(UpdateManifest, TakesItsMembersAndKeepsTheText) {
  // The unknown member `other` must be ignored when reading and still be present in `raw_json`,
  // which is compared with the whole text.
  const std::string text = R"({"notes":"Fixes.","version":"0.2.0-rc.1","pub_date":"2026-12-01",)"
                           R"("other":[1],"platforms":{"linux-x86_64":)" +
                           kEntry + "}}";
  auto manifest = parse_manifest(text);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->version, "0.2.0-rc.1");
  // The pre-release part is split at its dots, and the numeric piece stays a text.
  EXPECT_EQ(manifest->semver.pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(manifest->pub_date, "2026-12-01");
  EXPECT_EQ(manifest->notes, "Fixes.");
  EXPECT_EQ(manifest->url, "https://h/a");
  EXPECT_EQ(manifest->signature_file, "sig");
  EXPECT_EQ(manifest->raw_json, text);
}

TEST(UpdateManifest, LenientWhereItHasAlwaysBeen) {
  // Optional texts of another type are absent; of a repeated key the first counts.
  auto manifest = parse_manifest(
      R"({"version":"0.2.0","version":"x","pub_date":5,"notes":null,"platforms":{"linux-x86_64":)"
      R"({"url":"https://h/a","url":"http://h","signature":"c2ln"}}})");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->version, "0.2.0");
  EXPECT_EQ(manifest->pub_date, std::nullopt);
  EXPECT_EQ(manifest->notes, std::nullopt);
  EXPECT_EQ(manifest->url, "https://h/a");
}

TEST(UpdateManifest, EachRefusalHasItsText) {
  // The cases follow the order of the checks in parse_manifest. An object with an empty
  // `platforms` and no version is refused for its version, because that is looked at first. The
  // Base64 case takes the decoder's own error text, so the decoder's wording can change without
  // breaking it. In the last case the manifest is 47 + 40 + 2 = 89 characters long, which puts the
  // stray "x" in column 90.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "EOF while parsing an object at line 1 column 2"},
      {"[1]", "the manifest is not an object"},
      {R"({"platforms":{}})", "`version` is not a text"},
      {R"({"version":2})", "`version` is not a text"},
      {R"({"version":"two"})", "`version` is not a semantic version: two"},
      {R"({"version":"0.2.0"})", "no `platforms` entry for linux-x86_64"},
      {R"({"version":"0.2.0","platforms":[]})", "no `platforms` entry for linux-x86_64"},
      {R"({"version":"0.2.0","platforms":{"linux-aarch64":{}}})",
       "no `platforms` entry for linux-x86_64"},
      {with_entry("{}"), "`url` is not a text"},
      {with_entry("[]"), "`url` is not a text"},
      {with_entry(R"({"url":"http://h/a","signature":"c2ln"})"),
       "the update's `url` is not https: http://h/a"},
      {with_entry(R"({"url":"https://h/a"})"), "`signature` is not a text"},
      {with_entry(R"({"url":"https://h/a","signature":"c2l"})"),
       "the update's `signature` is not Base64: " +
           base::base64_decode("c2l").error().full_text(": ")},
      {with_entry(kEntry) + "x", "trailing characters at line 1 column 90"},
  };
  // The manifest text is printed on a mismatch, since the loop would not otherwise tell which case
  // failed.
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

// The release named by a trusted comment: blank-separated fields (minisign's default ones are
// tab-separated), any order, others ignored.
TEST(SignedRelease, VersionAndPlatformFromTheTrustedComment) {
  struct Case {
    std::string comment;
    std::string read;  // "version platform", or the refusal
  };
  // The accepted comments cover the splitting. "hashed" has no colon and is skipped, the two
  // blanks after "b5" make an empty field that is skipped too, and "note:version" is a field
  // called note, so its value does not count as a version. Among the refusals, a missing platform
  // is treated like a comment that names nothing, and a repeated name is refused even though the
  // first value would fit.
  const Case cases[] = {
      {"timestamp:1766000000 file:quillmox-0.3.0 version:0.3.0 platform:linux-x86_64",
       "0.3.0 linux-x86_64"},
      {"timestamp:1766000000\tfile:q\thashed version:1.0.0-rc.1+b5  platform:linux-aarch64",
       "1.0.0-rc.1+b5 linux-aarch64"},
      {"platform:linux-x86_64 note:version version:0.2.0", "0.2.0 linux-x86_64"},
      {"timestamp:1766000000\tfile:q\thashed",
       "the signed comment does not name the release (version:<semver> platform:<os>-<arch>): "
       "timestamp:1766000000\tfile:q\thashed"},
      {"version:0.2.0",
       "the signed comment does not name the release (version:<semver> "
       "platform:<os>-<arch>): version:0.2.0"},
      {"version:v0.2.0 platform:linux-x86_64",
       "the signed version is not a semantic version: v0.2.0"},
      {"version:0.2.0 platform:linux-x86_64 platform:windows-x86_64",
       "the signed comment names its platform twice"},
  };
  for (const Case& c : cases) {
    auto release = parse_signed_release(c.comment);
    // Success and refusal are both turned into one string, so a single comparison covers either
    // outcome.
    EXPECT_EQ(release ? release->version + " " + release->platform : release.error().full_text(),
              c.read)
        << c.comment;
  }
}

}  // namespace
}  // namespace quillmox::desktop::updater
