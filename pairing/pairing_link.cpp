/*
 * Turns a pairing record into the link text, announces that link on an output stream and stores it
 * in a file under the project's .quillmox directory. The functions do not call one another in
 * sequence: a caller formats the link once and passes the same text to the announcement and the
 * file.
 */
#include "pairing/pairing_link.hpp"

#include "base/base64.hpp"
#include "gui_bridge/bridge_settings.hpp"
#include "platform/files.hpp"

namespace quillmox::pairing {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A plain char may be negative for bytes from 0x80 up, which would give a negative index into
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High half first: `/` is 0x2F and becomes `%2F`.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string format_pairing_url(const PairingSession& session) {
  // Relay and room may hold `&` or `=`, which would split the query, so they are encoded. The
  // base64url values need no encoding, having only unreserved characters.
  return "quillmox://pair?relay=" + percent_encode_component(session.relay) +
         "&room=" + percent_encode_component(session.room) +
         "&pubkey=" + base::base64_encode(session.cli_public_key, base::kBase64UrlUnpadded) +
         "&token=" + base::base64_encode(session.token, base::kBase64UrlUnpadded) +
         "&kind=" + session.kind.str();
}

void announce_pairing_link(std::string_view link, std::FILE* out) {
  std::string sequence = "\x1b]9779;";
  sequence.append(link);
  sequence.push_back('\x07');
  // The link is also in its file; a closed standard output costs only the announcement.
  (void)std::fwrite(sequence.data(), 1, sequence.size(), out);
  (void)std::fflush(out);
}

std::filesystem::path pairing_url_file_path(const std::filesystem::path& project,
                                            const cli::SessionKind& kind,
                                            const std::optional<std::string>& session_id) {
  std::string name = "pairing_url_" + kind.str();
  // An empty id counts as none; otherwise the name would end in a bare underscore.
  if (session_id && !session_id->empty()) name += "_" + *session_id;
  return project / ".quillmox" / (name + ".txt");
}

base::Status write_pairing_url_file(const std::filesystem::path& project,
                                    const cli::SessionKind& kind, std::string_view link,
                                    const base::EnvLookup& env) {
  // The session id in the name keeps desktop sessions of one project and kind from replacing each
  // other's link.
  const std::filesystem::path target =
      pairing_url_file_path(project, kind, gui_bridge::gui_session_id(env));
  (void)platform::create_directories(
      target.parent_path().string());  // a failure shows at the write
  return platform::replace_file_without_links(target.string(), link, 0600);
}

}  // namespace quillmox::pairing
