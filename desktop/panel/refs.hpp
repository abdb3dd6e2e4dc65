#pragma once
// Every local branch, remote-tracking branch and tag of the project's repository, in that order,
// with the checked-out local branch marked.
#include <string>
#include <type_traits>
#include <vector>

#include "desktop/panel/panel_git.hpp"
#include "desktop/panel/panel_json.hpp"

namespace quillmox::desktop::panel {

struct GitRefEntry {
  std::string name;
  std::string kind;  // local, remote or tag
  bool current = false;
  friend bool operator==(const GitRefEntry&, const GitRefEntry&) = default;
};

inline constexpr base::json::Field<GitRefEntry> kGitRefEntryFields[] = {
    base::json::field<&GitRefEntry::name>("name"),
    base::json::field<&GitRefEntry::kind>("kind"),
    base::json::field<&GitRefEntry::current>("current"),
};
inline constexpr base::json::Table<GitRefEntry> kGitRefEntryTable{"struct GitRefEntry",
                                                                  kGitRefEntryFields};
inline const base::json::Table<GitRefEntry>& json_table(std::type_identity<GitRefEntry>) {
  return kGitRefEntryTable;
}

PanelResult<std::vector<GitRefEntry>> list_git_refs(const GitSetup& setup, std::string project);

}  // namespace quillmox::desktop::panel
