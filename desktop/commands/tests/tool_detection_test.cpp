// Tool detection with fake tools (/bin/sh scripts) on a PATH of the test's own, the cache file
// and its strict reading, over a configuration directory of the test's own.
#include "desktop/commands/tool_detection.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "desktop/commands/tests/command_fixture.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::desktop::commands {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::TempDir;
using shell::CallAnswer;
using test_support::Desktop;

// Gives a test its own configuration directory, a PATH that holds the fake tools alone, a fixed
// clock and a captured standard error. A test first writes scripts with tool() and a configuration
// with configure(), then passes `process` to the detection and compares rows, files or
// stderr_text.
class ToolDetection : public ::testing::Test {
 protected:
  ToolDetection() {
    fs::create_directories(bin());
    // SHELL is not set here, so the built-in shell row falls back to /bin/sh. The second PATH
    // entry does not exist, which the search has to step over.
    vars = {{"XDG_CONFIG_HOME", (temp.path() / "config").native()},
            {"PATH", bin().native() + ":/nonexistent"}};
    // The lookup reads `vars` at the time of the call, so a test may change a variable after
    // construction and the next detection sees it.
    process.env = [this](const std::string& name) -> std::optional<std::string> {
      const auto found = vars.find(name);
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
    // A fixed time makes the cache file comparable byte for byte: it is the 1700000123 expected
    // under detected_at.
    process.unix_now = [] { return std::uint64_t{1'700'000'123}; };
    process.stderr_sink = [this](std::string_view text) { stderr_text += text; };
  }

  fs::path bin() const { return temp.path() / "bin"; }
  fs::path dir() const { return temp.path() / "config" / "quillmox"; }
  // A script that touches this path proves by the file that it was run; a test that expects no run
  // checks that the file is absent.
  fs::path marker(std::string_view name) const {
    return temp.path() / ("ran-" + std::string(name));
  }

  // A fake tool: `body` after the shebang, executable unless told otherwise.
  fs::path tool(std::string_view name, std::string_view body, bool executable = true) {
    const fs::path path = bin() / name;
    // The temporary stream is closed at the end of this statement. The script is then complete and
    // no longer open for writing, which matters because Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
    return path;
  }
  void configure(std::initializer_list<std::pair<std::string, std::string>> tools) {
    // The JSON is put together without escaping, so names and commands must not hold quotes or
    // backslashes. Another call replaces the whole list, as the cache test does to add a tool
    // after detection.
    std::string out = R"({"tools":[)";
    for (const auto& [name, cmd] : tools) {
      // The text ends in '[' just before the first entry; after an entry it ends in '}', so the
      // comma goes between entries and not in front of them.
      if (out.back() != '[') out += ",";
      out += R"({"name":")" + name + R"(","cmd":")" + cmd + R"("})";
    }
    fs::create_directories(dir());
    std::ofstream(dir() / "config.json", std::ios::binary) << out << "]}";
  }
  // name → version ("-" for none, "!" for not installed), the built-in rows left out.
  std::map<std::string, std::string> versions(const std::vector<DetectedTool>& tools) {
    // Rows that share a name fold into the last one here, so a test with duplicate names has to
    // collect its rows in a vector instead.
    std::map<std::string, std::string> out;
    for (const DetectedTool& t : tools) {
      if (t.kind != "custom") continue;
      out[t.name] = !t.installed ? "!" : t.version.value_or("-");
    }
    return out;
  }

  TempDir temp;
  std::map<std::string, std::string> vars;
  ProcessFacts process;
  std::string stderr_text;
};

std::string builtin_row(std::string_view name, std::string_view label, std::string_view program,
                        bool installed) {
  // The result is compared as text, so key order and spacing count. The version is fixed to null,
  // and the strings go in unescaped.
  return R"({"name":")" + std::string(name) + R"(","label":")" + std::string(label) +
         R"(","kind":"builtin","program":")" + std::string(program) + R"(","installed":)" +
         (installed ? "true" : "false") + R"(,"version":null})";
}

// The five built-in rows when only the shell is installed.
std::string only_the_shell(std::string_view shell_program) {
  return "[" + builtin_row("shell", "Shell", shell_program, true) + "," +
         builtin_row("codex", "Codex", "codex", false) + "," +
         builtin_row("claude", "Claude Code", "claude", false) + "," +
         builtin_row("opencode", "OpenCode", "opencode", false) + "," +
         builtin_row("gemini", "Gemini", "gemini", false) + "]";
}

// The expected version is the first line with something other than white space, from standard
// output if it has one and otherwise from standard error, trimmed and cut to 80 characters. The
// exit status plays no part: `fails` exits with 3 and still yields its usage line.
TEST_F(ToolDetection, ProbesEveryFoundToolSideBySideAndChoosesTheVersionLine) {
  // Eighty two-byte characters make 160 bytes. They are expected back whole while the 100 zeros of
  // `long` come back as 80, so the limit counts characters, not bytes.
  std::string eighty_e;
  for (int i = 0; i < 80; ++i) eighty_e += "\xc3\xa9";
  tool("out", "echo 'tool 1.2.3'; echo other");
  tool("err", "echo 'err 2.0' >&2");
  tool("blank", "printf '\\n \\t\\n'; echo 'from stderr' >&2");
  tool("onechar", "printf 'x'; echo 'full 9.9' >&2");
  tool("crlf", "printf '\\r\\n   v 3 \\r\\nnext'");
  tool("long", "printf '%0100d\\n' 0");
  tool("wide", "printf '" + eighty_e + "\\n'");
  // The octal escape prints the byte 0xFF, which is not valid UTF-8; the expected version has
  // U+FFFD in its place.
  tool("bad", "printf 'a\\377b\\n'");
  tool("fails", "echo 'usage: fails' >&2; exit 3");
  tool("quiet", "exit 0");
  // A thousand lines of 200 spaces and a newline are 201,000 bytes, more than a default Linux pipe
  // holds (65,536). The probe must keep draining blank output to reach the last line, or the
  // script would block while writing.
  tool("flood",
       "s=$(printf '%0200d' 0 | tr 0 ' '); i=0; while [ $i -lt 1000 ]; do echo \"$s\"; "
       "i=$((i+1)); done; echo 'after flood'");
  tool("hang", "sleep 10");
  tool("hang2", "exec sleep 10");
  // The background sleep inherits the output pipe and keeps it open for 10 seconds after the
  // script has exited. A probe that waited for the end of the stream would break the time bound
  // below.
  tool("daemon", "sleep 10 & echo 'daemon 1'");
  tool("plain", "echo plain", false);
  fs::create_directory(bin() / "adir");
  fs::create_symlink(bin() / "out", bin() / "link");
  tool("unused", "touch '" + marker("unused").native() + "'");
  // The commands cover the lookup too: " crlf " is trimmed, an absolute path works without PATH,
  // while a relative path with a slash and a blank command count as not installed. The custom tool
  // named `shell` takes the name of a built-in row and is expected as installed without its
  // command being run.
  configure({{"out", "out"},
             {"err", "err"},
             {"blank", "blank"},
             {"onechar", "onechar"},
             {"crlf", " crlf "},
             {"long", "long"},
             {"wide", "wide"},
             {"bad", "bad"},
             {"fails", "fails"},
             {"quiet", "quiet"},
             {"flood", "flood"},
             {"hang", "hang"},
             {"hang2", "hang2"},
             {"daemon", "daemon"},
             {"missing", "missing"},
             {"plain", "plain"},
             {"adir", "adir"},
             {"link", "link"},
             {"abs", (bin() / "err").native()},
             {"rel", "./bin/out"},
             {"shell", "unused"},
             {"blankcmd", "  "}});
  const auto start = std::chrono::steady_clock::now();
  auto tools = detect_tools_blocking(process);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(tools);
  // Three scripts sleep for 10 seconds, so waiting out even one of them exceeds the bound, and in
  // turn they would need 30.
  EXPECT_LT(took, std::chrono::seconds(6));
  // The literal for `bad` is split because a `b` directly after \xbd would be read as another
  // digit of the hex escape.
  const std::map<std::string, std::string> expected = {{"out", "tool 1.2.3"},
                                                       {"err", "err 2.0"},
                                                       {"blank", "from stderr"},
                                                       {"onechar", "x"},
                                                       {"crlf", "v 3"},
                                                       {"long", std::string(80, '0')},
                                                       {"wide", eighty_e},
                                                       {"bad",
                                                        "a\xef\xbf\xbd"
                                                        "b"},
                                                       {"fails", "usage: fails"},
                                                       {"quiet", "-"},
                                                       {"flood", "after flood"},
                                                       {"hang", "-"},
                                                       {"hang2", "-"},
                                                       {"daemon", "daemon 1"},
                                                       {"missing", "!"},
                                                       {"plain", "!"},
                                                       {"adir", "!"},
                                                       {"link", "tool 1.2.3"},
                                                       {"abs", "err 2.0"},
                                                       {"rel", "!"},
                                                       {"shell", "-"},
                                                       {"blankcmd", "!"}};
  EXPECT_EQ(versions(*tools), expected);
  EXPECT_FALSE(fs::exists(marker("unused")));
  EXPECT_EQ(stderr_text, "");
}

TEST_F(ToolDetection, ANotFoundToolIsNeverRun) {
  // Without the execute bit the file is on the PATH but does not count as found; the marker would
  // show a run by some other route, such as handing the script to a shell.
  tool("hidden", "touch '" + marker("hidden").native() + "'", false);
  configure({{"hidden", "hidden"}});
  auto tools = detect_tools_blocking(process);
  ASSERT_TRUE(tools);
  EXPECT_EQ(versions(*tools), (std::map<std::string, std::string>{{"hidden", "!"}}));
  EXPECT_FALSE(fs::exists(marker("hidden")));
}

TEST_F(ToolDetection, TheCacheIsWrittenInItsLayoutAndReadBack) {
  tool("codex", "echo 'codex-cli 0.5'");
  tool("mine", "echo 'mine \"q\"'");
  configure({{"mine", "mine"}, {"gone", "gone"}});
  ASSERT_TRUE(detect_tools_blocking(process));
  // Built-in rows come first in their fixed order, then the configured tools in configuration
  // order. The cache keeps name, state and version, not label, kind or program.
  const std::string entries[] = {
      R"({
      "name": "shell",
      "installed": true,
      "version": null
    })",
      R"({
      "name": "codex",
      "installed": true,
      "version": "codex-cli 0.5"
    })",
      R"({
      "name": "claude",
      "installed": false,
      "version": null
    })",
      R"({
      "name": "opencode",
      "installed": false,
      "version": null
    })",
      R"({
      "name": "gemini",
      "installed": false,
      "version": null
    })",
      R"({
      "name": "mine",
      "installed": true,
      "version": "mine \"q\""
    })",
      R"({
      "name": "gone",
      "installed": false,
      "version": null
    })"};
  std::string expected = "{\n  \"detected_at\": 1700000123,\n  \"tools\": [\n";
  // `e` refers to the array element itself, so comparing addresses finds the last entry, which
  // takes no comma. The index 6 must move along when an entry is added.
  for (const std::string& e : entries) expected += "    " + e + (&e == &entries[6] ? "\n" : ",\n");
  expected += "  ]\n}";
  EXPECT_EQ(read_file(dir() / "tool_status.json"), expected);

  // The cache as the page reads it back; a tool added since is installed without a version.
  configure({{"mine", "mine"}, {"gone", "gone"}, {"new", "new"}});
  // The rows come from the current configuration and are joined with the cache by name: `gone`
  // keeps its saved state, while `new` has no saved entry and shows as "-".
  auto cached = cached_tools(process);
  ASSERT_TRUE(cached);
  EXPECT_EQ(versions(*cached), (std::map<std::string, std::string>{
                                   {"mine", "mine \"q\""}, {"gone", "!"}, {"new", "-"}}));
  EXPECT_EQ(cached->at(1).version, "codex-cli 0.5");
  EXPECT_TRUE(cached->at(0).installed);
}

TEST_F(ToolDetection, TheCacheIsReadStrictlyAndADamagedOneCountsAsNone) {
  // Two tools share the name `a` under different commands; both are expected to take the same
  // cached entry. No scripts exist for them, so "-" comes without a look at the disk.
  configure({{"a", "a"}, {"a", "b"}, {"b", "b"}});
  struct Case {
    std::string_view file;  // "" for no file
    std::string a;
    std::string b;
  };
  // With detected_at as "5" or -1 the entry says `a` is not installed, so an accepted file would
  // give "!". The expected "-" shows that the whole cache is dropped, not just the bad field. An
  // unknown key is tolerated, and of two entries with one name the later wins, hence "2".
  const Case cases[] = {
      {"", "-", "-"},
      {R"({"tools":[]})", "-", "-"},
      {R"({"tools":[{"name":"a","installed":false,"version":"1"}],"other":{"x":[]}})", "!", "-"},
      {R"({"detected_at":null,"tools":[{"name":"b","installed":true}]})", "-", "-"},
      {R"({"tools":[{"name":"a","installed":true,"version":"1"},{"name":"a","installed":true,"version":"2"}]})",
       "2", "-"},
      {R"({"detected_at":"5","tools":[{"name":"a","installed":false}]})", "-", "-"},
      {R"({"tools":[{"name":"a"}]})", "-", "-"},
      {R"({"tools":[{"name":"a","installed":false}],"tools":[]})", "-", "-"},
      {R"({"tools":[{"name":"a","installed":false}]} x)", "-", "-"},
      {"{\"tools\":[{\"name\":\"a\xff\",\"installed\":false}]}", "-", "-"},
      {R"({"tools":[["a",false,null]]})", "-", "-"},
      {R"({"detected_at":-1,"tools":[{"name":"a","installed":false}]})", "-", "-"},
  };
  for (const Case& c : cases) {
    // Clears the file of the previous case, so that the case with an empty text runs with no cache
    // at all.
    fs::remove(dir() / "tool_status.json");
    if (!c.file.empty()) std::ofstream(dir() / "tool_status.json", std::ios::binary) << c.file;
    auto tools = cached_tools(process);
    ASSERT_TRUE(tools);
    std::vector<std::string> got;
    for (const DetectedTool& t : *tools) {
      if (t.kind == "custom") got.push_back(!t.installed ? "!" : t.version.value_or("-"));
    }
    EXPECT_EQ(got, (std::vector<std::string>{c.a, c.a, c.b})) << c.file;
  }
}

TEST_F(ToolDetection, AFailedSaveIsOneLineOnStandardErrorAndTheAnswerStands) {
  // The configuration directory cannot be made (a link to nowhere: config.json reads as
  // absent), or the file cannot be written.
  fs::create_directories(dir().parent_path());
  // Making a directory where a link already stands fails with EEXIST even if the link's target is
  // missing; that is the error 17 expected below.
  fs::create_directory_symlink(temp.path() / "nowhere", dir());
  auto tools = detect_tools_blocking(process);
  ASSERT_TRUE(tools);
  EXPECT_EQ(serialize_detected_tools(*tools), only_the_shell("/bin/sh"));
  EXPECT_EQ(stderr_text, "quillmox: failed to persist tool status: File exists (os error 17)\n");

  // This removes the link itself. The configuration directory can now be made, but a directory
  // occupies the cache file's own name, so the failure moves to the file and becomes error 21.
  fs::remove(dir());
  fs::create_directories(dir() / "tool_status.json");
  // The sink appends, so the first message has to go before the second can be compared alone.
  stderr_text.clear();
  tools = detect_tools_blocking(process);
  ASSERT_TRUE(tools);
  EXPECT_EQ(serialize_detected_tools(*tools), only_the_shell("/bin/sh"));
  EXPECT_EQ(stderr_text, "quillmox: failed to persist tool status: Is a directory (os error 21)\n");
}

TEST_F(ToolDetection, AnUnreadableConfigurationAnswersItsTextAndNothingIsRunOrWritten) {
  tool("mine", "touch '" + marker("mine").native() + "'");
  configure({{"mine", "mine"}});
  // A comma after the closing brace makes the file invalid JSON while the `mine` entry before it
  // stays readable, so a lenient reader would still run the tool.
  std::ofstream(dir() / "config.json", std::ios::app) << ",";
  auto tools = detect_tools_blocking(process);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message(), "failed to parse " + (dir() / "config.json").native());
  EXPECT_FALSE(fs::exists(marker("mine")));
  EXPECT_FALSE(fs::exists(dir() / "tool_status.json"));
  // Both calls need the configuration first, so reading the cache fails with the same text as
  // detecting.
  auto cached = cached_tools(process);
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error().message(), tools.error().message());
}

TEST_F(ToolDetection, TheBuiltInShellIsInstalledWithoutASearchOrARun) {
  // $SHELL is a script that would leave a marker; it is listed as the shell's program.
  const fs::path login_shell = tool("login-shell", "touch '" + marker("shell").native() + "'");
  // An empty search path shows that the shell row does not depend on PATH: it is installed with
  // $SHELL as its program, just as the cached answer repeats it.
  vars["SHELL"] = login_shell.native();
  vars["PATH"] = "/nonexistent";
  auto tools = detect_tools_blocking(process);
  ASSERT_TRUE(tools);
  EXPECT_EQ(serialize_detected_tools(*tools), only_the_shell(login_shell.native()));
  EXPECT_FALSE(fs::exists(marker("shell")));
  EXPECT_EQ(serialize_detected_tools(*cached_tools(process)), only_the_shell(login_shell.native()));
  EXPECT_FALSE(fs::exists(marker("shell")));
}

TEST_F(ToolDetection, TheToolRunsUnderTheNameItWasAskedBy) {
  // Debian's /bin/sh (dash) refuses --version in a message that starts with its argv[0].
  fs::create_symlink("/bin/sh", bin() / "named");
  // The first command is found through PATH but gets the trimmed name `named` as its argv[0], not
  // the resolved path; the second gets the absolute path as configured. Programs that choose their
  // behaviour by that name depend on this.
  configure({{"named", " named "}, {"path", (bin() / "named").native()}});
  auto tools = detect_tools_blocking(process);
  ASSERT_TRUE(tools);
  EXPECT_EQ(versions(*tools),
            (std::map<std::string, std::string>{
                {"named", "named: 0: Illegal option --"},
                {"path", (bin() / "named").native() + ": 0: Illegal option --"}}));
}

TEST(ToolDetectionCommands, AnswerTheListThroughTheDispatcher) {
  TempDir temp;
  Desktop desktop;
  // A reference into the desktop's own state, so the environment and sink set here are the ones
  // the dispatched commands use.
  auto& process = desktop.ctx().state.process;
  // Neither directory is created beforehand: a missing configuration means no custom tools, and a
  // missing PATH directory leaves just the shell installed.
  process.env = [root = temp.path()](const std::string& name) -> std::optional<std::string> {
    if (name == "XDG_CONFIG_HOME") return (root / "config").native();
    if (name == "PATH") return (root / "bin").native();
    return std::nullopt;
  };
  process.stderr_sink = [](std::string_view) {};
  const std::string detected = only_the_shell("/bin/sh");
  EXPECT_EQ(desktop.call("detect_tools", "{}").answer, CallAnswer::resolved(detected));
  // Asked after detect_tools, so the cached answer can rest on what that detection saved; both
  // must give the same text.
  EXPECT_EQ(desktop.call("cached_tool_status", "{}").answer, CallAnswer::resolved(detected));
}

}  // namespace
}  // namespace quillmox::desktop::commands
