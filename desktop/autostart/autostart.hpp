#pragma once
// Start at login on a freedesktop desktop: an autostart entry
// $XDG_CONFIG_HOME (else ~/.config)/autostart/<identifier>.desktop that starts the executable
// with no arguments, which is the desktop application.
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/result.hpp"

namespace quillmox::desktop::autostart {

// The autostart folder; an error when neither XDG_CONFIG_HOME nor HOME is set.
base::Result<std::string> autostart_directory(const base::EnvLookup& env = base::process_env);

// One argument of an Exec line by the Desktop Entry rules: "%" doubled; an argument with a
// reserved character (blank, quote, "$", "\" and the like) quoted, with '"', '`', '$' and '\'
// escaped; then the string escapes of the file (a backslash doubled, line feeds, tabs and
// carriage returns as \n, \t, \r).
std::string exec_argument(std::string_view argument);

// The whole entry: [Desktop Entry], Type=Application, Name, Exec.
std::string autostart_entry(std::string_view name, std::string_view executable);

class Autostart {
 public:
  // `file` is the entry's path; `name` and `executable` what it holds.
  Autostart(std::string file, std::string name, std::string executable);

  // The entry exists and is not Hidden=true.
  base::Result<bool> is_enabled() const;
  // Writes the entry atomically (its folder made when missing); again is the same.
  base::Status enable() const;
  // An enabled entry whose Exec is not `executable` (this program was moved, or the entry names
  // one that is gone) is written again; true when it was. A disabled or missing entry stays so.
  base::Result<bool> refresh() const;
  // Removes the entry; a missing one (or folder) is fine.
  base::Status disable() const;

  const std::string& file() const noexcept { return file_; }
  const std::string& executable() const noexcept { return executable_; }

 private:
  // The entry's text while it is enabled.
  base::Result<std::optional<std::string>> live_entry() const;

  std::string file_;
  std::string name_;
  std::string executable_;
};

}  // namespace quillmox::desktop::autostart
