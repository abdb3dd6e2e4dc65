/*
 * Checks the recent-session store: parsing with its error texts, the exact file layout, ids,
 * repeated uses, selectors, and recording through the lock, also from two processes at once. Tests
 * of files use a fixture with a temporary directory, while those of ids, uses and selectors work
 * on vectors in memory. Small builders make targets and records, and their default values matter
 * wherever a test expects a target to match a record.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fnv.hpp"
#include "stores/recent_store.hpp"
#include "platform/files.hpp"

namespace quillmox::stores {
namespace {

namespace fs = std::filesystem;

cli::SessionKind kind(const std::string& k) { return *cli::parse_session_kind(k); }

// The default program is "prog" while record() uses "claude", so a target meant to match such a
// record must name "claude" itself.
cli::TargetCommand target(const std::string& k, std::optional<fs::path> project,
                          std::optional<std::string> relay, std::string program = "prog",
                          std::vector<std::string> args = {}) {
  return cli::TargetCommand{kind(k), std::move(program), std::move(args), std::move(project),
                            std::move(relay)};
}

RecentRecord record(std::string id, std::uint64_t time, const std::string& project = "/p") {
  return RecentRecord{std::move(id), kind("claude"), "claude", {}, project, "wss://r", time, 1};
}

std::vector<std::string> ids(const std::vector<RecentRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

class RecentStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-recent-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "recent.json"; }
  void put(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  // Answers XDG_CONFIG_HOME alone, so the store resolves to quillmox/recent.json inside the test's
  // directory, not the user's own. `home` is captured by copy, as the function outlives this call.
  base::EnvLookup env() const {
    const std::string home = dir_.native();
    return [home](const std::string& name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME") return home;
      return std::nullopt;
    };
  }
  fs::path dir_;
};

// `body` lands inside the record right after "use_count":2, so it must be empty or start with a
// comma.
std::string record_json(const std::string& body) {
  return R"({"version":1,"records":[{"id":"x","kind":"claude","project":"/p","relay":"r","last_used_at":5,"use_count":2)" +
         body + "}]}";
}

// Versions 0, 1 and 2 load alike, and 256 does not fit. An unusable kind such as "Claude" drops
// the record without an error. `program` wins over `cmd`, which wins over the kind. In array form
// a record needs its nine places, with null for absent values, so eight fail. Bytes that are not
// UTF-8 are reported as a failed read, not a failed parse.
TEST_F(RecentStore, LoadTable) {
  const std::string p = "failed to parse " + file().native() + ": ";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":1,"records":[]})", ""},
      {R"({"version":2,"records":[]})", ""},
      {R"({"version":0,"records":[]})", ""},
      {record_json(""), "x:claude:claude:[]"},
      {record_json(R"(,"program":null,"cmd":"pwsh","args":null)"), "x:claude:pwsh:[]"},
      {record_json(R"(,"program":"p","cmd":"pwsh","args":["-a"],"extra":{"n":[1]})"),
       "x:claude:p:[-a ]"},
      {R"({"version":1,"records":[{"id":"x","kind":"Claude","project":"/p","relay":"r","last_used_at":5,"use_count":2}]})",
       ""},
      {R"([1,[["x","codex",null,null,null,"/p","r",1,1]]])", "x:codex:codex:[]"},
      {R"([1,[["x","codex",null,null,null,"/p","r",1]]])",
       p + "invalid length 8, expected struct RecentRecordFile with 9 elements at line 1 column "
           "43"},
      {R"([1])",
       p + "invalid length 1, expected struct RecentFile with 2 elements at line 1 column 3"},
      {R"({"version":256,"records":[]})",
       p + "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {R"({"version":-1,"records":[]})",
       p + "invalid value: integer `-1`, expected u8 at line 1 column 12"},
      {R"({"version":1.5,"records":[]})",
       p + "invalid type: floating point `1.5`, expected u8 at line 1 column 12"},
      {R"({"version":"1","records":[]})",
       p + "invalid type: string \"1\", expected u8 at line 1 column 12"},
      {R"({"records":[]})", p + "missing field `version` at line 1 column 14"},
      {record_json(R"(,"use_count":3)"), p + "duplicate field `use_count` at line 1 column 119"},
      {R"({"version":1,"records":[{"id":"x"}]})", p + "missing field `kind` at line 1 column 34"},
      {"", p + "EOF while parsing a value at line 1 column 1"},
      {"{\"version\":1,\"records\":[]}\xFF",
       "failed to read " + file().native() + ": stream did not contain valid UTF-8"},
      {R"({"version":1,"records":[]} 1)", p + "trailing characters at line 1 column 28"},
  };
  for (const auto& [text, expected] : cases) {
    put(text);
    auto r = load_recent_records(file());
    std::string got;
    if (!r) {
      got = r.error().full_text();
    } else {
      // An argument is followed by a blank, so ["-a"] shows as "[-a ]".
      for (const auto& rec : *r) {
        got += rec.id + ":" + rec.kind.str() + ":" + rec.program + ":[";
        for (const auto& a : rec.args) got += a + " ";
        got += "]";
      }
    }
    EXPECT_EQ(got, expected) << text;
  }
}

TEST_F(RecentStore, BomFailsToParse) {
  // A byte-order mark is valid UTF-8, so it reaches the JSON reader.
  put("\xEF\xBB\xBF{}");
  EXPECT_EQ(load_recent_records(file()).error().full_text(),
            "failed to parse " + file().native() + ": expected value at line 1 column 1");
}

TEST_F(RecentStore, MissingFileAndClearing) {
  auto none = load_recent_records(file());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(find_recent_record(*none, "x").error().message(), "recent session not found: x");
  // Saving an empty list writes a file with an empty array and does not remove the file.
  ASSERT_TRUE(save_recent_records({}, file()));
  EXPECT_EQ(**platform::read_whole_file(file()), "{\n  \"version\": 1,\n  \"records\": []\n}\n");
  EXPECT_TRUE(load_recent_records(file())->empty());
}

TEST_F(RecentStore, ExactLayout) {
  // Already newest first with unique ids, so the normalizing done on load changes nothing and the
  // list must come back equal.
  std::vector<RecentRecord> records{
      RecentRecord{"codex-a",
                   kind("codex"),
                   "codex",
                   {"--no-alt-screen"},
                   "C:\\Work\\\xE4\xBB\xA3",
                   "wss://r",
                   7,
                   3},
      RecentRecord{"shell-b", kind("shell"), "pwsh", {}, "/b", "r", 1, 1}};
  // An empty argument list is written as "args": [], and no "cmd" key appears. Backslashes are
  // doubled by JSON escaping, while the non-ASCII bytes stay raw.
  ASSERT_TRUE(save_recent_records(records, file()));
  EXPECT_EQ(
      **platform::read_whole_file(file()),
      "{\n  \"version\": 1,\n  \"records\": [\n    {\n      \"id\": \"codex-a\",\n"
      "      \"kind\": \"codex\",\n      \"program\": \"codex\",\n      \"args\": [\n"
      "        \"--no-alt-screen\"\n      ],\n      \"project\": \"C:\\\\Work\\\\\xE4\xBB\xA3\",\n"
      "      \"relay\": \"wss://r\",\n      \"last_used_at\": 7,\n      \"use_count\": 3\n    },\n"
      "    {\n      \"id\": \"shell-b\",\n      \"kind\": \"shell\",\n      \"program\": "
      "\"pwsh\",\n"
      "      \"args\": [],\n      \"project\": \"/b\",\n      \"relay\": \"r\",\n"
      "      \"last_used_at\": 1,\n      \"use_count\": 1\n    }\n  ]\n}\n");
  EXPECT_EQ(*load_recent_records(file()), records);
}

TEST_F(RecentStore, FailedWritesKeepTheOldFile) {
  put("old");
  std::vector<RecentRecord> bad{record("x", 1, "/p\xFF")};
  auto r = save_recent_records(bad, file());
  EXPECT_EQ(r.error().full_text(),
            "failed to encode " + file().native() + ": path contains invalid UTF-8 characters");
  EXPECT_EQ(**platform::read_whole_file(file()), "old");
  std::ofstream(dir_ / "plain") << "";
  EXPECT_EQ(save_recent_records({}, dir_ / "plain" / "recent.json").error().message(),
            "failed to create " + (dir_ / "plain").native());
  fs::create_directory(dir_ / "d.json");
  EXPECT_EQ(save_recent_records({}, dir_ / "d.json").error().message(),
            "failed to write " + (dir_ / "d.json").native());
  // The three entries are recent.json, plain and d.json. A temporary file left by a failed write
  // would raise the count, and so would a lock file, as saving alone takes no lock.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

// A separator at the end or a last "." does not hide the folder's name, as "/home/u/Repo.v2/."
// shows. Where no usable name remains, as with a drive root, "..", a bare network share, only
// non-ASCII letters or invalid bytes, the slug is "project".
TEST(RecentIds, BaseIds) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Work\\My Project_2\\", "claude-my-project-2"},
      {"D:\\\xE4\xBB\xA3\xE7\xA0\x81", "claude-project"},
      {"C:\\", "claude-project"},
      {"/home/u/--a--b--", "claude-a-b"},
      {"/home/u/Repo.v2/.", "claude-repo-v2"},
      {"/home/u/..", "claude-project"},
      {"", "claude-project"},
      {".", "claude-project"},
      {"\\\\server\\share", "claude-project"},
      {"\\\\server\\share\\Code", "claude-code"},
      {"/x/\xFF", "claude-project"},
  };
  for (const auto& [project, expected] : cases)
    EXPECT_EQ(recent_record_base_id("claude", project), expected) << project;
}

TEST(RecentIds, NormalizeRekeysLaterDuplicates) {
  const std::string hash = [] {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", base::fnv1_32("/q"));
    return std::string(buf);
  }();
  // "/p" is newer and keeps "x", so the older record gets the base id of its own project,
  // "claude-q".
  auto records = normalize_recent_records({record("x", 100, "/q"), record("x", 200, "/p")});
  EXPECT_EQ(ids(records), (std::vector<std::string>{"x", "claude-q"}));
  // Here the newest record already holds "claude-q", so the older "x" of "/q" has to take the
  // hashed form.
  records = normalize_recent_records(
      {record("claude-q", 300, "/a"), record("x", 100, "/q"), record("x", 200, "/p")});
  EXPECT_EQ(ids(records), (std::vector<std::string>{"claude-q", "x", "claude-q-" + hash}));
  // The times are equal, so the id alone decides the order.
  EXPECT_EQ(ids(normalize_recent_records({record("b", 1), record("aa", 1), record("a", 1)})),
            (std::vector<std::string>{"a", "aa", "b"}));
}

TEST(RecentUpsert, CountsUsesOnTheSameTarget) {
  std::vector<RecentRecord> records;
  const auto t = target("claude", fs::path("C:\\Work\\App"), "wss://r");
  EXPECT_TRUE(upsert_recent_record(records, t, 100));
  EXPECT_TRUE(upsert_recent_record(records, t, 200));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].use_count, 2u);
  EXPECT_EQ(records[0].last_used_at, 200u);
  EXPECT_EQ(records[0].id, "claude-app");
  // Other separators, a lower-case drive, doubled and trailing separators and an inner "." still
  // name the same project, so these two uses bring the count from 2 to 4.
  EXPECT_TRUE(
      upsert_recent_record(records, target("claude", fs::path("c:/Work//App/"), "wss://r"), 300));
  EXPECT_TRUE(upsert_recent_record(records,
                                   target("claude", fs::path("C:\\Work\\.\\App"), "wss://r"), 301));
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].use_count, 4u);
  // The next three differ from the first record in one thing each, the case of a folder, the relay
  // or the arguments, and so each adds a record: 1 + 3 = 4.
  EXPECT_TRUE(
      upsert_recent_record(records, target("claude", fs::path("C:\\work\\App"), "wss://r"), 302));
  EXPECT_TRUE(upsert_recent_record(
      records, target("claude", fs::path("C:\\Work\\App"), "wss://other"), 303));
  EXPECT_TRUE(upsert_recent_record(
      records, target("claude", fs::path("C:\\Work\\App"), "wss://r", "prog", {"-x"}), 304));
  EXPECT_EQ(records.size(), 4u);
  EXPECT_FALSE(upsert_recent_record(records, target("claude", std::nullopt, "wss://r"), 400));
  EXPECT_FALSE(upsert_recent_record(records, target("claude", fs::path("/p"), std::nullopt), 400));
  EXPECT_EQ(records.size(), 4u);
}

TEST(RecentUpsert, FreshIdsAndSaturation) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", base::fnv1_32("/b/app"));
  const std::string hashed = std::string("claude-app-") + buf;
  // "claude-app" belongs to "/a/app", so the record for "/b/app" gets the hashed id. Being the
  // newest, it is at index 0.
  std::vector<RecentRecord> records{record("claude-app", 5, "/a/app")};
  upsert_recent_record(records, target("claude", fs::path("/b/app"), "r"), 6);
  EXPECT_EQ(records[0].id, hashed);
  // With the hashed id taken too, by an unrelated project, numbering starts at "-2".
  records = {record("claude-app", 5, "/a/app"), record(hashed, 4, "/z")};
  upsert_recent_record(records, target("claude", fs::path("/b/app"), "r"), 6);
  EXPECT_EQ(records[0].id, hashed + "-2");
  // Another relay means another record for the same project. The base, hashed and "-2" ids are now
  // taken, so the next is "-3".
  upsert_recent_record(records, target("claude", fs::path("/b/app"), "r2"), 7);
  EXPECT_EQ(records[0].id, hashed + "-3");
  records = {record("x", 1, "/p")};
  // A count at the maximum stays there instead of wrapping to 0, but the time still moves on.
  records[0].use_count = UINT64_MAX;
  upsert_recent_record(records, target("claude", fs::path("/p"), "wss://r", "claude"), 9);
  EXPECT_EQ(records[0].use_count, UINT64_MAX);
  EXPECT_EQ(records[0].last_used_at, 9u);
}

TEST(RecentSelectors, NumbersThenIds) {
  // The id "-1" shows that a minus sign makes a selector no number: "-1" is found as an id, and
  // "3" finds the same record by position.
  std::vector<RecentRecord> records{record("c", 3), record("b", 2), record("-1", 1)};
  const std::pair<std::string, std::string> cases[] = {
      {"1", "c"},
      {"+1", "c"},
      {"01", "c"},
      {"3", "-1"},
      {"-1", "-1"},
      {"b", "b"},
      {"0", "recent selector starts at 1"},
      {" 1", "recent session not found:  1"},
      {"1 ", "recent session not found: 1 "},
      {"5", "recent session not found: 5"},
      {"99999999999999999999", "recent session not found: 99999999999999999999"},
  };
  // Blanks are not trimmed, and a number past the list or past 2^64 is looked up as an id, so
  // those rows end as not found.
  for (const auto& [selector, expected] : cases) {
    auto r = find_recent_record(records, selector);
    EXPECT_EQ(r ? records[*r].id : r.error().message(), expected) << selector;
  }
  // Zero is refused even when the list is empty.
  EXPECT_EQ(find_recent_record({}, "0").error().message(), "recent selector starts at 1");
  auto removed = remove_recent_record(records, "2");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, "b");
  EXPECT_EQ(ids(records), (std::vector<std::string>{"c", "-1"}));
}

TEST_F(RecentStore, RecordingReadsFirstAndWritesOnlyWhenChanged) {
  const auto file_in_config = dir_ / "quillmox" / "recent.json";
  // The target has no project, so the change reports false and no recent.json is written.
  ASSERT_TRUE(record_recent_session(target("claude", std::nullopt, "r"), env()));
  EXPECT_FALSE(fs::exists(file_in_config));
  ASSERT_TRUE(record_recent_session(target("claude", fs::path("/p"), "r"), env()));
  ASSERT_TRUE(record_recent_session(target("claude", fs::path("/p"), "r"), env()));
  auto records = load_recent_records(file_in_config);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].use_count, 2u);
  // This target would record nothing either, yet the call fails, since the file is loaded before
  // the change runs.
  std::ofstream(file_in_config) << "{";
  auto broken = record_recent_session(target("claude", std::nullopt, "r"), env());
  ASSERT_FALSE(broken);
  EXPECT_EQ(recent_session_warning(broken.error(), false),
            "warning: failed to update recent sessions: failed to parse " +
                file_in_config.native() + ": EOF while parsing an object at line 1 column 2");
  EXPECT_EQ(recent_session_warning(base::Error("x", base::Error("y")), true),
            "警告：更新最近会话失败: x: y");
}

TEST_F(RecentStore, TwoProcessesCountEveryUse) {
  constexpr int kUses = 40;
  const auto t = target("claude", fs::path("/p"), "r");
  // Both processes run this same loop. It stops at the first failed update, and its result becomes
  // the child's exit code.
  auto run = [&] {
    for (int i = 0; i < kUses; ++i) {
      auto r = update_recent_records(file(), [&](std::vector<RecentRecord>& records) {
        return upsert_recent_record(records, t, static_cast<std::uint64_t>(i));
      });
      if (!r) return 1;
    }
    return 0;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child here. Going on would carry it into the assertions and TearDown, which
  // would delete the directory the parent still uses.
  if (child == 0) _exit(run());
  const int mine = run();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(mine, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto records = load_recent_records(file());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  // 40 uses from each process give 80. If an update loaded before taking the lock, both could read
  // the same count and one use would be lost.
  EXPECT_EQ((*records)[0].use_count, 2u * kUses);
  EXPECT_TRUE(fs::exists(dir_ / "recent.json.lock"));
}

}  // namespace
}  // namespace quillmox::stores
