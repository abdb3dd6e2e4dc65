/*
 * Checks paged diffs, commit history, commit detail and ref lists, mostly against what plain git
 * commands print for the same repository. The tests that need a repository build it through
 * GitFixture, change it with git, then call a query handler and compare the answer. Paging hangs
 * on the cursor: a page hands back a decimal offset, and the next call must go on exactly where
 * that page stopped. diff_page is also called on plain strings, which covers the cut positions
 * without running git.
 */
#include "workspace/git/git_queries.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "workspace/git/tests/git_fixture.hpp"

namespace quillmox::workspace {
namespace {

using protocol::ContentPage;
using protocol::WorkspaceErrorCode;
using testing::GitFixture;
namespace fs = std::filesystem;
namespace target = protocol::git_diff_target;

std::string text_of(const ContentPage& page) {
  return std::string(page.bytes.begin(), page.bytes.end());
}

// A modified file whose diff holds 2-, 3- and 4-byte characters in every line.
void make_multibyte_diff(const GitFixture& repo) {
  // All 40 lines change, so the diff removes 40 lines with a 2-byte character and adds 40 that
  // hold a 3-, a 4- and a 2-byte one.
  std::string before;
  std::string after;
  for (int i = 0; i < 40; ++i) {
    before += "line " + std::to_string(i) + " h\xC3\xA9llo\n";
    after += "line " + std::to_string(i) + " \xE2\x82\xAC \xF0\x9D\x84\x9E \xC3\xA9\n";
  }
  repo.write("u.txt", before);
  repo.commit_all("base");
  repo.write("u.txt", after);
}

// Follows the cursors from the start; checks every page against the rules on the way.
std::string read_all_pages(std::string_view diff, std::uint32_t max_bytes) {
  // The page size really in force: 0 counts as 1, and a request above kDiffPageLimit is held to
  // that limit.
  const std::size_t size = max_bytes == 0 ? 1 : std::min<std::size_t>(max_bytes, kDiffPageLimit);
  std::string joined;
  std::optional<std::string> cursor;
  std::size_t start = 0;
  for (;;) {
    const ContentPage page = diff_page(diff, cursor, max_bytes);
    EXPECT_LE(page.bytes.size(), size);
    // A UTF-8 character takes at most 4 bytes, so from this size up one always fits and no page
    // may end inside it. Smaller pages may have to split a character, so for them only the joined
    // text can be checked.
    if (size >= 4) {
      EXPECT_TRUE(base::is_valid_utf8(text_of(page))) << "page at " << start;
    }
    joined += text_of(page);
    if (!page.next_cursor) {
      EXPECT_FALSE(page.truncated);
      return joined;
    }
    EXPECT_TRUE(page.truncated);
    const std::size_t next = std::stoull(*page.next_cursor);
    EXPECT_GT(next, start) << "the cursor moves on (size " << max_bytes << ")";
    // EXPECT_GT records a failure but does not stop, so this return is what ends the loop when a
    // cursor stays put or goes back.
    if (next <= start) return joined;
    start = next;
    cursor = page.next_cursor;
  }
}

TEST(GitDiff, PagesConcatenateToTheWholeDiffAndCursorsAlwaysMoveOn) {
  GitFixture repo;
  make_multibyte_diff(repo);
  const std::string reference = repo.git({"diff", "--no-ext-diff", "--no-color"});
  ASSERT_GT(reference.size(), 1000u);
  for (std::uint32_t max_bytes : {0u, 1u, 2u, 3u, 400u, 786432u, 1000000u}) {
    EXPECT_EQ(read_all_pages(reference, max_bytes), reference) << max_bytes;
  }
  // The same through git, for the sizes that take few runs.
  const GitContext git = repo.context();
  for (std::uint32_t max_bytes : {400u, 1000000u}) {
    std::string joined;
    std::optional<std::string> cursor;
    for (int pages = 0; pages < 100; ++pages) {
      auto page = handle_git_diff(git, target::WorkingTree{}, cursor, max_bytes);
      ASSERT_TRUE(page) << page.error().message;
      joined += text_of(*page);
      cursor = page->next_cursor;
      if (!cursor) break;
    }
    EXPECT_EQ(joined, reference) << max_bytes;
  }
}

TEST(GitDiff, CursorsAndSizesFollowTheRules) {
  const std::string thousand(1000, 'a');
  // page and next are the expected answer; no next means the page reached the end. A cursor that
  // is no number, or is past 64 bits, starts again at 0 rather than failing, while "+999" is read
  // as 999 and returns the last of the 1000 bytes. An offset beyond the end gives an empty last
  // page.
  struct Case {
    std::string bytes;
    std::optional<std::string> cursor;
    std::uint32_t max_bytes;
    std::string page;
    std::optional<std::string> next;
  } cases[] = {
      {thousand, std::nullopt, 400, std::string(400, 'a'), "400"},
      {thousand, "400", 400, std::string(400, 'a'), "800"},
      {thousand, "800", 400, std::string(200, 'a'), std::nullopt},
      {thousand, "abc", 1, "a", "1"},
      {thousand, "+999", 5, "a", std::nullopt},
      {thousand, "5000", 5, "", std::nullopt},
      {thousand, "18446744073709551616", 2, "aa", "2"},
      {"", std::nullopt, 10, "", std::nullopt},
      // A three-byte character at the cut moves to the next page.
      {"ab\xE2\x82\xAC"
       "cd",
       std::nullopt, 4, "ab", "2"},
      {"ab\xE2\x82\xAC"
       "cd",
       "2", 4,
       "\xE2\x82\xAC"
       "c",
       "6"},
      // Too small a page for the character: it is split rather than stalled.
      {"\xE2\x82\xAC", std::nullopt, 1, "\xE2", "1"},
      {"\xE2\x82\xAC", "1", 1, "\x82", "2"},
      // Stray bytes never move the end.
      {"a\xE2\x82"
       "b",
       std::nullopt, 2, "a\xE2", "2"},
      {"\xFF\xFE\xFD", std::nullopt, 2, "\xFF\xFE", "2"},
  };
  // For the seven bytes of ab, a 3-byte character and cd, a size of 4 would cut inside the
  // character, which lies at offsets 2 to 4. The end therefore moves back to 2, and the next page
  // takes the character and c, stopping at 6. Bytes that form no whole character, such as E2 82
  // before b, leave the cut where the size puts it.
  for (const Case& c : cases) {
    const ContentPage page = diff_page(c.bytes, c.cursor, c.max_bytes);
    EXPECT_EQ(text_of(page), c.page) << c.cursor.value_or("-") << " / " << c.max_bytes;
    EXPECT_EQ(page.next_cursor, c.next) << c.cursor.value_or("-") << " / " << c.max_bytes;
    EXPECT_EQ(page.truncated, c.next.has_value());
  }
  std::string big(1000000, 'x');
  EXPECT_EQ(diff_page(big, std::nullopt, 1000000).bytes.size(), kDiffPageLimit);
}

TEST(GitDiff, TheRootCommitShowsEveryFileAddedAndNothingOfTheWorkingTree) {
  GitFixture repo;
  repo.write("a.txt", "first\n");
  repo.write("b.txt", "second\n");
  repo.commit_all("root");
  const std::string root = repo.git({"rev-parse", "HEAD"}).substr(0, 40);
  // A second commit and an uncommitted edit follow, each with its own text. A diff of the root
  // against HEAD or the working tree would show that text.
  repo.write("a.txt", "later commit\n");
  repo.commit_all("later");
  repo.write("b.txt", "working tree edit\n");

  auto page = handle_git_diff(repo.context(), target::Commit{root}, std::nullopt, 100000);
  ASSERT_TRUE(page) << page.error().message;
  const std::string diff = text_of(*page);
  // find and rfind differ only if the text occurs at least twice, once for each added file; with
  // one hit or none they are equal.
  EXPECT_NE(diff.find("new file mode 100644"), diff.rfind("new file mode 100644")) << diff;
  EXPECT_NE(diff.find("+++ b/a.txt\n@@ -0,0 +1 @@\n+first\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+++ b/b.txt\n@@ -0,0 +1 @@\n+second\n"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("later commit"), std::string::npos);
  EXPECT_EQ(diff.find("working tree edit"), std::string::npos);

  // A later commit: its own change only.
  const std::string later = repo.git({"rev-parse", "HEAD"}).substr(0, 40);
  auto second = handle_git_diff(repo.context(), target::Commit{later}, std::nullopt, 100000);
  ASSERT_TRUE(second);
  // The ^! suffix means the commit without its parents, so git diffs it against its parent.
  EXPECT_EQ(text_of(*second), repo.git({"diff", "--no-ext-diff", "--no-color", later + "^!"}));

  auto detail = handle_git_commit_detail(repo.context(), root, std::nullopt, 100000);
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_EQ(detail->diff, *page);
}

TEST(GitDiff, PathTargetsAreCheckedAndTakenLiterally) {
  GitFixture repo;
  repo.write("a.txt", "a\n");
  // As a pathspec, :(top)x is git's notation for x at the top of the repository. Here it is the
  // file's real name, so the handler has to pass it on literally.
  repo.write(":(top)x", "odd name\n");
  repo.commit_all("base");
  repo.write("a.txt", "changed\n");
  repo.write(":(top)x", "changed too\n");
  const GitContext git = repo.context();
  auto odd = handle_git_diff(git, target::Path{":(top)x", false}, std::nullopt, 100000);
  ASSERT_TRUE(odd) << odd.error().message;
  EXPECT_NE(text_of(*odd).find("changed too"), std::string::npos);
  EXPECT_EQ(text_of(*odd).find("a.txt"), std::string::npos) << "not the whole repository";

  EXPECT_EQ(handle_git_diff(git, target::Path{"missing.txt", false}, {}, 10).error().code,
            WorkspaceErrorCode::kNotFound);
  EXPECT_EQ(handle_git_diff(git, target::Path{"../x", false}, {}, 10).error().code,
            WorkspaceErrorCode::kPathOutsideProject);
  EXPECT_EQ(handle_git_diff(git, target::Commit{"xyz1"}, {}, 10).error().message,
            "invalid commit id");
  auto staged = handle_git_diff(git, target::Staged{}, std::nullopt, 10);
  ASSERT_TRUE(staged);
  EXPECT_TRUE(staged->bytes.empty());
}

// Starts each test with 21 commits, one more than the largest page of 20, so a full page still
// leaves one commit behind it. Each commit writes its own number to f.txt, which gives it a change
// to record.
class GitHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 21; ++i) {
      repo.write("f.txt", std::to_string(i));
      repo.commit_all("commit " + std::to_string(i));
    }
  }
  // Fails the test on an error yet returns an empty page, so the callers' size checks stop them
  // before they index items. The two empty arguments are the message and author filters.
  protocol::GitHistoryPage page(std::optional<std::string> cursor, std::uint16_t limit,
                                std::string reference = "") {
    auto result = handle_git_history(repo.context(), "", "", reference, cursor, limit);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : protocol::GitHistoryPage{};
  }
  GitFixture repo;
};

TEST_F(GitHistory, LimitsAndCursorsPageThroughTheCommits) {
  // A limit of 0 is raised to 1, as 50 below is lowered to 20. The cursor counts the commits
  // already passed, newest first, so after one item it is "1".
  const auto one = page(std::nullopt, 0);
  ASSERT_EQ(one.items.size(), 1u);
  EXPECT_EQ(one.items[0].subject, "commit 21");
  EXPECT_EQ(one.next_cursor, "1");
  const auto twenty = page(std::nullopt, 50);
  EXPECT_EQ(twenty.items.size(), 20u);
  EXPECT_EQ(twenty.next_cursor, "20");
  const auto last = page("20", 20);
  ASSERT_EQ(last.items.size(), 1u);
  EXPECT_EQ(last.items[0].subject, "commit 1");
  EXPECT_EQ(last.next_cursor, std::nullopt);
  EXPECT_TRUE(last.items[0].parent_oids.empty());
  // A leading plus is accepted: five commits, 21 down to 17, are skipped, so the page holds 16 and
  // the next cursor is 6.
  const auto skipped = page("+5", 1);
  ASSERT_EQ(skipped.items.size(), 1u);
  EXPECT_EQ(skipped.items[0].subject, "commit 16");
  EXPECT_EQ(skipped.next_cursor, "6");

  const auto& item = one.items[0];
  EXPECT_EQ(item.oid, repo.git({"rev-parse", "HEAD"}).substr(0, 40));
  EXPECT_EQ(item.short_oid, repo.git({"rev-parse", "--short", "HEAD"}).substr(0, 7));
  EXPECT_EQ(item.author, "Ada Author");
  // git reports the author time in seconds; 1700000000 becomes 1700000000000 milliseconds.
  EXPECT_EQ(item.authored_at_unix_ms, 1700000000000u);
  EXPECT_EQ(item.decorations, (std::vector<std::string>{"HEAD -> main"}));
  EXPECT_EQ(item.parent_oids.size(), 1u);

  // Unlike diff_page, history refuses a malformed cursor instead of starting over. The empty
  // string is a cursor without digits, not a missing one.
  for (const char* bad : {"", "+", "-5", "1e3"}) {
    auto refused = handle_git_history(repo.context(), "", "", "", std::string(bad), 5);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "invalid history cursor");
  }
  // Passed on to git, this reference would act as an option and widen the list to every ref.
  auto all = handle_git_history(repo.context(), "", "", "--all", std::nullopt, 5);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "invalid history reference");
}

TEST_F(GitHistory, RangesFiltersMergesAndDecorations) {
  repo.git({"switch", "-q", "-c", "feature"});
  for (const char* name : {"x", "y"}) {
    repo.write(name, name);
    repo.commit_all(std::string("feature ") + name);
  }
  repo.git({"switch", "-q", "main"});
  repo.write("z", "z");
  repo.commit_all("main z");
  repo.git({"merge", "-q", "--no-ff", "-m", "merge feature", "feature"});
  repo.git({"tag", "v1"});

  // main~1 is the merge's first parent, "main z", so the range holds just the two commits made on
  // feature, newest first.
  const auto range = page(std::nullopt, 20, "main~1..feature");
  ASSERT_EQ(range.items.size(), 2u);
  EXPECT_EQ(range.items[0].subject, "feature y");
  const auto merge = page(std::nullopt, 1);
  ASSERT_EQ(merge.items.size(), 1u);
  EXPECT_EQ(merge.items[0].parent_oids.size(), 2u);
  EXPECT_EQ(merge.items[0].decorations, (std::vector<std::string>{"HEAD -> main", "tag: v1"}));

  auto grep = handle_git_history(repo.context(), "feature x", "", "", std::nullopt, 20);
  ASSERT_TRUE(grep);
  ASSERT_EQ(grep->items.size(), 1u);
  EXPECT_EQ(grep->items[0].subject, "feature x");
  auto nobody = handle_git_history(repo.context(), "", "Nobody", "", std::nullopt, 20);
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->items.empty());
}

TEST(GitCommitDetail, ItemBodyChangedPathsAndDiff) {
  GitFixture repo;
  repo.write("src/a.rs", "fn a() {}\n");
  repo.commit_all("base");
  repo.write("src/a.rs", "fn a() { 1 }\n");
  repo.write("b.txt", "b\n");
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "Subject line\n\nBody text\n  indented\n"});
  const std::string oid = repo.git({"rev-parse", "HEAD"}).substr(0, 40);

  auto detail = handle_git_commit_detail(repo.context(), oid.substr(0, 8), std::nullopt, 100000);
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_EQ(detail->item.oid, oid);
  EXPECT_EQ(detail->item.subject, "Subject line");
  EXPECT_EQ(detail->body, repo.git({"show", "-s", "--pretty=format:%B", oid}));
  EXPECT_EQ(detail->body, "Subject line\n\nBody text\n  indented\n");
  EXPECT_EQ(detail->changed_paths,
            (std::vector<protocol::GitChange>{{"b.txt", std::nullopt, "a", false},
                                              {"src/a.rs", std::nullopt, "m", false}}));
  EXPECT_EQ(text_of(detail->diff), repo.git({"diff", "--no-ext-diff", "--no-color", oid + "^!"}));

  // xyz1 fails the form check before its size matters, while abcdef12 is well formed but names no
  // commit here, which is reported as a conflict.
  EXPECT_EQ(handle_git_commit_detail(repo.context(), "xyz1", {}, 10).error().message,
            "invalid commit id");
  EXPECT_EQ(handle_git_commit_detail(repo.context(), "abcdef12", {}, 10).error().code,
            WorkspaceErrorCode::kConflict);
}

TEST(GitRefs, LocalRemoteAndTagRefsInGitsOrder) {
  GitFixture repo;
  const fs::path remote = repo.root() / "remote.git";
  repo.git({"init", "-q", "--bare", "-b", "main", remote.string()}, repo.root());
  repo.write("a", "a");
  repo.commit_all("one");
  repo.git({"push", "-q", remote.string(), "main"});
  const fs::path clone = repo.root() / "clone";
  repo.git({"clone", "-q", remote.string(), clone.string()}, repo.root());
  repo.git({"branch", "dev"}, clone);
  // A tag with the branch's name makes the short name main ambiguous, so git lengthens the two to
  // heads/main and tags/main.
  repo.git({"tag", "main"}, clone);

  auto refs = handle_git_list_refs(repo.context(clone));
  ASSERT_TRUE(refs) << refs.error().message;
  const std::string oid = repo.git({"rev-parse", "HEAD"}).substr(0, 40);
  // The refs come sorted by full name. They share one id because the clone holds a single commit.
  EXPECT_EQ(*refs, (std::vector<protocol::GitRef>{
                       {"refs/heads/dev", "dev", "local", false, oid},
                       {"refs/heads/main", "heads/main", "local", false, oid},
                       {"refs/remotes/origin/HEAD", "origin/HEAD", "remote", false, oid},
                       {"refs/remotes/origin/main", "origin/main", "remote", false, oid},
                       {"refs/tags/main", "tags/main", "tag", false, oid},
                   }));
  // Without the ambiguous tag the branch's short name is "main" and it is current.
  repo.git({"tag", "-d", "main"}, clone);
  auto plain = handle_git_list_refs(repo.context(clone));
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[1], (protocol::GitRef{"refs/heads/main", "main", "local", true, oid}));
}

}  // namespace
}  // namespace quillmox::workspace
