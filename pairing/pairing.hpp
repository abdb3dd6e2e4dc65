#pragma once
// The pairing record of one project and session kind: its file in the project's .quillmox
// directory (written 0600 and atomically, read tolerantly), the making of a new record, the
// .gitignore entry, and the path and clock helpers the desktop calls too.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cli/command_line/session_kind.hpp"
#include "secure_channel/primitives.hpp"

namespace quillmox::pairing {

using PairingToken = std::array<std::uint8_t, 16>;

struct PairingSession {
  std::uint8_t version = 1;
  std::uint64_t created_at_unix = 0;
  std::string relay;
  std::string room;
  cli::SessionKind kind;
  secure_channel::Key32 cli_private_key{};
  secure_channel::Key32 cli_public_key{};
  PairingToken token{};

  friend bool operator==(const PairingSession&, const PairingSession&) = default;
};

// The given path unchanged, else the current directory ("failed to read current directory").
base::Result<std::filesystem::path> resolve_project_dir(
    const std::optional<std::filesystem::path>& project);
// <project>/.quillmox/session_<kind>.json
std::filesystem::path pairing_session_path(const std::filesystem::path& project,
                                           const cli::SessionKind& kind);
// <project>/.quillmox/pairing
std::filesystem::path pairing_dir_path(const std::filesystem::path& project);

// Whole Unix seconds of a clock reading; 0 before 1970.
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point now);
std::uint64_t unix_now_secs();

// Fills its span with random bytes, or fails.
using RandomSource = std::function<base::Status(std::span<std::uint8_t>)>;

// New key pair, room (12 random bytes as base64url) and token; no record when randomness fails.
base::Result<PairingSession> new_pairing_session(std::string relay, cli::SessionKind kind);
base::Result<PairingSession> new_pairing_session(std::string relay, cli::SessionKind kind,
                                                 const RandomSource& random);

// Where a note of the record's upkeep goes (the relay child's log); none drops it.
using PairingLog = std::function<void(std::string_view level, std::string_view message)>;

// The ten-line record text.
std::string format_pairing_session_file(const PairingSession& session);
// Creates the parent directories and replaces the file atomically with mode 0600; a link at the
// file is replaced, one at its directory refused.
base::Status write_pairing_session_file(const std::filesystem::path& path,
                                        const PairingSession& session);
// Stamps version 1 and the current time, writes the file, then adds the .gitignore entry
// (whose failure is ignored).
base::Status save_pairing_session(const std::filesystem::path& project,
                                  const std::filesystem::path& path, PairingSession& session,
                                  const PairingLog& log = {});
// None for a missing file or a missing/out-of-range version or creation time; an error for an
// unreadable file or a bad member; else the record.
base::Result<std::optional<PairingSession>> read_pairing_session(const std::filesystem::path& path);

// Adds the line ".quillmox/" to <project>/.gitignore unless a line already holds it, rewriting
// the file whole through a sibling; a .gitignore that is a symbolic link is left alone (a log
// line goes to `log`).
base::Status ensure_gitignore_entry(const std::filesystem::path& project,
                                    const PairingLog& log = {});

base::Result<secure_channel::Key32> decode_pairing_key(std::string_view field,
                                                       std::string_view encoded);
base::Result<PairingToken> decode_pairing_token(std::string_view encoded);

// The member readers of the record file: the value after the first `"key"` that is followed,
// after white space, by a colon.
base::Result<std::string> json_string_field(std::string_view text, std::string_view key);
std::optional<std::uint64_t> json_u64_field(std::string_view text, std::string_view key);

}  // namespace quillmox::pairing
