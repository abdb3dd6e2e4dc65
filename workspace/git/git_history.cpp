/*
 * Builds the arguments for git's log and show, and turns what they print into commit records. Both
 * argument builders use one format string, so parse_git_log reads the output of either. It cuts
 * the bytes at each NUL, takes the pieces in groups of eight and drops a group that fails the
 * checks of record_of. read_git_log joins the steps: arguments, run, parse.
 */
#include "workspace/git/git_history.hpp"

#include <algorithm>
#include <charconv>

#include "base/utf8.hpp"
#include "base/white_space.hpp"

namespace quillmox::workspace {
namespace {

// Eight fields, each ended by NUL (git's -z ends the record after the last one).
constexpr std::string_view kRecordFormat =
    "--pretty=format:%H%x00%h%x00%P%x00%D%x00%an%x00%at%x00%aI%x00%s";
// Must equal the number of placeholders in kRecordFormat, whose order also fixes the indexes used
// in record_of.
constexpr std::size_t kFields = 8;
// Between two decorations; a reference name holds no space, so nothing else reads as one.
constexpr std::string_view kDecorationSeparator = ", ";

// The views point into `bytes`, which must outlive them. A NUL at the end yields one more, empty
// field: "a\0" gives "a" and "".
std::vector<std::string_view> nul_fields(std::string_view bytes) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t end = bytes.find('\0');
    fields.push_back(bytes.substr(0, end));
    if (end == std::string_view::npos) return fields;
    bytes.remove_prefix(end + 1);
  }
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A root commit has an empty field here and gets an empty list, which the check of the parents
// accepts.
std::vector<std::string> parents_of(std::string_view field) {
  std::vector<std::string> parents;
  base::WhiteSpaceSplitter split(field);
  while (auto parent = split.next()) parents.emplace_back(*parent);
  return parents;
}

std::vector<std::string> decorations_of(std::string_view field) {
  std::vector<std::string> decorations;
  while (!field.empty()) {
    const std::size_t end = field.find(kDecorationSeparator);
    const std::string_view piece = base::trim_white_space(field.substr(0, end));
    if (!piece.empty()) decorations.push_back(base::utf8_lossy(piece));
    // Without this stop, npos plus 2 would wrap round to 1 and the loop would go on with the tail
    // of the last piece.
    if (end == std::string_view::npos) break;
    field.remove_prefix(end + kDecorationSeparator.size());
  }
  return decorations;
}

// One record, or none when its ids or its time are not what git writes.
std::optional<GitLogRecord> record_of(const std::vector<std::string_view>& fields,
                                      std::size_t first) {
  const auto field = [&](std::size_t i) { return fields[first + i]; };
  GitLogRecord record;
  record.oid = std::string(field(0));
  record.short_oid = std::string(field(1));
  record.parents = parents_of(field(2));
  // The short id must begin the full one, which also catches fields that have slipped out of step.
  if (!is_full_object_id(record.oid) || record.short_oid.empty() ||
      !record.oid.starts_with(record.short_oid) ||
      !std::all_of(record.parents.begin(), record.parents.end(),
                   [](const std::string& p) { return is_full_object_id(p); })) {
    return std::nullopt;
  }
  const std::string_view time = field(5);
  const auto [end, error] =
      std::from_chars(time.data(), time.data() + time.size(), record.author_time);
  // from_chars stops at the first character it cannot use, so "12x" is refused because `end` falls
  // short. An unsigned target takes no minus sign, so a time before 1970 drops the record.
  if (time.empty() || error != std::errc() || end != time.data() + time.size()) return std::nullopt;
  record.decorations = decorations_of(field(3));
  record.author = base::utf8_lossy(field(4));
  record.author_date = base::utf8_lossy(field(6));
  record.subject = base::utf8_lossy(field(7));
  return record;
}

}  // namespace

bool is_full_object_id(std::string_view text) noexcept {
  return (text.size() == 40 || text.size() == 64) && is_lower_hex(text);
}

GitArgs git_log_args(const GitLogQuery& query) {
  GitArgs args = {"log", "--skip=" + std::to_string(query.skip), "-n" + std::to_string(query.count),
                  "-z", std::string(kRecordFormat)};
  if (query.grep) args.push_back("--grep=" + *query.grep);
  if (query.author) args.push_back("--author=" + *query.author);
  // A revision wins over all_branches; with neither, git starts from HEAD.
  if (query.revision) {
    args.push_back(*query.revision);
  } else if (query.all_branches) {
    args.emplace_back("--branches");
    args.emplace_back("HEAD");
  }
  // This pair comes last because git reads everything after "--" as a path.
  if (query.project_only) {
    args.emplace_back("--");
    args.emplace_back(".");
  }
  return args;
}

GitArgs git_commit_record_args(std::string_view oid) {
  return {"show", "-s", "-z", std::string(kRecordFormat), std::string(oid)};
}

std::vector<GitLogRecord> parse_git_log(std::string_view output) {
  if (output.empty()) return {};
  const std::vector<std::string_view> fields = nul_fields(output);
  std::vector<GitLogRecord> records;
  // An incomplete group at the end is left over: 17 fields, two records and a closing NUL, give
  // two.
  for (std::size_t first = 0; first + kFields <= fields.size(); first += kFields) {
    if (auto record = record_of(fields, first)) records.push_back(std::move(*record));
  }
  return records;
}

GitResult<std::vector<GitLogRecord>> read_git_log(const GitPlace& place, const GitLogQuery& query,
                                                  const GitRunOptions& options) {
  QM_TRY_ASSIGN(const GitRun run, run_git_succeeding(place, git_log_args(query), options));
  return parse_git_log(run.output);
}

}  // namespace quillmox::workspace
