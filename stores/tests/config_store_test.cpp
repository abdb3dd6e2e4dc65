/*
 * Checks the configuration store from outside: what loads and with which error text, the exact
 * bytes written, what stays when a write fails, how an unreadable file is put aside, and which
 * environment variable picks the directory. The fixture's tests work on real files in a temporary
 * directory. The directory test uses a map in place of the process environment, so the machine's
 * own settings cannot change it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "stores/config_store.hpp"
#include "platform/files.hpp"

namespace quillmox::stores {
namespace {

namespace fs = std::filesystem;

class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place with the name it made, so this must be a writable array.
    char tmpl[] = "/tmp/qm-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "config.json"; }
  void put(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  // Flattens a loaded configuration into one string, relay|tool|favorites|tools|T or F, with "-"
  // for an unset value. "{}" gives "-|-|||T": two unset values, two empty lists, and true by
  // default. On failure it gives the error with its causes.
  std::string outcome(const std::string& text) const {
    put(text);
    auto r = load_config(file());
    if (!r) return r.error().full_text();
    std::string out = r->default_relay.value_or("-") + "|" + r->default_tool.value_or("-") + "|";
    for (const auto& f : r->favorites) out += f.native() + ",";
    out += "|";
    for (const auto& t : r->tools) {
      out += t.name + ":" + t.label.value_or("-") + ":" + t.cmd + ":";
      for (const auto& a : t.args) out += a + " ";
      out += ",";
    }
    return out + "|" + (r->return_to_launcher ? "T" : "F");
  }
  fs::path dir_;
};

// Unknown keys are passed over, null is accepted for optional values but not for `favorites`, and
// a key given twice is an error. In array form optional elements at the end may be missing:
// ["v",null,"e"] loads without arguments, while ["t",null] lacks `cmd` and fails. Columns count
// from 1, so the "x" in "{} x" is at column 4.
TEST_F(ConfigStore, LoadTable) {
  const std::string p = "failed to parse " + file().native() + ": ";
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "-|-|||T"},
      {"{\"return_to_launcher\": false}", "-|-|||F"},
      {R"({"default_relay":"wss://r","default_tool":null,"favorites":["C:\\a","/b"],"x":{"y":[1,{}]}})",
       "wss://r|-|C:\\a,/b,||T"},
      {R"({"tools":[{"name":"t","label":null,"cmd":"c","args":[],"kind":"x"},["u","L","d",["-a"]],["v",null,"e"]]})",
       "-|-||t:-:c:,u:L:d:-a ,v:-:e:,|T"},
      {R"(["r","t",[],[],false])", "r|t|||F"},
      {R"(["r"])", "r|-|||T"},
      {" \n{}\r\n\t", "-|-|||T"},
      {"", p + "EOF while parsing a value at line 1 column 1"},
      {" \n ", p + "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{}", p + "expected value at line 1 column 1"},
      {"{} x", p + "trailing characters at line 1 column 4"},
      {R"({"tools":[],"tools":[]})", p + "duplicate field `tools` at line 1 column 19"},
      {R"({"default_relay":null,"default_relay":"x"})",
       p + "duplicate field `default_relay` at line 1 column 37"},
      {R"({"tools":[{"name":"t"}]})", p + "missing field `cmd` at line 1 column 22"},
      {R"({"tools":[{"label":"t"}]})", p + "missing field `name` at line 1 column 23"},
      {R"({"tools":[["t",null]]})",
       p + "invalid length 2, expected struct CustomTool with 4 elements at line 1 column 20"},
      {R"({"tools":[["t",null,"c",[],1]]})", p + "trailing characters at line 1 column 28"},
      {R"(["r",null,[],[],true,1])", p + "trailing characters at line 1 column 22"},
      {R"({"tools":[5]})",
       p + "invalid type: integer `5`, expected struct CustomTool at line 1 column 11"},
      {R"("x")", p + "invalid type: string \"x\", expected struct Config at line 1 column 1"},
      {R"({"favorites":null})", p + "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"return_to_launcher":1})",
       p + "invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {"{\"default_tool\":\"\xFF\"}", p + "invalid unicode code point at line 1 column 18"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

TEST_F(ConfigStore, MissingFileGivesDefaultsAndReadFailuresAreErrors) {
  EXPECT_EQ(*load_config(dir_ / "none" / "config.json"), Config{});
  // A directory in the file's place exists but cannot be read, which tells a read failure apart
  // from a missing file.
  fs::create_directory(file());
  auto r = load_config(file());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read " + file().native());
  EXPECT_EQ(r.error().cause()->os_code(), EISDIR);
}

TEST_F(ConfigStore, WritesTheExactBytesAndReadsThemBack) {
  // The defaults write a single key, as unset values and empty lists are left out. In the larger
  // case below, tool "t" likewise has no "label" or "args".
  ASSERT_TRUE(write_config(Config{}, file()));
  EXPECT_EQ(**platform::read_whole_file(file()), "{\n  \"return_to_launcher\": true\n}\n");
  Config full{"wss://r",
              "codex",
              {"C:\\Work\\x", "/home/\xE4\xBB\xA3"},
              {{"t", std::nullopt, "c", {}}, {"u", "L", "d", {"-a", "\"q\""}}},
              false};
  ASSERT_TRUE(write_config(full, file()));
  EXPECT_EQ(
      **platform::read_whole_file(file()),
      "{\n  \"default_relay\": \"wss://r\",\n  \"default_tool\": \"codex\",\n  \"favorites\": [\n"
      "    \"C:\\\\Work\\\\x\",\n    \"/home/\xE4\xBB\xA3\"\n  ],\n  \"tools\": [\n    {\n"
      "      \"name\": \"t\",\n      \"cmd\": \"c\"\n    },\n    {\n      \"name\": \"u\",\n"
      "      \"label\": \"L\",\n      \"cmd\": \"d\",\n      \"args\": [\n        \"-a\",\n"
      "        \"\\\"q\\\"\"\n      ]\n    }\n  ],\n  \"return_to_launcher\": false\n}\n");
  EXPECT_EQ(*load_config(file()), full);
}

TEST_F(ConfigStore, WriteFailuresKeepTheOldFile) {
  ASSERT_TRUE(write_config(Config{}, dir_ / "new" / "deeper" / "config.json"));
  put("old");
  Config bad;
  // 0xFF occurs in no valid UTF-8, so encoding fails before the file is touched and "old" remains.
  bad.favorites.push_back("/x\xFF");
  auto r = write_config(bad, file());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(),
            "failed to encode quillmox config: path contains invalid UTF-8 characters");
  EXPECT_EQ(**platform::read_whole_file(file()), "old");
  // A plain file where a directory is needed makes creating the parent fail. Below, a directory at
  // the target makes the write itself fail.
  std::ofstream(dir_ / "plain") << "";
  auto parent = write_config(Config{}, dir_ / "plain" / "config.json");
  EXPECT_EQ(parent.error().message(), "failed to create " + (dir_ / "plain").native());
  fs::create_directory(dir_ / "dir.json");
  auto onto_dir = write_config(Config{}, dir_ / "dir.json");
  EXPECT_EQ(onto_dir.error().message(), "failed to write " + (dir_ / "dir.json").native());
}

TEST_F(ConfigStore, AFileFarLargerThanAnyConfigurationIsRefused) {
  // The text around the x's is 21 bytes, 19 before and 2 after, so the file exceeds the limit by
  // exactly 21.
  put("{\"default_relay\": \"" + std::string(kMaxConfigBytes, 'x') + "\"}");
  auto r = load_config(file());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(),
            "failed to read " + file().native() + ": the file holds " +
                std::to_string(kMaxConfigBytes + 21) +
                " bytes, above the limit of 4194304, far more than a configuration holds");
  // With 21 fewer x's the file is exactly at the limit, which still loads.
  put("{\"default_relay\": \"" + std::string(kMaxConfigBytes - 21, 'x') + "\"}");
  EXPECT_EQ(load_config(file())->default_relay->size(), kMaxConfigBytes - 21);
}

// What the desktop could not read is kept beside it by the first save, byte for byte and with its
// mode; a file that reads is replaced as before, with nothing kept.
TEST_F(ConfigStore, ASaveOverAnUnreadableFileKeepsItsBytesBesideIt) {
  const std::string oversized =
      "{\"default_relay\": \"" + std::string(kMaxConfigBytes, 'x') + "\"}";
  // `kept` says whether a copy is expected. An empty file counts as unreadable, since it does not
  // parse.
  struct Case {
    const char* what;
    std::string text;
    bool kept;
  } cases[] = {
      {"a trailing comma", "{\n  \"favorites\": [\"/p\"],\n  \"tools\": [],\n}\n", true},
      {"one too large", oversized, true},
      {"an empty file", "", true},
      {"a readable file", "{\"default_tool\": \"codex\"}", false},
  };
  // 18 Dec 2026 03:15:00 UTC.
  const auto now = std::chrono::system_clock::from_time_t(1797563700);
  // Made to differ from the defaults, which a missing file would also load as, so reading it back
  // proves the save happened.
  Config saved;
  saved.return_to_launcher = false;
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    put(c.text);
    // 0640 is not the 0600 given to new files, so a copy with 0640 must have taken the mode over.
    ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
    auto kept = write_config_keeping_unreadable(saved, file(), now);
    ASSERT_TRUE(kept) << c.what << ": " << kept.error().full_text();
    EXPECT_EQ(load_config(file()).value(), saved) << c.what;
    std::vector<fs::path> beside;
    // Collects whatever lies beside the configuration, so a leftover temporary file would fail the
    // case as well.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path() != file()) beside.push_back(entry.path());
    }
    if (!c.kept) {
      EXPECT_EQ(*kept, std::nullopt) << c.what;
      EXPECT_TRUE(beside.empty()) << c.what;
      continue;
    }
    const fs::path expected = file().native() + ".unreadable-20261218T031500Z";
    EXPECT_EQ(*kept, expected) << c.what;
    EXPECT_EQ(beside, std::vector<fs::path>{expected}) << c.what;
    EXPECT_EQ(platform::read_whole_file(expected.native()).value(), c.text) << c.what;
    struct stat status {};
    ASSERT_EQ(::stat(expected.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u) << c.what;
  }

  // A second save of the same second while the file is still unreadable keeps both copies.
  for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
  put("[");
  // The first choice of name is already taken, here by a directory, which forces the "-2" ending.
  ASSERT_TRUE(fs::create_directory(file().native() + ".unreadable-20261218T031500Z"));
  EXPECT_EQ(write_config_keeping_unreadable(saved, file(), now).value(),
            fs::path(file().native() + ".unreadable-20261218T031500Z-2"));
}

TEST_F(ConfigStore, AnUnreadableFileThatCannotBeKeptIsNotReplaced) {
  // A directory cannot be read or copied as a file, so the save must stop and leave it in place.
  ASSERT_TRUE(fs::create_directory(file()));
  auto kept = write_config_keeping_unreadable(Config{}, file());
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "failed to keep the unreadable " + file().native());
  EXPECT_TRUE(fs::is_directory(file()));
}

// A configuration kept among dotfiles: the link stays, its target is written, with its mode.
TEST_F(ConfigStore, ALinkedConfigurationKeepsItsLinkAndMode) {
  fs::create_directories(dir_ / "dotfiles");
  const fs::path target = dir_ / "dotfiles" / "quillmox.json";
  std::ofstream(target) << "{}";
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, file());
  ASSERT_TRUE(write_config(Config{}, file()));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(**platform::read_whole_file(target.native()), "{\n  \"return_to_launcher\": true\n}\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::directory_iterator(dir_ / "dotfiles")->path(), target);  // no sibling left
}

// The map is copied into the returned function, so it outlives the caller's temporary. An unset
// name gives nullopt and a name set to "" gives "", which the cases below tell apart.
base::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// XDG_CONFIG_HOME beats APPDATA, and USERPROFILE beats HOME. A variable set to "" still counts: an
// empty XDG_CONFIG_HOME gives the relative "quillmox" though HOME is set. A trailing separator is
// not doubled, so "/h/" gives "/h/.config/quillmox".
TEST(ConfigDir, VariablesInOrder) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"XDG_CONFIG_HOME", "/x"}, {"APPDATA", "/a"}}, "/x/quillmox"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "quillmox"},
      {{{"APPDATA", "C:\\Users\\u\\AppData\\Roaming\\"}},
       "C:\\Users\\u\\AppData\\Roaming\\quillmox"},
      {{{"USERPROFILE", "/p"}, {"HOME", "/h"}}, "/p/AppData/Roaming/quillmox"},
      {{{"HOME", "/h/"}}, "/h/.config/quillmox"},
      {{{"HOME", ""}}, ".config/quillmox"},
  };
  for (const auto& [vars, expected] : cases)
    EXPECT_EQ(config_dir(env_of(vars))->native(), expected);
  EXPECT_EQ(config_dir(env_of({})).error().message(), "APPDATA, USERPROFILE, and HOME are not set");
  EXPECT_EQ(config_file_path(env_of({{"HOME", "/h"}}))->native(),
            "/h/.config/quillmox/config.json");
}

}  // namespace
}  // namespace quillmox::stores
