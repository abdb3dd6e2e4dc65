// The walk over a 7z header before libarchive reads it: counts that could not be there, and what
// an encoded header asks to unpack, refused; the archive found by fuzzing, which made libarchive
// ask for one allocation of 5.2 GB, unreadable without libarchive seeing its header.
#include "workspace/preview/sevenzip_header.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "base/base64.hpp"
#include "platform/detail/unique_fd.hpp"
#include "platform/tests/temp_dir.hpp"
#include "workspace/preview/sevenzip_header_decoder.hpp"
#include "workspace/preview/sevenzip_listing.hpp"
#include "workspace/preview/tests/preview_fixtures.hpp"

namespace quillmox::workspace::preview {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kFoldersArchive =
    "N3q8ryccAAN4el4xkwAAAAAAAAAhAAAAAAAAAMwCthwAN5uIz2tk+iZ8M255yzdT///aqgAAAACBMweuD89dLwwHyEOA"
    "g4Fb/6x2z3g/DnGuKISRAiIFX+RFMMpSPS/4gSf5d/is/fNDIH6x+R2YAYR6pQQtArU7qVzs4ZNLHxLxPydHoQ+xuvqf"
    "1XbzgeBW2SFVyUAb1YPH4aTKykwHrmgyJq5dqmozP4MTQWP//0QcAAAXBhYBCX0ABwvi////AAABIwMBAQVdAACAAAyA"
    "wQoBtzMGCwAA";

TEST(SevenZipHeader, TheFuzzedArchiveIsRefusedBeforeLibarchiveReadsIt) {
  const Bytes archive = base::base64_decode(kFoldersArchive).value();
  ASSERT_EQ(archive.size(), 216u);
  // Its encoded header, 33 bytes at 32 + 147, declares 50,331,647 folders in 5 bytes.
  const Bytes header(archive.begin() + 179, archive.end() - 4);
  EXPECT_FALSE(sevenzip_header_within_bounds(header));
  platform::detail::UniqueFd fd(::memfd_create("folders.7z", MFD_CLOEXEC));
  ASSERT_EQ(::write(fd.get(), archive.data(), archive.size()), 216);
  const auto listing = list_7z_entries(fd.get(), archive.size(), {});
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().message, "archive could not be read");
}

// An encoded header: pack info of one stream, one folder of one coder with its properties, the
// folder's unpacked size.
Bytes encoded_header(Bytes coder, std::uint8_t unpacked_size_first, Bytes unpacked_size_rest) {
  Bytes header = {0x17, 0x06, 0x00, 0x01, 0x09, 0x20, 0x00, 0x07, 0x0B, 0x01, 0x00, 0x01};
  header.insert(header.end(), coder.begin(), coder.end());
  header.push_back(0x0C);
  header.push_back(unpacked_size_first);
  header.insert(header.end(), unpacked_size_rest.begin(), unpacked_size_rest.end());
  header.insert(header.end(), {0x00, 0x00});
  return header;
}

TEST(SevenZipHeader, CountsAndSizesMustFitTheirBounds) {
  const Bytes lzma_1m = {0x23, 0x03, 0x01, 0x01, 0x05, 0x5D, 0x00, 0x00, 0x10, 0x00};
  const Bytes lzma_4g = {0x23, 0x03, 0x01, 0x01, 0x05, 0x5D, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes lzma2_1m = {0x21, 0x21, 0x01, 0x10};
  const Bytes lzma2_huge = {0x21, 0x21, 0x01, 0x28};
  struct Case {
    const char* what;
    Bytes header;
    bool within;
  } cases[] = {
      {"an encoded header of 1000 bytes", encoded_header(lzma_1m, 0x83, {0xE8}), true},
      {"through LZMA2", encoded_header(lzma2_1m, 0x83, {0xE8}), true},
      {"unpacking to 1 GiB", encoded_header(lzma_1m, 0xF0, {0x00, 0x00, 0x00, 0x40}), false},
      {"with a dictionary of 4 GiB", encoded_header(lzma_4g, 0x83, {0xE8}), false},
      {"with an LZMA2 dictionary of 4 GiB", encoded_header(lzma2_huge, 0x83, {0xE8}), false},
      {"a plain header of 9 files in 4 bytes", {0x01, 0x05, 0x09, 0x00, 0x00}, false},
      {"a plain header of 2 files", {0x01, 0x05, 0x02, 0x00, 0x00}, true},
      {"328 pack streams in a few bytes",
       {0x01, 0x04, 0x06, 0x00, 0x81, 0x48, 0x00, 0x00, 0x00, 0x00},
       false},
      {"an unknown first byte", {0x42}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sevenzip_header_within_bounds(c.header), c.within) << c.what;
}

// A 7z of no data whose next header is `encoded`, with `packed` in the data area before it.
Bytes archive_of(const Bytes& packed, const Bytes& encoded) {
  Bytes start(12, 0);
  const auto put = [&](std::uint64_t value, std::size_t at, int bytes) {
    for (int i = 0; i < bytes; ++i) start[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(packed.size(), 0, 8);
  Bytes archive = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04, 0, 0, 0, 0};
  archive.insert(archive.end(), start.begin(), start.end());
  archive.insert(archive.end(), {static_cast<std::uint8_t>(encoded.size()), 0, 0, 0, 0, 0, 0, 0});
  archive.insert(archive.end(), {0, 0, 0, 0});  // CRCs: refused before libarchive checks them
  archive.insert(archive.end(), packed.begin(), packed.end());
  archive.insert(archive.end(), encoded.begin(), encoded.end());
  return archive;
}

auto list_bytes(const Bytes& archive) {
  platform::detail::UniqueFd fd(::memfd_create("archive.7z", MFD_CLOEXEC));
  EXPECT_EQ(::write(fd.get(), archive.data(), archive.size()),
            static_cast<ssize_t>(archive.size()));
  return list_7z_entries(fd.get(), archive.size(), {});
}

// An encoded header within every bound whose decoded header declares 50,331,647 folders, or an
// LZMA stream that decodes to less than it declares: refused before libarchive reads either.
TEST(SevenZipHeader, AnEncodedHeaderIsDecodedAndItsCountsChecked) {
  const Bytes folders = {0x01, 0x04, 0x07, 0x0B, 0xE2, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0, 0, 0, 0};
  // One packed stream of 15 bytes stored by the copy coder (method 0x00), unpacking to 15 bytes.
  const Bytes copied = {0x17, 0x06, 0x00, 0x01, 0x09, 0x0F, 0x00, 0x07, 0x0B,
                        0x01, 0x00, 0x01, 0x01, 0x00, 0x0C, 0x0F, 0x00, 0x00};
  EXPECT_TRUE(sevenzip_header_within_bounds(copied));
  const auto encoded = sevenzip_encoded_header(copied);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->pack_size, 15u);
  EXPECT_EQ(std::get<Bytes>(decode_sevenzip_header(*encoded, folders)), folders);
  EXPECT_FALSE(sevenzip_header_within_bounds(folders));
  const auto listing = list_bytes(archive_of(folders, copied));
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().message, "archive could not be read");

  SevenZipEncodedHeader lzma{0, 3, 1000, {0x03, 0x01, 0x01}, {0x5D, 0x00, 0x00, 0x10, 0x00}};
  const Bytes short_stream = {0x00, 0x20, 0x10};
  EXPECT_TRUE(std::holds_alternative<SevenZipHeaderUndecodable>(
      decode_sevenzip_header(lzma, short_stream)));
  lzma.method = {0x03, 0x04, 0x01};  // PPMd
  EXPECT_TRUE(
      std::holds_alternative<SevenZipCoderUnknown>(decode_sevenzip_header(lzma, short_stream)));
}

// Archives bsdtar writes, a plain header and encoded ones of every compression it offers, pass the
// walk and list as before; every encoded header is decoded here to a plain one (bsdtar encodes
// the header of a PPMd archive by LZMA).
TEST(SevenZipHeader, ArchivesOfEveryCompressionPass) {
  platform::testing::TempDir dir("qm-7z-headers");
  const std::string folder = dir.path().string();
  testing::tool_output("/bin/sh",
                       {"-c",
                        "cd \"$0\" && mkdir src && for i in $(seq 1 120); do echo f$i > src/f$i; "
                        "done && : > src/empty && ln -s f1 src/link && mkdir src/sub",
                        folder});
  for (const char* compression : {"copy", "lzma1", "lzma2", "bzip2", "deflate", "ppmd"}) {
    const std::string archive = folder + "/" + compression + ".7z";
    testing::tool_output("/usr/bin/bsdtar", {"--format", "7zip", "--options",
                                             std::string("7zip:compression=") + compression, "-cf",
                                             archive, "-C", folder + "/src", "."});
    const std::string bytes = platform::testing::read_file(archive);
    const std::span<const std::uint8_t> whole(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size());
    const std::uint64_t next = whole[12] | whole[13] << 8 | whole[14] << 16;
    const auto encoded = sevenzip_encoded_header(whole.subspan(32 + next));
    if (std::string_view(compression) != "copy") {
      ASSERT_TRUE(encoded.has_value()) << compression;
      const auto decoded = decode_sevenzip_header(
          *encoded, whole.subspan(32 + encoded->pack_offset, encoded->pack_size));
      const auto* plain = std::get_if<Bytes>(&decoded);
      ASSERT_NE(plain, nullptr) << compression;
      EXPECT_EQ(plain->size(), encoded->unpack_size) << compression;
      EXPECT_EQ(plain->front(), 0x01) << compression;
      EXPECT_TRUE(sevenzip_header_within_bounds(*plain)) << compression;
    }
    platform::detail::UniqueFd fd(::memfd_create("archive.7z", MFD_CLOEXEC));
    ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const auto listing = list_7z_entries(fd.get(), bytes.size(), {});
    ASSERT_TRUE(listing.has_value()) << compression;
    EXPECT_EQ(listing->entries.size(), 50u) << compression;
    EXPECT_TRUE(listing->has_more) << compression;
  }
}

}  // namespace
}  // namespace quillmox::workspace::preview
