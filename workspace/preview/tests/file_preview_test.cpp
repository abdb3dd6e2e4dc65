// The file preview over a tree of small fixtures: the order of its decisions, its size bounds,
// what it refuses to open, and a file that grows while it is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "platform/tests/temp_dir.hpp"
#include "protocol/msgpack/writer.hpp"
#include "workspace/preview/file_preview.hpp"
#include "workspace/tests/project_tree.hpp"

namespace quillmox::workspace {
namespace {

using platform::testing::TempDir;
using protocol::FilePreview;
using protocol::FilePreviewBinary;
using protocol::FilePreviewImage;
using protocol::FilePreviewText;
using protocol::FilePreviewTooLarge;
using protocol::ImageVariant;
using protocol::WorkspaceErrorCode;
using testing::make_directory;
using testing::project_at;
using testing::write_file;

// The cases below show what each number bounds: 524288 is the limit reported for text, 1048576 for
// images, and 67108864 for the large SQLite file.
const PreviewLimits kRelayLimits{524288, 1048576, 67108864};
// Only the text bound matters to the test that uses these: 5000000 bytes of Markdown fit under
// 8388608 but not under the 524288 above.
const PreviewLimits kDesktopMarkdownLimits{8388608, 20971520, 536870912};
// The explicit length keeps the terminating NUL as the sixteenth byte of the header. Built from
// the literal alone, the string would stop at fifteen.
const std::string kSqliteHeader("SQLite format 3\0", 16);

// SOI, then a baseline frame header of `width` by `height`.
std::string jpeg_header(std::uint16_t width, std::uint16_t height) {
  // None of these four bytes is NUL, so the literal arrives whole. The frame that follows starts
  // with 0x00 and has to be appended by length instead.
  std::string b = "\xFF\xD8\xFF\xC0";
  // The segment length is 0x0011, or 17, then come the precision and the two sizes, height first
  // and high byte first: 3000 is written as 0B B8 and 4000 as 0F A0.
  const unsigned char frame[] = {0x00,
                                 0x11,
                                 0x08,
                                 static_cast<unsigned char>(height >> 8),
                                 static_cast<unsigned char>(height),
                                 static_cast<unsigned char>(width >> 8),
                                 static_cast<unsigned char>(width)};
  b.append(reinterpret_cast<const char*>(frame), sizeof frame);
  // The frame declares 17 bytes and only 7 are written above, so the zeros supply the remaining 10
  // and some slack. The whole header comes to 75 bytes.
  b.append(64, '\0');
  return b;
}

// Writes `head`, then lets truncate() extend the file to `size`; the added part reads as zeros and
// need not take up disk space. A failed ASSERT here returns from this helper only, and the caller
// carries on.
void make_sparse_file(const std::string& path, std::string_view head, off_t size) {
  write_file(path, head);
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// Each test gets a fresh object and so a tree of its own, which lets a test add, lock or grow
// files without disturbing the others.
class FilePreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_directory(dir_ + "/sub");
    write_file(dir_ + "/empty.txt");
    write_file(dir_ + "/one.txt", "a");
    write_file(dir_ + "/two.txt", "ab");
    // This file and the next sit on either side of the relay text limit, so an off-by-one in the
    // comparison shows up.
    write_file(dir_ + "/at-limit.txt", std::string(524288, 'x'));
    write_file(dir_ + "/over-limit.txt", std::string(524289, 'x'));
    write_file(dir_ + "/big.txt", std::string(600000, 'x'));
    write_file(dir_ + "/README.md", "# Title\n");
    write_file(dir_ + "/long.md", std::string(5000000, 'm'));
    write_file(dir_ + "/bom.txt", "\xEF\xBB\xBFhello");
    // The length of 3 is needed to carry the embedded NUL; without it the file would hold just
    // "a".
    write_file(dir_ + "/nul.txt", std::string("a\0b", 3));
    // A lone 0xE9 is "é" in Latin-1 but an incomplete sequence in UTF-8, so these four bytes are
    // not valid UTF-8 text.
    write_file(dir_ + "/latin1.txt", "caf\xE9");
    write_file(dir_ + "/notes.DB", "plain words");
    write_file(dir_ + "/libfoo.a", "!<arch>\n");
    write_file(dir_ + "/.gitignore", "build/\n");
    write_file(dir_ + "/photo.JPG", jpeg_header(4000, 3000));
    write_file(dir_ + "/fake.png", "not an image");
    write_file(dir_ + "/empty.png");
    write_file(dir_ + "/data.txt", kSqliteHeader + std::string(100, '\0'));
    // The name says nothing about the format, so only the first sixteen bytes identify it. The
    // size lies above the largest relay limit.
    make_sparse_file(dir_ + "/huge.sqlite-file", kSqliteHeader, 70000000);
    make_sparse_file(dir_ + "/large.png", "", 1048577);
    project_ = project_at(dir_);
  }

  // The defaults give the relay limits and the original image, so a test spells out only what it
  // varies. Paths are relative to the project.
  WorkspaceResult<FilePreview> preview(std::string_view path, std::uint64_t max_bytes,
                                       const PreviewLimits& limits = kRelayLimits,
                                       ImageVariant variant = ImageVariant::kOriginal) {
    return preview_project_file(project_, path, max_bytes, variant, limits);
  }

  // Must stay declared before `dir_`, whose initialiser reads it; members are initialised in order
  // of declaration.
  TempDir temp_{"qm-preview"};
  std::string dir_ = temp_.path().string();
  ProjectRoot project_;
};

TEST_F(FilePreviewTest, TextWithinTheEffectiveLimit) {
  struct Case {
    const char* path;
    std::uint64_t max_bytes;
    FilePreview expected;
  };
  // The effective limit is the request, raised to at least 1 and lowered to the limit for the
  // kind. With 0, "a" still fits but "ab" is reported as 2 over 1; with 1000000, big.txt is
  // reported against 524288. Binary results depend on extension or content: notes.DB holds plain
  // words and is still binary. The SQLite file is measured against 67108864, not the 100 asked
  // for. Paths come back as given, "./" included.
  const Case cases[] = {
      {"empty.txt", 0, FilePreviewText{"empty.txt", "plain_text", "", false}},
      {"one.txt", 0, FilePreviewText{"one.txt", "plain_text", "a", false}},
      {"two.txt", 0, FilePreviewTooLarge{"two.txt", 2, 1}},
      {"two.txt", 2, FilePreviewText{"two.txt", "plain_text", "ab", false}},
      {"at-limit.txt", 524288,
       FilePreviewText{"at-limit.txt", "plain_text", std::string(524288, 'x'), false}},
      {"over-limit.txt", 4294967295u, FilePreviewTooLarge{"over-limit.txt", 524289, 524288}},
      {"big.txt", 1000000, FilePreviewTooLarge{"big.txt", 600000, 524288}},
      {"./README.md", 100, FilePreviewText{"./README.md", "markdown", "# Title\n", false}},
      {"bom.txt", 100, FilePreviewText{"bom.txt", "plain_text", "\xEF\xBB\xBFhello", false}},
      {".gitignore", 100, FilePreviewText{".gitignore", "config", "build/\n", false}},
      {"nul.txt", 100, FilePreviewBinary{"nul.txt", 3}},
      {"latin1.txt", 100, FilePreviewBinary{"latin1.txt", 4}},
      {"notes.DB", 100, FilePreviewBinary{"notes.DB", 11}},
      {"libfoo.a", 100, FilePreviewBinary{"libfoo.a", 8}},
      {"data.txt", 1000, FilePreviewBinary{"data.txt", 116}},
      {"huge.sqlite-file", 100, FilePreviewTooLarge{"huge.sqlite-file", 70000000, 67108864}},
      {"large.png", 4294967295u, FilePreviewTooLarge{"large.png", 1048577, 1048576}},
  };
  for (const Case& c : cases) {
    const auto got = preview(c.path, c.max_bytes);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message;
    // Comparing inside EXPECT_TRUE keeps a failure short: it names the path and the variant index
    // rather than printing contents of up to 524288 bytes.
    EXPECT_TRUE(*got == c.expected) << c.path << " gave kind " << got->index();
  }
}

TEST_F(FilePreviewTest, TheCallersLimitsAreTheOnesApplied) {
  // The request is 8388608 in both calls, so the different outcomes can only come from the limits
  // passed in.
  const auto desktop = preview("long.md", 8388608, kDesktopMarkdownLimits);
  ASSERT_TRUE(desktop.has_value());
  EXPECT_EQ(std::get<FilePreviewText>(*desktop).content.size(), 5000000u);
  const auto relay = preview("long.md", 8388608);
  ASSERT_TRUE(relay.has_value());
  EXPECT_EQ(std::get<FilePreviewTooLarge>(*relay),
            (FilePreviewTooLarge{"long.md", 5000000, 524288}));
}

TEST_F(FilePreviewTest, ImagesAreChosenByExtensionAndSentWhole) {
  const std::string jpeg = jpeg_header(4000, 3000);
  const std::vector<std::uint8_t> jpeg_bytes(jpeg.begin(), jpeg.end());
  struct Case {
    const char* path;
    ImageVariant variant;
    FilePreviewImage expected;
  };
  // The extension picks the MIME type whatever its case and whatever the file holds. Content
  // without a readable header gives dimensions of 0 by 0, and asking for a thumbnail of it returns
  // the original bytes.
  const Case cases[] = {
      {"photo.JPG",
       ImageVariant::kOriginal,
       {"photo.JPG", "image/jpeg", 4000, 3000, jpeg_bytes, false}},
      {"fake.png",
       ImageVariant::kThumbnail,
       {"fake.png",
        "image/png",
        0,
        0,
        {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'},
        false}},
      {"empty.png", ImageVariant::kThumbnail, {"empty.png", "image/png", 0, 0, {}, false}},
  };
  for (const Case& c : cases) {
    const auto got = preview(c.path, 4294967295u, kRelayLimits, c.variant);
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(std::get<FilePreviewImage>(*got), c.expected) << c.path;
  }
}

TEST_F(FilePreviewTest, AnEmptyImageCarriesAnEmptyByteString) {
  const auto got = preview("empty.png", 100);
  ASSERT_TRUE(got.has_value());
  std::vector<std::uint8_t> wire;
  protocol::msgpack::Writer w(wire);
  protocol::write_file_preview(w, *got);
  const std::string text(wire.begin(), wire.end());
  // In MessagePack 0xA5 opens a five-character string and 0x90 is an array of no elements, so the
  // key must be followed directly by an empty array. The literal is split because "b" is a hex
  // digit and would otherwise be taken into the \xA5 escape.
  EXPECT_NE(text.find("\xA5"
                      "bytes"
                      "\x90"),
            std::string::npos);
}

TEST_F(FilePreviewTest, WhatIsNotARegularFileIsRefused) {
  // A blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
  // preview that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  for (const char* path : {"", "sub", "pipe"}) {
    const auto got = preview(path, 100);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().code, WorkspaceErrorCode::kInvalidRequest) << path;
    EXPECT_EQ(got.error().message, "path is not a file") << path;
    EXPECT_FALSE(got.error().retryable);
  }
  const auto missing = preview("missing.txt", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, WorkspaceErrorCode::kNotFound);
  EXPECT_EQ(missing.error().message, "path was not found");
  // Nothing here creates this path, yet the expected code is not kNotFound: leaving the project is
  // reported ahead of absence.
  const auto outside = preview("../x", 100);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().code, WorkspaceErrorCode::kPathOutsideProject);
}

// One line per preview: the kind with its sizes, or the error's text.
std::string summary_of(const WorkspaceResult<FilePreview>& got) {
  // The error has to be ruled out first, because the lines after it dereference the result.
  if (!got) return "error " + got.error().message;
  if (const auto* binary = std::get_if<FilePreviewBinary>(&*got))
    return "binary " + std::to_string(binary->size);
  if (const auto* large = std::get_if<FilePreviewTooLarge>(&*got))
    return "too_large " + std::to_string(large->size) + "/" + std::to_string(large->limit);
  return "kind " + std::to_string(got->index());
}

// Mode 000 stops anyone but root, so as root the previews run in a child that has become nobody.
std::string previews_as_unprivileged(const ProjectRoot& project,
                                     const std::vector<std::string>& paths) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is changed before the user, since a process that has given up root may no longer
    // change its group. When the tests already run without root, neither call is made.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
    std::string lines;
    for (const std::string& path : paths) {
      lines += path + ": " +
               summary_of(preview_project_file(project, path, 4294967295u, ImageVariant::kOriginal,
                                               kRelayLimits)) +
               "\n";
    }
    // A short write counts as failure. The child then leaves through _exit, so it neither returns
    // into the test run nor runs the exit handlers inherited from the parent.
    const bool written =
        ::write(pipe_ends[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  // The parent has just closed its own write end. Had it stayed open, read() would never report
  // end of file and the loop below would not finish.
  std::string out;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_ends[0]);
  // Waiting comes after the pipe is drained, so a child blocked on a full pipe cannot deadlock
  // with its parent.
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed: " + out;
}

TEST_F(FilePreviewTest, AFileThatCannotBeOpenedIsClassifiedByItsNameFirst) {
  // The child may run as another user and needs search permission on the directory; otherwise the
  // lookups would fail there and not at the locked files.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  write_file(dir_ + "/locked.exe", std::string(100, 'x'));
  write_file(dir_ + "/locked.db", kSqliteHeader + std::string(100, '\0'));
  make_sparse_file(dir_ + "/locked-big.png", "", 2097152);
  write_file(dir_ + "/locked.png", "png");
  write_file(dir_ + "/locked.txt", "text");
  write_file(dir_ + "/locked.zip", "zip");
  write_file(dir_ + "/locked.7z", "7z");
  const std::vector<std::string> paths = {"locked.exe", "locked.db",  "locked-big.png",
                                          "locked.png", "locked.txt", "locked.zip",
                                          "locked.7z"};
  // The modes are dropped only after the contents are written, and they do not hide sizes, since
  // stat() needs no read permission on the file itself.
  for (const std::string& path : paths) ASSERT_EQ(::chmod((dir_ + "/" + path).c_str(), 0), 0);
  // The .exe and .db names settle the answer from name and size alone, 116 being the 16-byte
  // header plus 100. The larger PNG exceeds the image limit before it is opened. The others need
  // their contents and so report an error, with a wording of its own for .7z.
  EXPECT_EQ(previews_as_unprivileged(project_, paths),
            "locked.exe: binary 100\n"
            "locked.db: binary 116\n"
            "locked-big.png: too_large 2097152/1048576\n"
            "locked.png: error permission denied\n"
            "locked.txt: error permission denied\n"
            "locked.zip: error permission denied\n"
            "locked.7z: error archive could not be read\n");
}

TEST_F(FilePreviewTest, AFileGrownAfterItsSizeWasTakenIsNotReadPastTheLimit) {
  write_file(dir_ + "/growing.txt", std::string(100, 'g'));
  PreviewSeams seams;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
  // the 500 bytes are in the file before reading starts.
  seams.before_content_read = [&] {
    std::ofstream(dir_ + "/growing.txt", std::ios::app) << std::string(500, 'g');
  };
  const auto got = preview_project_file(project_, "growing.txt", 200, ImageVariant::kOriginal,
                                        kRelayLimits, seams);
  ASSERT_TRUE(got.has_value());
  // The file had 100 bytes when measured, which is under 200, and holds 600 when read. The result
  // reports the new size, not the stale one.
  EXPECT_EQ(std::get<FilePreviewTooLarge>(*got), (FilePreviewTooLarge{"growing.txt", 600, 200}));
}

}  // namespace
}  // namespace quillmox::workspace
