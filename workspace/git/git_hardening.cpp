// The programs a repository's own configuration can name, and what a run sets them to instead.
// git reads `-c` and GIT_CONFIG_* settings after every file, so a setting made there wins over
// the repository's; a key the user's own files set keeps the user's value.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/git/git_process.hpp"
#include "workspace/git_output.hpp"

namespace quillmox::workspace {
namespace {

// One entry of the listing: scope, key (section and variable lower-cased by git, a subsection as
// written) and value (absent for a bare boolean key).
struct ConfigEntry {
  std::string_view scope;
  std::string_view key;
  std::optional<std::string_view> value;
};

struct ProgramKey {
  std::string_view section;
  // Absent: any subsection, none included; empty: no subsection.
  std::optional<std::string_view> subsection;
  std::string_view variable;
  std::string_view neutral;
  // Every value counts (a list an empty value resets), not only the last.
  bool list = false;
};

// The merge git does itself for a text, run the way a merge driver is.
constexpr std::string_view kTextMerge = "git merge-file --marker-size=%L %A %O %B";

constexpr std::array<ProgramKey, 16> kProgramKeys{{
    {"filter", std::nullopt, "clean", ""},
    {"filter", std::nullopt, "smudge", ""},
    {"filter", std::nullopt, "process", ""},
    {"filter", std::nullopt, "required", "false"},
    {"merge", std::nullopt, "driver", kTextMerge},
    {"core", "", "sshcommand", "ssh"},
    {"core", "", "askpass", ""},
    {"core", "", "editor", ":"},
    {"core", "", "alternaterefscommand", ""},
    {"sequence", "", "editor", ":"},
    {"gpg", "", "program", "gpg"},
    {"gpg", "openpgp", "program", "gpg"},
    {"gpg", "x509", "program", "gpgsm"},
    {"gpg", "ssh", "program", "ssh-keygen"},
    {"gpg", "ssh", "defaultkeycommand", ""},
    {"credential", std::nullopt, "helper", "", true},
}};

bool is_repository_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

// The rule for `key`, whose section and variable git lower-cases; none for other keys.
const ProgramKey* program_key(std::string_view key) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos) return nullptr;
  const std::string_view section = key.substr(0, first);
  const std::string_view variable = key.substr(last + 1);
  const std::string_view subsection =
      first == last ? std::string_view() : key.substr(first + 1, last - first - 1);
  for (const ProgramKey& rule : kProgramKeys) {
    if (rule.section != section || rule.variable != variable) continue;
    if (rule.subsection && *rule.subsection != subsection) continue;
    return &rule;
  }
  return nullptr;
}

// "scope\0key\nvalue\0", or "scope\0key\0" for a key without a value.
std::vector<ConfigEntry> config_entries(std::string_view listing) {
  std::vector<ConfigEntry> entries;
  const std::vector<std::string_view> pieces = split_nul_records(listing);
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    const std::string_view entry = pieces[i + 1];
    const std::size_t line_end = entry.find('\n');
    if (line_end == std::string_view::npos) {
      entries.push_back({pieces[i], entry, std::nullopt});
    } else {
      entries.push_back({pieces[i], entry.substr(0, line_end), entry.substr(line_end + 1)});
    }
  }
  return entries;
}

// What the user's own scopes give `key`, in their order.
std::vector<std::string_view> user_values(const std::vector<ConfigEntry>& entries,
                                          std::string_view key) {
  std::vector<std::string_view> values;
  for (const ConfigEntry& entry : entries) {
    if (entry.key == key && !is_repository_scope(entry.scope)) {
      values.push_back(entry.value.value_or("true"));
    }
  }
  return values;
}

void add_overrides(std::vector<GitConfigOverride>& overrides, const ProgramKey& rule,
                   std::string_view key, const std::vector<std::string_view>& user) {
  const std::string name(key);
  if (rule.list) {
    // An empty helper empties the list; the user's helpers follow it again.
    overrides.push_back({name, ""});
    for (const std::string_view value : user) overrides.push_back({name, std::string(value)});
    return;
  }
  overrides.push_back({name, std::string(user.empty() ? rule.neutral : user.back())});
}

}  // namespace

std::vector<GitConfigOverride> local_program_overrides(std::string_view listing) {
  const std::vector<ConfigEntry> entries = config_entries(listing);
  std::vector<GitConfigOverride> overrides;
  std::vector<std::string_view> done;
  for (const ConfigEntry& entry : entries) {
    if (!is_repository_scope(entry.scope)) continue;
    const ProgramKey* rule = program_key(entry.key);
    if (rule == nullptr || std::find(done.begin(), done.end(), entry.key) != done.end()) continue;
    done.push_back(entry.key);
    add_overrides(overrides, *rule, entry.key, user_values(entries, entry.key));
  }
  return overrides;
}

}  // namespace quillmox::workspace
