#pragma once
// The diagnostics view's commands: the desktop's environment facts, the tail of a session's
// cli.log, one plain-text report with home paths, secrets and addresses masked, and saving a text
// the user chose to a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/regex.hpp"
#include "base/result.hpp"
#include "desktop/commands/command_context.hpp"

namespace quillmox::desktop::commands {

inline constexpr std::uint64_t kMaxTailBytes = 4194304;
inline constexpr std::uint64_t kReportCrashTailBytes = 65536;
inline constexpr std::uint64_t kReportSessionTailBytes = 262144;

// Keys in this order; paths in lossy display form, "" when they cannot be determined.
struct DiagnosticsInfo {
  std::string relay_engine;
  std::string gui_exe;
  std::string cli_version;
  std::string config_path;
  std::string recent_path;
};

DiagnosticsInfo collect_diagnostics_info(const base::EnvLookup& env = base::process_env);
std::string diagnostics_info_json(const DiagnosticsInfo& info);

// The last `max` bytes (1 when max is 0, at most 4 MiB) as lossy UTF-8, read to the current end
// of the file; "" for a missing file. Errors carry the OS error. `flags` are added to the open.
base::Result<std::string> read_file_tail(const std::filesystem::path& path, std::uint64_t max,
                                         int open_flags = 0);

// The tail of a `.quillmox/cli.log` (exact names, checked again after the directory is made
// canonical): "invalid log path", the OS error of the canonicalisation, or
// "invalid log path: cli.log is a symbolic link", since a cloned project could plant a link to
// a secret file and the text may be shared.
base::Result<std::string> read_log_tail(std::string_view path, std::uint64_t max_bytes);

// The masking patterns, in the order they apply.
struct RedactionPatterns {
  explicit RedactionPatterns(base::RegexOptions options);
  // Compiled with JIT on first use, once per process.
  static const RedactionPatterns& shared();
  // The typed and printed bytes an older relay child logged ("raw_preview=…", "raw=…"), to the
  // end of their line.
  base::Result<base::Regex> terminal_bytes;
  base::Result<base::Regex> url_query;
  base::Result<base::Regex> long_token;
  base::Result<base::Regex> ipv4;
};

struct ReportRequest {
  std::string app_version;
  std::string generated_at;
  std::optional<std::string> log_path;  // none or empty: no active relay session
};

// The report, masked. It never fails on files: what cannot be read is "(none)" or "(empty)".
std::string build_diagnostics_report(
    const ReportRequest& request, const base::EnvLookup& env = base::process_env,
    const RedactionPatterns& patterns = RedactionPatterns::shared());

// HOME, then USERPROFILE (each at least 3 bytes) replaced by "~", then the terminal bytes, the
// passwords in URLs ("user:***@"), and the other patterns.
std::string mask_report(std::string report, const base::EnvLookup& env,
                        const RedactionPatterns& patterns);

// Creates or truncates the file and writes `contents` (no byte-order mark, no parent made).
base::Status write_text_file(const std::filesystem::path& path, std::string_view contents);

// The page's commands.
CommandResult diagnostics_command(CommandContext& ctx);
CommandResult read_log_tail_command(CommandContext& ctx, std::string path, std::uint64_t max_bytes);
CommandResult build_diagnostics_report_command(CommandContext& ctx, std::string app_version,
                                               std::string generated_at,
                                               std::optional<std::string> log_path);
CommandResult write_text_file_command(CommandContext& ctx, std::string path, std::string contents);

}  // namespace quillmox::desktop::commands
