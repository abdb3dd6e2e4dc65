// Thumbnails of images written by Pillow, checked by Pillow itself (the JPEG's tables, sampling
// and header, and its own Lanczos resize of the same source) and by djpeg; and the bounds that
// keep hostile images from being decoded.
#include "workspace/preview/image_thumbnail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/tests/temp_dir.hpp"
#include "workspace/preview/image_codecs.hpp"
#include "workspace/preview/tests/preview_fixtures.hpp"
#include "workspace/tests/project_tree.hpp"

namespace quillmox::workspace::preview {
namespace {

using protocol::FilePreviewImage;
using protocol::ImageVariant;
using Bytes = std::vector<std::uint8_t>;

// Saves its pictures into the directory given as its first argument. The animated files start with
// a red frame followed by a blue one, and clear-red.png is red at zero alpha, so the centre colour
// of a thumbnail tells which frame or colour was used. The image data of vast.png inflates to 10
// bytes, far from what its header declares.
constexpr const char* kFixtures = R"PY(
import os, struct, sys, zlib
from PIL import Image, ImageDraw
os.chdir(sys.argv[1])

def scene(size, mode='RGB'):
    im = Image.new(mode, size, (30, 90, 160) if mode == 'RGB' else (30, 90, 160, 255))
    d = ImageDraw.Draw(im)
    w, h = size
    for i in range(0, max(w, h), max(1, max(w, h) // 40)):
        d.line([(i, 0), (0, i)], fill=(250, 200 - i % 200, i % 256), width=3)
    d.ellipse([w // 4, h // 4, 3 * w // 4, 3 * h // 4], outline=(255, 255, 0), width=9)
    return im

scene((4000, 3000)).save('wide.png')
scene((4000, 3000)).save('wide.jpg', quality=90)
scene((3000, 4000)).save('tall.png')
scene((10000, 10)).save('strip.png')
scene((512, 512)).save('square.png')
scene((1200, 900)).save('photo.jpg', quality=90)
scene((1200, 900)).save('progressive.jpg', quality=90, progressive=True)
Image.new('RGBA', (600, 600), (255, 0, 0, 0)).save('clear-red.png')
frames = [Image.new('RGB', (600, 300), c) for c in [(255, 0, 0), (0, 0, 255)]]
frames[0].save('animated.gif', save_all=True, append_images=frames[1:], duration=100, loop=0)
frames[0].save('animated.webp', save_all=True, append_images=frames[1:], duration=100, loop=0)
scene((700, 500)).save('still.webp')
scene((700, 500)).convert('P').save('still.gif')
# 65535 x 65535 declared by a valid header in about a hundred bytes.
raw = zlib.compress(b'\0' * 10)
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
open('vast.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 65535, 65535, 8, 6, 0, 0, 0)) +
                             chunk(b'IDAT', raw) + chunk(b'IEND', b''))
)PY";

// Writes the RGBA bytes of our resample, then compares them with Pillow's LANCZOS resize of the
// same source: prints the mean absolute difference over all channels.
constexpr const char* kCompare = R"PY(
import sys
from PIL import Image
d = sys.argv[1]
ours = open(d + '/ours.rgba', 'rb').read()
w, h = map(int, open(d + '/ours.size').read().split())
ref = Image.open(d + '/' + sys.argv[2]).convert('RGBA').resize((w, h), Image.LANCZOS).tobytes()
print(sum(abs(a - b) for a, b in zip(ours, ref)) / len(ref))
)PY";

// What Pillow reads of a JPEG: quantisation tables, sampling, progressive flag, JFIF density.
constexpr const char* kInspect = R"PY(
import sys
from PIL import Image
im = Image.open(sys.argv[1] + '/thumb.jpg')
std_luma = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
std_chroma = [17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99] + [99] * 32
scaled = lambda t: [min(255, max(1, (v * 36 + 50) // 100)) for v in t]
from PIL import JpegImagePlugin
zigzag = JpegImagePlugin.zigzag_index if hasattr(JpegImagePlugin, 'zigzag_index') else None
q = {k: list(v) for k, v in im.quantization.items()}
expected = [scaled(std_luma), scaled(std_chroma)]
def natural(table):
    # Pillow gives the tables in zigzag order; put them back in row order.
    order = [0, 1, 5, 6, 14, 15, 27, 28, 2, 4, 7, 13, 16, 26, 29, 42, 3, 8, 12, 17, 25, 30, 41, 43, 9, 11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63]
    return [table[i] for i in order]
tables_ok = all(natural(q[i]) == expected[i] or q[i] == expected[i] for i in (0, 1)) and len(q) == 2
print(tables_ok, [l[1:3] for l in im.layer], 'progressive' in im.info or 'progression' in im.info,
      im.info.get('jfif_density'), im.info.get('jfif_unit'), im.mode, im.size,
      sorted(k for k in im.info if k.startswith('exif') or k == 'icc_profile'))
)PY";

// The pictures are made once and shared by the tests in this suite. The tests also leave their
// scratch files there, such as thumb.jpg, centre.jpg and ours.rgba, and overwrite them, so each
// must write its file before a tool reads it, and two of them must not use the directory at the
// same time.
class ImageThumbnailTest : public ::testing::Test {
 protected:
  // The directory has to exist before dir() is called, since dir() dereferences `temp_`.
  static void SetUpTestSuite() {
    temp_ = std::make_unique<platform::testing::TempDir>("qm-images");
    testing::run_python(kFixtures, dir());
  }
  static void TearDownTestSuite() { temp_.reset(); }
  static std::string dir() { return temp_->path().string(); }
  static Bytes bytes_of(const std::string& name) {
    const std::string text = platform::testing::read_file(dir() + "/" + name);
    return {text.begin(), text.end()};
  }
  // An empty budget means the defaults of PreviewBudget; a test passes its own only to lower the
  // pixel cap.
  static std::optional<Thumbnail> thumbnail_of(const std::string& name,
                                               const PreviewBudget& budget = {}) {
    return make_image_thumbnail(bytes_of(name), budget);
  }
  // Whether the centre of a JPEG is red, as Pillow decodes it.
  static bool centre_is_red(const Bytes& jpeg) {
    workspace::testing::write_file(
        dir() + "/centre.jpg",
        std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    // JPEG is lossy, so the red need not come back as exactly 255, 0, 0; the thresholds leave
    // about fifteen levels of room. The script prints a Python boolean, hence the comparison with
    // "True" and a newline.
    return testing::tool_output("/usr/bin/python3",
                                {"-c",
                                 "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                                 "r, g, b = im.getpixel((im.size[0] // 2, im.size[1] // 2)); "
                                 "print(r > 240 and g < 16 and b < 16)",
                                 dir() + "/centre.jpg"}) == "True\n";
  }

  // The mean difference between `image` resampled by us and Pillow's LANCZOS resize of the whole
  // of `source`, both at 512x384.
  static double difference_from_pillow(const RgbaImage& image, const std::string& source) {
    // `image` may be a reduced decode of `source`. Resampling it to the same 512x384 makes the two
    // comparable pixel by pixel.
    const RgbaImage ours = resample_lanczos3(image, 512, 384);
    workspace::testing::write_file(
        dir() + "/ours.rgba",
        std::string_view(reinterpret_cast<const char*>(ours.pixels.data()), ours.pixels.size()));
    // The script takes the size of its reference from this file, so it must agree with the size
    // passed to the resampler above.
    workspace::testing::write_file(dir() + "/ours.size", "512 384");
    // The script prints one number, the mean in levels of 0 to 255.
    return std::stod(testing::tool_output("/usr/bin/python3", {"-c", kCompare, dir(), source}));
  }

  // Static because the suite's set-up and tear-down run without a test object.
  static inline std::unique_ptr<platform::testing::TempDir> temp_;
};

TEST_F(ImageThumbnailTest, ImagesAreFittedIntoTheSquare) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
  };
  // The longer side becomes 512 and the other keeps the proportion: 3000 * 512 / 4000 is 384, and
  // 500 * 512 / 700 is 365.7, giving 366. The strip would be 0.512 high and gets one row, so a
  // side does not vanish.
  for (const Case& c : {Case{"wide.png", 512, 384}, Case{"tall.png", 384, 512},
                        Case{"strip.png", 512, 1}, Case{"square.png", 512, 512},
                        Case{"photo.jpg", 512, 384}, Case{"progressive.jpg", 512, 384},
                        Case{"still.webp", 512, 366}, Case{"still.gif", 512, 366}}) {
    const auto thumbnail = thumbnail_of(c.name);
    ASSERT_TRUE(thumbnail.has_value()) << c.name;
    EXPECT_EQ(thumbnail->width, c.width) << c.name;
    EXPECT_EQ(thumbnail->height, c.height) << c.name;
    // djpeg, a decoder of its own, reads the same size back.
    workspace::testing::write_file(
        dir() + "/thumb.jpg",
        std::string_view(reinterpret_cast<const char*>(thumbnail->jpeg.data()),
                         thumbnail->jpeg.size()));
    // For a colour image djpeg writes a binary PPM, whose text header is "P6" and then the width
    // and height, so the start of the output is enough to check the size.
    const std::string ppm = testing::tool_output("/usr/bin/djpeg", {"-pnm", dir() + "/thumb.jpg"});
    EXPECT_TRUE(ppm.starts_with("P6\n" + std::to_string(c.width) + " " + std::to_string(c.height)))
        << c.name;
  }
}

TEST_F(ImageThumbnailTest, TheJpegIsBaselineQuality82WithoutSubsampling) {
  const auto thumbnail = thumbnail_of("wide.png");
  ASSERT_TRUE(thumbnail.has_value());
  workspace::testing::write_file(
      dir() + "/thumb.jpg", std::string_view(reinterpret_cast<const char*>(thumbnail->jpeg.data()),
                                             thumbnail->jpeg.size()));
  // The fields in order: the tables match, each of the three components is sampled 1 by 1, the
  // file is not progressive, the density is 1 by 1 with unit 0, then mode and size, and the empty
  // list means no EXIF or ICC data. Quality 82 scales the standard tables by 36 percent, so a
  // first luma entry of 16 becomes (16 * 36 + 50) / 100, or 6.
  EXPECT_EQ(testing::tool_output("/usr/bin/python3", {"-c", kInspect, dir()}),
            "True [(1, 1), (1, 1), (1, 1)] False (1, 1) 0 RGB (512, 384) []\n");
}

TEST_F(ImageThumbnailTest, OurLanczosAgreesWithPillows) {
  // Works on decoded pixels and skips the JPEG encoder, so the difference measured is that of the
  // resampling alone.
  const auto image = decode_image(bytes_of("wide.png"), {});
  ASSERT_TRUE(image.has_value());
  EXPECT_LT(difference_from_pillow(*image, "wide.png"), 0.5);
}

TEST_F(ImageThumbnailTest, AJpegIsDecodedNoLargerThanTwiceTheThumbnail) {
  struct Case {
    ImageSize size;
    ImageSize fitted;
    unsigned reduction;
  } cases[] = {
      {{4000, 3000}, {512, 384}, 2}, {{4095, 3071}, {512, 384}, 2},   {{4096, 3072}, {512, 384}, 4},
      {{8192, 6144}, {512, 384}, 8}, {{99999, 60000}, {512, 307}, 8}, {{1200, 900}, {512, 384}, 1},
      {{1023, 1023}, {512, 512}, 1}, {{2048, 2048}, {512, 512}, 2},   {{16000, 10}, {512, 1}, 4},
  };
  // The reduction is the largest of 1, 2, 4 and 8 that leaves both sides at least twice the fitted
  // ones. For 4096x3072, a quarter is 1024x768, exactly twice 512x384, so 4 is chosen; 4095 falls
  // just short and gets 2. For 16000x10 the height decides: a quarter leaves 2.5 rows against the
  // 2 needed, an eighth only 1.25.
  for (const Case& c : cases) {
    EXPECT_EQ(jpeg_reduction(c.size, c.fitted), c.reduction)
        << c.size.width << "x" << c.size.height;
  }
  // The last argument is the reduction: 1 decodes the full 4000x3000, 2 decodes half of each side.
  const auto whole = decode_jpeg_image(bytes_of("wide.jpg"), {}, 1);
  const auto half = decode_jpeg_image(bytes_of("wide.jpg"), {}, 2);
  ASSERT_TRUE(whole.has_value() && half.has_value());
  EXPECT_EQ((ImageSize{half->width, half->height}), (ImageSize{2000, 1500}));
  // The reduced decode gives the thumbnail Pillow makes of the whole picture, nearly as closely
  // as the whole decode does.
  const double from_whole = difference_from_pillow(*whole, "wide.jpg");
  const double from_half = difference_from_pillow(*half, "wide.jpg");
  // The full decode meets the same bound as the PNG. The half decode may differ more, because it
  // has already been scaled once before our resampler sees it.
  EXPECT_LT(from_whole, 0.5);
  EXPECT_LT(from_half, 1.5);
  // The same picture through the whole path: a source reduced while decoding still ends at the
  // fitted size of the original.
  const auto thumbnail = thumbnail_of("wide.jpg");
  ASSERT_TRUE(thumbnail.has_value());
  EXPECT_EQ((ImageSize{thumbnail->width, thumbnail->height}), (ImageSize{512, 384}));
}

TEST_F(ImageThumbnailTest, FirstFramesAndColoursUnderTransparency) {
  for (const char* name : {"animated.gif", "animated.webp"}) {
    const auto thumbnail = thumbnail_of(name);
    ASSERT_TRUE(thumbnail.has_value()) << name;
    // The frames are 600x300, so the thumbnail is 512 wide and 300 * 512 / 600, or 256, high.
    EXPECT_EQ(thumbnail->width, 512u);
    EXPECT_EQ(thumbnail->height, 256u);
    // The second frame is blue, so red at the centre shows that the first one was used.
    EXPECT_TRUE(centre_is_red(thumbnail->jpeg)) << name;
  }
  const auto clear = thumbnail_of("clear-red.png");
  ASSERT_TRUE(clear.has_value());
  // The source is fully transparent, so red survives only if alpha is dropped. Blending onto a
  // background would show the background instead.
  EXPECT_TRUE(centre_is_red(clear->jpeg));
}

TEST_F(ImageThumbnailTest, HostileImagesMakeNoThumbnail) {
  // The header declares 65535 * 65535 pixels, over four billion, so the refusal has to come from
  // the declared size and not from the length of the file.
  EXPECT_FALSE(thumbnail_of("vast.png").has_value());
  // The start of a JFIF file, cut inside its first segment, which declares 16 bytes.
  const Bytes ten = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
  EXPECT_FALSE(make_image_thumbnail(ten, {}).has_value());
  Bytes overrun = bytes_of("photo.jpg");
  // Keeps only the first third of the file, so the picture data is incomplete as well as the first
  // segment length being wrong.
  overrun.resize(overrun.size() / 3);
  overrun[4] = 0xFF;  // the first segment now claims to run past the end
  EXPECT_FALSE(make_image_thumbnail(overrun, {}).has_value());
  const Bytes text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_FALSE(make_image_thumbnail(text, {}).has_value());
  PreviewBudget small;
  // The smallest picture in the list is 600x300, or 180000 pixels, so each one is over this cap.
  // The list covers the PNG, JPEG, GIF and WebP decoders, with a still and an animated WebP.
  small.pixel_cap = 1000;
  for (const char* name : {"wide.png", "photo.jpg", "still.gif", "still.webp", "animated.webp"})
    EXPECT_FALSE(thumbnail_of(name, small).has_value()) << name;
}

// Through the file preview: a thumbnail only when asked for and a side is above 512, the file
// itself otherwise.
TEST_F(ImageThumbnailTest, ThePreviewSendsTheThumbnailOrTheFile) {
  const ProjectRoot project = workspace::testing::project_at(dir());
  const auto thumb = testing::preview_of(project, "photo.jpg", {}, ImageVariant::kThumbnail);
  ASSERT_TRUE(thumb.has_value());
  const auto& small = std::get<FilePreviewImage>(*thumb);
  EXPECT_EQ(small.mime, "image/jpeg");
  EXPECT_EQ(small.width, 512u);
  EXPECT_EQ(small.height, 384u);
  // The source is a JPEG too, so the MIME type alone would not show that a thumbnail was sent.
  EXPECT_NE(small.bytes, bytes_of("photo.jpg"));
  const auto original = testing::preview_of(project, "photo.jpg", {}, ImageVariant::kOriginal);
  ASSERT_TRUE(original.has_value());
  EXPECT_EQ(std::get<FilePreviewImage>(*original),
            (FilePreviewImage{"photo.jpg", "image/jpeg", 1200, 900, bytes_of("photo.jpg"), false}));
  // Both sides are exactly 512, which is not above the bound, so the PNG itself is sent although a
  // thumbnail was asked for.
  const auto square = testing::preview_of(project, "square.png", {}, ImageVariant::kThumbnail);
  EXPECT_EQ(std::get<FilePreviewImage>(*square).mime, "image/png");
  // No decoding past the cap: the file goes out with the dimensions its header claims.
  const auto vast = testing::preview_of(project, "vast.png", {}, ImageVariant::kThumbnail);
  EXPECT_EQ(std::get<FilePreviewImage>(*vast),
            (FilePreviewImage{"vast.png", "image/png", 65535, 65535, bytes_of("vast.png"), false}));
  // A simple lossy WebP has no header dimensions, so no thumbnail is asked for.
  const auto webp = testing::preview_of(project, "still.webp", {}, ImageVariant::kThumbnail);
  EXPECT_EQ(std::get<FilePreviewImage>(*webp).mime, "image/webp");
  // A width of 0 tells the receiver that the size is unknown. The decoder can still make a
  // thumbnail of this same file when called directly, as the fitting test shows.
  EXPECT_EQ(std::get<FilePreviewImage>(*webp).width, 0u);
}

// Ordinary images of every layout keep the thumbnails an earlier build made of them
// (tests/thumbnails/, made before the decoders fed the resampler row by row): the same size, and
// the same pixels, within a small tolerance where the path changed (libwebp's own scaling of a
// WebP more than twice the thumbnail's size, an interlaced GIF's rows summed as they are stored).
class OrdinaryThumbnails : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<platform::testing::TempDir>("qm-ordinary");
    // QUILLMOX_SOURCE_DIR must be set to the root of the source tree; the script here and the kept
    // thumbnails below are both found through it.
    const auto made = testing::tool_output("/usr/bin/python3",
                                           {std::string(std::getenv("QUILLMOX_SOURCE_DIR")) +
                                                "/workspace/preview/tests/make_ordinary_images.py",
                                            temp_->path().string()});
    (void)made;
  }
  static void TearDownTestSuite() { temp_.reset(); }
  static Bytes read(const std::string& path) {
    const std::string text = platform::testing::read_file(path);
    return {text.begin(), text.end()};
  }
  static inline std::unique_ptr<platform::testing::TempDir> temp_;
};

TEST_F(OrdinaryThumbnails, KeepTheSizeAndLookOfTheKeptOnes) {
  struct Case {
    const char* image;
    const char* kept;
    double mean;  // mean absolute difference per channel
    int worst;    // largest difference of one channel
  };
  // Zero for both bounds demands identical pixels. The progressive JPEG is held to the thumbnail
  // kept for photo.jpg, so the two encodings must give the same result. The 1024x732 decode of
  // lossy.webp is twice its 512x366 thumbnail.
  const Case cases[] = {
      {"photo.png", "photo-png", 0, 0},
      {"interlaced.png", "interlaced-png", 0, 0},
      {"alpha.png", "alpha-png", 0, 0},
      {"palette.png", "palette-png", 0, 0},
      {"gray.png", "gray-png", 0, 0},
      {"photo.jpg", "photo-jpg", 0, 0},
      {"progressive.jpg", "photo-jpg", 0, 0},
      {"interlaced.gif", "interlaced-gif", 0.01, 8},  // its rows summed in stored order
      {"plain.gif", "plain-gif", 0, 0},
      {"lossy.webp", "lossy-webp", 1.0, 64},  // decoded at 1024x732 by libwebp first
      {"alpha.webp", "alpha-webp", 0, 0},
      {"lossless.webp", "lossless-webp", 0, 0},
      {"animated.webp", "animated-webp", 0, 0},
  };
  const std::string kept_dir =
      std::string(std::getenv("QUILLMOX_SOURCE_DIR")) + "/workspace/preview/tests/thumbnails/";
  for (const Case& c : cases) {
    const auto thumbnail = make_image_thumbnail(read(temp_->path().string() + "/" + c.image), {});
    ASSERT_TRUE(thumbnail.has_value()) << c.image;
    // Both JPEGs go through the same decoder, so its rounding affects the two sides alike and the
    // comparison is of pixels, not of file bytes.
    const auto ours = decode_image(thumbnail->jpeg, {});
    const auto kept = decode_image(read(kept_dir + c.kept + ".jpg"), {});
    ASSERT_TRUE(ours.has_value() && kept.has_value()) << c.image;
    // An assertion and not an expectation, because the loop below uses one index for both pixel
    // arrays and relies on their having equal sizes.
    ASSERT_EQ((ImageSize{ours->width, ours->height}), (ImageSize{kept->width, kept->height}))
        << c.image;
    double total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < ours->pixels.size(); ++i) {
      // Taken per channel, not per pixel, so a change in one colour is not averaged with its
      // neighbours before `worst` sees it.
      const int difference = std::abs(ours->pixels[i] - kept->pixels[i]);
      total += difference;
      worst = std::max(worst, difference);
    }
    // The divisor counts channels, alpha included, which matches how the bounds in the table are
    // stated.
    const double mean = total / static_cast<double>(ours->pixels.size());
    EXPECT_LE(mean, c.mean) << c.image;
    // Checked besides the mean because damage in a small area barely moves an average: one channel
    // off by 9 in interlaced.gif fails here even when its mean stays under 0.01.
    EXPECT_LE(worst, c.worst) << c.image;
  }
}

}  // namespace
}  // namespace quillmox::workspace::preview
