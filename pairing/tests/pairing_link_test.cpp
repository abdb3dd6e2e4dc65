// The pairing link, its OSC announcement and the link file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pairing/pairing_link.hpp"

namespace quillmox::pairing {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced unchecked, so pass only valid kind names.
cli::SessionKind kind(std::string text) { return *cli::parse_session_kind(std::move(text)); }

TEST(PercentEncode, Cases) {
  // Escaping works byte by byte with uppercase hex digits, so the two UTF-8 bytes of one accented
  // letter give two escapes. The string holding a NUL needs its explicit length of 2, or it would
  // end at that byte.
  const std::pair<std::string, std::string> cases[] = {
      {"ws://127.0.0.1:8080/ws?a=1 b", "ws%3A%2F%2F127.0.0.1%3A8080%2Fws%3Fa%3D1%20b"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"\xC3\xA9", "%C3%A9"},
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
      {"&=+#%", "%26%3D%2B%23%25"},
      {std::string("\0\x7f", 2), "%00%7F"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_component(in), out) << in;
}

PairingSession fixed_session() {
  PairingSession s{1,  0, "ws://127.0.0.1:8080/ws?a=1 b", "AAECAwQFBgcICQoL", kind("codex"), {},
                   {}, {}};
  // 32 bytes of 0xFF are 256 one bits: 42 groups of six give 42 underscores, and the last four
  // bits padded with 00 make 60, the digit 8.
  s.cli_public_key.fill(0xFF);
  for (std::size_t i = 0; i < 16; ++i) s.token[i] = static_cast<std::uint8_t>(0xF0 + i);
  return s;
}

// The relay's own `?`, `=` and space are escaped, so its query cannot run into the link's
// parameters.
constexpr std::string_view kLink =
    "quillmox://pair?relay=ws%3A%2F%2F127.0.0.1%3A8080%2Fws%3Fa%3D1%20b&room=AAECAwQFBgcICQoL"
    "&pubkey=__________________________________________8&token=8PHy8_T19vf4-fr7_P3-_w&kind=codex";

TEST(PairingUrl, Template) { EXPECT_EQ(format_pairing_url(fixed_session()), kLink); }

TEST(PairingUrl, AnnouncedAsOsc9779) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  ASSERT_NE(out, nullptr);
  announce_pairing_link(kLink, out);
  // Flushed by the call itself: the bytes are visible before the stream is closed.
  EXPECT_EQ(std::string(buffer, size), "\x1b]9779;" + std::string(kLink) + "\x07");
  // Closing comes before freeing, because the stream may still write to or move the buffer until
  // then.
  std::fclose(out);
  std::free(buffer);
}

TEST(PairingUrlFile, Names) {
  EXPECT_EQ(pairing_url_file_path("/p", kind("codex"), std::string("tab-7")),
            fs::path("/p/.quillmox/pairing_url_codex_tab-7.txt"));
  EXPECT_EQ(pairing_url_file_path("/p", kind("codex"), std::nullopt),
            fs::path("/p/.quillmox/pairing_url_codex.txt"));
  // An empty id counts as no id, so the name gets no trailing underscore.
  EXPECT_EQ(pairing_url_file_path("/p", kind("codex"), std::string()),
            fs::path("/p/.quillmox/pairing_url_codex.txt"));
}

TEST(PairingUrlFile, WrittenWholeOwnerOnlyNoTempLeft) {
  // mkdtemp fills in the X's in place, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "qm-link-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path target = dir / ".quillmox" / "pairing_url_codex_tab-7.txt";
  // An older world-readable link file and the sibling a killed writer left, holding a link.
  fs::create_directories(target.parent_path());
  // The temporary stream closes at the end of the statement, so the text is written before the
  // mode changes.
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  const fs::path stray = target.parent_path() / ".pairing_url_codex_tab-7.txt.tmp-999999999-0";
  std::ofstream(stray) << "stale link";
  // The desktop's session id names the file, sanitised as every reader of it sanitises it.
  const base::EnvLookup desktop_env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "QUILLMOX_GUI_SESSION_ID") return "tab-7/..";  // cannot leave the directory
    return std::nullopt;
  };
  ASSERT_TRUE(write_pairing_url_file(dir, kind("codex"), kLink, desktop_env));
  std::ifstream in(target, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), kLink);
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The single entry is the target: the planted stray is gone and the write left no temporary file
  // of its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
  // The .quillmox directory is made when missing.
  const fs::path fresh = dir / "fresh";
  fs::create_directories(fresh);
  // With no session id in the environment, the name ends after the kind.
  const base::EnvLookup no_env = [](const std::string&) { return std::optional<std::string>(); };
  ASSERT_TRUE(write_pairing_url_file(fresh, kind("shell"), kLink, no_env));
  EXPECT_TRUE(fs::exists(fresh / ".quillmox" / "pairing_url_shell.txt"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmox::pairing
