/*
 * Decides what is really started for a program name. One resolver passes its input through; the
 * Windows one looks the name up and, when the file found is a batch script, puts the command
 * interpreter in front. The lookup result serves that decision alone, so the command keeps the
 * name as it was given. Environment and file test arrive as callables, and a lookup that finds
 * nothing is not an error.
 */
#include "agent_process/program_resolution.hpp"

#include <optional>

#include "base/utf8.hpp"
#include "base/windows_path.hpp"

namespace quillmox::agent_process {
namespace {

constexpr std::string_view kDefaultPathExtensions = ".COM;.EXE;.BAT;.CMD";

using base::join_windows_path;
using base::split_windows_path_list;
using base::windows_extension_dot;

std::string with_extension(std::string_view path, std::string_view extension) {
  // An extension already there is replaced, not extended: `C:\a\node.js` with `COM` gives
  // `C:\a\node.COM`. An empty extension leaves the bare stem without a dot.
  std::string result(path.substr(0, windows_extension_dot(path).value_or(path.size())));
  if (!extension.empty()) result.append(".").append(extension);
  return result;
}

std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string> extension_list(const base::EnvLookup& env) {
  auto configured = env("PATHEXT");
  // Unset and not valid UTF-8 both mean the default list. A PATHEXT that is set but empty does
  // not: it yields no extensions.
  std::string list = configured && base::is_valid_utf8(*configured)
                         ? *configured
                         : std::string(kDefaultPathExtensions);
  std::vector<std::string> extensions;
  std::size_t start = 0;
  for (;;) {
    const auto semicolon = list.find(';', start);
    // For the last entry `semicolon` is npos; the count is then larger than the rest of the list
    // and substr cuts it to what is left.
    std::string_view entry =
        trim_white_space(std::string_view(list).substr(start, semicolon - start));
    if (!entry.empty()) {
      while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
      extensions.emplace_back(entry);
    }
    if (semicolon == std::string::npos) return extensions;
    start = semicolon + 1;
  }
}

std::optional<std::string> find_on_path(std::string_view name, const base::EnvLookup& env,
                                        const RegularFileTest& is_regular_file) {
  const auto path = env("PATH");
  if (!path) return std::nullopt;
  const auto extensions = extension_list(env);
  const bool has_extension = windows_extension_dot(name).has_value();
  for (const auto& directory : split_windows_path_list(*path)) {
    const std::string candidate = join_windows_path(directory, name);
    // A name with no extension is not tried bare at this point, since it gets its extensions
    // below.
    if (has_extension && is_regular_file(candidate)) return candidate;
    for (const auto& extension : extensions) {
      std::string with_entry = with_extension(candidate, extension);
      if (is_regular_file(with_entry)) return with_entry;
    }
  }
  return std::nullopt;
}

}  // namespace

ResolvedCommand resolve_program_path(std::string program, std::vector<std::string> args) {
  return ResolvedCommand{std::move(program), std::move(args)};
}

ResolvedCommand resolve_windows_program_path(std::string_view program,
                                             const std::vector<std::string>& args,
                                             const base::EnvLookup& env,
                                             const RegularFileTest& is_regular_file) {
  ResolvedCommand unchanged{std::string(program), args};
  std::optional<std::string> found;
  // A name with a separator skips both PATH and PATHEXT, so it must name the file exactly.
  if (program.find_first_of("\\/") != std::string_view::npos) {
    if (is_regular_file(std::string(program))) found = std::string(program);
  } else {
    found = find_on_path(program, env, is_regular_file);
  }
  if (!found) return unchanged;
  if (!base::is_windows_batch_file(*found)) return unchanged;
  auto comspec = env("ComSpec");
  // The interpreter gets the name as given, not the path that was found.
  ResolvedCommand wrapped{comspec && base::is_valid_utf8(*comspec) ? *comspec : "cmd.exe",
                          {"/d", "/c", std::string(program)}};
  wrapped.args.insert(wrapped.args.end(), args.begin(), args.end());
  return wrapped;
}

}  // namespace quillmox::agent_process
