// Revert, cherry-pick and reset; branches, tags and checkout; the reference listing. Real
// repositories made with the git CLI, and a stub git where only the argument list shows a rule.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/panel/tests/panel_fixture.hpp"
#include "workspace/git/tests/git_fixture.hpp"

namespace quillmox::desktop::panel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::js;
using testing::PanelDesktop;
using testing::trimmed;
using workspace::testing::GitFixture;
using workspace::testing::StubGit;

// Sends git commands by name through PanelDesktop with hand-built JSON bodies, then checks the
// answer or error text and looks at the repository with git itself. TwoCommits supplies a real
// history for the outcomes, while StubGit logs the argument lists, which also shows which requests
// were refused before git ran. Several tests pair a bad argument with a project path that does not
// exist, since the error that comes back tells which check runs first. The comma expression here
// ignores SIGPIPE during static initialisation, before a test starts, so that writing to a child
// that has closed its pipe fails with an error instead of ending the test process.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// A repository with two commits on main.
struct TwoCommits : GitFixture {
  // The second commit changes the line the first one wrote, so reverting it must bring back
  // "one\n", and HEAD~1 is there to serve as a start point.
  TwoCommits() {
    write("a.txt", "one\n");
    commit_all("first");
    write("a.txt", "two\n");
    commit_all("second");
  }
  std::string head() const { return trimmed(git({"rev-parse", "HEAD"})); }
  // Already a quoted JSON string, so the bodies below splice it in without quotes of their own.
  std::string project() const { return js(repo().string()); }
};

TEST(CommitActions, IdsActionsAndModes) {
  StubGit stub;
  PanelDesktop desktop(stub.environment());
  const std::string p = js(stub.dir().string());
  const auto action = [&](std::string_view act, std::string_view id) {
    return desktop.call("git_commit_action", "{\"project\":" + p + ",\"action\":" + js(act) +
                                                 ",\"commit\":" + js(id) + "}");
  };
  const std::string hex64(64, 'a');
  // The accepted length is 7 to 64 hex digits: 6 and 65 are refused here, 7 and 64 pass below. The
  // "g" fails as a non-hex digit at a valid length, and the leading space shows that ids are not
  // trimmed.
  EXPECT_EQ(action("revert", "abcdef").text, "invalid commit id");
  EXPECT_EQ(action("revert", hex64 + "a").text, "invalid commit id");
  EXPECT_EQ(action("revert", "abcdefg").text, "invalid commit id");
  EXPECT_EQ(action("revert", " abcdef1").text, "invalid commit id");
  // The request spells the action with an underscore; git's own hyphenated spelling is refused,
  // although it is what the log below shows being run.
  EXPECT_EQ(action("cherry-pick", "abcdef1").text, "unsupported commit action");
  EXPECT_TRUE(action("revert", "abcdef1").ok);
  EXPECT_TRUE(action("revert", hex64).ok);
  // Upper-case digits count as hex and reach git unchanged, not lowered.
  EXPECT_TRUE(action("cherry_pick", "ABCDEF1").ok);
  const auto reset = [&](std::string_view id, std::string_view mode) {
    return desktop.call("git_reset_to", "{\"project\":" + p + ",\"commit\":" + js(id) +
                                            ",\"mode\":" + js(mode) + "}");
  };
  // Modes are matched by exact case. The id is valid here, so the mode alone causes the refusal.
  EXPECT_EQ(reset("abcdef1", "Hard").text, "invalid reset mode");
  EXPECT_EQ(reset("abcdef", "hard").text, "invalid commit id");
  EXPECT_EQ(reset("abcdef1", "soft").text, "null");
  // Four entries for ten requests: the six refused ones started no git at all, and the accepted
  // ones ran a single command each.
  EXPECT_EQ(stub.argv_log(),
            (std::vector<std::string>{"[revert] [abcdef1]", "[revert] [" + hex64 + "]",
                                      "[cherry-pick] [ABCDEF1]", "[reset] [--soft] [abcdef1]"}));
  // The action checks its texts first, the reset its project first.
  EXPECT_EQ(desktop.error("git_commit_action",
                          R"({"project":"/nonexistent-qm","action":"revert","commit":"xyz"})"),
            "invalid commit id");
  EXPECT_EQ(desktop.error("git_reset_to",
                          R"({"project":"/nonexistent-qm","commit":"xyz","mode":"Hard"})"),
            "No such file or directory (os error 2)");
}

TEST(CommitActions, RevertNeverWaitsForAnEditorAndResetHardAnswersNull) {
  TwoCommits git;
  platform::Environment env = git.environment();
  // A revert that opened an editor would hang for 100 seconds. The 60 second limit below lies
  // under that, yet leaves a slow machine plenty of room.
  env.set("GIT_EDITOR", "sleep 100");
  PanelDesktop desktop(env);
  const std::string second = git.head();
  const auto started = std::chrono::steady_clock::now();
  const std::string answer =
      desktop.ok("git_commit_action", "{\"project\":" + git.project() +
                                          ",\"action\":\"revert\",\"commit\":" + js(second) + "}");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_NE(answer.find("Revert"), std::string::npos) << answer;
  EXPECT_EQ(git.read("a.txt"), "one\n");

  // The revert added a commit on top, so HEAD~1 is now "second" and HEAD~2 is "first".
  const std::string first = trimmed(git.git({"rev-parse", "HEAD~2"}));
  EXPECT_EQ(desktop.ok("git_reset_to", "{\"project\":" + git.project() +
                                           ",\"commit\":" + js(first) + ",\"mode\":\"hard\"}"),
            "null");
  EXPECT_EQ(git.head(), first);
  // git's own refusal is its trimmed standard error.
  EXPECT_EQ(
      desktop.error("git_commit_action", "{\"project\":" + git.project() +
                                             ",\"action\":\"revert\",\"commit\":\"1234567\"}"),
      trimmed(git.git_run({"revert", "1234567"}).errors));
}

TEST(Branches, NamesAndStartPoints) {
  TwoCommits git;
  PanelDesktop desktop(git.environment());
  // The name is quoted here but the start point is inserted as raw JSON, so a caller can pass
  // either null or a string with its own quotes.
  const auto create = [&](std::string_view name, std::string_view start) {
    return desktop.call("git_create_branch",
                        "{\"project\":" + git.project() + ",\"name\":" + js(name) +
                            ",\"startPoint\":" + std::string(start) + ",\"checkout\":false}");
  };
  EXPECT_EQ(create("", "null").text, "branch name is required");
  // A leading space is refused rather than trimmed, "-d" would read as an option on git's command
  // line, and ".." is not allowed in a ref name.
  for (const char* bad : {" x", "-d", "a..b"})
    EXPECT_EQ(create(bad, "null").text, "invalid branch name");
  EXPECT_EQ(create("ok", "null").text, "null");
  // A tree is an existing object but not a commit, so a start point check that only asked whether
  // the name resolves would let it through.
  const std::string tree = trimmed(git.git({"rev-parse", "HEAD^{tree}"}));
  for (const std::string& start : {std::string("\"-x\""), js(tree), std::string("\"missing\"")}) {
    EXPECT_EQ(create("refused", start).text, "invalid branch start point") << start;
  }
  // A blank start point counts as none and the branch starts at HEAD; the next one is trimmed to
  // HEAD~1 before it is resolved. Start points are thus treated more leniently than names, where a
  // leading space is an error.
  EXPECT_EQ(create("blank", "\"  \"").text, "null");
  EXPECT_EQ(create("spaced", "\" HEAD~1 \"").text, "null");
  EXPECT_EQ(trimmed(git.git({"rev-parse", "blank"})), git.head());
  EXPECT_EQ(trimmed(git.git({"rev-parse", "spaced"})), trimmed(git.git({"rev-parse", "HEAD~1"})));
  // Exit code 1 from a quiet verify means the name does not resolve, so none of the three refusals
  // left a branch behind.
  EXPECT_EQ(git.git_run({"rev-parse", "--verify", "--quiet", "refused"}).status.code, 1u);
  EXPECT_EQ(trimmed(git.git({"branch", "--show-current"})), "main");

  // The startPoint key is left out altogether here, which is accepted just like the null above.
  EXPECT_EQ(desktop.ok("git_create_branch",
                       "{\"project\":" + git.project() + ",\"name\":\"topic\",\"checkout\":true}"),
            "null");
  EXPECT_EQ(trimmed(git.git({"branch", "--show-current"})), "topic");
}

TEST(Branches, DeleteRenameTagAndCheckout) {
  TwoCommits git;
  PanelDesktop desktop(git.environment());
  const std::string p = git.project();
  // The commit made on this branch is not reachable from main. Main is checked out again before
  // the delete, because git also refuses to delete the current branch, and that would hide the
  // refusal wanted here.
  git.git({"checkout", "-q", "-b", "unmerged"});
  git.write("b.txt", "b\n");
  git.commit_all("unmerged work");
  git.git({"checkout", "-q", "main"});
  const std::string refusal =
      desktop.error("git_delete_branch", "{\"project\":" + p + ",\"name\":\"unmerged\"}");
  EXPECT_NE(refusal.find("not fully merged"), std::string::npos) << refusal;
  // The branch must still resolve after the refusal: the panel does not go on to force the
  // deletion.
  EXPECT_EQ(git.git_run({"rev-parse", "--verify", "--quiet", "unmerged"}).status.code, 0u);

  // The request carries only the new name; what gets renamed is the branch checked out at the
  // time, here main.
  EXPECT_EQ(desktop.ok("git_rename_branch", "{\"project\":" + p + ",\"name\":\"trunk\"}"), "null");
  EXPECT_EQ(trimmed(git.git({"branch", "--show-current"})), "trunk");
  // With a detached HEAD there is no current branch to rename. Just some error text is required,
  // so git's wording is not pinned.
  git.git({"checkout", "-q", "--detach"});
  EXPECT_FALSE(
      desktop.error("git_rename_branch", "{\"project\":" + p + ",\"name\":\"again\"}").empty());

  EXPECT_EQ(
      desktop.ok("git_create_tag", "{\"project\":" + p + ",\"name\":\"v1\",\"target\":\"HEAD\"}"),
      "null");
  EXPECT_EQ(desktop.error("git_create_tag",
                          "{\"project\":" + p + ",\"name\":\"v1\",\"target\":\"HEAD\"}"),
            "fatal: tag 'v1' already exists");
  // Two messages are in play: a malformed name such as "a..b" gives "invalid tag name", while a
  // leading dash or an empty target gives "invalid tag". The dash case names a project that does
  // not exist, so that check comes before the project is opened.
  EXPECT_EQ(desktop.error("git_create_tag",
                          "{\"project\":" + p + ",\"name\":\"a..b\",\"target\":\"HEAD\"}"),
            "invalid tag name");
  EXPECT_EQ(desktop.error("git_create_tag",
                          R"({"project":"/nonexistent-qm","name":"-x","target":"HEAD"})"),
            "invalid tag");
  EXPECT_EQ(
      desktop.error("git_create_tag", "{\"project\":" + p + ",\"name\":\"v2\",\"target\":\"\"}"),
      "invalid tag");

  // Here the order is reversed: the empty reference is bad too, but the missing project is what
  // gets reported.
  EXPECT_EQ(desktop.error("git_checkout_ref",
                          R"({"project":"/nonexistent-qm","reference":"","track":false})"),
            "No such file or directory (os error 2)");
  // To git checkout a lone "-" means the previously checked out branch; the panel refuses it
  // instead of passing it on.
  EXPECT_EQ(desktop.error("git_checkout_ref",
                          "{\"project\":" + p + ",\"reference\":\"-\",\"track\":false}"),
            "invalid ref");
  // HEAD is still detached from the rename case, so naming a local branch has to attach it again.
  EXPECT_EQ(desktop.ok("git_checkout_ref",
                       "{\"project\":" + p + ",\"reference\":\"unmerged\",\"track\":false}"),
            "null");
  EXPECT_EQ(trimmed(git.git({"branch", "--show-current"})), "unmerged");
}

TEST(Branches, CheckoutWithTrackMakesATrackingBranch) {
  TwoCommits git;
  PanelDesktop desktop(git.environment());
  const fs::path origin = git.root() / "origin.git";
  git.git({"init", "-q", "--bare", "-b", "main", origin.string()}, git.root());
  git.git({"remote", "add", "origin", origin.string()});
  // Pushes main under a name that exists only on the remote, so a local "feature" can come from
  // nothing but the checkout under test.
  git.git({"push", "-q", "origin", "main:feature"});
  git.git({"fetch", "-q", "origin"});
  EXPECT_EQ(desktop.ok("git_checkout_ref", "{\"project\":" + git.project() +
                                               ",\"reference\":\"origin/feature\",\"track\":true}"),
            "null");
  // This expression resolves only if the local branch exists and has an upstream set, so one
  // comparison covers both.
  EXPECT_EQ(trimmed(git.git({"rev-parse", "--abbrev-ref", "feature@{upstream}"})),
            "origin/feature");
}

std::string refs_of(PanelDesktop& desktop, const fs::path& project) {
  return desktop.ok("git_list_refs", "{\"project\":" + js(project.string()) + "}");
}

TEST(Refs, GroupsInOrderWithTheCurrentLocalBranch) {
  TwoCommits git;
  const fs::path origin = git.root() / "origin.git";
  git.git({"init", "-q", "--bare", "-b", "main", origin.string()}, git.root());
  git.git({"remote", "add", "origin", origin.string()});
  git.git({"push", "-q", "origin", "main"});
  // Cloning records the remote's default branch as origin/HEAD, which adding a remote by hand, as
  // above, does not promise. The listing is therefore taken from the clone.
  const fs::path clone = git.root() / "clone";
  git.git({"clone", "-q", origin.string(), clone.string()}, git.root());
  // "aside" sorts before "main", so the expected list shows that the current branch is not moved
  // to the front.
  git.git({"branch", "aside"}, clone);
  PanelDesktop desktop(git.environment());
  // git's own short names of the remote group (origin/HEAD among them).
  std::string remotes;
  const std::string listed =
      git.git({"for-each-ref", "--format=%(refname:short)", "refs/remotes"}, clone);
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) {
    // Each entry brings its own leading comma, since the local group comes before it in the
    // expected text.
    remotes += ",{\"name\":" + js(line) + ",\"kind\":\"remote\",\"current\":false}";
  }
  // Checks the setup: without a HEAD entry the comparison below could pass without covering that
  // case.
  EXPECT_NE(listed.find("HEAD"), std::string::npos) << listed;
  git.git({"tag", "v1"}, clone);
  EXPECT_EQ(refs_of(desktop, clone),
            "[{\"name\":\"aside\",\"kind\":\"local\",\"current\":false},"
            "{\"name\":\"main\",\"kind\":\"local\",\"current\":true}" +
                remotes + ",{\"name\":\"v1\",\"kind\":\"tag\",\"current\":false}]");
  // A tag named like the current branch: git's short names tell the two apart, and only a local
  // entry equal to the branch could be current.
  git.git({"tag", "main"}, clone);
  const std::string ambiguous = refs_of(desktop, clone);
  EXPECT_NE(ambiguous.find(R"({"name":"tags/main","kind":"tag","current":false})"),
            std::string::npos)
      << ambiguous;
  EXPECT_EQ(ambiguous.find("\"kind\":\"tag\",\"current\":true"), std::string::npos);

  git.git({"checkout", "-q", "--detach"}, clone);
  EXPECT_EQ(refs_of(desktop, clone).find("\"current\":true"), std::string::npos);
  fs::create_directories(git.root() / "empty");
  // A repository without commits has a branch name but no refs yet, and the answer is an empty
  // list rather than an error.
  git.init(git.root() / "empty");
  EXPECT_EQ(refs_of(desktop, git.root() / "empty"), "[]");
}

TEST(Refs, LinesAndFailures) {
  StubGit stub;
  stub.answer("branch", "a\n");
  // The same output serves each group, so every kind lists a, b and c. It also holds the line
  // rules: a CR before the newline is dropped, the blank line is skipped and a last line without a
  // newline counts. Only the local "a" is current, though all three groups contain that name.
  stub.answer("for-each-ref", "a\r\nb\r\n\r\nc");
  PanelDesktop desktop(stub.environment());
  EXPECT_EQ(
      refs_of(desktop, stub.dir()),
      R"([{"name":"a","kind":"local","current":true},{"name":"b","kind":"local","current":false},)"
      R"({"name":"c","kind":"local","current":false},{"name":"a","kind":"remote","current":false},)"
      R"({"name":"b","kind":"remote","current":false},{"name":"c","kind":"remote","current":false},)"
      R"({"name":"a","kind":"tag","current":false},{"name":"b","kind":"tag","current":false},)"
      R"({"name":"c","kind":"tag","current":false}])");

  GitFixture git;
  PanelDesktop real(git.environment());
  fs::create_directories(git.root() / "plain");
  const std::string expected =
      git.git_run({"branch", "--show-current"}, git.root() / "plain").errors;
  // Makes sure the expected text ends in a newline, so the match shows that this error is passed
  // on untrimmed, unlike the one from a refused revert.
  ASSERT_TRUE(expected.ends_with("\n"));
  EXPECT_EQ(
      real.error("git_list_refs", "{\"project\":" + js((git.root() / "plain").string()) + "}"),
      expected);
}

}  // namespace
}  // namespace quillmox::desktop::panel
