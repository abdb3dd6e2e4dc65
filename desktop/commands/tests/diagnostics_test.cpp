// Diagnostics: the environment facts, file tails, the log tail's path rules, the whole report
// for fixture files, its masking against python3's re module, and saving a text file.
#include "desktop/commands/diagnostics.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "base/tests/python_reference.hpp"
#include "desktop/commands/tests/command_fixture.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::desktop::commands {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::TempDir;
using shell::CallAnswer;
using test_support::Desktop;

// The lookup owns the map, so it stays valid after the caller's braces are gone. A name that is
// not in the map is unset, which differs from one set to an empty string.
base::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Only the keys are quoted here. Each value must already be JSON, so texts go through json_string
// and numbers through to_string: path `"a"` and maxBytes `7` give `{"path":"a","maxBytes":7}`.
std::string args(std::initializer_list<std::pair<std::string, std::string>> members) {
  std::string out = "{";
  for (const auto& [key, json] : members)
    out += (out.size() > 1 ? "," : "") + json_string(key) + ":" + json;
  return out + "}";
}

// The report names the running program, whose path depends on where the tests were built, so it is
// read from the process link and not written out.
const std::string kExe = fs::read_symlink("/proc/self/exe").string();

TEST(DiagnosticsInfo, KeysInOrderWithAndWithoutAConfigurationDirectory) {
  EXPECT_EQ(
      diagnostics_info_json(collect_diagnostics_info(env_of({{"XDG_CONFIG_HOME", "/cfg"}}))),
      "{\"relay_engine\":\"in-process (linked quillmox-cli)\",\"gui_exe\":" + json_string(kExe) +
          ",\"cli_version\":\"0.1.4\",\"config_path\":\"/cfg/quillmox/config.json\","
          "\"recent_path\":\"/cfg/quillmox/recent.json\"}");
  // Without a configuration directory both paths are empty strings; the members themselves stay in
  // place.
  EXPECT_EQ(
      diagnostics_info_json(collect_diagnostics_info(env_of({}))),
      "{\"relay_engine\":\"in-process (linked quillmox-cli)\",\"gui_exe\":" + json_string(kExe) +
          ",\"cli_version\":\"0.1.4\",\"config_path\":\"\",\"recent_path\":\"\"}");
  // Here the command uses the real environment of the test process, and the expected value is
  // collected from the same one, so the check holds whatever is set.
  Desktop desktop;
  EXPECT_EQ(desktop.call("diagnostics", "{}").answer,
            CallAnswer::resolved(diagnostics_info_json(collect_diagnostics_info())));
  // Texts are written as their bytes, escaped but not made UTF-8.
  EXPECT_EQ(diagnostics_info_json({"e\xff", "x\"\n", "1", "/c", "/r"}),
            "{\"relay_engine\":\"e\xff\",\"gui_exe\":\"x\\\"\\n\",\"cli_version\":\"1\","
            "\"config_path\":\"/c\",\"recent_path\":\"/r\"}");
}

TEST(ReadFileTail, TakesTheLastBytesAsLossyText) {
  TempDir dir;
  write(dir.path() / "six", "abcdef");
  // Three bytes, the last two forming one character. A tail of 1 starts in the middle of it and
  // yields the replacement character, while a tail of 2 yields it whole.
  write(dir.path() / "accent", "x\xC3\xA9");
  // Larger than the reader's own limit: asked for 10485760 bytes, it returns the last 4194304. At
  // the other end a request for 0 is raised to 1, so `abcdef` gives `f`.
  const std::string big(5 * 1024 * 1024, 'z');
  write(dir.path() / "big", "head" + big);
  struct Case {
    std::string name;
    std::uint64_t max;
    std::string tail;
  } cases[] = {
      {"six", 0, "f"},           {"six", 3, "def"},
      {"six", 6, "abcdef"},      {"six", 100, "abcdef"},
      {"missing", 10, ""},       {"accent", 1, "\xEF\xBF\xBD"},
      {"accent", 2, "\xC3\xA9"}, {"big", 10485760, std::string(4194304, 'z')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_file_tail(dir.path() / c.name, c.max), c.tail) << c.name << " " << c.max;
  }
  // A missing file counts as an empty tail, but a directory can be opened and not read, and that
  // error is passed on.
  EXPECT_EQ(read_file_tail(dir.path(), 5).error().message(), "Is a directory (os error 21)");
}

TEST(ReadLogTail, OnlyACliLogDirectlyInADotQuillmoxDirectory) {
  TempDir dir;
  const fs::path root = dir.path();
  write(root / "p/.quillmox/cli.log", "first\nsecond\n");
  write(root / "p/.quillmox/CLI.log", "x");
  write(root / "p/.QuillMox/cli.log", "x");
  write(root / "p/logs/cli.log", "x");
  write(root / "r/logs/cli.log", "x");
  // The name in the path is right, but it links to a directory called logs. The parent's name is
  // checked after links are resolved, so this is refused.
  fs::create_directory_symlink(root / "r/logs", root / "r/.quillmox");
  // A directory without a log yet answers an empty text. Case q differs in having no directory at
  // all, which is an error because the parent cannot be resolved.
  fs::create_directories(root / "s/.quillmox");
  write(root / "secret.txt", "TOPSECRET");
  fs::create_directories(root / "t/.quillmox");
  // A log that is itself a link is refused by a message of its own, so the content of secret.txt
  // does not reach the answer.
  fs::create_symlink(root / "secret.txt", root / "t/.quillmox/cli.log");
  fs::create_directories(root / "u/.quillmox/sub");
  fs::create_directory_symlink(root / "p/.quillmox", root / "u/.quillmox/sub/.quillmox");
  const std::string invalid = "invalid log path";
  // The limit is in bytes: of `first\nsecond\n` the last 7 are `second` and its line feed. The
  // relative `cli.log` and the empty path have no .quillmox parent and are refused.
  struct Case {
    fs::path path;
    std::uint64_t max;
    CallAnswer answer;
  } cases[] = {
      {root / "p/.quillmox/cli.log", 7, CallAnswer::resolved("\"second\\n\"")},
      {root / "p/.quillmox/CLI.log", 7, CallAnswer::rejected(invalid)},
      {root / "p/.QuillMox/cli.log", 7, CallAnswer::rejected(invalid)},
      {root / "p/logs/cli.log", 7, CallAnswer::rejected(invalid)},
      {root / "q/.quillmox/cli.log", 7,
       CallAnswer::rejected("No such file or directory (os error 2)")},
      {root / "r/.quillmox/cli.log", 7, CallAnswer::rejected(invalid)},
      {root / "s/.quillmox/cli.log", 7, CallAnswer::resolved("\"\"")},
      {root / "t/.quillmox/cli.log", 7,
       CallAnswer::rejected("invalid log path: cli.log is a symbolic link")},
      // A link to another .quillmox directory keeps the name: the parent alone is resolved.
      {root / "u/.quillmox/sub/.quillmox/cli.log", 100,
       CallAnswer::resolved("\"first\\nsecond\\n\"")},
      {"cli.log", 7, CallAnswer::rejected(invalid)},
      {"", 7, CallAnswer::rejected(invalid)},
  };
  Desktop desktop;
  for (const Case& c : cases) {
    // Through the dispatcher a text answer is a JSON string, so a line feed is expected as a
    // backslash and an n, inside quotes.
    EXPECT_EQ(desktop
                  .call("read_log_tail", args({{"path", json_string(c.path.string())},
                                               {"maxBytes", std::to_string(c.max)}}))
                  .answer,
              c.answer)
        << c.path;
  }
}

// The masking done independently, by python3's re module.
constexpr const char* kPythonMasking = R"(import json, re, sys
case = json.load(open(sys.argv[1], encoding='utf-8'))
text = case['text']
for name in ('HOME', 'USERPROFILE'):
    value = case['env'].get(name)
    if value is not None and len(value.encode('utf-8')) >= 3:
        text = text.replace(value, '~')
text = re.sub(r'\b(raw(?:_preview)?=)[^\n]*', r'\1[REDACTED]', text)
def userinfo(m):
    user, colon, _ = m.group(2).partition(':')
    return m.group(1) + (user + ':***' if colon else '***') + '@'
text = re.sub(r'(://)([^\s"\'/?#]*)@', userinfo, text)
text = re.sub(r'([?#])[^\s)\]]+', r'\1[REDACTED]', text)
text = re.sub(r'[A-Za-z0-9_-]{32,}={0,2}', '[REDACTED]', text)
text = re.sub(r'\b\d{1,3}(?:\.\d{1,3}){3}\b', '[REDACTED-IP]', text)
sys.stdout.buffer.write(text.encode('utf-8'))
)";

// Hands the script one JSON document holding both inputs and returns what it prints, so quotes and
// line feeds in a log survive the trip. The order of the script's steps matters: the home path
// goes first, so that a long user name becomes `~` before the rule for runs of 32 characters can
// hide it.
std::string python_masked(const std::map<std::string, std::string>& env, const std::string& text) {
  base::json::Writer w;
  w.begin_object();
  w.key("env");
  w.begin_object();
  for (const auto& [name, value] : env) {
    w.key(name);
    w.string(value);
  }
  w.end_object();
  w.key("text");
  w.string(text);
  w.end_object();
  return testing_support::run_python(kPythonMasking, *std::move(w).finish());
}

// The report's expected text for the fixture paths, before masking.
struct Fixture {
  // Members are initialised in the order they are declared and each builds on the one before, so
  // this order must be kept.
  TempDir dir;
  fs::path config = dir.path() / "cfg";
  fs::path crash_log = config / "quillmox" / "gui-crash.log";
  base::EnvLookup env = env_of({{"XDG_CONFIG_HOME", config.string()}});

  // The layout adds a line feed after the crash text, which makes the blank line before the next
  // heading. Both sections must therefore bring their own final line feed, as in `(none)\n`.
  std::string expected(std::string_view crash, std::string_view session,
                       bool has_config = true) const {
    // Without a configuration directory the two path lines remain, with nothing after the colon.
    const std::string dir_text = has_config ? (config / "quillmox").string() + "/" : "";
    return "QuillMox GUI Diagnostics Report\nGenerated: 2026-01-02T03:04:05Z\nApp version: "
           "0.1.8\nCLI version: 0.1.4\nOS: linux / x86_64\n\n[Environment]\nRelay engine: "
           "in-process (linked quillmox-cli)\nGUI executable: " +
           kExe + "\nConfig file: " + (has_config ? dir_text + "config.json" : "") +
           "\nRecents file: " + (has_config ? dir_text + "recent.json" : "") + "\n\n[Crash log]\n" +
           std::string(crash) + "\n[Active session log]\n" + std::string(session);
  }
  // The version and time are fixed and match the first lines of `expected`, so the report does not
  // depend on when the test runs.
  ReportRequest request(std::optional<std::string> log_path) const {
    return {"0.1.8", "2026-01-02T03:04:05Z", std::move(log_path)};
  }
};

TEST(DiagnosticsReport, SectionsForFixtureFiles) {
  Fixture f;
  const fs::path session = f.dir.path() / "p/.quillmox/cli.log";
  const std::string none = "(none)\n";
  const std::string no_session = "(no active relay session)\n";
  // The optionals keep an absent file apart from an empty one. Neither an absent nor an empty log
  // path counts as a session, while a path to a missing file counts as a session with an empty
  // log. Blank logs get the placeholder too, and a log gains a final line feed only when it lacks
  // one: `one\ntwo` gets it and `ends\n` does not.
  struct Case {
    std::optional<std::string> crash_log;  // none: no file
    std::optional<std::string> session_log;
    std::optional<std::string> log_path;
    std::string crash_section;
    std::string session_section;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, none, no_session},
      {std::nullopt, std::nullopt, "", none, no_session},
      {"", "", session.string(), none, "(empty)\n"},
      {" \n\t ", " \n", session.string(), "(none)\n\n", "(empty)\n"},
      {"[1] panic at a.cpp:1: boom\n0: f\n\n", "one\ntwo", session.string(),
       "[1] panic at a.cpp:1: boom\n0: f\n\n", "one\ntwo\n"},
      {std::nullopt, "ends\n", session.string(), none, "ends\n"},
      {std::nullopt, std::nullopt, (f.dir.path() / "missing.log").string(), none, "(empty)\n"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case wrote; removing a file that is not there is not an error.
    fs::remove(f.crash_log);
    fs::remove(session);
    if (c.crash_log) write(f.crash_log, *c.crash_log);
    if (c.session_log) write(session, *c.session_log);
    // The expected text is masked as well, because the temporary and program paths in it may
    // themselves contain something the rules replace.
    EXPECT_EQ(build_diagnostics_report(f.request(c.log_path), f.env),
              python_masked({}, f.expected(c.crash_section, c.session_section)))
        << c.crash_section << "|" << c.session_section;
  }
  // With no configuration directory there is no place to look for a crash log, and the section
  // says so instead of claiming there is none.
  EXPECT_EQ(build_diagnostics_report(f.request(std::nullopt), env_of({})),
            python_masked({}, f.expected("(unavailable)\n", no_session, false)));
}

TEST(DiagnosticsReport, MaskingAgreesWithPythonsRe) {
  const std::string hex64(64, 'a');
  // 43 characters in all, including the dash and underscore that the token rule accepts; the case
  // below adds a closing `=`. The run of 31 letters beside it is one short of the limit of 32 and
  // must stay.
  const std::string key43 = std::string(40, 'K') + "-_9";
  struct Case {
    // A home of fewer than 3 bytes is ignored, so `/h` changes nothing. From 3 on it is replaced
    // wherever it occurs, not just at path boundaries: with `/hm`, the text `/hmm` becomes `~m`.
    std::map<std::string, std::string> env;
    // Some results by the rules: `me:pw@` becomes `me:***@`, a lone `tok@` becomes `***@`, and
    // `a:b@c@d:1` is cut at its last at sign to `a:***@d:1`. `why?not` loses what follows the
    // question mark, while `what? yes` stays. `1234.1.1.1` is no address because its first group
    // has four digits. The Arabic digits are masked, since Python's `\d` matches digits of other
    // scripts in text.
    std::string log;
  } cases[] = {
      {{{"HOME", "/h"}}, "cd /h/x and /home/h\n"},
      {{{"HOME", "/hm"}}, "cd /hm/x and /hmm\n"},
      {{{"HOME", "/home/alice"}}, "open /srv/home/alice/notes.txt\n"},
      {{{"USERPROFILE", "/Users/bob"}, {"HOME", "/home/alice"}},
       "/Users/bob/a and /home/alice/b\n"},
      {{}, "GET https://relay.example/ws?token=abc&x=1 done (see https://x.example/p#frag) ok\n"},
      {{}, "what? yes; why?not [a?b] end?\n"},
      {{}, "token " + hex64 + " key " + key43 + "= short " + std::string(31, 'b') + "\n"},
      {{}, "dial 127.0.0.1:8080 version 0.1.8 then 1.2.3.4 and 1234.1.1.1\n"},
      // Typed and printed bytes of an older relay child, to the end of their line; the other
      // raw_ fields are flags.
      {{},
       "[1] INFO quillmox: terminal_input_diag kind=codex stream=s input_seq=1 decision=Accept "
       "bytes=7 control=other raw_preview=68 75 6E 74 65 72 32\n[2] INFO quillmox: PTY output "
       "first read: 44 bytes raw=1B 5B 36 6E ...\nraw_csi_r=true raw_alt=false draw=x "
       "raw_preview=\n"},
      {{}, "relay wss://me:pw@relay.example/ws, 'https://tok@h/x' and http://a:b@c@d:1 ok\n"},
      {{}, "arabic \u0661\u0662\u0667.\u0660.\u0660.\u0661 end\n"},
      {{{"HOME", "/home/" + std::string(40, 'u')}}, "home /home/" + std::string(40, 'u') + "/x\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    const fs::path session = f.dir.path() / "s.log";
    write(session, c.log);
    std::map<std::string, std::string> env = c.env;
    // The report also needs a configuration directory to fill in its paths. The script is given
    // the case's own variables alone, as it looks at nothing but HOME and USERPROFILE.
    env["XDG_CONFIG_HOME"] = f.config.string();
    const std::string report = build_diagnostics_report(f.request(session.string()), env_of(env));
    // No crash log is written, hence the placeholder. The logs of the cases all end in a line
    // feed, so they appear in the report unchanged.
    const std::string raw = f.expected("(none)\n", c.log);
    EXPECT_EQ(report, python_masked(c.env, raw)) << c.log;
  }
}

TEST(DiagnosticsReport, IsAnsweredThroughTheDispatcherWithOptionalLogPath) {
  Desktop desktop;
  // An absent logPath and an explicit null must read alike, as no session.
  for (const char* body : {R"({"appVersion":"1","generatedAt":"t"})",
                           R"({"appVersion":"1","generatedAt":"t","logPath":null})"}) {
    CallAnswer answer = desktop.call("build_diagnostics_report", body).answer;
    EXPECT_TRUE(answer.ok) << body;
    EXPECT_EQ(answer.text.rfind("\"QuillMox GUI Diagnostics Report\\nGenerated: t\\n", 0), 0u);
    // The closing quote is part of the search, so this also shows that the session section is the
    // end of the report.
    EXPECT_NE(answer.text.find("(no active relay session)\\n\""), std::string::npos);
  }
}

TEST(WriteTextFile, CreatesTruncatesAndMakesNoParent) {
  TempDir dir;
  const fs::path file = dir.path() / "report.txt";
  Desktop desktop;
  auto save = [&](const fs::path& path, const std::string& contents) {
    return desktop
        .call("write_text_file",
              args({{"path", json_string(path.string())}, {"contents", json_string(contents)}}))
        .answer;
  };
  EXPECT_EQ(save(file, "a long first text \u00e9"), CallAnswer::resolved("null"));
  EXPECT_EQ(read_file(file), "a long first text \xC3\xA9");
  // Shorter than the first text, so leftover bytes would show if the file were overwritten without
  // being truncated.
  EXPECT_EQ(save(file, "short"), CallAnswer::resolved("null"));
  EXPECT_EQ(read_file(file), "short");
  EXPECT_EQ(save(dir.path() / "no/such/dir/r.txt", "x"),
            CallAnswer::rejected("No such file or directory (os error 2)"));
  // The failed save must not leave the first of the missing directories behind.
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

}  // namespace
}  // namespace quillmox::desktop::commands
