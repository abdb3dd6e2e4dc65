// The panel's listing and file preview through the headless host, and the flattening of every
// preview kind.
#include "desktop/panel/workspace_files.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/panel/tests/panel_fixture.hpp"
#include "platform/tests/run_program.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::desktop::panel {
namespace {

namespace fs = std::filesystem;
using testing::js;
using testing::PanelDesktop;

// Initialised before main runs, so it covers every test here. With the signal ignored, a write to
// a closed pipe or socket returns an error instead of ending the test process.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

class WorkspaceFiles : public ::testing::Test {
 protected:
  // dir_ is declared before root_, so the folder exists when canonical resolves it, which it
  // requires. The tests then use a root path free of symlinks.
  WorkspaceFiles() : root_(fs::canonical(dir_.path())), desktop_(platform::Environment()) {}

  // The temporary stream is closed at the end of its statement, so the bytes are written out
  // before the next request reads the file.
  void write(const std::string& relative, const std::string& bytes) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }
  // A file of `size` bytes of text without writing them all (a hole reads as NUL, so text files
  // get real bytes).
  void sized(const std::string& relative, std::uint64_t size, char fill) const {
    write(relative, std::string(size, fill));
  }
  std::string list(std::string_view path, std::uint64_t offset, std::uint64_t limit) {
    return desktop_.ok("list_workspace_entries", "{\"project\":" + js(root_.string()) +
                                                     ",\"relativePath\":" + js(path) +
                                                     ",\"offset\":" + std::to_string(offset) +
                                                     ",\"limit\":" + std::to_string(limit) + "}");
  }
  // Returns the whole answer instead of insisting on success, since several tests compare the
  // error text.
  shell::CallAnswer read(std::string_view path, std::uint64_t max_bytes) {
    return desktop_.call("read_workspace_file",
                         "{\"project\":" + js(root_.string()) + ",\"relativePath\":" + js(path) +
                             ",\"maxBytes\":" + std::to_string(max_bytes) + "}");
  }
  // The expected JSON, with its keys in the order the panel writes them. An empty mime stands for
  // null here.
  std::string dto(std::string_view kind, std::string_view content, std::string_view mime,
                  std::uint64_t size) {
    return "{\"kind\":" + js(kind) + ",\"content\":" + js(content) +
           ",\"mime_type\":" + (mime.empty() ? std::string("null") : js(mime)) +
           ",\"size_bytes\":" + std::to_string(size) + "}";
  }

  platform::testing::TempDir dir_{"qm-panel-files"};
  fs::path root_;
  PanelDesktop desktop_;
};

// Moves on by one character after each hit, so overlapping matches would count too; the needles
// used here cannot overlap.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

TEST_F(WorkspaceFiles, ListingPagesAreClampedAndCapped) {
  // Names run from f1000 to f2000, all with four digits, so text order is number order. With adir
  // that makes 1002 entries, more than the 1000 the listing stops at.
  for (int i = 0; i < 1001; ++i) write("many/f" + std::to_string(1000 + i) + ".txt", "x");
  fs::create_directories(root_ / "many" / "adir");
  // A limit of 0 is raised to 1, so the page holds one entry and not none.
  const std::string first = list("many", 0, 0);
  EXPECT_EQ(count_of(first, "\"name\""), 1u);
  EXPECT_NE(
      first.find(
          R"({"name":"adir","relative_path":"many/adir","is_dir":true,"size_bytes":0,"modified_unix_seconds":)"),
      std::string::npos)
      << first;
  EXPECT_TRUE(first.ends_with(R"(],"has_more":true,"capped":true})")) << first;
  // A limit of 250 is cut to 100.
  const std::string wide = list("many", 0, 250);
  EXPECT_EQ(count_of(wide, "\"name\""), 100u);
  EXPECT_NE(
      wide.find(
          R"({"name":"f1000.txt","relative_path":"many/f1000.txt","is_dir":false,"size_bytes":1,)"),
      std::string::npos);
  // The offset is cut to 1000, the end of the capped listing, so the page is empty and has no
  // successor, yet still says that the listing was capped.
  EXPECT_EQ(list("many", 5000, 5), R"({"entries":[],"has_more":false,"capped":true})");
  EXPECT_EQ(
      desktop_.error("list_workspace_entries",
                     R"({"project":"/nonexistent-qm","relativePath":"","offset":0,"limit":1})"),
      "path was not found");
  EXPECT_EQ(desktop_.error("list_workspace_entries",
                           "{\"project\":" + js(root_.string()) +
                               R"(,"relativePath":"../x","offset":0,"limit":1})"),
            "path is outside the current project");
}

TEST_F(WorkspaceFiles, PreviewLimitsByExtension) {
  write("small.txt", "abc");
  // The byte limit of 0 becomes 1, which the three bytes exceed. The answer is still a success
  // that carries the file's real size.
  EXPECT_EQ(read("small.txt", 0).text, dto("too_large", "", "", 3));
  sized("two.txt", 200, 'a');
  EXPECT_EQ(read("two.txt", 100).text, dto("too_large", "", "", 200));
  // 5000000 bytes is more than the plain text limit and within the Markdown one, so only README.md
  // is returned as text. The name .md has no extension and falls under the plain text limit.
  sized("README.md", 5000000, 'r');
  sized("notes.txt", 5000000, 'n');
  sized(".md", 5000000, 'm');
  const auto readme = read("README.md", 10000000);
  EXPECT_TRUE(readme.text.starts_with(R"({"kind":"text","content":"rrr)"));
  EXPECT_TRUE(readme.text.ends_with(R"(","mime_type":null,"size_bytes":5000000})"));
  EXPECT_EQ(read("notes.txt", 10000000).text, dto("too_large", "", "", 5000000));
  EXPECT_EQ(read(".md", 10000000).text, dto("too_large", "", "", 5000000));
  write("empty.txt", "");
  // An empty file is text with empty content, not a binary or an error.
  EXPECT_EQ(read("empty.txt", 50).text, dto("text", "", "", 0));
  EXPECT_EQ(read("missing.txt", 50).text, "path was not found");
  fs::create_directories(root_ / "adir");
  EXPECT_EQ(read("adir", 50).text, "path is not a file");
}

TEST_F(WorkspaceFiles, ImagesAreWholeDataUrlsUpToTwentyMebibytes) {
  std::string photo = "\xff\xd8\xff\xe0";
  // 7 and 256 share no factor, so the first 256 steps produce every byte value once. The file has
  // 304 bytes, one more than a multiple of three, so the base64 also ends in padding.
  for (int i = 0; i < 300; ++i) photo.push_back(static_cast<char>(i * 7));
  write("Photo.JPG", photo);
  // With -w0 the tool writes one unbroken line without a final newline, so its output can be
  // compared as it is.
  const auto reference =
      platform::testing::run_program("/usr/bin/base64", {"-w0", (root_ / "Photo.JPG").string()});
  ASSERT_EQ(reference.status, 0);
  // The byte limit of 1 has no effect on an image, and the extension is matched in spite of its
  // capitals.
  EXPECT_EQ(read("Photo.JPG", 1).text,
            dto("image", "data:image/jpeg;base64," + reference.out, "image/jpeg", photo.size()));
  {
    // The block closes the stream before the file is resized below.
    std::ofstream big(root_ / "big.png", std::ios::binary);
    big << "\x89PNG\r\n\x1a\n";
  }
  // One byte above 20 * 1024 * 1024 = 20971520. Extending the file fills it with zeros, so no
  // large buffer is needed.
  fs::resize_file(root_ / "big.png", 20971521);
  EXPECT_EQ(read("big.png", 1).text, dto("too_large", "", "", 20971521));
}

// The panel's limits reach the archive and database previews: both are listed, whatever the
// page's byte limit, and flattened into the panel's lines.
TEST_F(WorkspaceFiles, ArchivesAndDatabasesAreListed) {
  // The name ending in a slash makes a folder entry in the archive.
  const auto zipped = platform::testing::run_program(
      "/usr/bin/python3", {"-c",
                           "import sys, zipfile\n"
                           "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                           "    z.writestr('a.txt', 'abc')\n"
                           "    z.writestr('docs/', '')\n",
                           (root_ / "bundle.JAR").string()});
  ASSERT_EQ(zipped.status, 0) << zipped.err;
  // An archive is reported with size 0, whatever the file's size on disk.
  EXPECT_EQ(read("bundle.JAR", 1).text, dto("archive", "3 B\ta.txt\nDIR\tdocs/", "zip", 0));
  // The file is listed as a database although its extension is .data. The id column is declared
  // only as PRIMARY KEY, yet the listing also shows it as NOT NULL.
  const auto made = platform::testing::run_program(
      "/usr/bin/sqlite3", {(root_ / "app.data").string(),
                           "CREATE TABLE users(id INTEGER PRIMARY KEY, email TEXT NOT NULL);"
                           "CREATE INDEX by_email ON users(email);"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(read("app.data", 1).text,
            dto("database",
                "TABLE  users\n  id  INTEGER  PRIMARY KEY NOT NULL\n  email  TEXT  NOT NULL\n\n"
                "INDEX  by_email ON users",
                "sqlite", fs::file_size(root_ / "app.data")));
  write("broken.zip", "not a zip");
  // A broken archive is an error, not a binary preview.
  EXPECT_EQ(read("broken.zip", 100).text, "archive could not be read");
}

TEST(PagePathExtension, Table) {
  // Covers capitals, both separators, names that only start with a dot, an extension that is not
  // valid UTF-8 and a dot that belongs to a folder.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"a/Photo.JPG", "jpg"},  {".gitignore", std::nullopt}, {".md", std::nullopt},
      {"x.tar.GZ", "gz"},      {"dir\\y.Md", "md"},          {"..", std::nullopt},
      {"noext", std::nullopt}, {"a.\xff", std::nullopt},     {"a.d/b", std::nullopt},
  };
  for (const auto& [path, extension] : cases)
    EXPECT_EQ(page_path_extension(path), extension) << path;
}

TEST(FlattenFilePreview, ArchiveAndDatabaseListings) {
  protocol::FilePreviewArchive archive{"a.zip", "zip", {}, true};
  archive.entries.push_back({"src/", true, 0, std::nullopt});
  // One folder and 49 files make 50 entries, the last being f48.c.
  for (int i = 0; i < 49; ++i)
    archive.entries.push_back({"src/f" + std::to_string(i) + ".c", false, 1532, 7});
  const FilePreviewDto listed = flatten_file_preview(archive);
  EXPECT_EQ(listed.kind, "archive");
  EXPECT_EQ(listed.mime_type, "zip");
  EXPECT_EQ(listed.size_bytes, 0u);
  EXPECT_TRUE(listed.content.starts_with("DIR\tsrc/\n1532 B\tsrc/f0.c\n"));
  EXPECT_TRUE(listed.content.ends_with("1532 B\tsrc/f48.c\n\u2026 Showing the first 50 items"));
  // 50 entries and the closing notice are 51 lines, joined by 50 line breaks with none at the end.
  EXPECT_EQ(count_of(listed.content, "\n"), 50u);

  protocol::FilePreviewDatabase database{"d.db", "sqlite", 8192, {}, false};
  // The columns cover a key with both flags, a lone NOT NULL, and a nullable column without a
  // declared type, which is shown as ANY.
  database.objects.push_back({"users",
                              "table",
                              std::nullopt,
                              {{"id", "INTEGER", false, true},
                               {"email", "TEXT", false, false},
                               {"note", "", true, false}}});
  database.objects.push_back({"active", "view", std::nullopt, {{"id", "INTEGER", true, false}}});
  database.objects.push_back({"idx_user_email", "index", "users", {}});
  EXPECT_EQ(flatten_file_preview(database),
            (FilePreviewDto{"database",
                            "TABLE  users\n  id  INTEGER  PRIMARY KEY NOT NULL\n  email  TEXT  NOT "
                            "NULL\n  note  ANY\n\nVIEW  active\n  id  INTEGER\n\nINDEX  "
                            "idx_user_email ON users",
                            "sqlite", 8192}));
  // The blank line after the last object now stays, since the notice follows it; without the
  // notice it is trimmed away.
  database.has_more = true;
  EXPECT_TRUE(flatten_file_preview(database).content.ends_with(
      "ON users\n\n\u2026 Showing the first 50 objects"));
  EXPECT_EQ(flatten_file_preview(protocol::FilePreviewDatabase{"e.db", "sqlite", 4096, {}, false}),
            (FilePreviewDto{"database", "", "sqlite", 4096}));
  EXPECT_EQ(flatten_file_preview(protocol::FilePreviewBinary{"b", 9}),
            (FilePreviewDto{"binary", "", std::nullopt, 9}));
}

}  // namespace
}  // namespace quillmox::desktop::panel
