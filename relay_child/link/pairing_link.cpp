/*
 * Builds the link that carries a pairing session to the app, announces it in a terminal control
 * sequence and stores it in a file under the project. The URL is put together from escaped text
 * fields and base64 keys. The file is replaced through a sibling temporary file, so a reader finds
 * either the old link or the whole new one.
 */
#include "relay_child/link/pairing_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/base64.hpp"
#include "gui_bridge/bridge_settings.hpp"
#include "platform/files.hpp"

namespace quillmox::relay_child {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Writes `contents` to `temp` (created or reset to mode 0600), syncs it and renames it to `target`.
base::Status write_then_rename(const std::string& temp, const std::string& target,
                               std::string_view contents) {
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, so the link's
  // target is not truncated.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail_errno(errno);
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;  // an older sibling may carry a wider mode
  // A short write only shortens `contents`, and the loop goes on with the rest. EINTR leaves `err`
  // at 0 and so retries; another error ends the loop.
  while (err == 0 && !contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is synced before the rename, so the target name does not come to stand for contents
  // that have not reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed on failure too, and the first error is the one kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return base::fail_errno(err);
  }
  return {};
}

}  // namespace

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned value keeps bytes from 0x80 up from becoming negative table indexes: 0xC3 gives
    // 12 and 3, written "%C3". A space becomes "%20" and "/" becomes "%2F".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string format_pairing_url(const PairingSession& session) {
  // The relay is itself a URL, whose "&", "?" or "#" would break this query unless escaped.
  // Unpadded base64url needs no escaping.
  return "quillmox://pair?relay=" + percent_encode_component(session.relay) +
         "&room=" + percent_encode_component(session.room) +
         "&pubkey=" + base::base64_encode(session.cli_public_key, base::base64_url_unpadded) +
         "&token=" + base::base64_encode(session.token, base::base64_url_unpadded) +
         "&kind=" + session.kind.str();
}

void announce_pairing_link(std::string_view link, std::FILE* out) {
  // The BEL at the end closes the sequence, so the link itself must not contain one.
  std::string sequence = "\x1b]9779;";
  sequence.append(link);
  sequence.push_back('\x07');
  (void)std::fwrite(sequence.data(), 1, sequence.size(), out);
  (void)std::fflush(out);
}

std::filesystem::path pairing_url_file_path(const std::filesystem::path& project,
                                            const cli::SessionKind& kind,
                                            const std::optional<std::string>& session_id) {
  std::string name = "pairing_url_" + kind.str();
  if (session_id && !session_id->empty()) name += "_" + *session_id;
  return project / ".quillmox" / (name + ".txt");
}

std::filesystem::path pairing_url_temporary_path(const std::filesystem::path& link_file) {
  // The suffix is appended to the full name (".txt.tmp"), which keeps both files in one directory,
  // as an atomic rename needs.
  return std::filesystem::path(link_file.native() + ".tmp");
}

base::Status write_pairing_url_file(const std::filesystem::path& project,
                                    const cli::SessionKind& kind, std::string_view link,
                                    const base::EnvLookup& env) {
  const std::filesystem::path target =
      pairing_url_file_path(project, kind, gui_bridge::gui_session_id(env));
  (void)platform::create_directories(
      target.parent_path().string());  // a failure shows at the write
  return write_then_rename(pairing_url_temporary_path(target).string(), target.string(), link);
}

}  // namespace quillmox::relay_child
