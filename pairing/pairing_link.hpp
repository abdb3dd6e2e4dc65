#pragma once
// The pairing link the phone app scans, its announcement on standard output (OSC 9779) and the
// link file the desktop watches.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/result.hpp"
#include "pairing/pairing.hpp"

namespace quillmox::pairing {

// Keeps ASCII letters, digits, "-", ".", "_", "~"; every other byte becomes %XX (upper case).
std::string percent_encode_component(std::string_view text);

// "quillmox://pair?relay={}&room={}&pubkey={}&token={}&kind={}"
std::string format_pairing_url(const PairingSession& session);

// ESC ] 9779 ; link BEL, then a flush; write failures are ignored.
void announce_pairing_link(std::string_view link, std::FILE* out = stdout);

// <project>/.quillmox/pairing_url_<kind>.txt, or pairing_url_<kind>_<id>.txt with a desktop
// session id that is present and not empty.
std::filesystem::path pairing_url_file_path(const std::filesystem::path& project,
                                            const cli::SessionKind& kind,
                                            const std::optional<std::string>& session_id);

// Writes the link (no line end) to a 0600 file through the state-file writer, so a watcher sees the
// old link, the new one or none, and a link planted at the file or at .quillmox is not followed.
// The file is named with the desktop's session id (`gui_session_id`, read through `env`).
base::Status write_pairing_url_file(const std::filesystem::path& project,
                                    const cli::SessionKind& kind, std::string_view link,
                                    const base::EnvLookup& env = base::process_env);

}  // namespace quillmox::pairing
