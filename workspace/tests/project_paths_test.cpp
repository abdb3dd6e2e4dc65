// Request paths confined to the project, the project root and its id.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/tests/temp_dir.hpp"
#include "workspace/directory_listing.hpp"
#include "workspace/project_paths.hpp"
#include "workspace/project_root.hpp"
#include "workspace/tests/project_tree.hpp"

namespace quillmox::workspace {
namespace {

using platform::testing::TempDir;
using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;
using testing::command_output;
using testing::make_directory;
using testing::make_symlink;
using testing::project_at;
using testing::shell_quote;
using testing::write_file;

// Refusal for a path that leads out of the project, whether its text shows that or a link on disk
// does.
const WorkspaceError kOutside{WorkspaceErrorCode::kPathOutsideProject,
                              "path is outside the current project", false};
const WorkspaceError kNotFound{WorkspaceErrorCode::kNotFound, "path was not found", false};
const WorkspaceError kDenied{WorkspaceErrorCode::kPermissionDenied, "permission denied", false};
// The fallback for failures that are neither a missing path nor a denied one. Its last field is
// true, unlike the errors around it.
const WorkspaceError kIoFailed{WorkspaceErrorCode::kInternal, "workspace I/O failed", true};
const WorkspaceError kRootNotDirectory{WorkspaceErrorCode::kInvalidRequest,
                                       "project root is not a directory", false};

// A project with src/lib/main.rs, a file, a link out of the project and a sibling whose name
// extends the project's.
class ProjectPaths : public ::testing::Test {
 protected:
  // `make_directory` creates one level per call, so parents come before children, and `project_`
  // is resolved last because its directory must exist by then.
  void SetUp() override {
    // Taken through `project_at` so that `base_` is already a real path. Expected strings are
    // built from it, and they would not match resolved results if the temp directory were itself
    // reached through a link.
    base_ = project_at(temp_.path().string()).root;
    make_directory(base_ + "/proj");
    make_directory(base_ + "/proj2");
    make_directory(base_ + "/proj/src");
    make_directory(base_ + "/proj/src/lib");
    write_file(base_ + "/proj/src/lib/main.rs", "fn main() {}\n");
    write_file(base_ + "/proj/notes.txt");
    make_symlink("/etc", base_ + "/proj/etc_link");
    make_symlink(base_ + "/proj2", base_ + "/proj/sibling");
    make_symlink("src/lib", base_ + "/proj/lib_link");
    project_ = project_at(base_ + "/proj");
  }

  TempDir temp_;
  std::string base_;
  ProjectRoot project_;
};

TEST_F(ProjectPaths, LexicalRefusalsTouchNoDisk) {
  // A project root that does not exist: any disk access would answer not_found instead.
  const ProjectRoot nowhere{"/nonexistent/qm-project", "0"};
  // "a/../b" is refused although it would collapse to "b" inside the project: a ".." component is
  // enough. The explicit length 3 keeps the NUL byte, since a plain literal would end at "a", an
  // ordinary name.
  for (const std::string& path :
       std::vector<std::string>{"..", "a/../b", "/etc", "\\x", "C:x", "C:\\x",
                                std::string("a\0b", 3), "src\\..\\x", "z:", "./.."}) {
    EXPECT_EQ(join_project_relative_path(nowhere, path).error(), kOutside) << path;
    EXPECT_EQ(resolve_project_path(nowhere, path).error(), kOutside) << path;
  }
}

TEST_F(ProjectPaths, ResolvesInsideTheProject) {
  const std::string& root = project_.root;
  struct Case {
    std::string path;
    std::string expected;
  };
  // An empty `expected` stands for not found. The link row shows that the answer is the real
  // location, not the route: "lib_link/main.rs" comes back as "/src/lib/main.rs" below the root.
  for (const Case& c : std::vector<Case>{{"", root},
                                         {".", root},
                                         {"./src", root + "/src"},
                                         {"src/lib", root + "/src/lib"},
                                         {"src\\lib", root + "/src/lib"},
                                         {"src/lib/", root + "/src/lib"},
                                         {"lib_link/main.rs", root + "/src/lib/main.rs"},
                                         {"1:x", ""}}) {
    auto resolved = resolve_project_path(project_, c.path);
    if (c.expected.empty()) {
      EXPECT_EQ(resolved.error(), kNotFound) << c.path;  // a digit and a colon are a plain name
    } else {
      // A failed resolve turns into "?", which equals no expected path, so the mismatch is
      // reported together with the case.
      EXPECT_EQ(resolved.value_or("?"), c.expected) << c.path;
    }
  }
  // The join alone already turns the backslash into a slash.
  EXPECT_EQ(join_project_relative_path(project_, "src\\lib").value(), root + "/src/lib");
}

// These paths look harmless as text, so the verdict has to come from what is found on disk.
TEST_F(ProjectPaths, RefusesWhatLeavesTheProjectOnDisk) {
  EXPECT_EQ(resolve_project_path(project_, "missing.txt").error(), kNotFound);
  EXPECT_EQ(resolve_project_path(project_, "etc_link").error(), kOutside);
  EXPECT_EQ(resolve_project_path(project_, "etc_link/passwd").error(), kOutside);
  EXPECT_EQ(resolve_project_path(project_, "sibling").error(), kOutside);  // /p/proj2 by /p/proj
  // Two hops: "chain" leads to "etc_link", which leads to /etc. The final target decides, not the
  // first link, which lies inside the project.
  make_symlink("etc_link", project_.root + "/chain");
  EXPECT_EQ(resolve_project_path(project_, "chain").error(), kOutside);
  // The two links point at each other, so following them never ends in a file. That failure is
  // neither a missing path nor a denied one and lands in the general I/O error.
  make_symlink("loop_b", project_.root + "/loop_a");
  make_symlink("loop_a", project_.root + "/loop_b");
  EXPECT_EQ(resolve_project_path(project_, "loop_a").error(), kIoFailed);
  // The link itself exists but its target does not, which counts as not found rather than outside.
  make_symlink("nowhere", project_.root + "/dangling");
  EXPECT_EQ(resolve_project_path(project_, "dangling").error(), kNotFound);
}

// The resolver takes its canonicalising function as a parameter, and the test uses that to change
// the disk between two calls. Even "src/lib", which lies inside the project, is refused, so it is
// not enough for the second answer to be inside: it must agree with the first.
TEST_F(ProjectPaths, ALinkSwappedBetweenTheTwoCanonicalisationsIsRefused) {
  const std::string link = project_.root + "/moving";
  make_symlink("src", link);
  for (const std::string& second_target : {std::string("/etc"), std::string("src/lib")}) {
    int calls = 0;
    auto swap_after_first = [&](std::string_view path) {
      // Computed before the swap, so the first call still reports "src" and only later calls see
      // the new target.
      auto result = canonical_path(path);
      if (++calls == 1) {
        ::unlink(link.c_str());
        make_symlink(second_target, link);
      }
      return result;
    };
    EXPECT_EQ(resolve_project_path_with(project_, "moving", swap_after_first).error(), kOutside)
        << second_target;
    ::unlink(link.c_str());
    // Points the link back at "src" for the next target. The name has to be unlinked first,
    // because symlink fails on an existing one.
    make_symlink("src", link);
  }
}

TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/p/proj", "/p/proj"));
  EXPECT_TRUE(path_within("/p/proj/x", "/p/proj"));
  // A bare prefix test would accept this one: "/p/proj" is followed by "2", not by a slash or the
  // end.
  EXPECT_FALSE(path_within("/p/proj2", "/p/proj"));
  EXPECT_FALSE(path_within("/p/proj", "/p/pro"));
  EXPECT_FALSE(path_within("/p", "/p/proj"));
  // The root "/" already ends in a slash, so the character after it is "a". A rule that asks for a
  // slash after the prefix needs this case handled apart.
  EXPECT_TRUE(path_within("/anything", "/"));
}

TEST(IoErrors, MapGitSpawnFailures) {
  EXPECT_EQ(map_git_spawn_error(std::make_error_code(std::errc::no_such_file_or_directory)),
            (WorkspaceError{WorkspaceErrorCode::kGitNotInstalled, "git is not installed", false}));
  EXPECT_EQ(map_git_spawn_error(std::make_error_code(std::errc::permission_denied)), kDenied);
  // Running out of descriptors says nothing about git being installed, so it stays a general I/O
  // failure.
  EXPECT_EQ(map_git_spawn_error(base::Error::from_errno(EMFILE)), kIoFailed);
  // The errno sits below a context text and must still be found. Only the code is compared here.
  EXPECT_EQ(map_git_spawn_error(base::Error("spawn", base::Error::from_errno(ENOENT))).code,
            WorkspaceErrorCode::kGitNotInstalled);
}

TEST(SlashPathText, ReplacesBackslashesAndInvalidBytes) {
  EXPECT_EQ(slash_path_text("src/lib/main.rs"), "src/lib/main.rs");
  EXPECT_EQ(slash_path_text("src\\lib\\main.rs"), "src/lib/main.rs");
  // Each bad byte becomes its own U+FFFD, three bytes long: FF never occurs in UTF-8, and 80 is a
  // continuation byte with no lead before it.
  EXPECT_EQ(slash_path_text("a\xFF/\x80z"), "a\xEF\xBF\xBD/\xEF\xBF\xBDz");
  // Doubled and trailing slashes stay; the function does not normalise the path.
  EXPECT_EQ(slash_path_text("//x/"), "//x/");
}

// --- Project root and id ---

std::string sha256sum_prefix(const std::string& text) {
  // `printf %s` adds no newline, which would change the digest. The cut keeps the first 32 of its
  // 64 hex digits, the length of a project id.
  return command_output("printf %s " + shell_quote(text) + " | sha256sum").substr(0, 32);
}

TEST(ProjectId, KnownValues) {
  // The first half of the well-known SHA-256 digest of "abc".
  EXPECT_EQ(project_id_of_path("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(project_id_of_path("\\\\?\\C:\\work\\demo"), "fc48ddbd53684be088b72c6a35cfd4bc");
  // The id depends on the exact text: the "\\?\" prefix is not stripped before hashing.
  EXPECT_NE(project_id_of_path("C:\\work\\demo"), project_id_of_path("\\\\?\\C:\\work\\demo"));
  // Invalid UTF-8 hashes as U+FFFD.
  EXPECT_EQ(project_id_of_path("/p/\xFF"), project_id_of_path("/p/\xEF\xBF\xBD"));
}

TEST_F(ProjectPaths, RootIsTheRealPathAndItsIdIsItsSha256) {
  // The cut to the root's length drops the newline that realpath prints.
  EXPECT_EQ(
      project_.root,
      command_output("realpath " + shell_quote(base_ + "/proj")).substr(0, project_.root.size()));
  EXPECT_EQ(project_.project_id, sha256sum_prefix(project_.root));
  EXPECT_EQ(project_.project_id.size(), 32u);
  make_symlink(base_ + "/proj", base_ + "/proj_link");
  // A trailing slash, "..", a link and "." are four routes to one directory, so root and id must
  // both come out the same.
  for (const std::string& route : {base_ + "/proj/", base_ + "/proj/src/..", base_ + "/proj_link",
                                   base_ + "/proj2/../proj/./"}) {
    // A failed resolve becomes an empty ProjectRoot, which differs from `project_` and so fails
    // the comparison.
    EXPECT_EQ(resolve_project_root(route).value_or(ProjectRoot{}), project_) << route;
  }
}

TEST_F(ProjectPaths, NonUtf8DirectoryNameHashesTheReplacementCharacter) {
  const std::string odd = base_ + "/odd\xFF";
  make_directory(odd);
  const ProjectRoot project = project_at(odd);
  // Four bytes: "o", "d", "d" and FF.
  EXPECT_EQ(project.root.substr(project.root.size() - 4), "odd\xFF");  // the raw bytes are kept
  // The hashed text has three bytes, EF BF BD, where the directory name has one.
  EXPECT_EQ(project.project_id, sha256sum_prefix(base_ + "/odd\xEF\xBF\xBD"));
}

TEST_F(ProjectPaths, RootFailures) {
  EXPECT_EQ(resolve_project_root(base_ + "/proj/notes.txt").error(), kRootNotDirectory);
  EXPECT_EQ(resolve_project_root(base_ + "/proj/missing").error(), kNotFound);
  EXPECT_EQ(resolve_project_root("").error(), kNotFound);
  // The link is followed and its target judged, so a link to a file fails like the file itself.
  make_symlink(base_ + "/proj/notes.txt", base_ + "/file_link");
  EXPECT_EQ(resolve_project_root(base_ + "/file_link").error(), kRootNotDirectory);
  // Seven bytes: "/proj", a NUL and "x". Cut at the NUL, the path would name the existing project
  // and succeed; instead it is an I/O failure.
  EXPECT_EQ(resolve_project_root(base_ + std::string("/proj\0x", 7)).error(), kIoFailed);
}

TEST_F(ProjectPaths, PathsOverPathMaxAreIoFailures) {
  // 30 levels of 200-byte names: 6000 bytes, past PATH_MAX. mkdir -p and rm -rf manage such paths
  // by working relative to each level.
  const std::string level(200, 'n');
  // Comes to 4 + 30 * 201 = 6034 bytes relative to the root, while each single name stays within
  // the usual limit of 255.
  std::string deep = "deep";
  for (int i = 0; i < 30; ++i) deep += "/" + level;
  // "echo made" runs only when cd and mkdir both succeeded, so the output proves that the tree
  // exists. `deep` needs no quoting, as it holds only letters and slashes.
  ASSERT_EQ(
      command_output("cd " + shell_quote(project_.root) + " && mkdir -p " + deep + " && echo made"),
      "made\n");
  EXPECT_EQ(resolve_project_path(project_, deep).error(), kIoFailed);
  EXPECT_EQ(list_project_directory(project_, deep, 0, 10).error(), kIoFailed);
  // The search passes over what it cannot open and finds the rest.
  write_file(project_.root + "/top-n.txt");
  // The long names consist of "n" alone and do not contain "top-n", so one hit is expected.
  const auto found = search_project_files(project_, "top-n", 10);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->entries.size(), 1u);
  EXPECT_EQ(found->entries[0].path, "top-n.txt");
  // Best-effort clean-up.
  (void)command_output("rm -rf " + shell_quote(project_.root + "/deep"));
}

// Root ignores mode bits, so the permission cases run in a child that drops to nobody.
template <class Check>
void as_unprivileged_user(Check check) {
  // The change of user cannot be undone in the test process, so a child makes it and hands its
  // verdict back as the exit status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user is no longer root, setgid would be refused. Status 2
    // tells a failed drop from a failed check, which gives 1. A run that is not root keeps its own
    // user.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child exited by itself rather than by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProjectPaths, UnreadableDirectoriesArePermissionDenied) {
  // The child may run as another user and has to pass through the temp directory; otherwise a
  // denial would not come from "locked".
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
  make_directory(base_ + "/proj/locked");
  // Created before the lock, since a user other than root could not add it afterwards.
  make_directory(base_ + "/proj/locked/inner");
  ASSERT_EQ(::chmod((base_ + "/proj/locked").c_str(), 0), 0);
  // An expectation failing in the child would not reach the parent's results, so the checks form
  // one bool. Listing "locked" needs read permission and reaching "inner" needs search permission;
  // the project search is expected to succeed with one entry.
  as_unprivileged_user([&] {
    return list_project_directory(project_, "locked", 0, 10).error() == kDenied &&
           resolve_project_path(project_, "locked/inner").error() == kDenied &&
           resolve_project_root(base_ + "/proj/locked/inner").error() == kDenied &&
           search_project_files(project_, "locked", 10).value().entries.size() == 1;
  });
  // Without its mode back, a user other than root could not remove "inner".
  ASSERT_EQ(::chmod((base_ + "/proj/locked").c_str(), 0755), 0);
}

}  // namespace
}  // namespace quillmox::workspace
