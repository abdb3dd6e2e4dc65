/*
 * Keeps an environment as an ordered list of pairs, searched linearly. Names stay unique because
 * from_entries and set look for a match before appending.
 */
#include "platform/environment.hpp"

#include <algorithm>
#include <cstring>

extern char** environ;

namespace quillmox::platform {

Environment Environment::of_current_process() { return from_entries(environ); }

Environment Environment::from_entries(const char* const* entries) {
  Environment env;
  for (const char* const* p = entries; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    // Splits at the first '=', so "A=b=c" becomes name "A" with value "b=c"; later ones belong to
    // the value.
    const auto name = entry.substr(0, equals);
    // The first of several duplicate entries wins.
    if (env.get(name)) continue;
    env.entries_.emplace_back(std::string(name), std::string(entry.substr(equals + 1)));
  }
  return env;
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    // The view points into the stored string, so a later set or remove can invalidate it.
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

void Environment::set(std::string_view name, std::string_view value) {
  for (auto& [key, old_value] : entries_) {
    if (key == name) {
      // Overwrites in place, so the entry keeps its position in to_strings.
      old_value = value;
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::string(value));
}

void Environment::remove(std::string_view name) {
  std::erase_if(entries_, [name](const Entry& e) { return e.first == name; });
}

std::vector<std::string> Environment::to_strings() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, value] : entries_) out.push_back(key + "=" + value);
  return out;
}

}  // namespace quillmox::platform
