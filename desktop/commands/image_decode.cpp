#include "desktop/commands/image_decode.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quillmox::desktop::commands {
namespace {

constexpr std::uint8_t kPngMagic[] = {0x89, 'P', 'N', 'G'};

// What the libpng callbacks share with the decoder. Filled only with trivially destructible
// state, since an error leaves the decoding frame by longjmp.
struct PngSource {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  char error[256] = {};
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->error, sizeof source->error, "%s", message != nullptr ? message : "");
  std::longjmp(png_jmpbuf(png), 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_read(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > source->bytes.size() - source->at) png_error(png, "unexpected end of file");
  std::memcpy(out, source->bytes.data() + source->at, count);
  source->at += count;
}

// The output: owned by the caller so that a longjmp out of `read_png` destroys nothing.
struct PngTarget {
  shell::RgbaImage image;
  std::vector<png_bytep> rows;
};

// Between setjmp and the last libpng call; no object with a destructor lives in this frame.
bool read_png(png_structp png, png_infop info, PngTarget& target) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, kMaxImagePixels, kMaxImagePixels);
  png_set_chunk_malloc_max(png, kMaxImageChunkBytes);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int colour = png_get_color_type(png, info);
  const bool has_alpha =
      (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  if (!has_alpha) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{width} * 4) png_error(png, "unexpected row size");
  target.image.width = width;
  target.image.height = height;
  target.image.rgba.resize(std::size_t{width} * height * 4);
  target.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) {
    target.rows[y] = target.image.rgba.data() + std::size_t{y} * width * 4;
  }
  png_read_image(png, target.rows.data());
  png_read_end(png, nullptr);
  return true;
}

// The decoder's two structures, released together.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  explicit PngReader(PngSource& source)
      : png(png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, on_png_error, on_png_warning)),
        info(png != nullptr ? png_create_info_struct(png) : nullptr) {}
  ~PngReader() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

std::uint32_t big_endian_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// The size in the IHDR chunk, which a PNG has first, read before libpng allocates anything.
base::Status check_png_size(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kIhdrType = 12, kWidth = 16, kHeight = 20;
  if (bytes.size() < kHeight + 4 || std::memcmp(bytes.data() + kIhdrType, "IHDR", 4) != 0) {
    return {};  // libpng reports what is wrong
  }
  const std::uint32_t width = big_endian_at(bytes, kWidth);
  const std::uint32_t height = big_endian_at(bytes, kHeight);
  if (std::uint64_t{width} * height > kMaxImagePixels) {
    return base::fail("image too large: " + std::to_string(width) + "x" + std::to_string(height));
  }
  return {};
}

base::Result<shell::RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
  QM_TRY(check_png_size(bytes));
  PngSource source{bytes};
  PngReader reader(source);
  if (reader.info == nullptr) return base::fail("out of memory for the PNG decoder");
  png_set_read_fn(reader.png, &source, on_png_read);
  PngTarget target;
  if (read_png(reader.png, reader.info, target)) return std::move(target.image);
  return base::fail(std::string(source.error));
}

}  // namespace

base::Result<shell::RgbaImage> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= sizeof kPngMagic &&
      std::memcmp(bytes.data(), kPngMagic, sizeof kPngMagic) == 0) {
    return decode_png(bytes);
  }
  return base::fail("The image format could not be determined");
}

}  // namespace quillmox::desktop::commands
