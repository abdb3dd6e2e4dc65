// The git output parsers on crafted texts, and on what a real git prints for a fixture repository.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tests/temp_dir.hpp"
#include "workspace/git_output.hpp"
#include "workspace/tests/project_tree.hpp"

namespace quillmox::workspace {
namespace {

using protocol::GitChange;
using protocol::GitRef;

// Calls `next` on one splitter until it returns nothing, as the production loops over these
// parsers would. Items that are views point into `text`, which must then outlive the result.
template <class Next>
auto collect(std::string_view text, Next next) {
  LineSplitter lines(text);
  // The element type comes from what `next` returns; decltype does not run the call, so no line is
  // consumed here.
  std::vector<typename decltype(next(lines))::value_type> out;
  while (auto item = next(lines)) out.push_back(std::move(*item));
  return out;
}

// Copies each line, so the result does not depend on the text staying alive.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  LineSplitter lines(text);
  while (auto line = lines.next()) out.emplace_back(*line);
  return out;
}

TEST(LineSplitter, LfWithAnOptionalCr) {
  using Lines = std::vector<std::string>;
  // Empty text has no lines, while a lone newline ends one empty line. A final newline opens no
  // further line, and a last line without one still counts.
  EXPECT_EQ(lines_of(""), Lines{});
  EXPECT_EQ(lines_of("\n"), Lines{""});
  EXPECT_EQ(lines_of("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(lines_of("a\r\n\r\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(lines_of("a\rb\r"), Lines{"a\rb\r"});  // a CR alone ends nothing
  EXPECT_EQ(lines_of("a\n\n"), (Lines{"a", ""}));
}

TEST(SplitNulRecords, DropsEmptyPiecesAndViewsTheInput) {
  // The explicit length keeps the NULs, since a plain literal would end at the first one.
  const std::string bytes("a\0\0b\0", 5);
  const std::vector<std::string_view> records = split_nul_records(bytes);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "a");
  EXPECT_EQ(records[1], "b");
  // b is the byte at index 3, after a and two NULs, so the record is a view into the input and not
  // a copy.
  EXPECT_EQ(records[1].data(), bytes.data() + 3);
  EXPECT_TRUE(split_nul_records(std::string("\0", 1)).empty());
  // A last record needs no closing NUL.
  EXPECT_EQ(split_nul_records("tail").size(), 1u);
}

TEST(NameStatus, StatusLowerCasedAndTheWholeRestAsPath) {
  // Only the first tab splits a line, so the rename keeps both names in one path. The line without
  // a tab is dropped, and an empty path is kept.
  const std::string lf = "M\tsrc/main.rs\nno tab here\nR100\told\tnew\nA\t\n";
  const std::vector<GitChange> expected = {{"src/main.rs", std::nullopt, "m", false},
                                           {"old\tnew", std::nullopt, "r100", false},
                                           {"", std::nullopt, "a", false}};
  EXPECT_EQ(parse_name_status_changes(lf), expected);
  // The same records with CRLF endings and an unterminated last line must parse alike.
  EXPECT_EQ(parse_name_status_changes("M\tsrc/main.rs\r\nno tab here\r\nR100\told\tnew\r\nA\t"),
            expected);
}

TEST(GitRefs, KindsAndTheCurrentBranch) {
  // A line needs three fields, so the last one is dropped, while an empty third field is accepted
  // and a fourth is ignored. Whatever is neither a head nor a tag counts as remote, refs/stash
  // included.
  const std::string text =
      "refs/heads/main\tmain\tc0ffee\r\n"
      "refs/heads/dev\tdev\t\n"
      "refs/tags/v1\tv1\tabc\textra\n"
      "refs/remotes/origin/main\torigin/main\t123\n"
      "refs/stash\tstash\t456\n"
      "refs/heads/two\tfields\n";
  const auto refs = collect(text, [](LineSplitter& l) { return classify_git_ref("main", l); });
  const std::vector<GitRef> expected = {
      {"refs/heads/main", "main", "local", true, "c0ffee"},
      {"refs/heads/dev", "dev", "local", false, ""},
      {"refs/tags/v1", "v1", "tag", false, "abc"},
      {"refs/remotes/origin/main", "origin/main", "remote", false, "123"},
      {"refs/stash", "stash", "remote", false, "456"}};
  EXPECT_EQ(refs, expected);
  // Detached: no current branch.
  for (const GitRef& ref : collect(text, [](LineSplitter& l) { return classify_git_ref("", l); })) {
    EXPECT_FALSE(ref.current) << ref.name;
  }
}

TEST(GitLines, RemoteRefsTabJoinedAndTrimmed) {
  using Pair = std::pair<std::string, std::string>;
  // Only the first tab separates name from value; later ones stay in the value, and a line without
  // a tab is passed over.
  EXPECT_EQ(collect("origin/main\tabc\nnone\norigin/x\ty\tz\r\n", next_remote_ref_pair),
            (std::vector<Pair>{{"origin/main", "abc"}, {"origin/x", "y\tz"}}));
  // The first tab becomes a space and the second survives.
  EXPECT_EQ(collect("abc1234\tFix it\nskipped\ndef5678\ta\tb", next_tab_joined_line),
            (std::vector<std::string>{"abc1234 Fix it", "def5678 a\tb"}));
  // Trimming works on the end alone and knows Unicode white space: U+3000 and U+0085 go, but the
  // leading space and U+00A0 stay. An empty line is still an item.
  const std::string text = " lead\xE3\x80\x80\n\nx \t\xC2\x85\r\n\xC2\xA0y";
  const auto trimmed = collect(text, next_trimmed_line);
  EXPECT_EQ(std::vector<std::string>(trimmed.begin(), trimmed.end()),
            (std::vector<std::string>{" lead", "", "x", "\xC2\xA0y"}));
}

TEST(GitRemote, ChangedRefsInNameOrder) {
  // Only origin/a is the same in both maps.
  const RemoteRefMap before = {{"origin/a", "1111111aaaa"},
                               {"origin/b", "2222222bbbb"},
                               {"origin/c", "3333333cccc"},
                               {"origin/d", "4444444dddd"},
                               {"origin/e", "5555555eeee"}};
  const RemoteRefMap after = {{"origin/a", "1111111aaaa"}, {"origin/b", "9999999bbbb"},
                              {"origin/c", "8888888cccc"}, {"origin/new", "7777777"},
                              {"origin/d", "66"},          {"origin/e", "5555555ffff"}};
  // The walk keeps its place between calls, so each call goes on after the ref reported last.
  RemoteRefWalk walk(after);
  // The budget counts reported lines: origin/a costs nothing, and b, c and d use it up before the
  // walk gets to e and new.
  std::size_t remaining = 3;
  std::vector<std::string> lines;
  while (auto line = next_changed_remote_ref(walk, before, remaining)) lines.push_back(*line);
  // Ids are cut to seven characters, and a shorter one such as 66 is shown whole. origin/d comes
  // after origin/c although it was listed later.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"origin/b 2222222 → 9999999", "origin/c 3333333 → 8888888",
                                      "origin/d 4444444 → 66"}));
  EXPECT_EQ(remaining, 0u);
}

// --- Real git output ---

class RealGit : public ::testing::Test {
 protected:
  // Two commits: v1 and dev stay on the first while main moves to the second, which changes, adds
  // and deletes one file each.
  void SetUp() override {
    dir_ = testing::shell_quote(temp_.path().string());
    // The identity is set in the repository itself because git refuses to commit without one.
    git("init -q -b main . && git config user.email a@b.c && git config user.name 'A B'");
    testing::write_file(temp_.path().string() + "/a.txt", "one\n");
    // The tab in the name makes git print the path quoted and escaped.
    testing::write_file(temp_.path().string() + "/tab\tname.txt", "x\n");
    git("add -A && git commit -q -m first && git tag v1 && git branch dev");
    testing::write_file(temp_.path().string() + "/a.txt", "two\n");
    testing::write_file(temp_.path().string() + "/b.txt", "new\n");
    git("rm -q 'tab\tname.txt' && git add -A && git commit -q -m 'second: a, b'");
  }
  // The text follows a leading git, so chained commands must spell out their own; the cd holds for
  // the whole chain.
  std::string git(const std::string& args) {
    return testing::command_output("cd " + dir_ + " && GIT_CONFIG_GLOBAL=/dev/null git " + args);
  }

  platform::testing::TempDir temp_;
  std::string dir_;
};

TEST_F(RealGit, ForEachRefAndDiffTree) {
  const std::string refs =
      git("for-each-ref --format='%(refname)%09%(refname:short)%09%(objectname)'");
  // Takes the 40 hex digits of the id and leaves the newline behind.
  const std::string head = git("rev-parse HEAD").substr(0, 40);
  const std::string first = git("rev-parse v1").substr(0, 40);
  const auto parsed = collect(refs, [](LineSplitter& l) { return classify_git_ref("main", l); });
  // git lists refs by full name, so dev precedes main and the tag comes last.
  EXPECT_EQ(parsed, (std::vector<GitRef>{{"refs/heads/dev", "dev", "local", false, first},
                                         {"refs/heads/main", "main", "local", true, head},
                                         {"refs/tags/v1", "v1", "tag", false, first}}));
  const std::string changes = git("diff-tree --no-commit-id --name-status -r HEAD");
  // The quoted path is passed on as printed, with its quotes and the escaped tab.
  EXPECT_EQ(parse_name_status_changes(changes),
            (std::vector<GitChange>{{"a.txt", std::nullopt, "m", false},
                                    {"b.txt", std::nullopt, "a", false},
                                    {"\"tab\\tname.txt\"", std::nullopt, "d", false}}));
  const auto status = split_nul_records(git("status --porcelain=v1 -z --untracked-files=all"));
  // Everything is committed, so git prints nothing and there are no records.
  EXPECT_TRUE(status.empty());
}

}  // namespace
}  // namespace quillmox::workspace
