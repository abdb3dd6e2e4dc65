// Archive previews over fixtures written by python3's zipfile, tarfile and gzip, GNU tar, zip and
// bsdtar, checked against the listings of unzip, tar, gzip and bsdtar where they tell the same.
#include "workspace/preview/archive_preview.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <variant>

#include "platform/tests/temp_dir.hpp"
#include "workspace/preview/tests/preview_fixtures.hpp"
#include "workspace/preview/zip_listing.hpp"
#include "workspace/tests/project_tree.hpp"

namespace quillmox::workspace::preview {
namespace {

using protocol::ArchiveEntry;
using protocol::FilePreviewArchive;
using protocol::FilePreviewTooLarge;
using protocol::WorkspaceErrorCode;
using testing::preview_of;

// Must equal STAMP in the script below, which the expected times are compared with.
constexpr std::uint64_t kStamp = 1700000000;

// Every fixture of this file, written once.
constexpr const char* kFixtures = R"PY(
import gzip, io, os, struct, subprocess, sys, tarfile, zipfile, zlib
d = sys.argv[1]
os.chdir(d)
STAMP = 1700000000

def zip_of(name, members, **kw):
    with zipfile.ZipFile(name, 'w', **kw) as z:
        for m in members:
            if isinstance(m, zipfile.ZipInfo):
                z.writestr(m, b'x')
            else:
                z.writestr(m[0], m[1])

zip_of('z51.zip', [('f%02d' % i, b'x') for i in range(51)])
zip_of('z50.zip', [('f%02d' % i, b'x' * i) for i in range(50)])
zip_of('evil.zip', [('../evil.txt', b'e')] + [('n%02d' % i, b'x') for i in range(50)])
zip_of('names.zip', [(n, b'n') for n in ['/etc/passwd', 'C:\\x.txt', 'a\\..\\b', 'dir\\file.txt',
                                         './src/a.rs', 'docs/', 'win\\', '././b.txt']])
import warnings
warnings.simplefilter('ignore')
zip_of('dup.zip', [('a.txt', b'abc'), ('b.txt', b'b'), ('a.txt', b'0123456789')])
zip_of('dates.zip', [zipfile.ZipInfo('feb30.txt', (2024, 2, 30, 0, 0, 0)),
                     zipfile.ZipInfo('start.txt', (1980, 1, 1, 0, 0, 0)),
                     zipfile.ZipInfo('leap.txt', (2024, 2, 29, 23, 59, 59))])
with open('plain.txt', 'w') as f:
    f.write('hello\n')
subprocess.run(['zip', '-q', '-fz', 'z64.zip', 'plain.txt'], check=True)
subprocess.run(['zip', '-q', '-P', 'secret', 'locked.zip', 'plain.txt'], check=True)
zip_of('cp437.zip', [('cafX.txt', b'c')])
data = open('cp437.zip', 'rb').read().replace(b'cafX.txt', b'caf\x82.txt')
open('cp437.zip', 'wb').write(data)
zip_of('badlocal.zip', [('e%d' % i, b'x' * 10) for i in range(5)])
with zipfile.ZipFile('badlocal.zip') as z:
    third = z.infolist()[2].header_offset
data = bytearray(open('badlocal.zip', 'rb').read())
data[third:third + 4] = b'JUNK'
open('badlocal.zip', 'wb').write(bytes(data))
open('text.zip', 'w').write('just words, not an archive\n')
zip_of('bomb.zip', [('bomb.bin', b'small')])
data = bytearray(open('bomb.zip', 'rb').read())
cd = data.rfind(b'PK\x01\x02')
data[cd + 24:cd + 28] = struct.pack('<I', 0xFFFFFFF0)
open('bomb.zip', 'wb').write(bytes(data))
zip_of('liar-count.zip', [('a', b'a'), ('b', b'b')])
data = bytearray(open('liar-count.zip', 'rb').read())
end = data.rfind(b'PK\x05\x06')
data[end + 10:end + 12] = struct.pack('<H', 1000)
open('liar-count.zip', 'wb').write(bytes(data))
data[end + 10:end + 12] = struct.pack('<H', 2)
data[end + 12:end + 16] = struct.pack('<I', 0x7FFFFFFF)
open('liar-size.zip', 'wb').write(bytes(data))
with open('big.zip', 'wb') as f:
    f.truncate(300000000)

def tar_of(name, entries, mode='w', fmt=tarfile.USTAR_FORMAT, **kw):
    with tarfile.open(name, mode, format=fmt, **kw) as t:
        for e in entries:
            info = tarfile.TarInfo(e[0])
            info.mtime = e[2] if len(e) > 2 else STAMP
            if e[0].endswith('/'):
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.size = len(e[1])
                t.addfile(info, io.BytesIO(e[1]))

tar_of('t51.tar', [('f%02d' % i, b'x') for i in range(51)])
tar_of('t50.tar', [('f%02d' % i, b'x' * i) for i in range(50)])
tar_of('unsafe.tar', [('/etc/passwd', b'p'), ('../x', b'x'), ('C:\\temp\\a', b'a'),
                      ('docs\\readme.txt', b'r')])
tar_of('kinds.tar', [('sub/', b''), ('sub/' + 'x' * 150, b'long', 0)], fmt=tarfile.GNU_FORMAT)
tar_of('pax.tar', [('p/' + 'y' * 150, b'pax'), ('q.txt', b'q')], fmt=tarfile.PAX_FORMAT,
       pax_headers={'comment': 'global'})
tar_of('times.tar', [('neg.txt', b'n', -100), ('far.txt', b'f', 2 ** 40)], fmt=tarfile.GNU_FORMAT)
tar_of('latin1.tar', [('ok.txt', b'o'), ('caf\xe9.txt', b'c')], fmt=tarfile.GNU_FORMAT,
       encoding='latin-1')
tar_of('t12.tar', [('g%02d' % i, b'x') for i in range(12)])
data = bytearray(open('t12.tar', 'rb').read())
data[0] ^= 0x01
open('damaged-first.tar', 'wb').write(bytes(data))
data[0] ^= 0x01
data[10 * 1024] ^= 0x01
open('damaged-eleventh.tar', 'wb').write(bytes(data))
tar_of('small.tar', [('s1', b'one'), ('s2', b'two')])
data = open('small.tar', 'rb').read()[:3072]
open('small.tar', 'wb').write(data)
zip_of('small.zip', [('a', b'one'), ('b/', b''), ('c', b'three')])
tar_of('small.tgz', [('s1', b'one'), ('s2', b'two')], mode='w:gz')
with open('holes', 'wb') as f:
    f.truncate(1048576)
    f.seek(4096)
    f.write(b'data')
subprocess.run(['tar', '--format=gnu', '--sparse', '-cf', 'sparse.tar', 'holes'], check=True)
tar_of('t51.tgz', [('f%02d' % i, b'x') for i in range(51)], mode='w:gz')
tar_of('bundle.TAR.GZ', [('inside.txt', b'i')], mode='w:gz')
data = bytearray(open('t51.tgz', 'rb').read())
for i in range(40, len(data) - 8):
    data[i] ^= 0x5A
open('damaged.tgz', 'wb').write(bytes(data))

def gz_of(name, payload, stored_name, mtime):
    with open(name, 'wb') as f:
        with gzip.GzipFile(filename=stored_name, mode='wb', fileobj=f, mtime=mtime) as g:
            g.write(payload)

gz_of('named.gz', b'n' * 1000, 'inner.txt', STAMP)
gz_of('data.gz', b'd' * 10, '', 0)
gz_of('.gz', b'dot', '', 0)
gz_of('report.csv.gz', b'a,b\n', '', STAMP)
gz_of('longname.gz', b'l', 'n' * 70000, STAMP)
gz_of('forged.gz', b'f' * 100, 'f.bin', STAMP)
data = bytearray(open('forged.gz', 'rb').read())
data[-4:] = struct.pack('<I', (5 * 2 ** 30) % 2 ** 32)
open('forged.gz', 'wb').write(bytes(data))
head = b'\x1f\x8b\x08\x0a' + struct.pack('<I', STAMP) + b'\x00\x03' + b'hc.txt\x00'
body = zlib.compressobj(9, zlib.DEFLATED, -15)
deflated = body.compress(b'checked') + body.flush()
trailer = struct.pack('<II', zlib.crc32(b'checked'), 7)
crc = struct.pack('<H', zlib.crc32(head) & 0xFFFF)
open('up.gz', 'wb').write(b'\x1f\x8b\x08\x08' + struct.pack('<I', STAMP) + b'\x00\x03' +
                          b'../up.txt\x00' + deflated + trailer)
open('hcrc.gz', 'wb').write(head + crc + deflated + trailer)
open('badcrc.gz', 'wb').write(head + bytes([crc[0] ^ 1, crc[1]]) + deflated + trailer)
open('notgz.gz', 'w').write('plain text\n')
open('short.gz', 'wb').write(b'\x1f\x8b')
gz_of('huge.gz', b'h', 'h.txt', STAMP)
with open('huge.gz', 'r+b') as f:
    f.truncate(300000000)
open('gz', 'w').write('no suffix at all\n')

for name, when in [('old.txt', '1960-01-01 00:00:00 UTC'), ('epoch.txt', '1970-01-01 00:00:00 UTC'),
                   ('new.txt', '2020-01-02 03:04:05 UTC')]:
    open(name, 'w').write(name)
    subprocess.run(['touch', '-d', when, name], check=True)
os.mkdir('folder')
subprocess.run(['touch', '-d', '2021-06-01 00:00:00 UTC', 'folder'], check=True)
subprocess.run(['bsdtar', '--format', '7zip', '-cf', 'a.7z', 'old.txt', 'epoch.txt', 'new.txt',
                'folder'], check=True)
os.mkdir('many')
for i in range(51):
    open('many/m%02d' % i, 'w').write('m')
subprocess.run(['bsdtar', '--format', '7zip', '-cf', 'many.7z', 'many'], check=True)
data = bytearray(open('a.7z', 'rb').read())
data[12:20] = struct.pack('<Q', 1 << 40)
open('farheader.7z', 'wb').write(bytes(data))
open('not7z.7z', 'w').write('7z? no\n')
)PY";

// The tests share one directory of fixtures, written once for the suite, and read it through the
// preview call. A test that needs files of its own makes a separate TempDir, so that the shared
// one stays as the script left it.
class ArchivePreviewTest : public ::testing::Test {
 protected:
  // The script's steps depend on their order: several fixtures are made by patching bytes of an
  // archive written just before, such as t12.tar for both damaged tars.
  static void SetUpTestSuite() {
    temp_ = std::make_unique<platform::testing::TempDir>("qm-archives");
    testing::run_python(kFixtures, temp_->path().string());
  }
  // The pointer is static, so without this the directory object would live until the program ends.
  static void TearDownTestSuite() { temp_.reset(); }

  static std::string dir() { return temp_->path().string(); }
  ProjectRoot project() const { return workspace::testing::project_at(dir()); }

  // The bare result, for tests that expect an error or a preview of another kind.
  WorkspaceResult<protocol::FilePreview> preview(std::string_view name,
                                                 const PreviewSeams& seams = {}) const {
    return preview_of(project(), name, seams);
  }
  // Records a failure and gives back an empty preview when the result is an error or another kind,
  // so a calling loop goes on to its next name.
  FilePreviewArchive archive(std::string_view name, const PreviewSeams& seams = {}) const {
    auto got = preview(name, seams);
    EXPECT_TRUE(got.has_value()) << name << ": " << (got ? "" : got.error().message);
    if (!got || !std::holds_alternative<FilePreviewArchive>(*got)) {
      ADD_FAILURE() << name << " is no archive preview";
      return {};
    }
    return std::get<FilePreviewArchive>(*got);
  }
  // The assert returns from this helper only, so a caller's loop still tries the names after a
  // failing one. The exact message is compared because every cause of failure is meant to give the
  // same answer.
  void expect_unreadable(std::string_view name) const {
    const auto got = preview(name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().code, WorkspaceErrorCode::kInvalidRequest) << name;
    EXPECT_EQ(got.error().message, "archive could not be read") << name;
    EXPECT_FALSE(got.error().retryable) << name;
  }

  // Keeps the listing's order, so comparing the result checks the order as well as the names.
  static std::vector<std::string> paths(const FilePreviewArchive& archive) {
    std::vector<std::string> out;
    for (const ArchiveEntry& entry : archive.entries) out.push_back(entry.path);
    return out;
  }
  // getline gives no extra empty item for the newline that ends the text, so tool output compares
  // item by item.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Held by pointer so that the directory is made in SetUpTestSuite and not at program start.
  static inline std::unique_ptr<platform::testing::TempDir> temp_;
};

TEST_F(ArchivePreviewTest, SuffixesPickTheFormatInTableOrder) {
  // Case does not matter, and the dot belongs to the suffix: ".gz" is an archive, "gz" is not.
  // "bundle.TAR.GZ" also ends in ".gz", so the longer suffix must be tried first. Packages that
  // are zips inside report "zip", and a name that is not valid UTF-8 has no kind.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"bundle.TAR.GZ", "tar.gz"},
      {"a.tgz", "tgz"},
      {"x.zip", "zip"},
      {"app.apk", "zip"},
      {"ext.crx", "zip"},
      {"pkg.nupkg", "zip"},
      {"lib.JAR", "zip"},
      {"w.whl", "zip"},
      {"a.7z", "7z"},
      {"b.tar", "tar"},
      {".gz", "gz"},
      {"report.csv.gz", "gz"},
      {"gz", std::nullopt},
      {"7z", std::nullopt},
      {".7z", "7z"},
      {"a.tar.bz2", std::nullopt},
      {"caf\xE9.zip", std::nullopt},
  };
  for (const auto& [name, format] : cases) {
    const auto kind = archive_kind_of(name);
    // An assert, because the dereference of `format` below relies on both sides having a value.
    ASSERT_EQ(kind.has_value(), format.has_value()) << name;
    if (kind) {
      EXPECT_EQ(kind->format, *format) << name;
    }
  }
}

TEST_F(ArchivePreviewTest, FiftyEntriesAreListedAndTheRestTold) {
  struct Case {
    const char* name;
    std::size_t listed;
    bool has_more;
  };
  // has_more needs an entry beyond the fiftieth: z50 has none, z51 has one. evil.zip holds 51
  // members, but its refused "../evil.txt" takes no place, so the other fifty fit exactly. many.7z
  // holds the folder itself besides its 51 files.
  for (const Case& c :
       {Case{"z51.zip", 50, true}, Case{"z50.zip", 50, false}, Case{"evil.zip", 50, false},
        Case{"t51.tar", 50, true}, Case{"t50.tar", 50, false}, Case{"t51.tgz", 50, true},
        Case{"many.7z", 50, true}}) {
    const FilePreviewArchive got = archive(c.name);
    EXPECT_EQ(got.path, c.name);
    EXPECT_EQ(got.entries.size(), c.listed) << c.name;
    EXPECT_EQ(got.has_more, c.has_more) << c.name;
  }
  // The refused member was written first, so "n00" at the front shows that it was left out and not
  // merely renamed.
  EXPECT_EQ(archive("evil.zip").entries.front().path, "n00");
  // The format follows the suffix as listed in the table, so "tgz" is not folded into "tar.gz".
  EXPECT_EQ(archive("t51.tgz").format, "tgz");
  EXPECT_EQ(archive("many.7z").format, "7z");
}

TEST_F(ArchivePreviewTest, ZipNamesSizesAndOrderAgreeWithUnzip) {
  // The four cover many members, forced zip64 fields, an encrypted member and a repeated name.
  for (const char* name : {"z50.zip", "z64.zip", "locked.zip", "dup.zip"}) {
    std::vector<std::string> expected =
        lines(testing::tool_output("/usr/bin/unzip", {"-Z1", dir() + "/" + name}));
    // unzip prints a repeated name once for each copy, but the preview lists it once, so its
    // output cannot serve as the reference here.
    if (std::string_view(name) == "dup.zip") expected = {"a.txt", "b.txt"};
    EXPECT_EQ(paths(archive(name)), expected) << name;
  }
  const FilePreviewArchive z50 = archive("z50.zip");
  // Member i was written with i bytes, so size equals index only if sizes and order are both
  // right.
  for (std::size_t i = 0; i < z50.entries.size(); ++i) EXPECT_EQ(z50.entries[i].size, i);
  // The expected time is taken from the listing itself, because plain.txt was stamped when the
  // script ran. This compares the name, the kind and the 6 bytes of "hello\n".
  EXPECT_EQ(archive("z64.zip").entries,
            (std::vector<ArchiveEntry>{
                {"plain.txt", false, 6, archive("z64.zip").entries[0].modified_unix_seconds}}));
  // The directory gives an encrypted member's plain size, so no password is needed for 6.
  EXPECT_EQ(archive("locked.zip").entries.at(0).size, 6u);
  // The later copy of a repeated name, at the place of the first.
  EXPECT_EQ(archive("dup.zip").entries.at(0).size, 10u);
  // Sizes are what the directory claims; nothing is inflated.
  EXPECT_EQ(archive("bomb.zip").entries.at(0).size, 0xFFFFFFF0u);
}

TEST_F(ArchivePreviewTest, UnsafeNamesAreSkippedAndSeparatorsMended) {
  const FilePreviewArchive zip = archive("names.zip");
  // Three of the eight stored names are refused: the absolute path, the drive letter and the one
  // that climbs with "..". The other five keep their order, with backslashes turned and leading
  // "./" steps dropped.
  EXPECT_EQ(paths(zip),
            (std::vector<std::string>{"dir/file.txt", "src/a.rs", "docs/", "win/", "b.txt"}));
  EXPECT_FALSE(zip.entries[0].is_directory);
  EXPECT_TRUE(zip.entries[2].is_directory);
  // Stored as "win\", which counts as a directory only once its last separator is mended.
  EXPECT_TRUE(zip.entries[3].is_directory);
  // A tar goes through the same name rules: three of its four names are refused.
  EXPECT_EQ(paths(archive("unsafe.tar")), (std::vector<std::string>{"docs/readme.txt"}));
  // Refused names are not reported as entries still to come.
  EXPECT_FALSE(archive("unsafe.tar").has_more);
}

// DOS fields carry no time zone, so reading them as UTC gives the same result on every machine. An
// impossible date or time gives no time, but its entry is still listed.
TEST_F(ArchivePreviewTest, ZipTimesAreDosFieldsReadAsUtc) {
  const FilePreviewArchive dates = archive("dates.zip");
  ASSERT_EQ(dates.entries.size(), 3u);
  EXPECT_EQ(dates.entries[0].modified_unix_seconds, std::nullopt);  // 2024-02-30
  EXPECT_EQ(dates.entries[1].modified_unix_seconds, 315532800u);    // 1980-01-01
  // The seconds field counts in twos, so the 59 written by the script comes back as 58.
  EXPECT_EQ(dates.entries[2].modified_unix_seconds, 1709251198u);   // 2024-02-29 23:59:58
  struct Case {
    std::uint16_t date, time;
    std::optional<std::uint64_t> expected;
  };
  // Packs year, month and day as the zip field does: seven bits of years from 1980, four of month,
  // five of day. The largest year is therefore 1980 + 127 = 2107.
  const auto date = [](unsigned y, unsigned m, unsigned d) {
    return static_cast<std::uint16_t>((y - 1980) << 9 | m << 5 | d);
  };
  // 2000 is a leap year and 2100 is not, which tests the century rule both ways. The shifted
  // values 24 << 11 and 60 << 5 are hour 24 and minute 60, each one past its range. The last row
  // is the latest moment the fields can hold, beyond what 32 bits of seconds can count.
  const Case cases[] = {
      {date(1980, 1, 1), 0, 315532800u},
      {date(1980, 1, 1), 30, 315532858u},  // a seconds field of 30 is 58 seconds
      {date(1980, 1, 1), 31, std::nullopt},
      {date(2000, 2, 29), 0, 951782400u},
      {date(2100, 2, 29), 0, std::nullopt},
      {date(2023, 2, 29), 0, std::nullopt},
      {date(2023, 13, 1), 0, std::nullopt},
      {date(2023, 4, 31), 0, std::nullopt},
      {date(2023, 4, 30), static_cast<std::uint16_t>(24 << 11), std::nullopt},
      {date(2023, 4, 30), static_cast<std::uint16_t>(60 << 5), std::nullopt},
      {date(2107, 12, 31), static_cast<std::uint16_t>(23 << 11 | 59 << 5 | 29), 4354819198u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dos_date_time_to_unix(c.date, c.time), c.expected) << c.date << " " << c.time;
}

TEST_F(ArchivePreviewTest, NamesWithoutTheUtf8FlagAreCodePage437) {
  // The script swaps one byte for 0x82 in both copies of the name. The length stays the same, so
  // the archive's offsets still hold, and 0x82 is "é" in code page 437.
  EXPECT_EQ(paths(archive("cp437.zip")), (std::vector<std::string>{"caf\xC3\xA9.txt"}));
  std::vector<std::uint8_t> upper;
  // The counter is an int because a one-byte counter would wrap after 0xFF and the loop would not
  // end.
  for (int b = 0x80; b <= 0xFF; ++b) upper.push_back(static_cast<std::uint8_t>(b));
  // Python's own codec is the reference for all 128 upper bytes, so no table has to be copied into
  // the test.
  const std::string reference = testing::tool_output(
      "/usr/bin/python3",
      {"-c",
       "import sys; sys.stdout.buffer.write(bytes(range(128, 256)).decode('cp437').encode())"});
  EXPECT_EQ(cp437_to_utf8(upper), reference);
}

TEST_F(ArchivePreviewTest, DamagedZipsAreUnreadableAsAWhole) {
  // badlocal.zip has only its third local header spoiled, yet the whole archive is refused.
  // liar-count.zip claims 1000 records where there are two; liar-size.zip has the count put right
  // but claims a directory far larger than the file.
  for (const char* name : {"badlocal.zip", "text.zip", "liar-count.zip", "liar-size.zip"})
    expect_unreadable(name);
  // A file over the size limit is answered with a preview of its own kind, not an error. The
  // fixture is one long hole of zeros, so the size must be judged before the content, which is no
  // zip at all.
  const auto big = preview("big.zip");
  ASSERT_TRUE(big.has_value());
  // The limit is 256 MiB: 256 * 1024 * 1024 = 268435456.
  EXPECT_EQ(std::get<FilePreviewTooLarge>(*big),
            (FilePreviewTooLarge{"big.zip", 300000000, 268435456}));
}

TEST_F(ArchivePreviewTest, TarHeadersOfEveryKind) {
  const FilePreviewArchive kinds = archive("kinds.tar");
  ASSERT_EQ(kinds.entries.size(), 2u);
  // The slash at the end of the name is kept, and a directory's size is 0.
  EXPECT_EQ(kinds.entries[0], (ArchiveEntry{"sub/", true, 0, kStamp}));
  EXPECT_EQ(kinds.entries[1].path, "sub/" + std::string(150, 'x'));  // GNU long name
  // A tar time of 0 is a real time and is kept, unlike in gzip and 7z, where 0 stands for no time.
  EXPECT_EQ(kinds.entries[1].modified_unix_seconds, 0u);
  // pax path records and a global header, not listed.
  const FilePreviewArchive pax = archive("pax.tar");
  // The first path is 152 bytes, too long for the 100-byte name field, so it has to come from a
  // pax record. It must not carry over to "q.txt".
  EXPECT_EQ(pax.entries,
            (std::vector<ArchiveEntry>{{"p/" + std::string(150, 'y'), false, 3, kStamp},
                                       {"q.txt", false, 1, kStamp}}));
  // Neither time fits the octal field, so both are stored in base-256. The negative one is refused
  // by its sign bit, which leaves the entry listed without a time.
  const FilePreviewArchive times = archive("times.tar");
  EXPECT_EQ(times.entries.at(0).modified_unix_seconds, std::nullopt);    // before 1970
  EXPECT_EQ(times.entries.at(1).modified_unix_seconds, 1099511627776u);  // base-256
  // GNU sparse entries give their real size, as tar itself lists them.
  const FilePreviewArchive sparse = archive("sparse.tar");
  ASSERT_EQ(sparse.entries.size(), 1u);
  // The script made the file 1 MiB long with four bytes of data at 4096. The header's plain size
  // field counts only the stored part, so this value has to come from the GNU real-size field.
  EXPECT_EQ(sparse.entries[0].size, 1048576u);
  EXPECT_NE(testing::tool_output("/usr/bin/tar", {"-tvf", dir() + "/sparse.tar"}).find(" 1048576 "),
            std::string::npos);
  // Its first entry, "ok.txt", is sound, yet the bad name after it refuses the whole archive: a
  // name that is not UTF-8 is not handled as a broken entry.
  expect_unreadable("latin1.tar");
}

TEST_F(ArchivePreviewTest, DamagedTarsFailOnlyBeforeTheFirstEntry) {
  // One flipped bit in the name's first byte is enough, since the checksum covers the whole
  // header.
  expect_unreadable("damaged-first.tar");
  const FilePreviewArchive eleventh = archive("damaged-eleventh.tar");
  // Each entry takes 1024 bytes, a header block and one padded data block, so the byte flipped at
  // 10 * 1024 is the first of the eleventh header.
  EXPECT_EQ(eleventh.entries.size(), 10u);
  EXPECT_TRUE(eleventh.has_more);
  const auto damaged_gzip = preview("damaged.tgz");
  // Where inflating fails on the scrambled bytes is not fixed: if an entry came out first there is
  // a partial listing, otherwise an error. Both are right.
  if (damaged_gzip) {
    EXPECT_TRUE(std::get<FilePreviewArchive>(*damaged_gzip).has_more);
  } else {
    EXPECT_EQ(damaged_gzip.error().message, "archive could not be read");
  }
  EXPECT_EQ(archive("bundle.TAR.GZ").format, "tar.gz");
}

// Every cut of a small archive ends in a listing or in "archive could not be read", never in a
// crash or another answer.
TEST_F(ArchivePreviewTest, TruncatedArchivesAtEveryLength) {
  for (const char* name : {"small.tar", "small.zip", "named.gz", "small.tgz", "a.7z"}) {
    const std::string whole = platform::testing::read_file(dir() + "/" + name);
    platform::testing::TempDir cut_dir("qm-cut");
    const std::string_view full(name);
    // The suffix has to be kept, because the format is picked by the name; the cut files are
    // called "0.tar", "1.tar" and so on.
    const std::string suffix(full.substr(full.find('.')));
    const ProjectRoot cut_project = workspace::testing::project_at(cut_dir.path().string());
    // Starts with an empty file and stops one byte short of the whole archive.
    for (std::size_t length = 0; length < whole.size(); ++length) {
      // A fresh file for every length: truncating one file again and again waits on the disk.
      const std::string cut_name = std::to_string(length) + suffix;
      workspace::testing::write_file(cut_dir.path().string() + "/" + cut_name,
                                     std::string_view(whole).substr(0, length));
      const auto got = preview_of(cut_project, cut_name);
      if (!got) {
        EXPECT_EQ(got.error().message, "archive could not be read") << name << " cut at " << length;
      } else {
        // A cut can still leave a valid listing: small.tar cut at 1024 bytes holds its whole first
        // entry.
        EXPECT_TRUE(std::holds_alternative<FilePreviewArchive>(*got)) << name << " at " << length;
      }
    }
  }
}

TEST_F(ArchivePreviewTest, TheTimeBudgetStopsAListing) {
  PreviewSeams seams;
  // The clock moves one second each time it is read, so the number of readings decides, not real
  // time. Reading the clock once more per entry in a listing loop would change the count expected
  // below.
  seams.budget.now = testing::stepping_clock(std::chrono::seconds(1));
  for (const char* name : {"t51.tar", "t51.tgz", "z51.zip", "many.7z"}) {
    const FilePreviewArchive got = archive(name, seams);
    // The deadline is three readings after the start: three entries pass, the fourth is late.
    EXPECT_EQ(got.entries.size(), 3u) << name;
    EXPECT_TRUE(got.has_more) << name;
  }
}

// A central directory too long to walk within the budget: the members found before it ran out are
// still listed, and has_more tells the rest.
TEST_F(ArchivePreviewTest, AZipWalkPastTheBudgetListsTheMembersItFound) {
  // A directory of its own, since this archive is not among the shared fixtures.
  platform::testing::TempDir big("qm-big-zip");
  testing::run_python(R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + "/big.zip", "w") as z:
    for i in range(20000):
        z.writestr("f%05d" % i, "")
)",
                      big.path().string());
  // The member count matters: 20000 records pass a multiple of 4096 four times, the last at 16384,
  // which leaves room for the budget to run out before the walk is done.
  PreviewSeams seams;
  // A second each reading: the walk reads the clock every 4096 records and runs out inside.
  seams.budget.now = testing::stepping_clock(std::chrono::seconds(1));
  const auto got =
      preview_of(workspace::testing::project_at(big.path().string()), "big.zip", seams);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const auto& listing = std::get<FilePreviewArchive>(*got);
  // The walk is cut short, but it has found far more than fifty members by then, so the listing is
  // still full and in directory order.
  ASSERT_EQ(listing.entries.size(), 50u);
  EXPECT_EQ(listing.entries.front().path, "f00000");
  EXPECT_EQ(listing.entries.back().path, "f00049");
  EXPECT_TRUE(listing.has_more);
}

TEST_F(ArchivePreviewTest, TheInflatedBytesOfAGzipTarAreCapped) {
  PreviewSeams seams;
  // Each entry takes 1024 inflated bytes, so the cap falls 100 bytes into the eleventh header.
  // That header cannot be read whole, and the listing ends with the ten before it.
  seams.budget.inflated_tar_cap = 10 * 1024 + 100;
  const FilePreviewArchive got = archive("t51.tgz", seams);
  EXPECT_EQ(got.entries.size(), 10u);
  EXPECT_TRUE(got.has_more);
}

TEST_F(ArchivePreviewTest, SingleGzipFiles) {
  struct Case {
    const char* name;
    ArchiveEntry expected;
  };
  // The name stored in the header is used if it is acceptable; a missing, climbing or 70000-byte
  // one gives way to the file's name without ".gz", and ".gz" itself stays whole. A stored time of
  // 0 means none. Sizes are read from the last four bytes, not by inflating: forged.gz claims 5
  // GiB, which modulo 2^32 is 1073741824, and huge.gz ends in zeros, so 0. huge.gz also shows that
  // the zip size limit does not apply here.
  const Case cases[] = {
      {"named.gz", {"inner.txt", false, 1000, kStamp}},
      {"data.gz", {"data", false, 10, std::nullopt}},
      {".gz", {".gz", false, 3, std::nullopt}},
      {"report.csv.gz", {"report.csv", false, 4, kStamp}},
      {"up.gz", {"up", false, 7, kStamp}},
      {"longname.gz", {"longname", false, 1, kStamp}},
      {"forged.gz", {"f.bin", false, 1073741824, kStamp}},
      {"hcrc.gz", {"hc.txt", false, 7, kStamp}},
      {"huge.gz", {"h.txt", false, 0, kStamp}},
  };
  for (const Case& c : cases) {
    const FilePreviewArchive got = archive(c.name);
    EXPECT_EQ(got.format, "gz") << c.name;
    // A gzip file is listed as a single entry, so there is never more to tell.
    EXPECT_FALSE(got.has_more) << c.name;
    EXPECT_EQ(got.entries, std::vector<ArchiveEntry>{c.expected}) << c.name;
  }
  EXPECT_NE(testing::tool_output("/usr/bin/gzip", {"-l", dir() + "/named.gz"}).find(" 1000 "),
            std::string::npos);
  // badcrc.gz differs from hcrc.gz in one bit of the header checksum, so this shows that the
  // checksum is verified and not just stepped over.
  for (const char* name : {"badcrc.gz", "notgz.gz", "short.gz"}) expect_unreadable(name);
  const auto bare = preview("gz");
  ASSERT_TRUE(bare.has_value());
  // Without a dot the name has no archive kind, so the file is previewed by its content.
  EXPECT_EQ(bare->index(), 0u);  // text
}

TEST_F(ArchivePreviewTest, SevenZipEntriesAndTheirTimes) {
  const FilePreviewArchive got = archive("a.7z");
  // Each file holds its own name as content, so the sizes are the name lengths 7, 9 and 7. The
  // order is the one given to bsdtar.
  const std::vector<ArchiveEntry> expected = {
      {"old.txt", false, 7, std::nullopt},    // 1960: libarchive gives 0
      {"epoch.txt", false, 9, std::nullopt},  // exactly the epoch looks the same
      {"new.txt", false, 7, 1577934245u},
      {"folder/", true, 0, 1622505600u},
  };
  EXPECT_EQ(got.entries, expected);
  const auto reference = lines(testing::tool_output("/usr/bin/bsdtar", {"-tf", dir() + "/a.7z"}));
  EXPECT_EQ(paths(got), reference);
  // not7z.7z is 7 bytes long, shorter than the 32-byte start header. farheader.7z is a.7z with its
  // next-header offset set to 2^40, far beyond the end of the file, so it is refused before
  // libarchive opens it.
  for (const char* name : {"not7z.7z", "farheader.7z"}) expect_unreadable(name);
}

}  // namespace
}  // namespace quillmox::workspace::preview
