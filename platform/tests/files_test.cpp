/*
 * Checks reading, directory creation, atomic replacement and locking of files against a real file
 * system, and the source of random bytes. Each file test works in its own fresh directory, which
 * is removed afterwards. Several tests list that directory at the end, because a leftover
 * temporary file would show up there as an extra name.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace quillmox::platform {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qm-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static void write(const std::string& p, const std::string& data) { std::ofstream(p) << data; }
  // Sorted, because directory iteration has no fixed order and the tests compare whole lists.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

using Files = TempDir;

TEST_F(Files, ReadTellsMissingFromFailure) {
  write(path("f"), "data");
  // The result has two layers: the outer one tells whether reading failed, the inner one whether
  // the file exists.
  EXPECT_EQ(**read_whole_file(path("f")), "data");
  EXPECT_FALSE(*read_whole_file(path("none")));
  // A missing parent directory counts as a missing file, but a plain file in a directory's place,
  // as in f/x below, is a failure with ENOTDIR.
  EXPECT_FALSE(*read_whole_file(path("no/dir/f")));
  auto dir = read_whole_file(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().os_code(), EISDIR);
  auto under_file = read_whole_file(path("f/x"));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().os_code(), ENOTDIR);
}

TEST_F(Files, CreateDirectories) {
  EXPECT_TRUE(create_directories(path("a/b/c")));
  EXPECT_TRUE(create_directories(path("a/b/c")));
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  write(path("f"), "");
  EXPECT_FALSE(create_directories(path("f/x")));
  EXPECT_EQ(parent_directory("a/b/c.json"), "a/b");
  // A file in the root has an empty parent, which differs from a bare name, which has none.
  EXPECT_EQ(parent_directory("/c.json"), "");
  EXPECT_FALSE(parent_directory("c.json"));
}

TEST_F(Files, ReplaceIsWholeAndPrivate) {
  write(path("t"), "old");
  ASSERT_TRUE(replace_file_atomically(path("t"), "new content"));
  EXPECT_EQ(**read_whole_file(path("t")), "new content");
  struct stat st;
  ASSERT_EQ(stat(path("t").c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read and write, whatever mode the old
  // file had.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(replace_file_atomically(path("fresh"), ""));
  EXPECT_EQ(names(), (std::vector<std::string>{"fresh", "t"}));
}

TEST_F(Files, ReplaceFollowsASymlinkAndKeepsIt) {
  write(path("real"), "old");
  // The link's target is relative, so it must be resolved from the link's directory and not from
  // the working directory.
  fs::create_symlink("real", path("link"));
  ASSERT_TRUE(replace_file_atomically(path("link"), "new"));
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(**read_whole_file(path("real")), "new");
}

TEST_F(Files, FailedReplaceLeavesNoTemporaryFile) {
  fs::create_directory(path("d"));
  write(path("d/keep"), "x");
  auto r = replace_file_atomically(path("d"), "new");  // a directory cannot be renamed over
  ASSERT_FALSE(r);
  EXPECT_EQ(names(), (std::vector<std::string>{"d"}));
  EXPECT_FALSE(replace_file_atomically(path("missing/t"), "x"));
  EXPECT_EQ(names(), (std::vector<std::string>{"d"}));
}

TEST_F(Files, LockIsExclusiveAcrossOpenFiles) {
  auto lock = FileLock::acquire(path("x.lock"));
  ASSERT_TRUE(lock);
  // flock locks belong to the open file: a second open of the same file cannot take it now.
  const int fd = open(path("x.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  { FileLock moved = std::move(*lock); }
  // The lock went with the moved object, which has ended. The moved-from one is still alive here
  // and must hold nothing.
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
  EXPECT_FALSE(FileLock::acquire(path("no/dir/x.lock")));
}

TEST(Random, FillsAndFallsBack) {
  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  // Two equal fills of 32 random bytes are too unlikely to matter, so equality means that the
  // buffers were not filled.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_TRUE(detail::fill_random_from(a, false, "/dev/urandom"));
  auto none = detail::fill_random_from(a, false, "/nonexistent/urandom");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no random bytes available");
  auto empty = detail::fill_random_from(a, false, "/dev/null");  // EOF before 32 bytes
  EXPECT_FALSE(empty);
}

}  // namespace
}  // namespace quillmox::platform
