// The pairing record file, its readers, the .gitignore entry and the link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/base64.hpp"
#include "pairing/pairing.hpp"
#include "pairing/pairing_link.hpp"

namespace quillmox::pairing {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory under the system's temporary one and removes the whole tree when
// the object goes out of scope, also when a failed ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qm-pairing-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent directories and replaces earlier content. The temporary stream is closed
// before the function returns, so a reader called next sees the full text.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Follows symbolic links, so a link reports its target's mode. The mask drops the file type bits
// and leaves the permissions.
unsigned file_mode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

cli::SessionKind kind(std::string text) { return *cli::parse_session_kind(std::move(text)); }

// Counting bytes instead of randomness: every value below is reproducible.
base::Status counting_random(std::span<std::uint8_t> out) {
  // Static, so the count runs on from one fill to the next instead of restarting; it wraps from
  // 255 to 0.
  static std::uint8_t next = 0;
  for (auto& b : out) b = next++;
  return {};
}

// A complete record with fixed values. The room is the base64url form of the bytes 0 to 11: 00 01
// 02 splits into the six-bit groups 0, 0, 4, 2, which spell `AAEC`.
PairingSession fixed_session(std::string relay = "wss://relay.example/ws") {
  PairingSession s{1, 1700000000, std::move(relay), "AAECAwQFBgcICQoL", kind("codex"), {}, {}, {}};
  for (std::size_t i = 0; i < 32; ++i) s.cli_private_key[i] = static_cast<std::uint8_t>(i);
  // Derived from the private key above, so the loop that fills that key has to run first.
  s.cli_public_key = *secure_channel::x25519_public_key(s.cli_private_key);
  for (std::size_t i = 0; i < 16; ++i) s.token[i] = static_cast<std::uint8_t>(0xF0 + i);
  return s;
}

// Pins the exact text on disk: member order, indentation, escapes and unpadded base64url. The
// private key's 32 bytes take 43 characters; its last two, 1E 1F, give the groups 7, 33 and 60,
// hence the ending `Hh8`.
TEST(PairingFile, GoldenText) {
  PairingSession s = fixed_session("ws://h/\"q\"\\\n");
  s.cli_public_key.fill(0xFF);
  EXPECT_EQ(format_pairing_session_file(s),
            "{\n"
            "  \"version\": 1,\n"
            "  \"created_at_unix\": 1700000000,\n"
            "  \"relay\": \"ws://h/\\\"q\\\"\\\\\\n\",\n"
            "  \"room\": \"AAECAwQFBgcICQoL\",\n"
            "  \"kind\": \"codex\",\n"
            "  \"cli_private_key\": \"AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3\",\n"
            "  \"cli_public_key\": \"__________________________________________8\",\n"
            "  \"token\": \"8PHy8_T19vf4-fr7_P3-_w\"\n"
            "}\n");
}

// The relay is written ahead of the room, the kind, the keys and the token, so text in it that
// looks like one of those members comes first in the file and must not be taken for the real one.
TEST(PairingFile, RoundTripOfAwkwardRelayUrls) {
  TempDir dir;
  const fs::path path = pairing_session_path(dir.path(), kind("codex"));
  // In the third relay the escaped quote, the word and the closing quote of the value together
  // spell `"token"` on disk, so a plain search for that name would hit the relay before the real
  // member.
  const std::string relays[] = {
      "wss://relay.example/ws",     "ws://x/\"quoted\" back\\slash \x01\x1f\t\r\n\b\f end",
      "ws://x/path\"token",          // the key of a later member inside the value
      "ws://x/\"token\": \"AAAA\"",  // a whole fake member inside the value
      "ws://x/\"room\" : \"kind\"", "ws://\xE4\xBD\xA0\xE5\xA5\xBD/\"version\"",
  };
  for (const auto& relay : relays) {
    const PairingSession s = fixed_session(relay);
    ASSERT_TRUE(write_pairing_session_file(path, s));
    // The result has two layers: the outer one holds an error, the inner optional is empty when
    // there is no record. Both are checked before the session is compared.
    auto back = read_pairing_session(path);
    ASSERT_TRUE(back) << back.error().full_text();
    ASSERT_TRUE(*back) << relay;
    EXPECT_EQ(**back, s) << relay;
  }
}

TEST(PairingFile, WrittenOwnerOnlyOverAnOlder0644FileWithNoTempLeft) {
  TempDir dir;
  const fs::path path = pairing_session_path(dir.path(), kind("claude"));
  write_file(path, "old");
  ::chmod(path.c_str(), 0644);
  // With the mask cleared, owner-only permissions can come only from the writer itself. The mask
  // belongs to the whole process, so it is put back before the first ASSERT can return.
  const mode_t old_umask = ::umask(0);
  const auto written = write_pairing_session_file(path, fixed_session());
  ::umask(old_umask);
  ASSERT_TRUE(written);
  EXPECT_EQ(file_mode(path), 0600u);
  // One entry means that the record replaced the old file and nothing else was left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(PairingFile, WriteFailuresNameThePath) {
  TempDir dir;
  // A regular file stands where the parent directory should be, so creating the directory fails
  // and the message names the directory, not the record.
  write_file(dir.path() / "blocker", "a file where the directory should be");
  const fs::path path = dir.path() / "blocker" / "session_codex.json";
  auto written = write_pairing_session_file(path, fixed_session());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "failed to create " + (dir.path() / "blocker").string());
  // Here the parent exists but a directory has the record's own name, so the failure comes from
  // the write step and the message names the record's path.
  fs::create_directories(dir.path() / "isdir" / "session_codex.json");
  written =
      write_pairing_session_file(dir.path() / "isdir" / "session_codex.json", fixed_session());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "failed to write pairing session " +
                                           (dir.path() / "isdir" / "session_codex.json").string());
}

// A cloned project may ship any of its .quillmox files, or .quillmox itself, as a link to a file
// of the user's: the files holding secrets are written in the project, never through the link.
TEST(PairingFile, APlantedLinkIsReplacedAndItsTargetKeptByteForByte) {
  const std::string outside_bytes = "the user's own file\n";
  // `write` runs one writer on the project and returns the path it should have written, so that
  // the loop can make the same checks for both writers.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& project)> write;
  };
  const Case cases[] = {
      {"record",
       [](const fs::path& project) {
         const fs::path path = pairing_session_path(project, kind("shell"));
         EXPECT_TRUE(write_pairing_session_file(path, fixed_session()));
         return path;
       }},
      {"link file",
       [](const fs::path& project) {
         const base::EnvLookup no_env = [](const std::string&) {
           return std::optional<std::string>();
         };
         EXPECT_TRUE(write_pairing_url_file(project, kind("shell"), "quillmox://pair?x", no_env));
         return pairing_url_file_path(project, kind("shell"), std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path outside = dir.path() / "outside.txt";
    write_file(outside, outside_bytes);
    ::chmod(outside.c_str(), 0644);
    const fs::path project = dir.path() / "project";
    fs::create_directories(project / ".quillmox");
    // Both links are planted in both cases, although each case writes through only one of the two
    // names.
    fs::create_symlink(outside, pairing_session_path(project, kind("shell")));
    fs::create_symlink(outside, pairing_url_file_path(project, kind("shell"), std::nullopt));
    const fs::path written = c.write(project);
    EXPECT_EQ(read_file(outside), outside_bytes);
    // An unchanged mode shows that permissions were not tightened through the link either.
    EXPECT_EQ(file_mode(outside), 0644u);
    EXPECT_FALSE(fs::is_symlink(written));
    // Meaningful only after the link check above: file_mode follows links, so for a link it would
    // report the outside file.
    EXPECT_EQ(file_mode(written), 0600u);
  }
}

TEST(PairingFile, ALinkedQuillmoxDirectoryIsRefused) {
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path project = dir.path() / "project";
  fs::create_directories(project);
  fs::create_directory_symlink(elsewhere, project / ".quillmox");
  const fs::path path = pairing_session_path(project, kind("shell"));
  auto written = write_pairing_session_file(path, fixed_session());
  ASSERT_FALSE(written);
  // full_text joins the message and its cause with a colon, so this pins both the path that failed
  // and the reason.
  EXPECT_EQ(written.error().full_text(), "failed to write pairing session " + path.string() + ": " +
                                             (project / ".quillmox").string() +
                                             " is a symbolic link, which is not followed");
  EXPECT_FALSE(write_pairing_url_file(project, kind("shell"), "quillmox://pair?x"));
  // Neither writer leaves anything behind the link, not even a temporary file.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(PairingFile, SaveStampsAndAddsTheGitignoreEntry) {
  TempDir dir;
  PairingSession s = fixed_session();
  // Deliberately wrong values: saving must overwrite both, in the caller's object as well as in
  // the file, or the comparison at the end would fail.
  s.version = 9;
  s.created_at_unix = 0;
  const fs::path path = pairing_session_path(dir.path(), s.kind);
  ASSERT_TRUE(save_pairing_session(dir.path(), path, s));
  EXPECT_EQ(s.version, 1);
  // The stamp comes from the real clock, so only a lower bound can be checked.
  EXPECT_GE(s.created_at_unix, 1700000000u);
  EXPECT_EQ(read_file(dir.path() / ".gitignore"), ".quillmox/\n");
  auto back = read_pairing_session(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, s);
}

// One damaged record and its expected outcome. `error` is compared with the message of the cause,
// not with the outer message that names the path.
struct MalformedCase {
  const char* name;
  std::string text;
  std::string error;  // empty: no record
};

// Swaps one member's whole line, without its line feed, for `replacement`, which must bring its
// own indentation and comma. An empty replacement leaves a blank line. A member that is not in the
// record makes `replace` throw.
std::string record_with(std::string_view member, std::string_view replacement) {
  std::string text = format_pairing_session_file(fixed_session());
  const auto start = text.find("  \"" + std::string(member) + "\"");
  const auto end = text.find('\n', start);
  text.replace(start, end - start, replacement);
  return text;
}

// The text ends inside the last member's value.
std::string without_closing_brace(std::string text) {
  // Cuts the closing brace and the final line feed; the line feed after the token's line stays.
  text.resize(text.size() - 2);
  return text;
}

// The lengths in the key and token rows follow from six bits per character: 42 characters hold 252
// bits, so 31 whole bytes, one short of a key. 20 characters hold 120 bits, exactly 15 bytes, one
// short of a token.
TEST(PairingFile, MalformedFilesTable) {
  const std::string no_room = record_with("room", "  \"other\": 1,");
  // The version and the creation time decide whether there is a record at all: a missing one gives
  // an empty result, not an error, and so does a quoted or too large version. A readable version 2
  // is an error, as is damage to the members after them. 18446744073709551616 is one more than 64
  // bits can hold.
  const MalformedCase cases[] = {
      {"version 2", record_with("version", "  \"version\": 2,"),
       "unsupported pairing session version 2"},
      {"version missing", record_with("version", ""), ""},
      {"version quoted", record_with("version", "  \"version\": \"1\","), ""},
      {"version 300", record_with("version", "  \"version\": 300,"), ""},
      {"version beyond u64", record_with("version", "  \"version\": 18446744073709551616,"), ""},
      {"created_at missing", record_with("created_at_unix", ""), ""},
      {"room missing", no_room, "missing room"},
      {"relay not a string", record_with("relay", "  \"relay\": 5,"), "missing relay"},
      {"token unterminated", without_closing_brace(record_with("token", "  \"token\": \"AAAA")),
       "missing token"},
      {"token ends in a backslash",
       without_closing_brace(record_with("token", "  \"token\": \"AAAA\\")), "missing token"},
      {"relay lone surrogate", record_with("relay", "  \"relay\": \"a\\ud800\","), "missing relay"},
      {"relay bad u escape", record_with("relay", "  \"relay\": \"a\\u12g4\","), "missing relay"},
      {"kind invalid", record_with("kind", "  \"kind\": \"Codex\","),
       "invalid session kind `Codex`"},
      {"public key 31 bytes",
       record_with("cli_public_key", "  \"cli_public_key\": \"" + std::string(42, 'A') + "\","),
       "cli_public_key must be 32 bytes, got 31"},
      {"public key padded",
       record_with("cli_public_key", "  \"cli_public_key\": \"" + std::string(43, 'A') + "=\","),
       "invalid cli_public_key base64"},
      {"private key '+'",
       record_with("cli_private_key", "  \"cli_private_key\": \"+" + std::string(42, 'A') + "\","),
       "invalid cli_private_key base64"},
      {"token 15 bytes", record_with("token", "  \"token\": \"" + std::string(20, 'A') + "\""),
       "token must be 16 bytes, got 15"},
      {"token bad", record_with("token", "  \"token\": \"!!\""), "invalid token base64"},
      {"token missing", record_with("token", ""), "missing token"},
  };
  TempDir dir;
  const fs::path path = dir.path() / "session_codex.json";
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto result = read_pairing_session(path);
    // These rows must succeed with an empty optional, so the error checks further down are skipped
    // for them.
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().full_text();
      EXPECT_FALSE(*result) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), "failed to parse pairing session " + path.string())
        << c.name;
    // Checked first because the next line dereferences the cause.
    ASSERT_NE(result.error().cause(), nullptr) << c.name;
    EXPECT_EQ(result.error().cause()->message(), c.error) << c.name;
  }
}

TEST(PairingFile, ReadOutcomesOfFileItself) {
  TempDir dir;
  // A file that does not exist is a normal outcome: success with no record.
  auto missing = read_pairing_session(dir.path() / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The byte 0xFF never occurs in UTF-8, so the file fails as unreadable before its members
  // matter; the message says `read`, not `parse`.
  write_file(dir.path() / "bad.json", "{\"version\": 1, \"relay\": \"\xff\"}");
  auto not_utf8 = read_pairing_session(dir.path() / "bad.json");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(),
            "failed to read pairing session " + (dir.path() / "bad.json").string());
  // A directory exists but cannot be read as a file, so it must be an error and not pass for a
  // missing record.
  fs::create_directories(dir.path() / "dir.json");
  auto directory = read_pairing_session(dir.path() / "dir.json");
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().cause(), nullptr);
}

TEST(PairingFile, MembersInAnyOrderSpacingAndAmongOthers) {
  const PairingSession s = fixed_session();
  const std::string pub = base::base64_encode(s.cli_public_key, base::kBase64UrlUnpadded);
  const std::string priv = base::base64_encode(s.cli_private_key, base::kBase64UrlUnpadded);
  const std::string token = base::base64_encode(s.token, base::kBase64UrlUnpadded);
  // Mixes what the project's own writer does not produce: an unknown member first, another order,
  // an ideographic space before a colon, a line feed before a value and escaped slashes. The
  // creation time 1700000000.5 is read as 1700000000.
  const std::string text = "{\"extra\":[1,2],\"token\"\u3000:\t\"" + token +
                           "\",\"kind\":\"codex\",\"cli_public_key\" :\"" + pub +
                           "\",\"room\":\"AAECAwQFBgcICQoL\",\"cli_private_key\":\n\"" + priv +
                           "\",\"relay\":\"wss:\\/\\/relay.example\\/"
                           "ws\",\"created_at_unix\":1700000000.5,\"version\":1}";
  TempDir dir;
  write_file(dir.path() / "s.json", text);
  auto back = read_pairing_session(dir.path() / "s.json");
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().full_text());
  EXPECT_EQ(**back, s);
}

TEST(MemberLookup, StringEscapesAndNumbers) {
  EXPECT_EQ(*json_string_field(R"({"k": "a\"b\\c\/d\b\f\n\r\t\u00e9\u4F60\q"})", "k"),
            "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xE4\xBD\xA0q");
  // The raw text stops right after the backslash, so the lookup must not read past the end for the
  // escaped character.
  EXPECT_EQ(json_string_field(R"({"k": "x\)", "k").error().message(), "missing k");
  EXPECT_FALSE(json_string_field(R"({"k": "\udc00"})", "k"));
  EXPECT_FALSE(json_string_field(R"({"k": "\u12"})", "k"));
  EXPECT_FALSE(json_string_field(R"({"k" x: "v"})", "k"));
  // The largest 64-bit value is accepted; one more gives nothing instead of wrapping to 0.
  EXPECT_EQ(json_u64_field(R"({"n": 18446744073709551615})", "n"), 18446744073709551615ULL);
  EXPECT_EQ(json_u64_field(R"({"n": 18446744073709551616})", "n"), std::nullopt);
  // Reading stops at the first character that is not a digit, so 1.5 gives 1, while a minus sign
  // or a missing number leaves no digits and gives nothing.
  EXPECT_EQ(json_u64_field(R"({"n": 1.5})", "n"), 1u);
  EXPECT_EQ(json_u64_field(R"({"n": -1})", "n"), std::nullopt);
  EXPECT_EQ(json_u64_field(R"({"n": })", "n"), std::nullopt);
  // U+2028 and U+00A0 are white space too.
  EXPECT_EQ(json_u64_field("{\"n\"\xE2\x80\xA8:\xC2\xA0 7}", "n"), 7u);
}

TEST(Base64Url, Rfc4648Section10InUrlForm) {
  // The last vector covers the two characters of the URL alphabet: FB FF splits into 62, 63 and,
  // padded with two zero bits, 60, which spell `-_8`.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base::base64_encode(plain, base::kBase64UrlUnpadded), encoded);
    auto decoded = base::base64_decode(encoded, base::kBase64UrlUnpadded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  // Refused are padding, the `+` and `/` of the standard alphabet, a single character, which is
  // too short for a byte, and spare bits that are not zero: `Zg` ends in 100000, but `Zh` ends in
  // 100001, whose last four bits belong to no byte.
  for (const char* refused : {"Zg==", "Zm8=", "Zh", "Zm9", "+_8", "-/8", "Z"}) {
    EXPECT_FALSE(base::base64_decode(refused, base::kBase64UrlUnpadded)) << refused;
  }
  // The token decoder applies the same strictness and reports it under its own message.
  EXPECT_EQ(decode_pairing_token("Zh").error().message(), "invalid token base64");
}

TEST(Gitignore, Cases) {
  // An absent `before` means that no file is created, which differs from an empty file.
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  // A line counts as the entry once surrounding spaces, tabs and carriage returns are ignored, and
  // the file then stays byte for byte the same. `.quillmox` without the slash does not count.
  // `build/` lacks its line feed, so one is added before the entry.
  const Case cases[] = {
      {"missing", std::nullopt, ".quillmox/\n"},
      {"present", "node_modules/\n.quillmox/\n", "node_modules/\n.quillmox/\n"},
      {"spaces around", "a\n  .quillmox/ \t\nb\n", "a\n  .quillmox/ \t\nb\n"},
      {"carriage return", "a\r\n.quillmox/\r\n", "a\r\n.quillmox/\r\n"},
      {"no final line feed", "build/", "build/\n.quillmox/\n"},
      {"other entry", ".quillmox\n", ".quillmox\n.quillmox/\n"},
      {"empty", "", ".quillmox/\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.before) write_file(dir.path() / ".gitignore", *c.before);
    ASSERT_TRUE(ensure_gitignore_entry(dir.path())) << c.name;
    EXPECT_EQ(read_file(dir.path() / ".gitignore"), c.after) << c.name;
  }
  // A .gitignore that is a link is left alone, and so is the file it points to.
  {
    TempDir dir;
    write_file(dir.path() / "outside", "node_modules/");
    fs::create_symlink(dir.path() / "outside", dir.path() / ".gitignore");
    // Leaving the link alone is reported as success, although no entry was added.
    ASSERT_TRUE(ensure_gitignore_entry(dir.path()));
    EXPECT_EQ(read_file(dir.path() / "outside"), "node_modules/");
    EXPECT_TRUE(fs::is_symlink(dir.path() / ".gitignore"));
  }
  // Bytes that are not UTF-8 count as no entry; they are kept, the entry follows them.
  {
    TempDir dir;
    write_file(dir.path() / ".gitignore", "caf\xE9/");
    ::chmod((dir.path() / ".gitignore").c_str(), 0664);
    ASSERT_TRUE(ensure_gitignore_entry(dir.path()));
    EXPECT_EQ(read_file(dir.path() / ".gitignore"), "caf\xE9/.quillmox/\n");
    // The update keeps the mode the file had, unlike the record file, which is forced to
    // owner-only.
    EXPECT_EQ(file_mode(dir.path() / ".gitignore"), 0664u);
  }
  TempDir dir;
  // A directory in place of the file makes the update fail, and the error names the path.
  fs::create_directories(dir.path() / ".gitignore");
  auto blocked = ensure_gitignore_entry(dir.path());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "failed to update " + (dir.path() / ".gitignore").string());
}

TEST(NewPairingSession, SizesAndRandomFailure) {
  auto s = new_pairing_session("wss://r", kind("shell"), counting_random);
  ASSERT_TRUE(s);
  // 12 random bytes are 96 bits, which fill 16 characters exactly.
  EXPECT_EQ(s->room.size(), 16u);
  EXPECT_EQ(base::base64_decode(s->room, base::kBase64UrlUnpadded)->size(), 12u);
  EXPECT_EQ(s->cli_public_key, *secure_channel::x25519_public_key(s->cli_private_key));
  EXPECT_EQ(s->relay, "wss://r");
  EXPECT_EQ(s->kind.str(), "shell");
  // Without a third argument the default random source is used, so the token must differ from the
  // counted one.
  auto real = new_pairing_session("wss://r", kind("shell"));
  ASSERT_TRUE(real);
  EXPECT_NE(real->token, s->token);
  // A failing source must stop the creation and keep its own message as the cause, so that no
  // session comes back with unfilled secrets.
  auto refused = new_pairing_session(
      "wss://r", kind("shell"),
      [](std::span<std::uint8_t>) -> base::Status { return base::fail("no entropy"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "failed to generate pairing secrets: no entropy");
}

TEST(PairingPaths, FilesUnderDotQuillmox) {
  EXPECT_EQ(pairing_session_path("/p", kind("codex")), fs::path("/p/.quillmox/session_codex.json"));
  EXPECT_EQ(pairing_dir_path("/p"), fs::path("/p/.quillmox/pairing"));
  // A given directory comes back as it is, even a relative one; without one, the current directory
  // is used.
  EXPECT_EQ(*resolve_project_dir(fs::path("rel/dir")), fs::path("rel/dir"));
  EXPECT_EQ(*resolve_project_dir(std::nullopt), fs::current_path());
}

TEST(UnixSecs, DropsFractionAndClampsBefore1970) {
  using namespace std::chrono;
  // The 999 milliseconds are dropped, not rounded up to the next second.
  EXPECT_EQ(unix_secs_at(system_clock::time_point(seconds(1700000000) + milliseconds(999))),
            1700000000u);
  EXPECT_EQ(unix_secs_at(system_clock::time_point(seconds(-5))), 0u);
  // Times before 1970 give 0; a negative count turned into an unsigned number would become a huge
  // time instead.
  EXPECT_EQ(unix_secs_at(system_clock::time_point(milliseconds(-1))), 0u);
  EXPECT_EQ(unix_secs_at(system_clock::time_point()), 0u);
  EXPECT_GT(unix_now_secs(), 1700000000u);
}

}  // namespace
}  // namespace quillmox::pairing
