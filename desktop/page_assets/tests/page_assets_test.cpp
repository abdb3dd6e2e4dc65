/*
 * Holds the page assets to plain files on disk and to outside tools, so the code is not judged by
 * its own output. The fixture table serves the decoding, lookup and damage tests; the embedded
 * table is compared with its source folder, its script hashes and its policy. The request mapping
 * test builds a third table at run time, whose entries contain their own names. The tests need
 * /usr/bin/brotli, /bin/sh, openssl, base64 and a writable /tmp.
 */
#include "desktop/page_assets/page_assets.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/run_program.hpp"

namespace quillmox::desktop::page_assets {
// Declared outside the unnamed namespace below: inside it, this would name a different function,
// local to this file.
const PageTable& fixture_page_table();

namespace {

// Binary mode keeps the bytes exact. A file that cannot be opened reads as empty, so a wrong
// folder shows up as a content mismatch.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The reference tools' output.
std::string brotli(std::vector<std::string> args) {
  // Only the output is kept, so a failed run shows up as a mismatch in the comparing test.
  return platform::testing::run_program("/usr/bin/brotli", args).out;
}

// Puts text under a path of its own for tools that read files; the file lasts as long as the
// object.
class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    // A writable array, because mkstemp replaces the six X characters in place; the final name is
    // known only after the call.
    char name[] = "/tmp/qm-page-XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    ::close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a tool can be given its path.
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(PageAssets, GetGivesEveryFixtureFileExactlyAndIndependentBuffers) {
  PageAssets assets(fixture_page_table());
  // Ties the three names below to the whole table: a fourth fixture file would have to be added
  // here too.
  ASSERT_EQ(assets.files().size(), 3u);
  for (const char* name : {"/big.txt", "/random.bin", "/tiny.txt"}) {
    std::string expected = read_file(std::string(FIXTURE_PAGE_DIR) + name);
    auto first = assets.get(name);
    auto second = assets.get(name);
    ASSERT_TRUE(first && second) << name;
    EXPECT_EQ(text_of(*first), expected) << name;
    // Both buffers are alive here, so different addresses mean separate memory; the flipped bit
    // must then stay out of the second one.
    EXPECT_NE(first->data(), second->data());
    (*first)[0] ^= 1;
    EXPECT_EQ(text_of(*second), expected);
  }
  // 1 MiB is 256 pieces of 4 KiB, so this file makes the decoder go through more than 256 of them.
  EXPECT_GT(assets.get("/big.txt")->size(), 1024u * 1024);
}

TEST(PageAssets, OnlyTheExactPathIsInTheTable) {
  PageAssets assets(fixture_page_table());
  // Near misses of "/tiny.txt": no leading slash, other case, a trailing slash, a trailing
  // newline. Tidying a path is the work of request_candidates, not of get.
  for (const char* path : {"tiny.txt", "/TINY.TXT", "/", "", "/tiny.txt/", "/tiny.txt\n"}) {
    EXPECT_FALSE(assets.get(path)) << path;
  }
}

TEST(PageAssets, CutAndDamagedStreamsGiveNothing) {
  for (const PageFileEntry& entry : fixture_page_table().files) {
    std::string stored(entry.stored);
    // A stream counts only if it ends exactly where the input ends: one byte short, half of it,
    // and one byte too many are all refused.
    EXPECT_FALSE(decode_brotli(stored.substr(0, stored.size() - 1))) << entry.path;
    EXPECT_FALSE(decode_brotli(stored.substr(0, stored.size() / 2))) << entry.path;
    EXPECT_FALSE(decode_brotli(stored + "x")) << entry.path;
  }
  EXPECT_FALSE(decode_brotli(""));
  // Brotli carries no checksum, so a damaged stream is noticed only where it breaks the format:
  // overwritten bytes inside the compressed file's stream, and some of the flipped bits there.
  std::string stored(fixture_page_table().files[0].stored);  // /big.txt, well compressed
  std::string overwritten = stored;
  // Replaces 16 bytes from the middle with as many others, so the length stays right and only the
  // content can give the damage away.
  overwritten.replace(stored.size() / 2, 16, std::string(16, '\xff'));
  EXPECT_FALSE(decode_brotli(overwritten));
  std::size_t noticed = 0;
  for (std::size_t bit = 0; bit < 64; ++bit) {
    std::string flipped = stored;
    // The 64 flips cover eight bytes from the middle on: bit 13 changes byte 13 / 8 = 1 after the
    // middle with mask 1 << 5. Each turn starts from a fresh copy, so flips do not add up.
    flipped[stored.size() / 2 + bit / 8] ^= static_cast<char>(1 << (bit % 8));
    noticed += !decode_brotli(flipped);
  }
  // Asks for one noticed flip rather than 64, since the others may decode to wrong bytes without
  // breaking the format.
  EXPECT_GT(noticed, 0u);
}

TEST(PageAssets, TheReferenceDecoderReadsTheStoredBytes) {
  // The unnamed PageAssets may be gone before the loop body runs; the span stays valid because it
  // points into the table, not into that object.
  for (const PageFileEntry& entry : PageAssets(fixture_page_table()).files()) {
    TempFile stored(entry.stored);
    // Shows that the stored bytes are ordinary Brotli, not merely something decode_brotli accepts.
    EXPECT_EQ(brotli({"-d", "-c", stored.path()}),
              read_file(std::string(FIXTURE_PAGE_DIR) + std::string(entry.path)))
        << entry.path;
  }
}

TEST(EmbeddedPage, EveryEntryEqualsItsFileAndTheHashIsTheModules) {
  PageAssets assets(embedded_page_table());
  const char* order[] = {"/assets/index-BBVCVm5h.js", "/index.html", "/assets/index-QaBvS5ol.css",
                         "/logo.png"};
  // Stops the test on a wrong count, so the indexing below stays within the table.
  ASSERT_EQ(assets.files().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(assets.files()[i].path, order[i]);
    auto plain = assets.get(order[i]);
    ASSERT_TRUE(plain) << order[i];
    EXPECT_EQ(text_of(*plain), read_file(std::string(EMBEDDED_PAGE_DIR) + order[i]));
  }
  // The extra "sh" becomes $0 of the script, which makes the file path $1. base64 ends its line
  // with a newline, which is stripped before comparing.
  std::string digest =
      platform::testing::run_program("/bin/sh",
                                     {"-c", "openssl dgst -sha256 -binary \"$1\" | base64", "sh",
                                      std::string(EMBEDDED_PAGE_DIR) + "/assets/index-BBVCVm5h.js"})
          .out;
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  auto hashes = assets.script_hashes("/index.html");
  ASSERT_FALSE(hashes.empty());
  EXPECT_EQ(hashes[0], "'sha256-" + digest + "'");
  // A SHA-256 digest has 32 bytes, and base64 turns each started group of 3 into 4 characters: 11
  // * 4 = 44. Another length points to the tools rather than to the page.
  EXPECT_EQ(digest.size(), 44u);
}

// The SHA-256 of a text as a policy's hash source, by openssl.
std::string hash_source_of(std::string_view text) {
  // The file holds the text with nothing added, since one extra newline would change the hash.
  TempFile file(text);
  std::string digest =
      platform::testing::run_program(
          "/bin/sh", {"-c", "openssl dgst -sha256 -binary \"$1\" | base64", "sh", file.path()})
          .out;
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  return "'sha256-" + digest + "'";
}

TEST(EmbeddedPage, ThePolicyAllowsTheModuleAndEachInlineScriptOfTheDocumentByItsHash) {
  PageAssets assets(embedded_page_table());
  const std::string html = read_file(std::string(EMBEDDED_PAGE_DIR) + "/index.html");
  // The module's hash leads the list for whichever HTML path is asked, so a path outside the table
  // will do to fetch it.
  std::vector<std::string> expected{std::string(assets.script_hashes("/x.html").at(0))};
  constexpr std::string_view kOpen = "<script>";
  // Finds only the bare tag, so a script element with attributes is passed over. With a tag at
  // 100, the text starts at 108; a closing tag at 150 gives 42 characters. The next search starts
  // from the text, so the loop moves on.
  for (std::size_t at = html.find(kOpen); at != std::string::npos; at = html.find(kOpen, at)) {
    at += kOpen.size();
    expected.push_back(hash_source_of(html.substr(at, html.find("</script>", at) - at)));
  }
  auto hashes = assets.script_hashes("/index.html");
  // Compares order and number as well: a missing, extra or swapped hash fails.
  EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.end()), expected);
  std::string scripts;
  // Each hash brings its own leading space, so the list joins straight onto 'self' below.
  for (const std::string& hash : expected) scripts += " " + hash;
  EXPECT_EQ(content_security_policy(assets, "https://images.example"),
            "default-src 'self'; script-src 'self'" + scripts +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data: https://images.example;"
                " object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
}

TEST(ContentPolicy, AnAddressGivesItsOriginAsTheImageSource) {
  // The origin ends at the first "/" or "?" after the host and keeps a port; text without a scheme
  // gives an empty origin.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://qr.example/v1/create/?size=216x216&data=", "https://qr.example"},
      {"https://qr.example:8443", "https://qr.example:8443"},
      {"https://qr.example?data=", "https://qr.example"},
      {"not an address", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
  PageAssets assets(fixture_page_table());
  // An empty image source must leave no stray space: "data:" is followed directly by the
  // semicolon.
  EXPECT_EQ(content_security_policy(assets, ""),
            "default-src 'self'; script-src 'self' " +
                std::string(assets.script_hashes("/").at(0)) +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; object-src 'none';"
                " base-uri 'none'; frame-ancestors 'none'");
}

TEST(RequestMapping, CandidatesAndAnswers) {
  struct Case {
    std::string_view request;
    std::string_view first_candidate;
    std::string_view served;  // the table path that answers
  };
  // For "/d/" the candidates "/d" and "/d.html" are not in the table, so "/d/index.html" answers.
  // "/a%2Ehtml" stays encoded, misses "/a.html" and ends at "/index.html".
  const Case cases[] = {
      {"/", "/index.html", "/index.html"},
      {"", "/index.html", "/index.html"},
      {"/x", "/x", "/index.html"},
      {"/x/", "/x", "/index.html"},
      {"/a", "/a", "/a.html"},
      {"/d/", "/d", "/d/index.html"},
      {"/assets/index-QaBvS5ol.css", "/assets/index-QaBvS5ol.css", "/assets/index-QaBvS5ol.css"},
      {"/assets/index-QaBvS5ol.css?v=2#top", "/assets/index-QaBvS5ol.css",
       "/assets/index-QaBvS5ol.css"},
      {"/a%2Ehtml", "/a%2Ehtml", "/index.html"},
  };
  // A table whose entries name themselves, to see which candidate answered.
  static const std::string kNames[] = {"/index.html", "/a.html", "/d/index.html",
                                       "/assets/index-QaBvS5ol.css"};
  static std::vector<std::string> streams;
  static std::vector<PageFileEntry> entries;
  // Fills the static vectors once, so running the test again in the same process adds no second
  // set.
  if (entries.empty()) {
    for (const std::string& name : kNames) {
      TempFile plain(name);
      streams.push_back(brotli({"-c", plain.path()}));
    }
    // A separate loop, after the last push to streams: the entries hold views, and a growing
    // vector would move the strings those views point into.
    for (std::size_t i = 0; i < std::size(kNames); ++i) entries.push_back({kNames[i], streams[i]});
  }
  // Built after entries is full, because the span keeps the address and length it sees now.
  static const PageTable table{entries, ""};
  PageAssets assets(table);
  for (const Case& c : cases) {
    EXPECT_EQ(request_candidates(c.request).front(), c.first_candidate) << c.request;
    auto answer = serve_page_request(assets, c.request);
    ASSERT_TRUE(answer) << c.request;
    // Each body is the name of its own entry, so it tells which candidate was served.
    EXPECT_EQ(text_of(answer->body), c.served) << c.request;
    EXPECT_EQ(answer->content_type, content_type_of(c.served));
  }
  EXPECT_EQ(request_candidates("/x"),
            (std::vector<std::string>{"/x", "/x.html", "/x/index.html", "/index.html"}));
}

// The text types name their charset; the image type has none.
TEST(RequestMapping, ContentTypes) {
  EXPECT_EQ(content_type_of("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_of("/assets/a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_of("/assets/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_of("/logo.png"), "image/png");
}

}  // namespace
}  // namespace quillmox::desktop::page_assets
