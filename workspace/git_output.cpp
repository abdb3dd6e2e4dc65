/*
 * Cuts git's output into views and copies the fields into owned strings once a line is accepted as
 * a record. The line parsers pull from the caller's LineSplitter until a line fits, so lines
 * passed over are used up, and parsers given the same splitter continue where the last one
 * stopped. Where views are returned, the text behind them must outlive them. The ref comparison at
 * the end reads no text but walks one map against an earlier one.
 */
#include "workspace/git_output.hpp"

#include "base/lower_case.hpp"
#include "base/white_space.hpp"

namespace quillmox::workspace {

using protocol::GitChange;
using protocol::GitRef;

namespace {

// The text before the first `separator` and the rest after it; none without one.
std::optional<std::pair<std::string_view, std::string_view>> cut_at(std::string_view text,
                                                                    char separator) {
  // Only the first separator counts: "a\tb\tc" gives "a" and "b\tc". One at the very end gives an
  // empty rest, not none.
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair(text.substr(0, at), text.substr(at + 1));
}

// Every piece between `separator`s, empty ones kept.
std::vector<std::string_view> split_all(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto cut = cut_at(text, separator);
    if (!cut) break;
    pieces.push_back(cut->first);
    text = cut->second;
  }
  // The text after the last separator is a piece too, so "a\t\tb" gives "a", "" and "b", and an
  // empty text gives one empty piece.
  pieces.push_back(text);
  return pieces;
}

}  // namespace

// "a\r\n\nb" gives "a", "", "b" and then none. Without an LF, `end` is npos and the substr takes
// the whole rest; such a last line keeps a CR at its end.
std::optional<std::string_view> LineSplitter::next() noexcept {
  if (rest_.empty()) return std::nullopt;
  const std::size_t end = rest_.find('\n');
  std::string_view line = rest_.substr(0, end);
  rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> split_nul_records(std::string_view bytes) {
  std::vector<std::string_view> records;
  for (std::string_view piece : split_all(bytes, '\0')) {
    // Records that each end in NUL leave an empty piece after the last one, which must not be
    // taken for a record.
    if (!piece.empty()) records.push_back(piece);
  }
  return records;
}

std::optional<GitChange> next_name_status_change(LineSplitter& lines) {
  while (auto line = lines.next()) {
    auto cut = cut_at(*line, '\t');
    if (!cut) continue;
    // The status stays git's own code in lower case, so "M\tsrc/a.c" gives status "m", not a word
    // such as "modified".
    return GitChange{std::string(cut->second), std::nullopt, base::lower_case(cut->first), false};
  }
  return std::nullopt;
}

std::vector<GitChange> parse_name_status_changes(std::string_view text) {
  std::vector<GitChange> changes;
  LineSplitter lines(text);
  while (auto change = next_name_status_change(lines)) changes.push_back(std::move(*change));
  return changes;
}

std::optional<GitRef> classify_git_ref(std::string_view current_branch, LineSplitter& lines) {
  while (auto line = lines.next()) {
    const std::vector<std::string_view> fields = split_all(*line, '\t');
    if (fields.size() < 3) continue;
    const std::string_view name = fields[0], short_name = fields[1];
    // The fallback: a ref under neither refs/heads/ nor refs/tags/ keeps this kind.
    std::string_view kind = "remote";
    if (name.starts_with("refs/heads/")) {
      kind = "local";
    } else if (name.starts_with("refs/tags/")) {
      kind = "tag";
    }
    // The kind is tested as well, so a tag named like the current branch is not marked as current.
    const bool current = kind == "local" && short_name == current_branch;
    return GitRef{std::string(name), std::string(short_name), std::string(kind), current,
                  std::string(fields[2])};
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> next_remote_ref_pair(LineSplitter& lines) {
  while (auto line = lines.next()) {
    if (auto cut = cut_at(*line, '\t')) {
      return std::pair(std::string(cut->first), std::string(cut->second));
    }
  }
  return std::nullopt;
}

std::optional<std::string> next_tab_joined_line(LineSplitter& lines) {
  while (auto line = lines.next()) {
    if (auto cut = cut_at(*line, '\t')) {
      // Only the first tab becomes a space; a tab inside the subject stays as it is.
      std::string joined(cut->first);
      joined.push_back(' ');
      joined.append(cut->second);
      return joined;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> next_trimmed_line(LineSplitter& lines) {
  auto line = lines.next();
  if (!line) return std::nullopt;
  return base::trim_white_space_end(*line);
}

// The walk moves on before a ref is judged, so the next call resumes after it. The walk holds
// iterators, so its map must outlive it. With `remaining` at zero the walk does not move, and refs
// passed over do not lower the count. An id shorter than 7 characters is shown whole.
std::optional<std::string> next_changed_remote_ref(RemoteRefWalk& after, const RemoteRefMap& before,
                                                   std::size_t& remaining) {
  while (remaining > 0 && after.next != after.end) {
    const auto& [name, new_id] = *after.next++;
    const auto old = before.find(name);
    if (old == before.end() || old->second == new_id) continue;
    --remaining;
    return name + " " + old->second.substr(0, 7) + " → " + new_id.substr(0, 7);
  }
  return std::nullopt;
}

}  // namespace quillmox::workspace
