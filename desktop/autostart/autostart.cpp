/*
 * Manages a single desktop-entry file that starts a program at login. Free functions build and
 * escape the entry's text, and a small line parser reads it back. Both the enabled check and the
 * refresh go through one reader that treats a hidden entry as absent, and the refresh rewrites by
 * enabling again. Nothing is cached, so an edit made by another program is seen at the next call.
 */
#include "desktop/autostart/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/files.hpp"

namespace quillmox::desktop::autostart {
namespace {

// The characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Inside double quotes these four characters stay special and need a backslash, while blanks and
// the rest are covered by the quotes. This must run before string_value, which doubles the
// backslashes added here.
std::string quoted(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The escapes of a string value, applied to the Exec value as a whole.
std::string string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// A carriage return is dropped at the end, so files with CRLF line ends read the same. The result
// is a view into the given line.
std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The value of `key` in the [Desktop Entry] group as written (blanks around "=" allowed, as the
// format does); none when the group lacks the key.
std::optional<std::string_view> entry_value(std::string_view text, std::string_view key) {
  bool in_entry = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    // A last line without a line feed is still read; emptying the text then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      // Any other group header switches matching off, so an action group's keys are not taken for
      // the entry's.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!in_entry || equals == std::string_view::npos) continue;
    // The first match wins. The view points into `text`, which must outlive it.
    if (trimmed(line.substr(0, equals)) == key) return trimmed(line.substr(equals + 1));
  }
  return std::nullopt;
}

// The comparison is exact: a missing key, "True" or "1" leaves the entry live.
bool hidden(std::string_view text) { return entry_value(text, "Hidden") == "true"; }

}  // namespace

base::Result<std::string> autostart_directory(const base::EnvLookup& env) {
  std::optional<std::string> base = env("XDG_CONFIG_HOME");
  if (!base || base->empty() || !base->starts_with('/')) {
    std::optional<std::string> home = env("HOME");
    if (!home || home->empty()) return base::fail("neither XDG_CONFIG_HOME nor HOME is set");
    base = *home + "/.config";
  }
  // "/x" and "/x/" both become "/x/autostart".
  if (base->back() != '/') base->push_back('/');
  return *base + "autostart";
}

// Percent doubling comes first, then quoting, then the file's string escapes. An empty argument
// becomes a quoted empty string, so it still counts as an argument.
std::string exec_argument(std::string_view argument) {
  std::string field;
  for (char c : argument) {
    field += c;
    if (c == '%') field += '%';
  }
  const bool needs_quotes = field.empty() || field.find_first_of(kReserved) != std::string::npos;
  return string_value(needs_quotes ? quoted(field) : field);
}

std::string autostart_entry(std::string_view name, std::string_view executable) {
  return "[Desktop Entry]\nType=Application\nName=" + string_value(name) +
         "\nExec=" + exec_argument(executable) + "\n";
}

Autostart::Autostart(std::string file, std::string name, std::string executable)
    : file_(std::move(file)), name_(std::move(name)), executable_(std::move(executable)) {}

base::Result<std::optional<std::string>> Autostart::live_entry() const {
  auto text = platform::read_whole_file(file_);
  // A file where a folder of the path should be means there is no entry either.
  if (!text && text.error().os_code() == ENOTDIR) return std::nullopt;
  if (!text) return base::fail("cannot read " + file_, std::move(text).error());
  // A missing file and a hidden entry look alike to callers; other read failures stay errors.
  if (!text->has_value() || hidden(**text)) return std::nullopt;
  return std::move(*text);
}

base::Result<bool> Autostart::is_enabled() const {
  QM_TRY_ASSIGN(std::optional<std::string> entry, live_entry());
  return entry.has_value();
}

base::Result<bool> Autostart::refresh() const {
  if (executable_.empty()) return false;
  QM_TRY_ASSIGN(std::optional<std::string> entry, live_entry());
  // The raw Exec text is compared with the escaped form, so the same path quoted differently, or
  // an entry without Exec, is rewritten.
  if (!entry || entry_value(*entry, "Exec") == exec_argument(executable_)) return false;
  QM_TRY(enable());
  return true;
}

// The whole file is replaced, so a Hidden line or keys added by others are lost.
base::Status Autostart::enable() const {
  if (auto folder = platform::parent_directory(file_)) {
    if (auto made = platform::create_directories(*folder); !made) {
      return base::fail("cannot create " + *folder, std::move(made).error());
    }
  }
  if (auto written =
          platform::replace_file_atomically(file_, autostart_entry(name_, executable_), 0644);
      !written) {
    return base::fail("cannot write " + file_, std::move(written).error());
  }
  return {};
}

base::Status Autostart::disable() const {
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return base::fail("cannot remove " + file_, base::Error::from_errno(errno));
  }
  return {};
}

}  // namespace quillmox::desktop::autostart
