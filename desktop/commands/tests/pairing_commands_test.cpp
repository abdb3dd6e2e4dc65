// Paired devices, revoking a pairing and clearing the stored data, through the dispatcher on the
// headless host over projects with pairing records in the relay child's own format.
#include "desktop/commands/pairing_commands.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "desktop/commands/tests/command_fixture.hpp"
#include "platform/tests/temp_dir.hpp"
#include "pairing/pairing.hpp"
#include "stores/recent_store.hpp"

namespace quillmox::desktop::commands {
namespace {

using shell::CallAnswer;
using test_support::Desktop;
namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::TempDir;

// Sends the pairing commands by name through a headless desktop and compares their JSON answers
// and the files left on disk. The fixture places the config directory and crash log in a temporary
// directory and fixes the clock, so answers can be compared exactly. Tests lay down pairing
// records, images, logs and recents, then call a command. Listing and clearing find their projects
// through the recent store, while revoking is given its project directly.
constexpr std::uint64_t kNow = 1'700'000'000;

class PairingCommands : public ::testing::Test {
 protected:
  PairingCommands() {
    auto& process = desktop.ctx().state.process;
    // Reports variables other than this one as unset, so lookups through it cannot reach the
    // user's real configuration.
    process.env = [root = temp.path()](const std::string& name) {
      if (name == "XDG_CONFIG_HOME") return std::optional<std::string>((root / "config").native());
      return std::optional<std::string>();
    };
    process.unix_now = [] { return kNow; };
    process.crash_log_path = [root = temp.path()](const base::EnvLookup&) {
      return std::optional<fs::path>(root / "config" / "quillmox" / "gui-crash.log");
    };
  }

  fs::path recent_file() const { return temp.path() / "config" / "quillmox" / "recent.json"; }
  fs::path project(std::string_view name) const { return temp.path() / name; }

  static void touch(const fs::path& path, std::string_view text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // The kind must parse, since the result is dereferenced directly. A version other than 1 gives a
  // record that listing skips but clearing still deletes and counts.
  static void pair(const fs::path& project, std::string kind, std::uint64_t created_at,
                   std::uint8_t version = 1) {
    pairing::PairingSession session{.version = version,
                                    .created_at_unix = created_at,
                                    .relay = "wss://paired",
                                    .room = "room",
                                    .kind = *cli::parse_session_kind(std::move(kind))};
    fs::create_directories(project / ".quillmox");
    ASSERT_TRUE(pairing::write_pairing_session_file(
        pairing::pairing_session_path(project, session.kind), session));
  }
  // One recent record per (id, kind, project), last used in the given order (newest first).
  void recents(std::initializer_list<std::tuple<std::string, std::string, fs::path>> rows) {
    std::string out = R"({"version":1,"records":[)";
    // Counts down by one per row, so expected answers can tell rows apart: the first is 100, the
    // sixth 95.
    std::uint64_t last_used = 100;
    for (const auto& [id, kind, dir] : rows) {
      if (out.back() != '[') out += ",";
      // Ids and paths go in unescaped, so they must hold no quotes or backslashes. The relay
      // differs from the one `pair` writes, which shows where a listed relay came from.
      out += R"({"id":")" + id + R"(","kind":")" + kind +
             R"(","program":"p","args":[],"project":")" + dir.native() +
             R"(","relay":"wss://recent","last_used_at":)" + std::to_string(last_used--) +
             R"(,"use_count":3})";
    }
    touch(recent_file(), out + "]}");
  }
  CallAnswer call(std::string_view name, std::string_view body) {
    return desktop.call(name, body).answer;
  }
  // Folds success and rejection into one string so a case needs a single comparison. The options
  // are raw JSON, which permits wrong types such as `[1]`.
  std::string clear(std::string_view opts) {
    const CallAnswer a = call("clear_sensitive_data", R"({"opts":)" + std::string(opts) + "}");
    return (a.ok ? "" : "error: ") + a.text;
  }

  // Declared before the desktop, so it exists first and is destroyed after the host that uses its
  // paths.
  TempDir temp;
  Desktop desktop;
};

std::string device(std::string_view id, const fs::path& project, std::uint64_t created,
                   bool expired, std::uint64_t last_used) {
  return R"({"id":")" + std::string(id) + R"(","kind":"claude","project":")" + project.native() +
         R"(","relay":"wss://recent","paired":true,"created_at":)" + std::to_string(created) +
         R"(,"expired":)" + (expired ? "true" : "false") + R"(,"last_used_at":)" +
         std::to_string(last_used) + R"(,"use_count":3})";
}

TEST_F(PairingCommands, ListsReadablePairingsOfRecentsWithTheirAgeAgainstOneClockReading) {
  EXPECT_EQ(call("list_paired_devices", "{}"), CallAnswer::resolved("[]"));
  // A pairing expires at an age of exactly 86400 seconds; 86399 is still valid. A creation time 5
  // seconds ahead of the clock must count as unexpired, not as a huge age.
  pair(project("old"), "claude", kNow - 86400);
  pair(project("young"), "claude", kNow - 86399);
  pair(project("future"), "claude", kNow + 5);
  pair(project("v2"), "claude", kNow, 2);
  // Rows d (version 2) and e (no pairing) drop out without failing the list. Row f shares a's
  // project but has its own id, so it stays a separate device.
  recents({{"a", "claude", project("old")},
           {"b", "claude", project("young")},
           {"c", "claude", project("future")},
           {"d", "claude", project("v2")},
           {"e", "claude", project("none")},
           {"f", "claude", project("old")}});
  EXPECT_EQ(call("list_paired_devices", "{}"),
            CallAnswer::resolved("[" + device("a", project("old"), kNow - 86400, true, 100) + "," +
                                 device("b", project("young"), kNow - 86399, false, 99) + "," +
                                 device("c", project("future"), kNow + 5, false, 98) + "," +
                                 device("f", project("old"), kNow - 86400, true, 95) + "]"));
}

TEST_F(PairingCommands, RevokeDeletesTheRecordAndTheKindsImagesOnly) {
  const fs::path p = project("p");
  const fs::path images = pairing::pairing_dir_path(p);
  pair(p, "claude", kNow);
  // These names probe the matching rule for `claude`: a `.png` starting with `claude-` goes, even
  // `claude-code-R.png`, but a `latest-` image must name the kind exactly, so
  // `latest-claude-code.png` stays.
  for (const char* name : {"claude-R.png", "claude-code-R.png", "latest-claude.png",
                           "latest-claude-code.png", "notes.txt", "claude-x.txt", ".png"}) {
    touch(images / name);
  }
  for (std::string_view kind : {"", "Claude", "a/b", "../x"}) {
    EXPECT_EQ(call("revoke_pairing",
                   R"({"project":")" + p.native() + R"(","kind":")" + std::string(kind) + R"("})"),
              CallAnswer::rejected("invalid session kind `" + std::string(kind) + "`"));
  }
  const std::string long_kind(33, 'a');
  EXPECT_FALSE(
      call("revoke_pairing", R"({"project":")" + p.native() + R"(","kind":")" + long_kind + R"("})")
          .ok);
  EXPECT_TRUE(fs::exists(p / ".quillmox" / "session_claude.json"));
  EXPECT_TRUE(fs::exists(images / "claude-R.png"));

  // Copies of the keys that killed writers left, one of a writer that may still be running.
  const std::string live_writer = std::to_string(::getpid());
  // Both copies must go, whether or not the process id in the name is alive. 999999999 is above
  // the largest process id Linux hands out, so it cannot belong to a running writer.
  for (const std::string& stray : {std::string(".session_claude.json.tmp-999999999-0"),
                                   ".session_claude.json.tmp-" + live_writer + "-3"})
    touch(p / ".quillmox" / stray);
  touch(p / ".quillmox" / ".session_codex.json.tmp-999999999-0");  // another kind's

  const std::string revoke = R"({"project":")" + p.native() + R"(","kind":"claude"})";
  EXPECT_EQ(call("revoke_pairing", revoke), CallAnswer::resolved("null"));
  std::set<std::string> records;
  for (const auto& entry : fs::directory_iterator(p / ".quillmox"))
    if (entry.is_regular_file()) records.insert(entry.path().filename().native());
  EXPECT_EQ(records, (std::set<std::string>{".session_codex.json.tmp-999999999-0"}));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(images))
    left.insert(entry.path().filename().native());
  EXPECT_EQ(left,
            (std::set<std::string>{"latest-claude-code.png", "notes.txt", "claude-x.txt", ".png"}));
  EXPECT_FALSE(fs::exists(p / ".quillmox" / "session_claude.json"));
  // An absent record or project counts as already revoked, so repeating the call still resolves.
  EXPECT_EQ(call("revoke_pairing", revoke), CallAnswer::resolved("null"));
  EXPECT_EQ(call("revoke_pairing", R"({"project":"/no/such/project","kind":"claude"})"),
            CallAnswer::resolved("null"));
}

TEST_F(PairingCommands, ClearOptionsAreReadFromAnObjectOrAShortArray) {
  const std::string prefix = "error: invalid args `opts` for command `clear_sensitive_data`: ";
  struct Case {
    std::string_view opts;
    std::string answer;
  };
  const std::string nothing =
      R"({"pairings_removed":0,"logs_removed":0,"recents_removed":0,"crash_log_removed":false})";
  // An object may carry unknown keys, and an array is read by position with missing trailing
  // entries taken as false. A repeated key, a null, a fifth element or a number is refused with a
  // text naming the argument and the command.
  const Case cases[] = {
      {"{}", nothing},
      {"[]", nothing},
      {R"({"other":1,"crash_log":false})", nothing},
      {"[false,false,false,false]", nothing},
      {R"({"pairings":true,"pairings":true})", prefix + "duplicate field `pairings`"},
      {R"({"pairings":null})", prefix + "invalid type: null, expected a boolean"},
      {"null", prefix + "invalid type: null, expected struct ClearOpts"},
      {"[false,false,false,false,false]",
       prefix + "invalid length 5, expected fewer elements in array"},
      {"[1]", prefix + "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(clear(c.opts), c.answer) << c.opts;
  // Neither an empty choice nor refused options may create the recent store as a side effect.
  EXPECT_FALSE(fs::exists(recent_file()));
}

TEST_F(PairingCommands, ClearDeletesWhatIsChosenAndCountsEachThingOnce) {
  const fs::path p = project("p");
  const fs::path q = project("q");
  pair(p, "claude", kNow);
  pair(p, "codex", kNow, 2);
  touch(pairing::pairing_dir_path(p) / "latest-claude.png");
  for (const fs::path& dir : {p, q}) touch(dir / ".quillmox" / "cli.log");
  touch(p / ".quillmox" / "cli.log.1");
  touch(p / ".quillmox" / "cli.log.2.gz");
  touch(p / ".quillmox" / "pairing_url_claude.txt");
  const fs::path crash_log = temp.path() / "config" / "quillmox" / "gui-crash.log";
  touch(crash_log);
  // Four rows but two projects, since `b` is `p` with a trailing slash. The log count must
  // therefore be 2, one for each directory, and not 4.
  recents({{"a", "claude", p},
           {"b", "claude", p.native() + "/"},
           {"c", "codex", p},
           {"d", "claude", q}});
  EXPECT_EQ(
      clear(R"({"logs":true,"ignored":[1]})"),
      R"({"pairings_removed":0,"logs_removed":2,"recents_removed":0,"crash_log_removed":false})");
  EXPECT_TRUE(fs::exists(p / ".quillmox" / "session_claude.json"));
  // The array order is pairings, logs, recents, crash log. Logs are 0 because the previous call
  // already deleted both: the counts are of files really removed.
  EXPECT_EQ(
      clear("[true,true,true,true]"),
      R"({"pairings_removed":2,"logs_removed":0,"recents_removed":4,"crash_log_removed":true})");
  for (const char* left : {"cli.log.1", "cli.log.2.gz", "pairing_url_claude.txt"}) {
    EXPECT_TRUE(fs::exists(p / ".quillmox" / left)) << left;
  }
  EXPECT_FALSE(fs::exists(p / ".quillmox" / "session_codex.json"));
  EXPECT_FALSE(fs::exists(pairing::pairing_dir_path(p) / "latest-claude.png"));
  EXPECT_FALSE(fs::exists(crash_log));
  EXPECT_EQ(stores::load_recent_records(recent_file()), std::vector<stores::RecentRecord>{});
}

TEST_F(PairingCommands, AFailedDeletionAnswersTheSystemTextAndSkipsTheLaterSteps) {
  const fs::path p = project("p");
  // A directory in place of the log makes its deletion fail whatever the user's permissions, so
  // the test also works as root.
  fs::create_directories(p / ".quillmox" / "cli.log");
  recents({{"a", "claude", p}});
  const std::string store = read_file(recent_file());
  // Logs come before recents, so this failure ends the command and the store must keep its exact
  // bytes.
  EXPECT_EQ(clear("[false,true,true]"), "error: Is a directory (os error 21)");
  EXPECT_EQ(read_file(recent_file()), store);
  const auto removed = remove_file_if_present(p / ".quillmox" / "cli.log");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(remove_file_if_present(p / "absent"), base::Result<bool>(false));
}

TEST_F(PairingCommands, RecentsAlwaysLoadAndAnEmptyStoreIsLeftWhenTheyAreCleared) {
  desktop.ctx().state.process.crash_log_path = no_crash_log_path;
  EXPECT_EQ(
      clear("[false,false,true,true]"),
      R"({"pairings_removed":0,"logs_removed":0,"recents_removed":0,"crash_log_removed":false})");
  // Clearing recents writes an empty store even where none existed, although the count is 0.
  EXPECT_EQ(read_file(recent_file()), "{\n  \"version\": 1,\n  \"records\": []\n}\n");
  touch(recent_file(), "{");
  // The store is loaded even when the crash log alone is chosen, so a broken store fails this call
  // too.
  EXPECT_EQ(clear(R"({"crash_log":true})"), "error: failed to parse " + recent_file().native());
}

}  // namespace
}  // namespace quillmox::desktop::commands
