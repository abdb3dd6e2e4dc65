// Header dimensions on crafted byte arrays, and on real files written by Pillow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tests/temp_dir.hpp"
#include "workspace/preview/image_header.hpp"
#include "workspace/tests/project_tree.hpp"

namespace quillmox::workspace::preview {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<ImageSize> dims(std::string_view mime, const Bytes& bytes) {
  return image_dimensions_from_header(mime, bytes);
}

// Stops after the height, at 24 bytes: an 8-byte signature, the chunk length and type, and two
// big-endian sizes. That is the least the PNG case needs, as the test with one byte removed shows.
Bytes png_header(std::uint32_t w, std::uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h}) {
    for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return b;
}

Bytes webp_header(const char* chunk, std::uint32_t w, std::uint32_t h) {
  Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(chunk[i]));
  // Zeros stand in for the chunk size and the flags, so that the dimensions start at offset 24.
  b.resize(24, 0);
  // The extended header stores each side minus one in three little-endian bytes: 1920 becomes
  // 1919, written 7F 07 00. A side of 0 would wrap around.
  for (std::uint32_t v : {w - 1, h - 1}) {
    for (int shift : {0, 8, 16}) b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return b;
}

// SOI, an APP1 segment of `app1` bytes, a DQT, then SOF2 with the size.
Bytes jpeg_header(std::size_t app1, std::uint16_t w, std::uint16_t h) {
  // A segment length counts its own two bytes, hence `app1 + 2`: 20000 bytes of payload are
  // declared as 20002, or 4E 22. The payload can be at most 65533 bytes.
  Bytes b = {0xFF,
             0xD8,
             0xFF,
             0xE1,
             static_cast<std::uint8_t>((app1 + 2) >> 8),
             static_cast<std::uint8_t>(app1 + 2)};
  // The filler contains no 0xFF, so it cannot be mistaken for a marker.
  b.resize(b.size() + app1, 0x55);
  for (std::uint8_t v : {0xFF, 0xDB, 0x00, 0x03, 0x00}) b.push_back(v);
  for (std::uint8_t v : {0xFF, 0xC2, 0x00, 0x11, 0x08}) b.push_back(v);
  // JPEG puts the height before the width, both high byte first.
  for (std::uint16_t v : {h, w}) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  b.resize(b.size() + 12, 0);
  return b;
}

TEST(ImageHeader, CraftedHeaders) {
  EXPECT_EQ(dims("image/png", png_header(4000, 3000)), (ImageSize{4000, 3000}));
  // 23 bytes, one short of the end of the height.
  Bytes short_png = png_header(1, 1);
  short_png.pop_back();
  EXPECT_EQ(dims("image/png", short_png), std::nullopt);
  EXPECT_EQ(dims("image/png", jpeg_header(10, 5, 5)), std::nullopt);   // JPEG content under .png
  Bytes gif = {'X', 'I', 'F', '8', '9', 'a', 0x20, 0x03, 0x58, 0x02};  // damaged signature
  // The sizes are little-endian at offset 6: 20 03 is 800 and 58 02 is 600. They are read even
  // though the first letter is wrong.
  EXPECT_EQ(dims("image/gif", gif), (ImageSize{800, 600}));
  gif.pop_back();
  EXPECT_EQ(dims("image/gif", gif), std::nullopt);
  EXPECT_EQ(dims("image/webp", webp_header("VP8X", 1920, 1080)), (ImageSize{1920, 1080}));
  // Only the extended VP8X chunk yields dimensions; the simple lossy and lossless chunks give
  // none, even with the same bytes after them.
  EXPECT_EQ(dims("image/webp", webp_header("VP8 ", 1920, 1080)), std::nullopt);
  EXPECT_EQ(dims("image/webp", webp_header("VP8L", 1920, 1080)), std::nullopt);
  // The frame header lies some 20000 bytes in, so the segment before it has to be skipped by its
  // declared length.
  EXPECT_EQ(dims("image/jpeg", jpeg_header(20000, 4000, 3000)), (ImageSize{4000, 3000}));
  // Ends after the first byte of the width, so the frame is found but its size is incomplete.
  EXPECT_EQ(dims("image/jpeg", Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0, 10, 0}), std::nullopt);
  EXPECT_EQ(dims("image/bmp", png_header(1, 1)), std::nullopt);
}

TEST(ImageHeader, MalformedJpegSegmentsNeverReadOutOfRange) {
  const Bytes good = jpeg_header(100, 640, 480);
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Copying each prefix into a vector of its own puts the end of the allocation at the cut. A
    // view into `good` would let an overrun land in valid memory unnoticed.
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    (void)image_dimensions_from_header("image/jpeg", cut);  // sanitizers watch the reads
  }
  Bytes runs_past = jpeg_header(100, 640, 480);
  // The length was 0x0066 and becomes 0xFF66, or 65382, in an array of 132 bytes.
  runs_past[4] = 0xFF;  // an APP1 length far past the end
  EXPECT_EQ(dims("image/jpeg", runs_past), std::nullopt);
  Bytes too_short = jpeg_header(100, 640, 480);
  too_short[4] = 0;
  too_short[5] = 1;  // a length below 2
  EXPECT_EQ(dims("image/jpeg", too_short), std::nullopt);
}

TEST(ImageHeader, RealFilesWrittenByPillow) {
  platform::testing::TempDir dir("qm-image");
  const std::string base = dir.path().string();
  // The EXIF block makes the WebP an extended one with a VP8X chunk, the only kind whose
  // dimensions are read. The sides differ so that swapping width and height would fail.
  const std::string script =
      "from PIL import Image\n"
      "import sys\n"
      "d=sys.argv[1]\n"
      "Image.new('RGB',(321,123)).save(d+'/a.png')\n"
      "Image.new('RGB',(321,123)).save(d+'/a.jpg',quality=82,progressive=True)\n"
      "Image.new('RGB',(321,123)).save(d+'/a.gif')\n"
      "Image.new('RGBA',(321,123)).save(d+'/"
      "a.webp',lossless=True,exif=b'Exif\\0\\0MM\\0*\\0\\0\\0\\x08\\0\\0')\n"
      "print('ok')\n";
  const std::string out =
      testing::command_output("/usr/bin/python3 -c " + testing::shell_quote(script) + " " + base);
  // "ok" is printed last, so a missing interpreter, a failed import or a failed save all end in a
  // skip.
  if (out != "ok\n") GTEST_SKIP() << "python3-pil is not installed";
  for (const auto& [file, mime] :
       std::vector<std::pair<std::string, std::string>>{{"a.png", "image/png"},
                                                        {"a.jpg", "image/jpeg"},
                                                        {"a.gif", "image/gif"},
                                                        {"a.webp", "image/webp"}}) {
    const std::string bytes = platform::testing::read_file(base + "/" + file);
    const auto size = image_dimensions_from_header(
        mime, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(size, (ImageSize{321, 123})) << file;
  }
}

}  // namespace
}  // namespace quillmox::workspace::preview
