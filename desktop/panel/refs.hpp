#pragma once
// Every local branch, remote-tracking branch and tag of the project's repository, in that order,
// with the checked-out local branch marked.
#include <string>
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

template <>
struct RecordFields<GitRefEntry> {
  static constexpr auto fields =
      std::tuple{field("name", &GitRefEntry::name), field("kind", &GitRefEntry::kind),
                 field("current", &GitRefEntry::current)};
};

PanelResult<std::vector<GitRefEntry>> list_git_refs(const GitSetup& setup, std::string project);

}  // namespace quillmox::desktop::panel
