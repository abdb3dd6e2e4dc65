// Listing pages and searches over real trees, with links, odd names and the bounds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/temp_dir.hpp"
#include "workspace/directory_listing.hpp"
#include "workspace/tests/project_tree.hpp"

namespace quillmox::workspace {
namespace {

using platform::testing::TempDir;
using protocol::DirectoryEntry;
using protocol::DirectoryPage;
using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;
using testing::command_output;
using testing::make_directory;
using testing::make_files;
using testing::make_symlink;
using testing::project_at;
using testing::shell_quote;
using testing::write_file;

// Keeps the page's own order, so comparing the result with a literal checks the sorting as well as
// the content.
std::vector<std::string> names_of(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> names;
  for (const DirectoryEntry& entry : entries) names.push_back(entry.name);
  return names;
}

// Like names_of, but for the path built from the request text, which can differ from the name (see
// OddNamesAreOrdinary).
std::vector<std::string> paths_of(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> paths;
  for (const DirectoryEntry& entry : entries) paths.push_back(entry.path);
  return paths;
}

// The pointer aims into the given vector, so the vector must outlive it unchanged; null means no
// entry has that name.
const DirectoryEntry* find_named(const std::vector<DirectoryEntry>& entries,
                                 std::string_view name) {
  for (const DirectoryEntry& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

class Listing : public ::testing::Test {
 protected:
  // The project sits one level below the temporary directory, so a test can put things beside it
  // that are outside the project yet still under base_.
  void SetUp() override {
    base_ = project_at(temp_.path().string()).root;
    make_directory(root());
    project_ = project_at(root());
  }
  std::string root() const { return base_ + "/proj"; }
  // A failed listing fails the test but yields an empty page, so callers can read the result
  // without checking it first.
  DirectoryPage list(std::string_view path, std::uint16_t offset = 0, std::uint16_t limit = 100) {
    auto page = list_project_directory(project_, path, offset, limit);
    EXPECT_TRUE(page.has_value()) << path << ": " << (page ? "" : page.error().message);
    return page.value_or(DirectoryPage{});
  }

  // Declared first, so it is destroyed after the members that hold paths into it.
  TempDir temp_;
  std::string base_;
  ProjectRoot project_;
};

TEST_F(Listing, PagesOfALargeDirectory) {
  make_directory(root() + "/big");
  make_files(root() + "/big", "f", 1500);
  struct Case {
    std::uint16_t offset, limit;
    std::size_t count;
    std::optional<std::uint16_t> next;
  };
  // With 1000 entries kept, offset 950 leaves 50 and no next page. A limit of 0 acts as 1 and one
  // of 500 comes down to 100. Offset 5000 gives an empty page, not an error. 900+100 ends exactly
  // at 1000, while 899+100 stops at 999 with one entry still to come.
  for (const Case& c : {Case{950, 100, 50, std::nullopt}, Case{0, 0, 1, 1}, Case{0, 500, 100, 100},
                        Case{5000, 10, 0, std::nullopt}, Case{900, 100, 100, std::nullopt},
                        Case{899, 100, 100, 999}}) {
    const DirectoryPage page = list("big", c.offset, c.limit);
    // Capped speaks of the whole directory, so it is set even on the empty page past the end.
    EXPECT_TRUE(page.capped);
    EXPECT_EQ(page.entries.size(), c.count) << c.offset << "+" << c.limit;
    EXPECT_EQ(page.next_offset, c.next) << c.offset << "+" << c.limit;
    EXPECT_EQ(page.has_more, c.next.has_value());
    EXPECT_EQ(page.path, "big");
  }
  // The 1000 kept are the first in name order (plain byte order for these names), not the first
  // read.
  std::vector<std::string> all;
  for (int i = 0; i < 1500; ++i) all.push_back("f" + std::to_string(i));
  std::sort(all.begin(), all.end());
  // In byte order 945 names come before f5 (f0, then 611 starting with f1, then 111 each for f2,
  // f3 and f4), so positions 997 to 999 are f546, f547 and f548.
  EXPECT_EQ(names_of(list("big", 997, 3).entries),
            std::vector<std::string>(all.begin() + 997, all.begin() + 1000));
  EXPECT_EQ(names_of(list("big", 0, 2).entries), (std::vector<std::string>{"f0", "f1"}));
}

TEST_F(Listing, ExactlyTheKeptCountIsNotCapped) {
  // Exactly as many files as are kept: the cap is reported only when something was dropped.
  make_files(root(), "f", 1000);
  const DirectoryPage page = list("", 999, 5);
  EXPECT_FALSE(page.capped);
  EXPECT_EQ(page.entries.size(), 1u);
  // Shrunk bounds through the limits value.
  auto small = list_project_directory(project_, "", 0, 100, ListingLimits{10, 4, 0});
  // Ten entries are kept and a page holds at most four, so the requested 100 comes down to 4 and
  // the next offset is 4. The third bound, 0 here, does not hold a listing back.
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->capped);
  EXPECT_EQ(small->entries.size(), 4u);
  EXPECT_EQ(small->next_offset, 4);
}

TEST_F(Listing, OrderAndSkippedDirectories) {
  // Skipped names match exactly and in full: node_modules and .git vanish, while Build and
  // node_modules2 stay.
  for (const char* dir : {"zeta", "B", "A", "node_modules", ".git", "Build", "node_modules2"}) {
    make_directory(root() + "/" + dir);
  }
  // The plain file build is listed, since only directories are skipped by name.
  for (const char* file :
       {"Alpha.txt", "readme", "README", "b.txt", "a.txt", "build", "file10", "file2"}) {
    write_file(root() + "/" + file);
  }
  // Directories come first, then files, each group by lower-cased name. README precedes readme
  // because equal keys fall back to the exact bytes, and file10 precedes file2 because digits are
  // compared as characters.
  EXPECT_EQ(
      names_of(list("").entries),
      (std::vector<std::string>{"A", "B", "Build", "node_modules2", "zeta", "a.txt", "Alpha.txt",
                                "b.txt", "build", "file10", "file2", "README", "readme"}));
}

TEST_F(Listing, EntryFields) {
  make_directory(root() + "/src");
  write_file(root() + "/src/main.rs", "12345");
  make_symlink("src", root() + "/src_link");
  make_symlink("src/main.rs", root() + "/main_link");
  make_symlink("/etc", root() + "/etc_link");
  // The target's path begins with the project's own path text, so a bare prefix comparison would
  // take proj2 for something inside proj.
  make_symlink(base_ + "/proj2", root() + "/sibling");
  make_directory(base_ + "/proj2");
  make_symlink("nowhere", root() + "/dangling");
  // Two links that point at each other never resolve, so neither may appear.
  make_symlink("loop_b", root() + "/loop_a");
  make_symlink("loop_a", root() + "/loop_b");
  make_symlink("chain_b", root() + "/chain_a");  // a chain that leaves on its second link
  make_symlink("/etc", root() + "/chain_b");
  write_file(root() + "/old.txt");
  // One day before the epoch, a time that an unsigned count of seconds cannot hold.
  const timespec before_1970[2] = {{-86400, 0}, {-86400, 0}};
  const bool old_times = ::utimensat(AT_FDCWD, (root() + "/old.txt").c_str(), before_1970, 0) == 0;

  const std::vector<DirectoryEntry> entries = list("").entries;
  // Links that leave the project, dangle or loop are left out without failing the listing. The
  // remaining links sort by what they point to, so src_link stands among the directories.
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"src", "src_link", "main_link", "old.txt"}));
  const DirectoryEntry* src = find_named(entries, "src");
  const DirectoryEntry* link = find_named(entries, "src_link");
  const DirectoryEntry* file_link = find_named(entries, "main_link");
  ASSERT_TRUE(src && link && file_link);
  EXPECT_TRUE(link->is_directory);
  // Directories report size 0, whether listed directly or through a link.
  EXPECT_EQ(link->size, 0u);
  EXPECT_EQ(src->size, 0u);
  // The link's own size would be 11, the length of the text src/main.rs.
  EXPECT_EQ(file_link->size, 5u);  // the target's metadata
  EXPECT_FALSE(file_link->is_directory);
  struct stat metadata {};
  ASSERT_EQ(::stat((root() + "/src/main.rs").c_str(), &metadata), 0);
  EXPECT_EQ(file_link->modified_unix_seconds, static_cast<std::uint64_t>(metadata.st_mtim.tv_sec));
  if (old_times) {
    // The entry stays in the listing and only its time is absent.
    EXPECT_EQ(find_named(entries, "old.txt")->modified_unix_seconds, std::nullopt);
  } else {
    GTEST_LOG_(INFO) << "the file system refused an mtime before 1970";
  }
}

TEST_F(Listing, EntryPathsFollowTheRequestText) {
  make_directory(root() + "/src");
  make_directory(root() + "/src/lib");
  write_file(root() + "/src/x");
  write_file(root() + "/src/lib/x");
  // An entry's path is the request text, a slash and the name. The cases below show that a
  // trailing slash is not doubled, backslashes become slashes and a leading ./ is kept, while the
  // page's own path repeats the request unchanged.
  EXPECT_EQ(paths_of(list("src").entries), (std::vector<std::string>{"src/lib", "src/x"}));
  EXPECT_EQ(paths_of(list("src/").entries), (std::vector<std::string>{"src/lib", "src/x"}));
  EXPECT_EQ(list("src/").path, "src/");
  EXPECT_EQ(paths_of(list("src\\lib").entries), (std::vector<std::string>{"src/lib/x"}));
  EXPECT_EQ(list("src\\lib").path, "src\\lib");
  EXPECT_EQ(paths_of(list("./src/lib").entries), (std::vector<std::string>{"./src/lib/x"}));
}

TEST_F(Listing, Failures) {
  write_file(root() + "/file.txt");
  const WorkspaceError not_directory{WorkspaceErrorCode::kInvalidRequest, "path is not a directory",
                                     false};
  // Compares the whole error, message and flag included, where the two checks below look only at
  // the code.
  EXPECT_EQ(list_project_directory(project_, "file.txt", 0, 10).error(), not_directory);
  EXPECT_EQ(list_project_directory(project_, "missing", 0, 10).error().code,
            WorkspaceErrorCode::kNotFound);
  // Nothing named x exists there either, but leaving the project is reported ahead of not found.
  EXPECT_EQ(list_project_directory(project_, "../x", 0, 10).error().code,
            WorkspaceErrorCode::kPathOutsideProject);
}

TEST_F(Listing, OddNamesAreOrdinary) {
  // The first two names are not valid UTF-8. The others hold characters that line-based or
  // shell-based code would trip over.
  for (const char* name : {"bad\xFF", "lone\x80", "new\nline", "tab\tbed", "-rf", "back\\slash"}) {
    write_file(root() + "/" + name, "abc");
  }
  const std::vector<DirectoryEntry> entries = list("").entries;
  ASSERT_EQ(entries.size(), 6u);
  // The size can only be 3 if the metadata was read through the raw name, not through its replaced
  // text.
  for (const DirectoryEntry& entry : entries) EXPECT_EQ(entry.size, 3u) << entry.name;
  // Each invalid byte becomes U+FFFD (EF BF BD). The backslash turns into a slash in the path, but
  // the name checked below keeps it.
  EXPECT_EQ(paths_of(entries),
            (std::vector<std::string>{"-rf", "back/slash", "bad\xEF\xBF\xBD", "lone\xEF\xBF\xBD",
                                      "new\nline", "tab\tbed"}));
  EXPECT_EQ(entries[1].name, "back\\slash");
}

// --- Search ---

class Search : public Listing {
 protected:
  // Returns the hits in result order and leaves the capped flag in last_capped_. A failed search
  // keeps the flag of the search before it, so read the flag only after a search that worked.
  std::vector<std::string> found(std::string_view query, std::uint16_t limit = 100,
                                 const ListingLimits& limits = {}) {
    auto page = search_project_files(project_, query, limit, limits);
    EXPECT_TRUE(page.has_value()) << query;
    if (!page) return {};
    last_capped_ = page->capped;
    return paths_of(page->entries);
  }
  bool last_capped_ = false;
};

TEST_F(Search, MatchesTheLowerCasedRelativePath) {
  make_directory(root() + "/src");
  make_directory(root() + "/node_modules");
  write_file(root() + "/src/main.rs");
  write_file(root() + "/MAIN.md");
  write_file(root() + "/node_modules/main.js");
  write_file(root() + "/src/other.txt");
  // The query is trimmed and lower-cased before matching. The copy in node_modules is missing
  // because that directory is not entered.
  EXPECT_EQ(found("  Main "), (std::vector<std::string>{"MAIN.md", "src/main.rs"}));
  EXPECT_FALSE(last_capped_);
  EXPECT_EQ(found("src/m"), (std::vector<std::string>{"src/main.rs"}));
  // The whole relative path is matched, so src/other.txt is a hit through its directory alone.
  EXPECT_EQ(found("src"), (std::vector<std::string>{"src", "src/main.rs", "src/other.txt"}));
  // Unlike a listing's path, a query keeps its backslash, and no path here contains one.
  EXPECT_EQ(found("src\\m"), std::vector<std::string>{});
  EXPECT_EQ(found("src", 1), (std::vector<std::string>{"src"}));
  EXPECT_TRUE(last_capped_);  // more matched than the limit
  const WorkspaceError empty{WorkspaceErrorCode::kInvalidRequest, "search query is empty", false};
  // The last blank is U+3000 and a tab: Unicode white space is trimmed too, which leaves an empty
  // query.
  for (const char* blank : {"", "   ", "\xE3\x80\x80\t"}) {
    EXPECT_EQ(search_project_files(project_, blank, 10).error(), empty);
  }
}

TEST_F(Search, LinksAreFollowedOnceAndNeverOut) {
  make_directory(root() + "/real");
  write_file(root() + "/real/target.txt");
  make_symlink("real", root() + "/alias");
  // A link to the root itself: a walk that did not remember where it had been would go round
  // through it without end.
  make_symlink(".", root() + "/self");
  make_symlink("/etc", root() + "/etc_link");
  make_directory(base_ + "/proj2");
  write_file(base_ + "/proj2/target.txt");
  make_symlink(base_ + "/proj2", root() + "/sibling");
  make_symlink("missing", root() + "/dangling_target.txt");
  // alias sorts first, so the walk enters real through it and passes real itself over.
  EXPECT_EQ(found("target"), (std::vector<std::string>{"alias/target.txt"}));
  EXPECT_EQ(found("passwd"), std::vector<std::string>{});
  // The directory real is still a hit although its contents were reached through alias.
  // dangling_target.txt also contains an a, but it leads nowhere and is left out.
  EXPECT_EQ(found("a"), (std::vector<std::string>{"alias", "alias/target.txt", "real"}));
}

TEST_F(Search, ExaminedBoundStopsTheWalk) {
  make_directory(root() + "/a");
  make_files(root() + "/a", "x", 3);
  make_files(root(), "y", 2);
  // Walk order: a, a/x0, a/x1, a/x2, y0, y1: six entries.
  EXPECT_EQ(found("x", 100, ListingLimits{1000, 100, 6}).size(), 3u);
  EXPECT_FALSE(last_capped_);
  // Reading the root spends three of the five on a, y0 and y1, which leaves two for the contents
  // of a.
  EXPECT_EQ(found("x", 100, ListingLimits{1000, 100, 5}),
            (std::vector<std::string>{"a/x0", "a/x1"}));
  EXPECT_TRUE(last_capped_);
  // The root's three entries come first, so nothing of a is examined.
  EXPECT_EQ(found("x", 100, ListingLimits{1000, 100, 3}), std::vector<std::string>{});
  EXPECT_TRUE(last_capped_);
  // A skipped directory counts as examined but is not entered.
  make_directory(root() + "/.git");
  make_files(root() + "/.git", "x", 50);
  // The entry .git itself is the seventh. Its 50 files neither use up the bound nor match, though
  // their names contain x.
  EXPECT_EQ(found("x", 100, ListingLimits{1000, 100, 7}).size(), 3u);
  EXPECT_FALSE(last_capped_);
}

TEST_F(Search, RealExaminedBoundOnTmpfs) {
  const char* previous = std::getenv("TMPDIR");
  // Copied before setenv runs, since that may invalidate the pointer from getenv. Afterwards the
  // pointer is only tested for null.
  const std::string saved = previous ? previous : "";
  const bool has_shm = ::access("/dev/shm", W_OK) == 0;
  if (has_shm) ::setenv("TMPDIR", "/dev/shm", 1);
  TempDir shm("qm-search");
  // Put back as soon as the directory exists, so later tests see the environment they started
  // with.
  previous ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  const ProjectRoot project = project_at(shm.path().string());
  // As many files as the default bound lets a search examine, so one more tips it over.
  make_files(project.root, "n", 20000);
  auto exact = search_project_files(project, "n1999", 100);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->capped);
  EXPECT_EQ(exact->entries.size(), 11u);  // n1999 and n19990..n19999
  // This name does not match the query and the 11 hits are far below the limit of 100, so only the
  // examined bound can set the flag.
  write_file(project.root + "/n20000");
  auto over = search_project_files(project, "n1999", 100);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->capped);
}

TEST_F(Search, CaseEqualNamesKeepTheReadOrderInTheWalk) {
  make_directory(root() + "/Notes");
  make_directory(root() + "/notes");
  write_file(root() + "/Notes/q1");
  write_file(root() + "/notes/q2");
  // Which of the two the directory read returns first decides which is walked first.
  std::vector<std::string> read_order;
  // With -f, ls prints names unsorted, as the directory read returns them. The output is one
  // string, split into lines below; the filter drops the dot entries.
  for (const std::string& line : {command_output("ls -f " + shell_quote(root()))}) {
    std::size_t start = 0;
    for (std::size_t end; (end = line.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string name = line.substr(start, end - start);
      if (name == "Notes" || name == "notes") read_order.push_back(name);
    }
  }
  ASSERT_EQ(read_order.size(), 2u);
  const std::string first = read_order[0] + (read_order[0] == "Notes" ? "/q1" : "/q2");
  // The two directories use up two of the three, so one child is examined, and it belongs to
  // whichever directory was read first. A bound of 4 reaches both.
  EXPECT_EQ(found("q", 100, ListingLimits{1000, 100, 3}), std::vector<std::string>{first});
  EXPECT_EQ(found("q", 100, ListingLimits{1000, 100, 4}).size(), 2u);
}

TEST_F(Search, ResultsMatchAnIndependentWalk) {
  // The names mix case, invalid UTF-8 and letters whose lower-casing goes beyond ASCII, and build
  // must be skipped.
  for (const char* dir : {"src", "src/Lib", "docs", "docs/Σ", "build", "odd\xFF"}) {
    make_directory(root() + "/" + dir);
  }
  for (const char* file : {"src/Main.rs", "src/Lib/util.rs", "docs/README.md", "docs/Σ/İx.txt",
                           "build/Main.o", "odd\xFF/main.c", "main.h", "ßmain"}) {
    write_file(root() + "/" + file);
  }
  // Assigning to dirs[:] prunes in place, which keeps os.walk out of the skipped directories and
  // keeps them from being hits. The sort key is the lower-cased path, then the exact one.
  const std::string script =
      "import os,sys\n"
      "root=sys.argv[1]\n"
      "hits=[]\n"
      "for d,dirs,files in os.walk(root.encode()):\n"
      "  dirs[:]=[x for x in dirs if x.decode('utf-8','replace') not in "
      "('.git','dist','build','.next','target','.cache','node_modules')]\n"
      "  for n in dirs+files:\n"
      "    rel=os.path.relpath(os.path.join(d,n),root.encode()).decode('utf-8','replace')\n"
      "    if 'main' in rel.lower(): hits.append(rel)\n"
      "hits.sort(key=lambda p:(p.lower().encode(),p.encode()))\n"
      "sys.stdout.write('\\n'.join(hits))\n";
  const std::string expected =
      command_output("/usr/bin/python3 -c " + shell_quote(script) + " " + shell_quote(root()));
  std::string ours;
  // Joined without a final newline, as the script writes it.
  for (const std::string& path : found("MAIN")) ours += (ours.empty() ? "" : "\n") + path;
  EXPECT_EQ(ours, expected);
}

TEST_F(Search, ATreeChangingUnderneathNeverShowsWhatIsOutside) {
  make_directory(base_ + "/outside");
  // No name inside the project contains secret, so one hit is enough to prove that the walk got
  // out.
  make_files(base_ + "/outside", "secret", 20);
  make_directory(root() + "/inside");
  make_files(root() + "/inside", "plain", 20);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // Sorts before inside, so the walk reaches inside through the link first.
    const std::string link = root() + "/aswing";
    for (int i = 0; !stop.load(); ++i) {
      ::unlink(link.c_str());
      // The churn only has to race the listing; a lost step changes nothing.
      (void)::symlink(i % 2 ? (base_ + "/outside").c_str() : "inside", link.c_str());
      const std::string file = root() + "/inside/tmp" + std::to_string(i % 7);
      // Every third step creates the file and the other two delete it. Since 3 and 7 share no
      // factor, each of the seven names gets both treatments in turn.
      i % 3 ? (void)::unlink(file.c_str()) : (void)::close(::creat(file.c_str(), 0644));
    }
  });
  for (int round = 0; round < 200; ++round) {
    auto page = search_project_files(project_, "secret", 100);
    // Either call may fail when it meets a half-made swap, which is allowed; only what a
    // successful call returns is checked.
    if (page) {
      EXPECT_EQ(page->entries.size(), 0u);
    }
    auto listing = list_project_directory(project_, "aswing", 0, 100);
    if (listing) {
      for (const DirectoryEntry& entry : listing->entries) {
        EXPECT_EQ(entry.name.find("secret"), std::string::npos);
      }
    }
  }
  // The thread uses stop and the fixture by reference, so it must be stopped and joined before the
  // test returns. The checks above do not return early, so this point is reached.
  stop.store(true);
  churn.join();
}

}  // namespace
}  // namespace quillmox::workspace
