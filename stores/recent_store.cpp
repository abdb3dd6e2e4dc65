/*
 * Keeps a list of past sessions in a JSON file and edits it under a lock. To record a session, the
 * code resolves the path and the time, takes the lock, loads the list, updates or adds a record,
 * and saves when the change reports true. Loading converts the file's records and normalizes them,
 * so selector positions count from the newest use. Project paths are compared and turned into ids
 * as text, without asking the file system.
 */
#include "stores/recent_store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>

#include "base/fnv.hpp"
#include "base/json/table.hpp"
#include "base/utf8.hpp"
#include "cli/command_line/locale.hpp"
#include "stores/config_store.hpp"
#include "stores/store_files.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"

namespace quillmox::stores {
namespace json = base::json;

namespace {

// ---- the file's records

struct RecentRecordFile {
  std::string id;
  std::string kind;
  std::optional<std::string> program;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cmd;  // what older files held in place of `program`
  std::filesystem::path project;
  std::string relay;
  std::uint64_t last_used_at = 0;
  std::uint64_t use_count = 0;
};

// Saving writes version 1. Loading accepts 0 to 255 alike and looks at the number no further,
// while 256 fails to parse.
struct RecentFile {
  std::uint8_t version = 0;
  std::vector<RecentRecordFile> records;
};

using enum json::Presence;
using R = RecentRecordFile;
// The order here is the key order in the written file and also the element order when a record
// comes as an array, as in ["x","codex",null,null,null,"/p","r",1,1]. kOmittedWhenEmpty drops a
// nullopt, but a present empty list is still written as "args": [].
constexpr json::Field<R> kRecordFields[] = {
    json::field<&R::id>("id"),
    json::field<&R::kind>("kind"),
    json::field<&R::program>("program", kOmittedWhenEmpty),
    json::field<&R::args>("args", kOmittedWhenEmpty),
    json::field<&R::cmd>("cmd", kOmittedWhenEmpty),
    json::field<&R::project, json::PathText<path_not_utf8>>("project"),
    json::field<&R::relay>("relay"),
    json::field<&R::last_used_at>("last_used_at"),
    json::field<&R::use_count>("use_count"),
};
constexpr json::Table<R> kRecordTable{"struct RecentRecordFile", kRecordFields};

constexpr json::Field<RecentFile> kFileFields[] = {
    json::field<&RecentFile::version>("version"),
    json::field<&RecentFile::records, json::ListOf<json::RecordOf<kRecordTable>>>("records"),
};
constexpr json::Table<RecentFile> kFileTable{"struct RecentFile", kFileFields};

base::Result<std::string> encode_records(const std::vector<RecentRecord>& records) {
  RecentFile file{.version = 1, .records = {}};
  for (const RecentRecord& r : records) {
    // Filled by position, so this list must follow the member order of RecentRecordFile. The
    // nullopt is `cmd`, which is read but never written.
    file.records.push_back({r.id, r.kind.str(), r.program, r.args, std::nullopt, r.project, r.relay,
                            r.last_used_at, r.use_count});
  }
  QM_TRY_ASSIGN(std::string text, json::table_text(kFileTable, file, json::Style::kPretty));
  text.push_back('\n');
  return text;
}

// ---- path rules, on text, with "\" and "/" both separators

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The components are views into the text given to split_path, so that text must outlive them.
struct PathParts {
  std::string prefix;  // "c:" (lower-cased drive) or "\\server\share"
  bool rooted = false;
  std::vector<std::string_view> components;
};

// Splits by text alone: "C:\Work\.\App\" gives the prefix "c:", rooted, and the components "Work"
// and "App". A ".." stays a component of its own.
PathParts split_path(std::string_view p) {
  PathParts parts;
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    // A network prefix: \\server\share, compared byte for byte.
    std::size_t i = 2;
    // Written with backslashes whichever separator came in, so "//server/share" and
    // "\\server\share" get equal prefixes.
    std::string prefix = "\\\\";
    for (int piece = 0; piece < 2 && i < p.size(); ++piece) {
      const std::size_t start = i;
      while (i < p.size() && !is_separator(p[i])) ++i;
      prefix.append(p.substr(start, i - start));
      if (piece == 0) prefix.push_back('\\');
      // Steps over the separator behind the piece. The rest then no longer starts with one, which
      // is why `rooted` is set by hand below.
      if (i < p.size()) ++i;
    }
    parts.prefix = prefix;
    parts.rooted = true;
    p = p.substr(std::min(i, p.size()));
  } else if (p.size() >= 2 && p[1] == ':' &&
             ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    parts.prefix = {static_cast<char>(p[0] | 0x20), ':'};
    p = p.substr(2);
  }
  if (!p.empty() && is_separator(p[0])) parts.rooted = true;
  std::size_t i = 0;
  bool first = true;
  while (i <= p.size()) {
    std::size_t end = i;
    while (end < p.size() && !is_separator(p[end])) ++end;
    const std::string_view c = p.substr(i, end - i);
    // "." counts only as a leading component of a relative path.
    if (!c.empty() && (c != "." || (first && !parts.rooted && parts.prefix.empty()))) {
      parts.components.push_back(c);
    }
    if (!c.empty()) first = false;
    i = end + 1;
  }
  return parts;
}

// Eight hex digits and the closing NUL fill the nine bytes. The path is hashed as spelled, so two
// spellings that same_project_path calls equal can hash differently.
std::string project_hash(const std::filesystem::path& project) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", base::fnv1_32(base::utf8_lossy(project.native())));
  return buf;
}

// The fresh-id steps, `held` telling which ids are taken.
std::string fresh_id(std::string_view kind, const std::filesystem::path& project,
                     const std::function<bool(const std::string&)>& held) {
  const std::string base_id = recent_record_base_id(kind, project);
  if (!held(base_id)) return base_id;
  const std::string hashed = base_id + "-" + project_hash(project);
  if (!held(hashed)) return hashed;
  // Counts from 2, as the unnumbered hashed id was the first. The held ids are finite in number,
  // so a free one turns up.
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = hashed + "-" + std::to_string(n);
    if (!held(candidate)) return candidate;
  }
}

// Records equal in both time and id keep their input order, which decides who keeps the id in
// normalize_recent_records.
void sort_records(std::vector<RecentRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const RecentRecord& a, const RecentRecord& b) {
                     if (a.last_used_at != b.last_used_at) return a.last_used_at > b.last_used_at;
                     return a.id < b.id;
                   });
}

// A decimal selector: an optional "+", digits only, below 2^64.
std::optional<std::uint64_t> selector_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the result would wrap. With value 1844674407370955161,
    // digit 5 passes and gives 2^64-1, while digit 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

base::Result<std::filesystem::path> recent_file_path(const base::EnvLookup& env) {
  QM_TRY_ASSIGN(auto dir, config_dir(env));
  return join_path(dir, "recent.json");
}

base::Result<std::vector<RecentRecord>> load_recent_records(const std::filesystem::path& path) {
  const std::string shown = path.native();
  auto bytes = platform::read_whole_file(shown);
  if (!bytes) return base::fail("failed to read " + shown, std::move(bytes).error());
  if (!*bytes) return std::vector<RecentRecord>{};
  if (!base::is_valid_utf8(**bytes)) {
    return base::fail("failed to read " + shown, base::Error("stream did not contain valid UTF-8"));
  }
  auto file = json::read_table_text(**bytes, kFileTable);
  if (!file) return base::fail("failed to parse " + shown, std::move(file).error());
  std::vector<RecentRecord> records;
  for (RecentRecordFile& r : file->records) {
    // A record skipped here is also absent from the next save, which writes the list as loaded and
    // changed.
    auto kind = cli::parse_session_kind(r.kind);
    if (!kind) continue;  // an unusable kind drops the record silently
    // `program` wins over `cmd`, and the kind's own name serves when both are missing.
    std::string program = r.program ? std::move(*r.program) : r.cmd ? std::move(*r.cmd) : r.kind;
    records.push_back(RecentRecord{std::move(r.id), std::move(*kind), std::move(program),
                                   r.args ? std::move(*r.args) : std::vector<std::string>{},
                                   std::move(r.project), std::move(r.relay), r.last_used_at,
                                   r.use_count});
  }
  return normalize_recent_records(std::move(records));
}

// Writes the records in the order given, without sorting or checking ids. Replacing the file is
// the last step, so a failed encoding leaves the old one as it was.
base::Status save_recent_records(const std::vector<RecentRecord>& records,
                                 const std::filesystem::path& path) {
  QM_TRY(create_parent_directory(path));
  auto text = encode_records(records);
  if (!text) return base::fail("failed to encode " + path.native(), std::move(text).error());
  return replace_store_file(path, *text);
}

// Sorting first lets the newest holder keep a shared id. With "x" at 100 for "/q" and "x" at 200
// for "/p", both of kind "claude", "/p" keeps "x" and "/q" becomes "claude-q".
std::vector<RecentRecord> normalize_recent_records(std::vector<RecentRecord> records) {
  sort_records(records);
  std::set<std::string> seen;
  for (RecentRecord& r : records) {
    if (seen.insert(r.id).second) continue;
    // Only ids of records already passed count as held. If the new id equals that of a later
    // record, that one is renewed when its turn comes.
    r.id = fresh_id(r.kind.str(), r.project,
                    [&](const std::string& id) { return seen.count(id) > 0; });
    seen.insert(r.id);
  }
  // Sorted again because a new id can change the order among equal times.
  sort_records(records);
  return records;
}

// A record matches when kind, project, relay, program and arguments all agree, the project by
// same_project_path. It then keeps its id and its first spelling of the path.
bool upsert_recent_record(std::vector<RecentRecord>& records, const cli::TargetCommand& target,
                          std::uint64_t now) {
  if (!target.project || !target.relay) return false;
  const std::string& project = target.project->native();
  auto same = std::find_if(records.begin(), records.end(), [&](const RecentRecord& r) {
    return r.kind == target.kind && same_project_path(r.project.native(), project) &&
           r.relay == *target.relay && r.program == target.program && r.args == target.args;
  });
  if (same != records.end()) {
    same->last_used_at = now;
    if (same->use_count != UINT64_MAX) ++same->use_count;
  } else {
    std::string id =
        fresh_id(target.kind.str(), *target.project, [&](const std::string& candidate) {
          return std::any_of(records.begin(), records.end(),
                             [&](const RecentRecord& r) { return r.id == candidate; });
        });
    records.push_back(RecentRecord{std::move(id), target.kind, target.program, target.args,
                                   *target.project, *target.relay, now, 1});
  }
  sort_records(records);
  return true;
}

base::Result<std::size_t> find_recent_record(const std::vector<RecentRecord>& records,
                                             std::string_view selector) {
  // A number beyond the list falls through to the id search, so a record with the id "7" can be
  // found in a list of three. Zero is refused at once.
  if (auto n = selector_number(selector)) {
    if (*n == 0) return base::fail("recent selector starts at 1");
    if (*n <= records.size()) return static_cast<std::size_t>(*n - 1);
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].id == selector) return i;
  }
  return base::fail("recent session not found: " + std::string(selector));
}

base::Result<RecentRecord> remove_recent_record(std::vector<RecentRecord>& records,
                                                std::string_view selector) {
  QM_TRY_ASSIGN(const std::size_t index, find_recent_record(records, selector));
  RecentRecord removed = std::move(records[index]);
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(index));
  return removed;
}

// "C:\Work\My Project_2\" with kind "claude" gives "claude-my-project-2". Roots, bare network
// shares and paths ending in ".." have no usable last component and give "project".
std::string recent_record_base_id(std::string_view kind, const std::filesystem::path& project) {
  const PathParts parts = split_path(project.native());
  std::string_view leaf;
  if (!parts.components.empty() && parts.components.back() != ".." &&
      parts.components.back() != ".") {
    leaf = parts.components.back();
  }
  if (!base::is_valid_utf8(leaf)) leaf = {};
  std::string slug;
  std::size_t pos = 0;
  while (pos < leaf.size()) {
    const char32_t c = base::decode_utf8_at(leaf, pos);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (slug.empty() || slug.back() != '-') {
      slug.push_back('-');
    }
  }
  // A slug of dashes alone has no first position, and substr would throw on npos, so it becomes
  // empty and then "project".
  const auto first = slug.find_first_not_of('-');
  slug =
      first == std::string::npos ? "" : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.empty()) slug = "project";
  return std::string(kind) + "-" + slug;
}

// "C:\Work\App" equals "c:/Work//App/" but not "C:\work\App". Links and ".." are not resolved.
bool same_project_path(std::string_view a, std::string_view b) {
  const PathParts pa = split_path(a), pb = split_path(b);
  return pa.prefix == pb.prefix && pa.rooted == pb.rooted && pa.components == pb.components;
}

base::Status update_recent_records(const std::filesystem::path& path,
                                   const std::function<bool(std::vector<RecentRecord>&)>& change) {
  // The lock file lies in this same directory, so the directory must exist before the lock is
  // taken.
  QM_TRY(create_parent_directory(path));
  const std::string lock_path = path.native() + ".lock";
  auto lock = platform::FileLock::acquire(lock_path);
  if (!lock) return base::fail("failed to lock " + lock_path, std::move(lock).error());
  // Loaded while `lock` is in scope, as it is until the return. Loading earlier could miss another
  // process's save and then overwrite it.
  QM_TRY_ASSIGN(auto records, load_recent_records(path));
  // A file that fails to load has already ended the call, even if `change` would have reported
  // false.
  if (!change(records)) return {};
  return save_recent_records(records, path);
}

base::Status record_recent_session(const cli::TargetCommand& target, const base::EnvLookup& env) {
  QM_TRY_ASSIGN(const auto path, recent_file_path(env));
  const std::uint64_t now = unix_now();
  return update_recent_records(path, [&](std::vector<RecentRecord>& records) {
    return upsert_recent_record(records, target, now);
  });
}

std::string recent_session_warning(const base::Error& error, bool chinese) {
  return std::string(chinese ? "警告：更新最近会话失败"
                             : "warning: failed to update recent sessions") +
         ": " + error.full_text(": ");
}

void record_recent_session_or_warn(const cli::TargetCommand& target) {
  if (auto r = record_recent_session(target); !r) {
    const std::string line = recent_session_warning(r.error(), cli::locale_is_chinese()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace quillmox::stores
