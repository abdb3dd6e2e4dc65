// The pairing-link scan over output as the reads split it.
#include "desktop/sessions/pairing_link_scan.hpp"

#include <gtest/gtest.h>

namespace quillmox::desktop::sessions {
namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds the chunks in turn; the link and the index of the chunk that completed it.
struct Found {
  std::optional<std::string> link;
  int chunk = -1;
  friend bool operator==(const Found&, const Found&) = default;
};
Found scan(const std::vector<std::string>& chunks, std::size_t window = 65536) {
  PairingLinkScan s(window);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (auto link = s.feed(bytes(chunks[i]))) return {link, static_cast<int>(i)};
  }
  return {};
}

const std::string kLink = "quillmox://pair?relay=ws%3A%2F%2Fh&room=r&kind=codex";

TEST(PairingLinkScan, FindsTheFirstCompleteLink) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Found found;
  } cases[] = {
      {"bel", {"\x1b]9779;" + kLink + "\x07"}, {kLink, 0}},
      {"esc", {"\x1b]9779;" + kLink + "\x1b\\"}, {kLink, 0}},
      {"space", {"see " + kLink + " now"}, {kLink, 0}},
      {"del", {kLink + "\x7f"}, {kLink, 0}},
      {"line feed", {kLink + "\n"}, {kLink, 0}},
      {"split link", {kLink.substr(0, 30), kLink.substr(30), "\x07"}, {kLink, 2}},
      {"split prefix", {"ab quillmox://pa", "ir?x=1 "}, {"quillmox://pair?x=1", 1}},
      {"prefix byte by byte",
       {"q", "u", "i", "l", "l", "m", "o", "x", ":", "/", "/", "p", "a", "i", "r", "?", "z", " "},
       {"quillmox://pair?z", 17}},
      {"prefix alone", {"quillmox://pair? "}, {"quillmox://pair?", 0}},
      {"no terminator before the end", {kLink}, {}},
      {"other scheme", {"quillmox://pairs?x "}, {}},
      {"second link ignored once announced", {kLink + " quillmox://pair?second "}, {kLink, 0}},
      {"invalid utf-8 hides a later link", {"quillmox://pair?\xff ", "quillmox://pair?ok "}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.chunks), c.found) << c.name;
}

TEST(PairingLinkScan, AFullWindowKeepsOnlyItsLastSixteenBytes) {
  const std::string filler(65537 - 20, 'x');
  // A prefix outside the last 16 bytes is dropped with the rest, although its link goes on.
  EXPECT_EQ(scan({filler + "quillmox://pair?abcd", "efg "}), Found{});
  // 65,536 bytes are not trimmed yet.
  EXPECT_EQ(scan({std::string(65536 - 20, 'x') + "quillmox://pair?abcd", "efg "}),
            (Found{"quillmox://pair?abcdefg", 1}));
  // A prefix that lies within the kept 16 bytes is completed by the next chunk.
  EXPECT_EQ(scan({std::string(65537 - 16, 'x') + "quillmox://pair?", "x=1 "}),
            (Found{"quillmox://pair?x=1", 1}));
  // The stuck invalid occurrence goes with the trim; the next link is then found.
  EXPECT_EQ(scan({"quillmox://pair?\xff " + std::string(65536, 'y'), "quillmox://pair?ok "}),
            (Found{"quillmox://pair?ok", 1}));
}

TEST(PairingLinkScan, IsOffAfterTheLink) {
  PairingLinkScan s;
  EXPECT_TRUE(s.feed(bytes(kLink + " ")));
  EXPECT_FALSE(s.active());
  EXPECT_FALSE(s.feed(bytes(kLink + " ")));
}

}  // namespace
}  // namespace quillmox::desktop::sessions
