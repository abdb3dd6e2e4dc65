/*
 * Gathers facts about the running program, reads the ends of log files, and joins both into a text
 * report with private parts masked. Log reading has two layers: read_file_tail limits the size and
 * repairs the text, and read_log_tail adds checks on the path for calls from the page. The report
 * is put together in full first and masked once at the end, so everything added before that passes
 * through the same masks. The command functions at the end convert between page values and these
 * functions.
 */
#include "desktop/commands/diagnostics.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "base/json/table.hpp"
#include "base/url_credentials.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "desktop/crash_log/crash_log.hpp"
#include "platform/files.hpp"
#include "stores/config_store.hpp"
#include "stores/recent_store.hpp"

namespace quillmox::desktop::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidLogPath = "invalid log path";

#if defined(__x86_64__)
// Chosen by the build target, not by the machine: an x86 build on a 64-bit system still reports
// x86.
constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArchitecture = "x86";
#elif defined(__arm__)
constexpr std::string_view kArchitecture = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArchitecture = "riscv64";
#else
constexpr std::string_view kArchitecture = "unknown";
#endif

// A path that could not be worked out becomes empty text, so the report keeps its line with
// nothing after the label.
std::string display(const base::Result<fs::path>& path) {
  return path ? base::utf8_lossy(path->native()) : std::string();
}

// The kernel's link names the file that was started; once that file has been deleted, the link's
// text ends in " (deleted)".
std::string executable_path() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : base::utf8_lossy(exe.native());
}

// The path's components with empty and "." ones dropped, as the path's own parent and name
// are read.
std::vector<fs::path> components(std::string_view path) {
  std::vector<fs::path> parts;
  // "/home/a/.quillmox/./cli.log" gives "/", "home", "a", ".quillmox", "cli.log". A ".." is kept,
  // as dropping it would name another place.
  for (const fs::path& part : fs::path(std::string(path))) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// The `.quillmox` directory of a `.quillmox/cli.log` path, or none.
std::optional<fs::path> cli_log_directory(std::string_view path) {
  const std::vector<fs::path> parts = components(path);
  // The size test must stay first, because size() - 2 would wrap round for fewer than two parts.
  if (parts.size() < 2 || parts.back() != "cli.log" || parts[parts.size() - 2] != ".quillmox") {
    return std::nullopt;
  }
  fs::path directory;
  // Joins all parts but the last. A relative ".quillmox/cli.log" gives ".quillmox", which realpath
  // then resolves against the working directory.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) directory /= parts[i];
  return directory;
}

base::Result<fs::path> canonical_directory(const fs::path& directory) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free and not delete.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(directory.c_str(), nullptr),
                                                    &::free);
  if (!resolved) return base::fail_errno(errno);
  return fs::path(resolved.get());
}

// The crash section or the session section: "(none)"-like for nothing to show, else the text,
// with a line feed added when the text does not end with one.
void append_log_section(std::string& report, const std::string& text, std::string_view nothing) {
  if (base::trim_white_space(text).empty()) {
    report += nothing;
    report += '\n';
  } else {
    report += text;
  }
  // back() must not be called on an empty string, hence the empty test first.
  if (!text.empty() && text.back() != '\n') report += '\n';
}

// Copies into a new string in one pass, so inserted text is not searched again. `from` must not be
// empty: find would match at the same place for ever. Replacing "/home/a" by "~" turns "/home/a/x
// /home/a" into "~/x ~".
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string::npos;) {
    out.append(text, at, found - at);
    out += to;
    at = found + from.size();
  }
  out.append(text, at);
  text = std::move(out);
}

void apply(std::string& report, const base::Result<base::Regex>& pattern,
           std::string_view replacement) {
  if (!pattern) return;
  if (auto masked = pattern->replace_all(report, replacement)) report = std::move(*masked);
}

using I = DiagnosticsInfo;
constexpr base::json::Field<I> kInfoFields[] = {
    base::json::field<&I::relay_engine>("relay_engine"),
    base::json::field<&I::gui_exe>("gui_exe"),
    base::json::field<&I::cli_version>("cli_version"),
    base::json::field<&I::config_path>("config_path"),
    base::json::field<&I::recent_path>("recent_path"),
};
constexpr base::json::Table<I> kInfoTable{"struct DiagnosticsInfo", kInfoFields};

}  // namespace

DiagnosticsInfo collect_diagnostics_info(const base::EnvLookup& env) {
  // The values are matched to members by position, so their order must follow the struct's
  // declaration.
  return DiagnosticsInfo{"in-process (linked quillmox-cli)", executable_path(), "0.1.4",
                         display(stores::config_file_path(env)),
                         display(stores::recent_file_path(env))};
}

std::string diagnostics_info_json(const DiagnosticsInfo& info) {
  base::json::Writer w;
  // Texts never fail to be written; one that is not UTF-8 goes out as its bytes, as it always has.
  (void)base::json::write_table(w, kInfoTable, info);
  return std::move(w).text();
}

base::Result<std::string> read_file_tail(const fs::path& path, std::uint64_t max, int open_flags) {
  // A request for 0 bytes reads 1, and one above kMaxTailBytes is cut to that limit.
  const std::uint64_t wanted = max == 0 ? 1 : std::min(max, kMaxTailBytes);
  QM_TRY_ASSIGN(const std::optional<std::string> bytes,
                platform::read_file_end(path.native(), wanted, open_flags));
  // The cut can fall inside a multi-byte character, whose remaining bytes are not valid UTF-8 and
  // have to be replaced before the text goes into JSON.
  return bytes ? base::utf8_lossy(*bytes) : std::string();
}

base::Result<std::string> read_log_tail(std::string_view path, std::uint64_t max_bytes) {
  const std::optional<fs::path> directory = cli_log_directory(path);
  if (!directory) return base::fail(std::string(kInvalidLogPath));
  QM_TRY_ASSIGN(const fs::path canonical, canonical_directory(*directory));
  // The first check saw only the spelling of the path. This one looks at the resolved directory,
  // so a .quillmox that links to a directory of another name is refused.
  if (canonical.filename() != ".quillmox") return base::fail(std::string(kInvalidLogPath));
  // O_NOFOLLOW concerns only the last component, cli.log; open then fails with ELOOP if that is a
  // symbolic link, which gets its own message below.
  auto tail = read_file_tail(fs::path(std::string(path)), max_bytes, O_NOFOLLOW);
  if (!tail && tail.error().os_code() == ELOOP) {
    return base::fail(std::string(kInvalidLogPath) + ": cli.log is a symbolic link");
  }
  return tail;
}

RedactionPatterns::RedactionPatterns(base::RegexOptions options)
    : terminal_bytes(base::Regex::compile(R"(\b(raw(?:_preview)?=)[^\n]*)", options)),
      url_query(base::Regex::compile(R"(([?#])[^\s)\]]+)", options)),
      long_token(base::Regex::compile(R"([A-Za-z0-9_-]{32,}={0,2})", options)),
      ipv4(base::Regex::compile(R"(\b\d{1,3}(?:\.\d{1,3}){3}\b)", options)) {}

const RedactionPatterns& RedactionPatterns::shared() {
  // Compiled at the first call and then shared; the language makes this initialisation happen once
  // even when threads race.
  static const RedactionPatterns patterns(base::RegexOptions{.jit = true});
  return patterns;
}

// The home directory goes first, while its path is still whole: a directory name of 32 or more
// characters in it would otherwise be masked as a token and the path no longer found.
std::string mask_report(std::string report, const base::EnvLookup& env,
                        const RedactionPatterns& patterns) {
  for (const char* variable : {"HOME", "USERPROFILE"}) {
    const std::optional<std::string> value = env(variable);
    if (!value) continue;
    // Paths enter the report through the same lossy conversion, so the home directory must be
    // converted too or it would not match them.
    const std::string home = base::utf8_lossy(*value);
    // The minimum length keeps a home of "/" from turning each slash into "~", and an empty value
    // from reaching replace_every.
    if (home.size() >= 3) replace_every(report, home, "~");
  }
  apply(report, patterns.terminal_bytes, "$1[REDACTED]");
  report = base::mask_url_passwords(report);
  apply(report, patterns.url_query, "$1[REDACTED]");
  apply(report, patterns.long_token, "[REDACTED]");
  apply(report, patterns.ipv4, "[REDACTED-IP]");
  return report;
}

std::string build_diagnostics_report(const ReportRequest& request, const base::EnvLookup& env,
                                     const RedactionPatterns& patterns) {
  const DiagnosticsInfo info = collect_diagnostics_info(env);
  std::string report = "QuillMox GUI Diagnostics Report\n";
  report += "Generated: " + request.generated_at + "\n";
  report += "App version: " + request.app_version + "\n";
  report += "CLI version: " + info.cli_version + "\n";
  report += "OS: linux / " + std::string(kArchitecture) + "\n";
  report += "\n[Environment]\n";
  report += "Relay engine: " + info.relay_engine + "\n";
  report += "GUI executable: " + info.gui_exe + "\n";
  report += "Config file: " + info.config_path + "\n";
  report += "Recents file: " + info.recent_path + "\n";
  report += "\n[Crash log]\n";
  if (const auto crash_log = crash_log::crash_log_path(env)) {
    // A log that cannot be read counts as empty, so one failed read shows "(none)" and does not
    // cost the user the rest of the report.
    append_log_section(report, read_file_tail(*crash_log, kReportCrashTailBytes).value_or(""),
                       "(none)");
  } else {
    report += "(unavailable)\n";
  }
  report += "\n[Active session log]\n";
  if (request.log_path && !request.log_path->empty()) {
    append_log_section(
        report, read_file_tail(fs::path(*request.log_path), kReportSessionTailBytes).value_or(""),
        "(empty)");
  } else {
    report += "(no active relay session)\n";
  }
  return mask_report(std::move(report), env, patterns);
}

base::Status write_text_file(const fs::path& path, std::string_view contents) {
  return platform::write_file(path.native(), contents);
}

CommandResult diagnostics_command(CommandContext& ctx) {
  return diagnostics_info_json(collect_diagnostics_info(ctx.state.process.env));
}

CommandResult read_log_tail_command(CommandContext&, std::string path, std::uint64_t max_bytes) {
  QM_TRY_ASSIGN(const std::string tail, read_log_tail(path, max_bytes));
  return json_string(tail);
}

CommandResult build_diagnostics_report_command(CommandContext& ctx, std::string app_version,
                                               std::string generated_at,
                                               std::optional<std::string> log_path) {
  // The braces fill the request by position: version, time, then log path.
  return json_string(build_diagnostics_report(
      {std::move(app_version), std::move(generated_at), std::move(log_path)},
      ctx.state.process.env));
}

CommandResult write_text_file_command(CommandContext&, std::string path, std::string contents) {
  QM_TRY(write_text_file(fs::path(path), contents));
  return json_null();
}

}  // namespace quillmox::desktop::commands
