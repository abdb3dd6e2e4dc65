#pragma once
// A process environment as ordered name/value pairs, edited before a child is started.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmox::platform {

class Environment {
 public:
  using Entry = std::pair<std::string, std::string>;

  Environment() = default;
  // This process's environment as it is now. Entries without "=" are skipped; of repeated
  // names the first counts, as getenv sees it.
  static Environment of_current_process();
  // The same rules over a null-terminated "NAME=value" array.
  static Environment from_entries(const char* const* entries);

  std::optional<std::string_view> get(std::string_view name) const;
  // Replaces the value in place, or appends a new entry.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  // "NAME=value" texts, ready for an envp array.
  std::vector<std::string> to_strings() const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace quillmox::platform
