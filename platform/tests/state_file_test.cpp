// The state-file writer: whole files after a kill, no strays after the next write, links never
// followed, modes, and a full disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <fstream>

#include "platform/files.hpp"
#include "platform/tests/kill_loop.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Truncates and writes in place, bypassing the writer under test, so a test can set up starting
// files and strays with plain names. The stream is a temporary, so the bytes are flushed and the
// file closed when the statement ends.
void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. A missing path gives
// 0, which fails every comparison with the modes expected here.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The temporary siblings of any file in `dir`.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (parse_temporary_sibling(entry.path().filename().string()))
      out.push_back(entry.path().filename());
  }
  return out;
}

// A process id no process has now: a child that has been reaped.
pid_t dead_pid() {
  // The child leaves through _exit, which skips the exit handlers and stream buffers it inherited
  // from the test process. Reaping it matters: an unreaped zombie would still hold its process id.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(StateFile, TemporaryNamesTakenApart) {
  struct Case {
    const char* entry;
    std::optional<std::string> target;
    pid_t writer;
  };
  // The target is what stands between the leading dot and the last marker. In
  // `.a.tmp-1-2.tmp-42-0` the last marker is `.tmp-42-0`, so the target is `a.tmp-1-2` and the
  // writer 42, although the target itself looks like a temporary's tail.
  const Case cases[] = {
      {".config.json.tmp-42-7", "config.json", 42},
      {".config.json.tmp.42.7.0a1b2c3d", "config.json", 42},  // written by earlier versions
      {".a.tmp-1-2.tmp-42-0", "a.tmp-1-2", 42},
      {"config.json.tmp-42-7", std::nullopt, 0},  // not hidden
      {".config.json.tmp-42", std::nullopt, 0},
      {".config.json.tmp-42-", std::nullopt, 0},
      {".config.json.tmp-x-1", std::nullopt, 0},
      {".config.json.tmp-42.1", std::nullopt, 0},
      {".tmp-42-1", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto parsed = parse_temporary_sibling(c.entry);
    ASSERT_EQ(parsed.has_value(), c.target.has_value());
    // The assertion above has shown that both sides agree on having a value, so past this line the
    // expected target can be dereferenced.
    if (!parsed) continue;
    EXPECT_EQ(parsed->target, *c.target);
    EXPECT_EQ(parsed->writer, c.writer);
  }
}

TEST(StateFile, StaleTemporariesGoWithTheNextWriteOfTheirFile) {
  TempDir dir("qm-state");
  const std::string dead = std::to_string(dead_pid());
  const std::string alive = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool kept;
  };
  // A sibling goes when its writer is dead or when it is too old, even if its writer still runs.
  // Both name forms are covered. The live writer is this test process itself, which is certain to
  // exist during the write.
  const Case cases[] = {
      {".t.json.tmp-" + dead + "-0", false},
      {".t.json.tmp." + dead + ".3.0a0b0c0d", false},
      {".t.json.tmp-" + alive + "-900", true},   // a write going on now
      {".t.json.tmp-" + alive + "-901", false},  // aged past a minute below
      {".other.json.tmp-" + dead + "-0", true},  // another file's, left to its writer
      {".t.json.backup", true},
  };
  for (const Case& c : cases) write(dir.path() / c.name, "secret copy");
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  // Has to follow the loop that creates the files, since writing sets the modification time to
  // now. At two minutes old, `-901` differs from `-900` in age alone.
  fs::last_write_time(dir.path() / (".t.json.tmp-" + alive + "-901"), old);
  // The cleanup is a side effect of this call; nothing else in the test removes files before the
  // checks.
  ASSERT_TRUE(replace_file_atomically((dir.path() / "t.json").string(), "new"));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), c.kept) << c.name;
  EXPECT_EQ(read_file(dir.path() / "t.json"), "new");
}

TEST(StateFile, ALinkInAStrangersDirectoryIsReplacedNeverFollowed) {
  TempDir dir("qm-state");
  const fs::path outside = dir.path() / "outside.txt";
  const std::string outside_bytes = "the user's own file\n";
  write(outside, outside_bytes);
  ::chmod(outside.c_str(), 0644);
  const fs::path quillmox = dir.path() / "project" / ".quillmox";
  fs::create_directories(quillmox);
  fs::create_symlink(outside, quillmox / "session_shell.json");
  ASSERT_TRUE(
      replace_file_without_links((quillmox / "session_shell.json").string(), "private", 0600));
  // Following the link could show in two ways: the outside file would hold "private", or its mode
  // would drop from 0644 to 0600. Both are checked, then the link's place must hold a regular file
  // with the new bytes.
  EXPECT_EQ(read_file(outside), outside_bytes);
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_FALSE(fs::is_symlink(quillmox / "session_shell.json"));
  EXPECT_EQ(read_file(quillmox / "session_shell.json"), "private");
  EXPECT_EQ(mode_of(quillmox / "session_shell.json"), 0600u);
  EXPECT_TRUE(temporaries(quillmox).empty());
}

// Here the link is the directory that holds the file, not the file itself. The write must fail
// with a message naming that directory, and nothing may appear behind the link.
TEST(StateFile, ALinkedOrFileDirectoryIsRefused) {
  TempDir dir("qm-state");
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(dir.path() / "linked");
  fs::create_directory_symlink(elsewhere, dir.path() / "linked" / ".quillmox");
  const std::string through_link = (dir.path() / "linked" / ".quillmox" / "cli.log").string();
  auto refused = replace_file_without_links(through_link, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), (dir.path() / "linked" / ".quillmox").string() +
                                           " is a symbolic link, which is not followed");
  // An empty directory shows that not even a temporary was created through the link before the
  // refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::create_directories(dir.path() / "plain");
  write(dir.path() / "plain" / ".quillmox", "a file");
  // A regular file in the directory's place is a different failure from a link, reported with the
  // system's own code.
  EXPECT_EQ(
      open_directory_of((dir.path() / "plain" / ".quillmox" / "x").string()).error().os_code(),
      ENOTDIR);
  // A missing directory is made; the one above it must exist.
  EXPECT_TRUE(replace_file_without_links((dir.path() / "fresh" / "x").string(), "made"));
  EXPECT_EQ(read_file(dir.path() / "fresh" / "x"), "made");
  // Two levels are missing here, `no` and `such`. One level is made on demand, as with `fresh`
  // above, so this write fails.
  EXPECT_FALSE(replace_file_without_links((dir.path() / "no" / "such" / "x").string(), "x"));
}

TEST(StateFile, ModesKeptOrReset) {
  TempDir dir("qm-state");
  // The umask belongs to the whole process, so the old one is put back after the loop. With 077 a
  // new file asked for as 0644 ends as 0644 & ~077 = 0600. The chmod in the loop ignores the
  // umask, which lets a starting file have 0644.
  const mode_t old_umask = ::umask(077);
  struct Case {
    const char* name;
    std::optional<unsigned> before;
    unsigned mode;
    ExistingMode existing;
    unsigned after;
  };
  // With kReset the requested mode replaces the one on disk. With kKeep an existing file's mode
  // wins, whether wider or narrower than requested, and the requested mode counts just for a file
  // that did not exist.
  const Case cases[] = {
      {"secret", 0644, 0600, ExistingMode::kReset, 0600},
      {"kept", 0644, 0600, ExistingMode::kKeep, 0644},  // wider than the umask lets a new file be
      {"narrow", 0400, 0600, ExistingMode::kKeep, 0400},
      {"new", std::nullopt, 0600, ExistingMode::kKeep, 0600},
      {"new-wide", std::nullopt, 0644, ExistingMode::kKeep, 0600},  // the umask applies
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    if (c.before) {
      write(file, "old");
      ::chmod(file.c_str(), *c.before);
    }
    ASSERT_TRUE(replace_file_atomically(file.string(), "new", c.mode, c.existing));
    EXPECT_EQ(mode_of(file), c.after);
    EXPECT_EQ(read_file(file), "new");
  }
  ::umask(old_umask);
}

TEST(StateFile, AFileAboveTheCapIsRefusedUnread) {
  TempDir dir("qm-state");
  write(dir.path() / "f", std::string(1000, 'x'));
  // The cap is inclusive: 1000 bytes pass a cap of 1000, while a cap of 999 fails with EFBIG and
  // returns no shortened content.
  EXPECT_EQ(read_whole_file((dir.path() / "f").string(), 1000)->value().size(), 1000u);
  auto over = read_whole_file((dir.path() / "f").string(), 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().os_code(), EFBIG);
}

TEST(StateFile, AFullDiskKeepsTheOldFile) {
  TempDir dir("qm-state");
  // The mount point lies inside the temporary directory, so it has to be unmounted before that
  // directory is removed: a directory with a file system mounted on it cannot be deleted.
  const fs::path mount_point = dir.path() / "small";
  fs::create_directories(mount_point);
  // Mounting needs privileges an ordinary test run often lacks, so a refusal skips the test
  // instead of failing it.
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
  const fs::path file = mount_point / "tool_status.json";
  const std::string old_bytes = "{\"tools\": []}\n";
  write(file, old_bytes);
  // 256 KiB cannot fit in a 64 KiB file system, so the write runs out of space partway. The old
  // file must survive, and the unfinished temporary must be gone at once, without waiting for a
  // later write.
  auto full = replace_file_atomically(file.string(), std::string(256 * 1024, 'x'), 0644);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().os_code(), ENOSPC);
  EXPECT_EQ(read_file(file), old_bytes);
  EXPECT_TRUE(temporaries(mount_point).empty());
  ::umount2(mount_point.c_str(), MNT_DETACH);
}

// Version `n` of the file the child writes: a first line with the number, then a body whose
// length and bytes follow from it, so a torn file shows.
std::string version_text(int n) {
  // Version 7 has a body of 8192 + 0 bytes of 'h', version 8 one of 8192 + 1500 = 9692 bytes of
  // 'i'. Neighbouring versions thus differ in both length and letter, and a mix of two cannot
  // match either.
  return std::to_string(n) + "\n" +
         std::string(8192 + (n % 7) * 1500, static_cast<char>('a' + n % 26)) + "\nend\n";
}

// Rebuilds the complete text from the number in the first line and compares all of it. An empty or
// missing file has no newline and fails; a first line that is not a number is read as 0 and fails
// against version 0.
bool is_whole_version(const std::string& text) {
  const auto line_end = text.find('\n');
  if (line_end == std::string::npos) return false;
  return text == version_text(std::atoi(text.substr(0, line_end).c_str()));
}

// The writer child of the kill loop below.
TEST(StateFileWriterChild, Writes) {
  const auto role = testing::writer_child_role();
  if (!role) GTEST_SKIP() << "runs only as the child of a kill loop";
  // There is no way out on success: the loop writes until the kill comes, which can land at any
  // point of a replacement.
  for (int n = 1;; ++n) {
    if (!replace_file_atomically(*role + "/state.json", version_text(n))) ::_exit(2);
    // Reached once the replacement has returned success, so a report stands for a finished write.
    testing::report_write();
  }
}

TEST(StateFileKill, OldOrNewAndNoStrayAfterTheNextWrite) {
  TempDir dir("qm-state");
  const fs::path file = dir.path() / "state.json";
  // Puts a whole version in place before the first child starts, so a kill that comes before the
  // child's first write still finds a valid file.
  ASSERT_TRUE(replace_file_atomically(file.string(), version_text(0)));
  int strays = 0;
  // The assertion inside the callback returns from the callback alone, not from the test.
  testing::run_kill_loop("StateFileWriterChild.Writes", dir.path().string(), 200, [&](int) {
    ASSERT_TRUE(is_whole_version(read_file(file)));
    EXPECT_EQ(mode_of(file), 0600u);
    // Strays are counted and not forbidden here, because a killed writer has no chance to remove
    // its temporary. The write after the loop must clear them.
    strays += static_cast<int>(temporaries(dir.path()).size());
  });
  std::cout << "temporary files left by 200 kills, each until the next write: " << strays << "\n";
  ASSERT_TRUE(replace_file_atomically(file.string(), version_text(7)));
  EXPECT_EQ(read_file(file), version_text(7));
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

}  // namespace
}  // namespace quillmox::platform
