/*
 * Creates the pairing record of a project, writes it as JSON text and reads it back with a small
 * scanner instead of a full parser. A new record starts from random bytes and carries creation
 * time 0 until save_pairing_session stamps, formats and writes it; the .gitignore entry follows
 * only once that write has succeeded. Reading runs the other way: the text is checked as UTF-8,
 * version and creation time decide whether a record exists, and parse_members decodes the rest.
 * Members are found by name, so their order in the file does not matter.
 */
#include "pairing/pairing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/base64.hpp"
#include "base/json/writer.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace quillmox::pairing {
namespace {

// Compared with whole trimmed lines, so the trailing slash counts: a line `.quillmox` does not
// match and the entry is still added.
constexpr std::string_view kGitignoreEntry = ".quillmox/";

// Returns the position of the first character that is not white space, or text.size() when none is
// left, so a caller must check the bound before indexing. Steps by the byte length of each white
// space character, which may be more than one.
std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const std::size_t n = base::white_space_at(text, pos);
    if (n == 0) break;
    pos += n;
  }
  return pos;
}

// The text after the colon (white space skipped) of the first `"key"` that a colon follows. An
// occurrence followed by anything else lies inside a value (a relay URL ending in `"token`).
std::optional<std::string_view> member_value(std::string_view text, std::string_view key) {
  // Both quotes belong to the search text, so `room` does not match inside `"rooms"`.
  const std::string quoted = "\"" + std::string(key) + "\"";
  // Escaping in the writer keeps names inside values apart: `"room":` within a relay URL is stored
  // as `\"room\":`, where a backslash breaks the match. Only a value that ends in the name
  // matches, and there a comma follows instead of a colon, so the search moves on.
  for (std::size_t pos = text.find(quoted); pos != std::string_view::npos;
       pos = text.find(quoted, pos + 1)) {
    const std::size_t colon = skip_white_space(text, pos + quoted.size());
    if (colon < text.size() && text[colon] == ':')
      return text.substr(skip_white_space(text, colon + 1));
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes of the UTF-8 character whose lead byte is `lead` (the text is valid UTF-8).
std::size_t utf8_width(unsigned char lead) {
  // A continuation byte (0x80 to 0xBF) would count as 2, but it cannot come first in valid UTF-8.
  // The caller passes the byte after an ASCII backslash, which therefore starts a character.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

std::optional<std::string> decode_json_string(std::string_view v) {
  if (v.empty() || v[0] != '"') return std::nullopt;
  std::string out;
  std::size_t i = 1;
  while (i < v.size()) {
    const char c = v[i];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A backslash as the last byte has no escape character to read.
    if (i + 1 >= v.size()) return std::nullopt;
    const char e = v[i + 1];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // The escape fills i to i + 5, from the backslash to the fourth hex digit. With i = 10 the
        // text must hold at least 16 bytes.
        if (i + 6 > v.size()) return std::nullopt;
        char32_t cp = 0;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
          const int h = hex_value(v[k]);
          if (h < 0) return std::nullopt;
          // Each digit shifts the earlier ones by four bits: `0041` runs through 0, 0, 4 and 65,
          // the letter A.
          cp = cp * 16 + static_cast<char32_t>(h);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;  // pairs are not combined
        base::append_utf8(out, cp);
        // Six bytes are consumed here, so the shared step of two below the switch must be skipped.
        i += 6;
        continue;
      }
      default: {
        // `"`, `\`, `/` and any other character stand for themselves.
        const std::size_t width = utf8_width(static_cast<unsigned char>(e));
        // Copies the whole character, not just one byte: after a backslash, a two-byte character
        // is appended in full and i moves on by 3. Copying one byte would be harmless here only
        // for ASCII.
        out.append(v.substr(i + 1, width));
        i += 1 + width;
        continue;
      }
    }
    // Reached by the one-letter escapes alone: the backslash and its letter.
    i += 2;
  }
  return std::nullopt;
}

// Decodes unpadded base64url into exactly N bytes. Text that is not base64 and text of the wrong
// length give different errors; the second ends with the length found.
template <std::size_t N>
base::Result<std::array<std::uint8_t, N>> decode_fixed(std::string_view encoded,
                                                       const std::string& invalid_text,
                                                       const std::string& length_prefix) {
  auto bytes = base::base64_decode(encoded, base::kBase64UrlUnpadded);
  if (!bytes) return base::fail(invalid_text, std::move(bytes).error());
  // The check must come before the copy, since std::copy would write past `out` if more than N
  // bytes had been decoded.
  if (bytes->size() != N) return base::fail(length_prefix + std::to_string(bytes->size()));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The result holds only letters, digits, `-` and `_`, so it can go into JSON text without
// escaping.
std::string base64url(std::span<const std::uint8_t> bytes) {
  return base::base64_encode(bytes, base::kBase64UrlUnpadded);
}

// The record's remaining members; version and creation time have been read already.
base::Result<PairingSession> parse_members(std::string_view text, std::uint64_t created_at) {
  // Members are read in a fixed order and the first bad one ends the parse, so a record with
  // several faults reports only the earliest in this list.
  QM_TRY_ASSIGN(std::string relay, json_string_field(text, "relay"));
  QM_TRY_ASSIGN(std::string room, json_string_field(text, "room"));
  QM_TRY_ASSIGN(std::string kind_text, json_string_field(text, "kind"));
  QM_TRY_ASSIGN(cli::SessionKind kind, cli::parse_session_kind(std::move(kind_text)));
  QM_TRY_ASSIGN(std::string private_text, json_string_field(text, "cli_private_key"));
  QM_TRY_ASSIGN(secure_channel::Key32 private_key,
                decode_pairing_key("cli_private_key", private_text));
  QM_TRY_ASSIGN(std::string public_text, json_string_field(text, "cli_public_key"));
  QM_TRY_ASSIGN(secure_channel::Key32 public_key,
                decode_pairing_key("cli_public_key", public_text));
  QM_TRY_ASSIGN(std::string token_text, json_string_field(text, "token"));
  QM_TRY_ASSIGN(PairingToken token, decode_pairing_token(token_text));
  // The literal 1 is the version already checked: read_pairing_session calls this for version 1
  // only.
  return PairingSession{
      1,          created_at, std::move(relay), std::move(room), std::move(kind), private_key,
      public_key, token};
}

}  // namespace

base::Result<std::filesystem::path> resolve_project_dir(
    const std::optional<std::filesystem::path>& project) {
  if (project) return *project;
  // With an error code, current_path reports a failure, such as a deleted working directory,
  // instead of throwing.
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (ec)
    return base::fail("failed to read current directory", base::Error::from_errno(ec.value()));
  return current;
}

std::filesystem::path pairing_session_path(const std::filesystem::path& project,
                                           const cli::SessionKind& kind) {
  return project / ".quillmox" / ("session_" + kind.str() + ".json");
}

std::filesystem::path pairing_dir_path(const std::filesystem::path& project) {
  return project / ".quillmox" / "pairing";
}

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge time: -1 second would become
  // 18446744073709551615.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

base::Result<PairingSession> new_pairing_session(std::string relay, cli::SessionKind kind) {
  return new_pairing_session(std::move(relay), std::move(kind), platform::fill_random);
}

// Draws all secrets from `random`, so a caller that supplies its own source determines the private
// key, room and token.
base::Result<PairingSession> new_pairing_session(std::string relay, cli::SessionKind kind,
                                                 const RandomSource& random) {
  secure_channel::Key32 private_key{};
  // Twelve bytes encode to 16 base64url characters with no remainder.
  std::array<std::uint8_t, 12> room{};
  PairingToken token{};
  // The spans view the local arrays, so the source fills them in place. It is called three times,
  // for 32, 12 and 16 bytes in that order; a source with fixed output gives other records if the
  // order changes.
  for (std::span<std::uint8_t> part :
       {std::span<std::uint8_t>(private_key), std::span<std::uint8_t>(room),
        std::span<std::uint8_t>(token)}) {
    if (auto drawn = random(part); !drawn) {
      return base::fail("failed to generate pairing secrets", std::move(drawn).error());
    }
  }
  // The public key is computed from the private key, so this must follow the loop that fills it.
  QM_TRY_ASSIGN(secure_channel::Key32 public_key, secure_channel::x25519_public_key(private_key));
  // The creation time stays 0 here; save_pairing_session sets the real one.
  return PairingSession{
      1, 0, std::move(relay), base64url(room), std::move(kind), private_key, public_key, token};
}

std::string format_pairing_session_file(const PairingSession& s) {
  std::string out = "{\n";
  out += "  \"version\": " + std::to_string(s.version) + ",\n";
  out += "  \"created_at_unix\": " + std::to_string(s.created_at_unix) + ",\n";
  out += "  \"relay\": ";
  // The surrounding text adds no quotes for relay and room, because append_escaped writes them
  // along with the escapes. Escaping also keeps member_value from taking a name inside the URL for
  // a member.
  base::json::append_escaped(out, s.relay);
  out += ",\n  \"room\": ";
  base::json::append_escaped(out, s.room);
  // The kind goes in unescaped, so its text must hold no quote, backslash or control character.
  out += ",\n  \"kind\": \"" + s.kind.str() + "\",\n";
  out += "  \"cli_private_key\": \"" + base64url(s.cli_private_key) + "\",\n";
  out += "  \"cli_public_key\": \"" + base64url(s.cli_public_key) + "\",\n";
  out += "  \"token\": \"" + base64url(s.token) + "\"\n";
  out += "}\n";
  return out;
}

base::Status write_pairing_session_file(const std::filesystem::path& path,
                                        const PairingSession& session) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent path, and then there is no directory to create.
  if (!parent.empty()) {
    if (auto made = platform::create_directories(parent.string()); !made) {
      return base::fail("failed to create " + parent.string(), std::move(made).error());
    }
  }
  // A fresh 0600 sibling renamed into place: neither a umask nor an older 0644 file widens the
  // mode, and a link planted in the project (at the record or at .quillmox) is never written
  // through.
  if (auto written = platform::replace_file_without_links(
          path.string(), format_pairing_session_file(session), 0600);
      !written) {
    return base::fail("failed to write pairing session " + path.string(),
                      std::move(written).error());
  }
  return {};
}

base::Status save_pairing_session(const std::filesystem::path& project,
                                  const std::filesystem::path& path, PairingSession& session,
                                  const PairingLog& log) {
  // The stamps go into the caller's object before the text is formatted, so file and object agree
  // afterwards. They stay in the object even when the write fails.
  session.version = 1;
  session.created_at_unix = unix_now_secs();
  QM_TRY(write_pairing_session_file(path, session));
  (void)ensure_gitignore_entry(project, log);  // the record is written; the entry is a courtesy
  return {};
}

base::Result<std::optional<PairingSession>> read_pairing_session(
    const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto contents = platform::read_whole_file(shown);
  if (!contents)
    return base::fail("failed to read pairing session " + shown, std::move(contents).error());
  // The outer result tells a failed read, the inner optional a file that is not there; only the
  // first is an error.
  if (!*contents) return std::optional<PairingSession>();
  const std::string& text = **contents;
  // Must precede all member reading: utf8_width finds character lengths from lead bytes and
  // depends on valid text.
  if (auto bad = base::check_utf8(text))
    return base::fail("failed to read pairing session " + shown, bad->to_error());

  const auto version = json_u64_field(text, "version");
  // A number that does not fit the one-byte version field counts as no record, while other
  // versions are reported below. So 300 gives none, but 2 gives an error.
  if (!version || *version >= 256) return std::optional<PairingSession>();
  const auto parse_error = [&](base::Error cause) {
    return base::fail("failed to parse pairing session " + shown, std::move(cause));
  };
  if (*version != 1)
    return parse_error(
        base::Error("unsupported pairing session version " + std::to_string(*version)));
  const auto created_at = json_u64_field(text, "created_at_unix");
  if (!created_at) return std::optional<PairingSession>();
  auto session = parse_members(text, *created_at);
  if (!session) return parse_error(std::move(session).error());
  return std::optional<PairingSession>(std::move(*session));
}

base::Status ensure_gitignore_entry(const std::filesystem::path& project, const PairingLog& log) {
  const std::string path = (project / ".gitignore").string();
  const auto failed = [&path](base::Error cause) {
    return base::fail("failed to update " + path, std::move(cause));
  };
  // The link check and the final replacement both work relative to this open directory, so they
  // address the same one even if its path is renamed in between.
  auto dir = platform::Directory::open(project.string());
  if (!dir) return failed(std::move(dir).error());
  // A cloned repository may ship its .gitignore as a link to any file of the user's.
  struct stat st;
  // AT_SYMLINK_NOFOLLOW examines the link itself rather than its target. When the call fails, as
  // it does for a file not yet there, control goes on to the read.
  if (::fstatat(dir->fd(), ".gitignore", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    if (log) log("INFO", path + " is a symbolic link; the .quillmox/ entry is not added to it");
    return {};
  }
  // O_NOFOLLOW covers a link put in place after the check above: opening it fails instead of
  // reading the target.
  auto read = platform::read_file_end(path, std::nullopt, O_NOFOLLOW);
  if (!read) return failed(std::move(read).error());
  // A missing file counts as empty, so the rewrite creates one that holds just the entry.
  const std::string bytes = read->value_or("");
  const std::string_view text = base::is_valid_utf8(bytes) ? std::string_view(bytes) : "";
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without a further line end the rest becomes empty, which ends the loop after the last line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::trim_white_space(line) == kGitignoreEntry) return {};
  }
  // The whole file is rewritten through a sibling: a kill leaves the old one or the new one.
  std::string updated = bytes;
  // An open last line must be closed first: `build` becomes `build`, then `.quillmox/` on its own
  // line, not `build.quillmox/`.
  if (!text.empty() && text.back() != '\n') updated += '\n';
  updated += std::string(kGitignoreEntry) + "\n";
  if (auto written = platform::replace_file_in(*dir, ".gitignore", updated, 0644,
                                               platform::ExistingMode::kKeep);
      !written) {
    return failed(std::move(written).error());
  }
  return {};
}

// `field` serves only the error texts: 31 decoded bytes give "cli_private_key must be 32 bytes,
// got 31". A valid key is 43 characters long.
base::Result<secure_channel::Key32> decode_pairing_key(std::string_view field,
                                                       std::string_view encoded) {
  return decode_fixed<32>(encoded, "invalid " + std::string(field) + " base64",
                          std::string(field) + " must be 32 bytes, got ");
}

base::Result<PairingToken> decode_pairing_token(std::string_view encoded) {
  return decode_fixed<16>(encoded, "invalid token base64", "token must be 16 bytes, got ");
}

// An absent member, a value that is not a string and a string that cannot be decoded all give the
// same error: `"room": 5` reports "missing room".
base::Result<std::string> json_string_field(std::string_view text, std::string_view key) {
  auto value = member_value(text, key);
  std::optional<std::string> decoded = value ? decode_json_string(*value) : std::nullopt;
  if (!decoded) return base::fail("missing " + std::string(key));
  return std::move(*decoded);
}

// Reads the digits at the start of the value and stops at the first other character, so the comma
// after a number needs no handling. A quoted or negative number has no leading digit and gives
// none.
std::optional<std::uint64_t> json_u64_field(std::string_view text, std::string_view key) {
  auto value = member_value(text, key);
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') break;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX; with 6 the limit drops to
    // 1844674407370955160 and the result is none.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
    ++digits;
  }
  // Tells a value without digits from a real 0.
  if (digits == 0) return std::nullopt;
  return n;
}

}  // namespace quillmox::pairing
