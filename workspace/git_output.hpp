#pragma once
// Parsers of git's machine-readable output. None fails: a line without the expected shape is
// passed over. The next_* functions are iterators over a LineSplitter; the caller takes as many
// records as it wants.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/workspace/records.hpp"

namespace quillmox::workspace {

// The lines of a text: each ends at LF, with a CR right before the LF removed too; the last needs
// no LF, and a final LF adds no empty line. Lines in the middle may be empty. Views of the text.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view text) noexcept : rest_(text) {}
  std::optional<std::string_view> next() noexcept;

 private:
  std::string_view rest_;
};

// The pieces between NUL bytes, in order, empty ones dropped; views of `bytes`.
std::vector<std::string_view> split_nul_records(std::string_view bytes);

// diff-tree --name-status lines: the status before the first tab, lower-cased, and the whole rest
// as the path; no old path, not staged.
std::optional<protocol::GitChange> next_name_status_change(LineSplitter& lines);
std::vector<protocol::GitChange> parse_name_status_changes(std::string_view text);

// for-each-ref lines "{full name}\t{short name}\t{oid}": kind local (current when the short name
// is `current_branch`), tag or remote by the full name. Lines with fewer than three fields are
// passed over.
std::optional<protocol::GitRef> classify_git_ref(std::string_view current_branch,
                                                 LineSplitter& lines);

// for-each-ref lines "{short name}\t{oid}" as (name, oid).
std::optional<std::pair<std::string, std::string>> next_remote_ref_pair(LineSplitter& lines);

// log lines "{abbreviated id}\t{subject}" as "{id} {subject}".
std::optional<std::string> next_tab_joined_line(LineSplitter& lines);

// Each line with its trailing Unicode white space removed; empty lines are yielded too.
std::optional<std::string_view> next_trimmed_line(LineSplitter& lines);

// Short reference names to object ids, in name order.
using RemoteRefMap = std::map<std::string, std::string>;
// Where a walk over the refs after an operation stands.
struct RemoteRefWalk {
  RemoteRefMap::const_iterator next;
  RemoteRefMap::const_iterator end;
  explicit RemoteRefWalk(const RemoteRefMap& after) : next(after.begin()), end(after.end()) {}
};
// The next ref of `after` that `before` holds with another id, as "{name} {old7} → {new7}"; refs
// missing from `before` are passed over. Yields at most `remaining` texts, counting it down.
std::optional<std::string> next_changed_remote_ref(RemoteRefWalk& after, const RemoteRefMap& before,
                                                   std::size_t& remaining);

}  // namespace quillmox::workspace
