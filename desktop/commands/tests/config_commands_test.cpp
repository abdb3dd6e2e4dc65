// The configuration, tool-list and recents commands through the dispatcher on the headless host,
// over a configuration directory of the test's own (the test process's environment is left as
// it is).
#include "desktop/commands/config_commands.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "desktop/commands/tests/command_fixture.hpp"
#include "platform/tests/temp_dir.hpp"
#include "stores/recent_store.hpp"

namespace quillmox::desktop::commands {
namespace {

using shell::CallAnswer;
using test_support::Desktop;
namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::TempDir;

// A desktop whose configuration directory is `{temp}/config/quillmox`.
class ConfigCommands : public ::testing::Test {
 protected:
  // The lookup answers only XDG_CONFIG_HOME and reports every other name as unset, so HOME and
  // similar variables of the machine running the tests cannot lead a command to real user files.
  // It holds its own copy of the temporary path.
  ConfigCommands() {
    desktop.ctx().state.process.env = [root = temp.path()](const std::string& name) {
      if (name == "XDG_CONFIG_HOME") return std::optional<std::string>((root / "config").native());
      return std::optional<std::string>();
    };
  }

  fs::path dir() const { return temp.path() / "config" / "quillmox"; }
  fs::path config_file() const { return dir() / "config.json"; }
  fs::path recent_file() const { return dir() / "recent.json"; }

  // Parents are created first because an ofstream does not make directories. The unnamed stream
  // closes at the end of its statement, so the bytes are in the file before the next command reads
  // it.
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Keeps only the answer; which thread gave it and when is checked in the dispatcher tests.
  CallAnswer call(std::string_view name, std::string_view body) {
    return desktop.call(name, body).answer;
  }

  // Declared before the desktop, so it is destroyed after it and the commands and their runtime
  // are gone before the directory object is.
  TempDir temp;
  Desktop desktop;
};

// Answers are compared as text, so the order of the members counts as much as their values.
constexpr std::string_view kDefaults =
    R"({"default_relay":null,"default_tool":null,"favorites":[],"tools":[],"return_to_launcher":true})";
// The enclosing brackets are left out so that a test can close the list here or go on with a comma
// and custom rows.
constexpr std::string_view kBuiltinRows =
    R"({"name":"shell","label":"Shell","kind":"builtin"},{"name":"codex","label":"Codex","kind":"builtin"},)"
    R"({"name":"claude","label":"Claude Code","kind":"builtin"},)"
    R"({"name":"opencode","label":"OpenCode","kind":"builtin"},{"name":"gemini","label":"Gemini","kind":"builtin"})";

std::string invalid_config(std::string_view reason) {
  return "invalid args `config` for command `save_config`: " + std::string(reason);
}

// Forgetting from a store that does not exist is refused like an unknown id. The last check makes
// sure that reading did not create even the parent directory.
TEST_F(ConfigCommands, WithoutAFileTheDefaultsAndTheFiveBuiltinRowsAndNothingIsCreated) {
  EXPECT_EQ(call("get_config", "{}"), CallAnswer::resolved(std::string(kDefaults)));
  EXPECT_EQ(call("list_tools", "{}"), CallAnswer::resolved("[" + std::string(kBuiltinRows) + "]"));
  EXPECT_EQ(call("list_recents", "{}"), CallAnswer::resolved("[]"));
  EXPECT_EQ(call("forget_recent", R"({"id":"x"})"),
            CallAnswer::rejected("recent session not found: x"));
  EXPECT_FALSE(fs::exists(temp.path() / "config"));
}

TEST_F(ConfigCommands, SaveConfigReplacesTheFileAndGetConfigReadsItBack) {
  // `config` is pasted into the request as JSON, and `read_back` is the exact text get_config must
  // answer afterwards.
  struct Case {
    std::string_view config;
    std::string_view read_back;
  };
  // Unknown members such as `kind` and `extra` are dropped, absent ones get their default, and
  // empty strings, duplicates and spaces are kept. An array is read as the fields in order: in
  // `["r",null,["/f"],[...]]` the first element is default_relay and the third is favorites, while
  // the missing fifth leaves return_to_launcher at true. That is why `[]` gives the defaults.
  const Case cases[] = {
      {"{}", kDefaults},
      {R"({"default_relay":"wss://r","default_tool":"","favorites":["/a","/a",""],)"
       R"("tools":[{"name":"x","label":"L","kind":"custom","cmd":"run","args":["-v",""]}],)"
       R"("return_to_launcher":false,"extra":{"deep":[1]}})",
       R"({"default_relay":"wss://r","default_tool":"","favorites":["/a","/a",""],)"
       R"("tools":[{"name":"x","label":"L","cmd":"run","args":["-v",""]}],"return_to_launcher":false})"},
      {R"({"default_relay":null,"tools":[{"name":" Claude ","cmd":""}]})",
       R"({"default_relay":null,"default_tool":null,"favorites":[],)"
       R"("tools":[{"name":" Claude ","label":null,"cmd":"","args":[]}],"return_to_launcher":true})"},
      {R"(["r",null,["/f"],[["n",null,"c"],["m","M","d",["a"]]]])",
       R"({"default_relay":"r","default_tool":null,"favorites":["/f"],)"
       R"("tools":[{"name":"n","label":null,"cmd":"c","args":[]},)"
       R"({"name":"m","label":"M","cmd":"d","args":["a"]}],"return_to_launcher":true})"},
      {"[]", kDefaults},
  };
  for (const Case& c : cases) {
    // A different file is put back before each case, so a save that merged with the old content or
    // wrote nothing would show the tool `old` in the read-back.
    write(config_file(), R"({"tools":[{"name":"old","cmd":"old"}]})");
    EXPECT_EQ(call("save_config", R"({"config":)" + std::string(c.config) + "}"),
              CallAnswer::resolved("null"))
        << c.config;
    EXPECT_EQ(call("get_config", "{}"), CallAnswer::resolved(std::string(c.read_back))) << c.config;
  }
}

// Each refusal must come before the file is touched, so the file is checked after every case and
// not just at the end.
TEST_F(ConfigCommands, ARefusedConfigAnswersTheDecoderTextAndLeavesTheFileAsItWas) {
  struct Case {
    std::string_view config;
    std::string answer;
  };
  // A default stands in for an absent member but not for an explicit null, except where null is a
  // value of its own. In array form a tool needs its third element, `cmd`: two elements are
  // refused as length 2, while three are accepted in the save test above. One element beyond the
  // last field is refused too, the fifth for a tool and the sixth for the configuration.
  const Case cases[] = {
      {R"({"tools":[{"name":"x"}]})", invalid_config("missing field `cmd`")},
      {R"({"tools":[{"cmd":"x"}]})", invalid_config("missing field `name`")},
      {R"({"favorites":null})", invalid_config("invalid type: null, expected a sequence")},
      {R"({"return_to_launcher":null})", invalid_config("invalid type: null, expected a boolean")},
      {R"({"tools":[{"name":"x","cmd":"y","label":1}]})",
       invalid_config("invalid type: integer `1`, expected a string")},
      {R"({"default_tool":"a","default_tool":"b"})",
       invalid_config("duplicate field `default_tool`")},
      {R"({"tools":[{"name":"x","cmd":"y","name":"z"}]})",
       invalid_config("duplicate field `name`")},
      {R"("text")", invalid_config(R"(invalid type: string "text", expected struct ConfigDto)")},
      {R"({"tools":[5]})",
       invalid_config("invalid type: integer `5`, expected struct CustomToolDto")},
      {R"({"tools":[["n",null]]})",
       invalid_config("invalid length 2, expected struct CustomToolDto with 4 elements")},
      {R"({"tools":[["n",null,"c",[],1]]})",
       invalid_config("invalid length 5, expected fewer elements in array")},
      {R"([null,null,[],[],true,1])",
       invalid_config("invalid length 6, expected fewer elements in array")},
  };
  // Comparing bytes also catches a rewrite that means the same but is laid out differently.
  const std::string before = R"({"default_tool":"keep"})";
  write(config_file(), before);
  for (const Case& c : cases) {
    EXPECT_EQ(call("save_config", R"({"config":)" + std::string(c.config) + "}"),
              CallAnswer::rejected(c.answer))
        << c.config;
    EXPECT_EQ(read_file(config_file()), before) << c.config;
  }
  // With the key itself absent, the reason after the prefix names the command and key instead of a
  // decoding fault.
  EXPECT_EQ(call("save_config", "{}"),
            CallAnswer::rejected("invalid args `config` for command `save_config`: command "
                                 "save_config missing required key config"));
}

TEST_F(ConfigCommands, CustomToolsFollowTheBuiltinRowsWithTheirLabelOrName) {
  // The three tools cover the label rule: with no label the name is shown, an empty label stays
  // empty, and a given label is used. The first shares its name with a builtin row and is still
  // listed as a row of its own.
  write(config_file(),
        R"({"tools":[{"name":"claude","cmd":"c"},{"name":"aider","label":"","cmd":"a"},)"
        R"({"name":"x","label":"Mine","cmd":"x","args":["--flag"]}]})");
  EXPECT_EQ(call("list_tools", "{}"),
            CallAnswer::resolved("[" + std::string(kBuiltinRows) +
                                 R"(,{"name":"claude","label":"claude","kind":"custom"},)"
                                 R"({"name":"aider","label":"","kind":"custom"},)"
                                 R"({"name":"x","label":"Mine","kind":"custom"}])"));
}

TEST_F(ConfigCommands, ADamagedConfigOrNoConfigurationDirectoryAnswersTheStoreText) {
  // A lone brace is an object that never closes, so the file exists and can be read but does not
  // parse.
  write(config_file(), "{");
  const std::string parse = "failed to parse " + config_file().native();
  // get_config's answer is shown to the user: the file and the cause.
  EXPECT_EQ(call("get_config", "{}"),
            CallAnswer::rejected(parse + ": EOF while parsing an object at line 1 column 2"));
  // Only the outer message is answered here, without the cause that get_config adds.
  EXPECT_EQ(call("list_tools", "{}"), CallAnswer::rejected(parse));

  // The first save keeps the unreadable bytes beside the file and says where.
  const CallAnswer saved = call("save_config", R"({"config":{"default_tool":"codex"}})");
  const std::string prefix = R"({"kept_unreadable":")";
  // This has to stop the test on failure, because the cut below relies on the prefix being there;
  // substr throws when the text is shorter than its start position.
  ASSERT_TRUE(saved.ok && saved.text.rfind(prefix, 0) == 0) << saved.text;
  // Cuts the path out of `{"kept_unreadable":"PATH"}`: the prefix is 20 characters and the closing
  // quote and brace are the 2 taken off. The path is taken as raw JSON text, which works while it
  // holds nothing that JSON escapes.
  const std::string kept = saved.text.substr(prefix.size(), saved.text.size() - prefix.size() - 2);
  // What follows `.unreadable-` is not fixed, so only the start of the name is compared and the
  // content is checked through the path itself.
  EXPECT_EQ(kept.rfind(config_file().native() + ".unreadable-", 0), 0u) << kept;
  EXPECT_EQ(read_file(kept), "{");
  EXPECT_EQ(call("get_config", "{}").ok, true);
  // The file was made readable by the save before, so there is nothing to keep and the plain null
  // answer returns.
  EXPECT_EQ(call("save_config", R"({"config":{}})"), CallAnswer::resolved("null"));

  // Swapping the lookup on the same desktop takes effect at once because the commands consult it
  // on each call. With nothing set, no directory can be derived, and reading and writing commands
  // alike give the same text.
  desktop.ctx().state.process.env = [](const std::string&) { return std::optional<std::string>(); };
  const std::string none = "APPDATA, USERPROFILE, and HOME are not set";
  for (std::string_view command : {"get_config", "list_tools", "list_recents"}) {
    EXPECT_EQ(call(command, "{}"), CallAnswer::rejected(none)) << command;
  }
  EXPECT_EQ(call("save_config", R"({"config":{}})"), CallAnswer::rejected(none));
  EXPECT_EQ(call("forget_recent", R"({"id":"1"})"), CallAnswer::rejected(none));
}

// The id and project are pasted in without escaping, so they must not contain quotes or
// backslashes.
std::string record(std::string_view id, std::string_view project, std::uint64_t last_used) {
  return R"({"id":")" + std::string(id) +
         R"(","kind":"claude","program":"claude","args":[],)"
         R"("project":")" +
         std::string(project) + R"(","relay":"wss://r","last_used_at":)" +
         std::to_string(last_used) + R"(,"use_count":1})";
}

std::string recent_store(std::initializer_list<std::string> records) {
  std::string out = R"({"version":1,"records":[)";
  // The text ends in `[` only before the first record, and each record ends in a brace, so a comma
  // goes ahead of every record but the first.
  for (const std::string& r : records) out += (out.back() == '[' ? "" : ",") + r;
  return out + "]}";
}

TEST_F(ConfigCommands, RecentsAreListedNewestFirstAndForgottenBySelector) {
  // Records b and a share the time 5 and are stored with b first, yet a is expected first, so a
  // tie does not fall back to the order in the file.
  const std::string store =
      recent_store({record("b", "/p/b", 5), record("a", "/p/a", 5), record("new", "/p/n", 9)});
  write(recent_file(), store);
  EXPECT_EQ(
      call("list_recents", "{}"),
      CallAnswer::resolved(R"([{"id":"new","kind":"claude","project":"/p/n","relay":"wss://r"},)"
                           R"({"id":"a","kind":"claude","project":"/p/a","relay":"wss://r"},)"
                           R"({"id":"b","kind":"claude","project":"/p/b","relay":"wss://r"}])"));

  EXPECT_EQ(call("forget_recent", R"({"id":"0"})"),
            CallAnswer::rejected("recent selector starts at 1"));
  EXPECT_EQ(call("forget_recent", R"({"id":"zz"})"),
            CallAnswer::rejected("recent session not found: zz"));
  EXPECT_EQ(call("forget_recent", R"({"id":7})"),
            CallAnswer::rejected("invalid args `id` for command `forget_recent`: invalid type: "
                                 "integer `7`, expected a string"));
  // The three refusals above must neither rewrite the store nor leave a lock file behind.
  EXPECT_EQ(read_file(recent_file()), store);
  EXPECT_FALSE(fs::exists(dir() / "recent.json.lock"));

  // `1` is a position in the newest-first list and so removes `new`, while `b` on the next line is
  // matched as an id. Only a remains.
  EXPECT_EQ(call("forget_recent", R"({"id":"1"})"), CallAnswer::resolved("null"));
  EXPECT_EQ(call("forget_recent", R"({"id":"b"})"), CallAnswer::resolved("null"));
  EXPECT_EQ(
      call("list_recents", "{}"),
      CallAnswer::resolved(R"([{"id":"a","kind":"claude","project":"/p/a","relay":"wss://r"}])"));
}

TEST_F(ConfigCommands, ForgettingWritesBackTheIdsTheLoadGave) {
  // Two records share the id x, and the load has to tell them apart by giving the second another
  // id.
  write(recent_file(), recent_store({record("x", "/p/one", 9), record("x", "/p/two", 8),
                                     record("y", "/p/three", 1)}));
  auto loaded = stores::load_recent_records(recent_file());
  ASSERT_TRUE(loaded);
  // Guards the point of the test: without a changed id, writing back the stored ids would look the
  // same as writing back the loaded ones.
  ASSERT_NE((*loaded)[1].id, "x");
  EXPECT_EQ(call("forget_recent", R"({"id":"3"})"), CallAnswer::resolved("null"));
  // Position 3 was y, the oldest record and so the last one loaded. Dropping it leaves the two x
  // records, and the reloaded file must match them with the replaced id included.
  loaded->pop_back();
  EXPECT_EQ(stores::load_recent_records(recent_file()), *loaded);
}

// The real working-directory reader, in a child process that changes its own directory.
std::string default_project_in(const fs::path& dir, bool remove_it) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The working directory belongs to the whole process, so it is changed in a child. The child
  // builds its desktop after the fork, because only the forking thread exists there and worker
  // threads started earlier would be missing.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The exit codes 2 and 3 tell which step failed. `_exit` leaves without running the exit
    // handlers and stream flushes copied from the parent.
    if (::chdir(dir.c_str()) != 0) ::_exit(2);
    if (remove_it && ::rmdir(dir.c_str()) != 0) ::_exit(3);
    Desktop child_desktop;
    const std::string text = child_desktop.call("default_project", "{}").answer.text;
    // A short write shows as a wrong answer in the parent.
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading ends only when no write end is open, which is why the parent closes its own copy
  // first. Reading before waiting also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

TEST(DefaultProject, AnswersTheWorkingDirectoryInDisplayFormOrEmpty) {
  TempDir temp;
  // The byte 0xFF never occurs in UTF-8, so the answer must show the replacement character, bytes
  // EF BF BD, in its place.
  const fs::path odd = temp.path() / "caf\xff";
  fs::create_directory(odd);
  // The system reports the working directory with links resolved, so the expected path is made
  // canonical in case the temporary directory lies behind a link.
  EXPECT_EQ(default_project_in(odd, false),
            "\"" + fs::canonical(temp.path()).native() + "/caf\xef\xbf\xbd\"");
  const fs::path gone = temp.path() / "gone";
  fs::create_directory(gone);
  // A working directory that has been removed has no path to report; the answer is then an empty
  // JSON string and not an error.
  EXPECT_EQ(default_project_in(gone, true), "\"\"");
}

}  // namespace
}  // namespace quillmox::desktop::commands
