#include "workspace/preview/image_codecs.hpp"

// Both image libraries report errors by a long jump back to the caller. Every function below
// that sets a jump point keeps its C++ state in objects made by its caller, so a jump destroys
// nothing on its way.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "workspace/preview/codec_libraries.hpp"
#include "workspace/preview/image_header.hpp"

namespace quillmox::workspace::preview {
namespace {

constexpr std::size_t kPngChunkLimit = 8 << 20;
constexpr int kProgressiveScanLimit = 500;

// A library's entry points, only below the check of the decoder that opened it.
const PngLibrary& libpng() { return *png_library(); }
const JpegLibrary& libjpeg() { return *jpeg_library(); }
const GifLibrary& libgif() { return *gif_library(); }
const WebpLibrary& libwebp() { return *webp_library(); }
const WebpDemuxLibrary& libwebp_demux() { return *webp_demux_library(); }

base::Error not_loaded(const char* soname) {
  return base::Error(std::string("failed to load ") + soname);
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view signature,
                 std::size_t at = 0) {
  return bytes.size() >= at + signature.size() &&
         std::memcmp(bytes.data() + at, signature.data(), signature.size()) == 0;
}

bool within_pixel_cap(std::uint64_t width, std::uint64_t height, const PreviewBudget& budget) {
  return width > 0 && height > 0 && width * height <= budget.pixel_cap;
}

// Why a decoder stopped. A fixed buffer: the libraries leave their frames by long jumps, which
// must find nothing to destroy.
struct FailureText {
  char text[256] = {};

  void set(const char* message) {
    std::snprintf(text, sizeof text, "%s", message != nullptr ? message : "");
  }
  // False, so that a decoding step can fail in one statement.
  bool too_large(std::uint64_t width, std::uint64_t height) {
    std::snprintf(text, sizeof text, "image too large: %llux%llu",
                  static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
    return false;
  }
  bool fail(const char* message) {
    set(message);
    return false;
  }
  base::Error error(const char* fallback) const {
    return base::Error(text[0] != 0 ? text : fallback);
  }
};

// False with the reason when the declared size is empty or over the budget.
bool check_size(std::uint64_t width, std::uint64_t height, const PreviewBudget& budget,
                FailureText& failure) {
  if (width == 0 || height == 0) return failure.fail("image without pixels");
  if (!within_pixel_cap(width, height, budget)) return failure.too_large(width, height);
  return true;
}

RgbaImage blank_image(std::uint32_t width, std::uint32_t height) {
  return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
}

// --- PNG ---

struct MemoryInput {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t count) {
  auto* input = static_cast<MemoryInput*>(libpng().png_get_io_ptr(png));
  if (count > input->bytes.size() - input->at) libpng().png_error(png, "unexpected end of file");
  std::memcpy(out, input->bytes.data() + input->at, count);
  input->at += count;
}
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  static_cast<FailureText*>(libpng().png_get_error_ptr(png))->set(message);
  libpng().png_longjmp(png, 1);
  std::abort();  // png_longjmp does not return
}
void png_ignore_warning(png_structp, png_const_charp) {}

bool read_png(png_structp png, png_infop info, const PreviewBudget& budget, RgbaImage& image,
              FailureText& failure) {
  if (setjmp(*libpng().png_set_longjmp_fn(png, longjmp, sizeof(jmp_buf)))) return false;
  libpng().png_read_info(png, info);
  const png_uint_32 width = libpng().png_get_image_width(png, info);
  const png_uint_32 height = libpng().png_get_image_height(png, info);
  if (!check_size(width, height, budget, failure)) return false;
  libpng().png_set_expand(png);
  libpng().png_set_scale_16(png);
  libpng().png_set_gray_to_rgb(png);
  libpng().png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = libpng().png_set_interlace_handling(png);
  libpng().png_read_update_info(png, info);
  if (libpng().png_get_rowbytes(png, info) != std::size_t{width} * 4)
    return failure.fail("unexpected PNG row size");
  image = blank_image(width, height);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y)
      libpng().png_read_row(png, image.pixels.data() + std::size_t{y} * width * 4, nullptr);
  }
  return true;
}

// --- JPEG ---

struct JpegErrors {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  FailureText failure;
};

[[noreturn]] void jpeg_leave(j_common_ptr common) {
  std::longjmp(reinterpret_cast<JpegErrors*>(common->err)->jump, 1);
}
[[noreturn]] void jpeg_fail(j_common_ptr common) {
  char message[JMSG_LENGTH_MAX] = {};
  common->err->format_message(common, message);
  reinterpret_cast<JpegErrors*>(common->err)->failure.set(message);
  jpeg_leave(common);
}
void jpeg_ignore_message(j_common_ptr, int) {}

void jpeg_count_scans(j_common_ptr common) {
  if (common->is_decompressor == 0) return;
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(common);
  if (decompress->input_scan_number > kProgressiveScanLimit) {
    reinterpret_cast<JpegErrors*>(common->err)->failure.set("too many progressive JPEG scans");
    jpeg_leave(common);
  }
}

JpegErrors& quiet_errors(JpegErrors& errors) {
  libjpeg().jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  errors.manager.emit_message = jpeg_ignore_message;
  return errors;
}

bool read_jpeg_header(jpeg_decompress_struct& info, JpegErrors& errors, jpeg_progress_mgr& progress,
                      std::span<const std::uint8_t> bytes, const PreviewBudget& budget) {
  if (setjmp(errors.jump)) return false;
  info.err = &errors.manager;
  libjpeg().jpeg_CreateDecompress(&info, JPEG_LIB_VERSION, sizeof info);
  info.mem->max_memory_to_use = static_cast<long>(budget.jpeg_decoder_memory);
  progress.progress_monitor = jpeg_count_scans;
  info.progress = &progress;
  libjpeg().jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  libjpeg().jpeg_read_header(&info, TRUE);
  return check_size(info.image_width, info.image_height, budget, errors.failure);
}

bool read_jpeg(jpeg_decompress_struct& info, JpegErrors& errors, jpeg_progress_mgr& progress,
               std::span<const std::uint8_t> bytes, const PreviewBudget& budget, unsigned reduction,
               RgbaImage& image) {
  if (!read_jpeg_header(info, errors, progress, bytes, budget)) return false;
  if (setjmp(errors.jump)) return false;
  info.out_color_space = JCS_EXT_RGBA;
  // The decoder's own scaled inverse transform: 1/2, 1/4 or 1/8 of each side costs a fraction of
  // a full decode and filters as it shrinks.
  info.scale_num = 1;
  info.scale_denom = reduction;
  libjpeg().jpeg_start_decompress(&info);
  if (info.output_components != 4) return errors.failure.fail("unsupported JPEG colour layout");
  image = blank_image(info.output_width, info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.pixels.data() + std::size_t{info.output_scanline} * info.output_width * 4;
    libjpeg().jpeg_read_scanlines(&info, &row, 1);
  }
  return true;
}

bool write_jpeg(jpeg_compress_struct& info, JpegErrors& errors, const RgbaImage& image, int quality,
                unsigned char** buffer, unsigned long* size) {
  if (setjmp(errors.jump)) return false;
  info.err = &errors.manager;
  libjpeg().jpeg_CreateCompress(&info, JPEG_LIB_VERSION, sizeof info);
  libjpeg().jpeg_mem_dest(&info, buffer, size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  libjpeg().jpeg_set_defaults(&info);
  libjpeg().jpeg_set_quality(&info, quality, TRUE);
  for (int i = 0; i < info.num_components; ++i) {
    info.comp_info[i].h_samp_factor = 1;
    info.comp_info[i].v_samp_factor = 1;
  }
  info.optimize_coding = FALSE;
  info.write_JFIF_header = TRUE;
  info.density_unit = 0;
  info.X_density = 1;
  info.Y_density = 1;
  libjpeg().jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<JSAMPROW>(image.pixels.data() +
                                     std::size_t{info.next_scanline} * image.width * 4);
    libjpeg().jpeg_write_scanlines(&info, &row, 1);
  }
  libjpeg().jpeg_finish_compress(&info);
  return true;
}

// --- GIF ---

int gif_read_memory(GifFileType* gif, GifByteType* out, int count) {
  auto* input = static_cast<MemoryInput*>(gif->UserData);
  const std::size_t take =
      std::min(static_cast<std::size_t>(std::max(count, 0)), input->bytes.size() - input->at);
  std::memcpy(out, input->bytes.data() + input->at, take);
  input->at += take;
  return static_cast<int>(take);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    libgif().DGifCloseFile(gif, &error);
  }
};

// The transparent colour index set by a graphic control extension, if any.
bool read_extension(GifFileType* gif, int& transparent) {
  int code = 0;
  GifByteType* block = nullptr;
  if (libgif().DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
  if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4 && (block[1] & 1) != 0)
    transparent = block[4];
  while (block != nullptr) {
    if (libgif().DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
  }
  return true;
}

// The rows of an interlaced image in the order they are stored.
std::vector<std::uint32_t> gif_row_order(std::uint32_t height, bool interlaced) {
  std::vector<std::uint32_t> order;
  order.reserve(height);
  if (!interlaced) {
    for (std::uint32_t y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  constexpr std::uint32_t kStart[] = {0, 4, 2, 1};
  constexpr std::uint32_t kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (std::uint32_t y = kStart[pass]; y < height; y += kStep[pass]) order.push_back(y);
  }
  return order;
}

base::Error gif_error(const GifFileType* gif) {
  const char* text = libgif().GifErrorString(gif->Error);
  return base::Error(text != nullptr ? text : "invalid GIF image");
}

base::Status paint_first_gif_image(GifFileType* gif, int transparent, const PreviewBudget& budget,
                                   RgbaImage& canvas) {
  if (libgif().DGifGetImageDesc(gif) != GIF_OK) return base::fail(gif_error(gif));
  const GifImageDesc& desc = gif->Image;
  FailureText failure;
  if (!check_size(std::max(desc.Width, 0), std::max(desc.Height, 0), budget, failure))
    return base::fail(failure.error(""));
  const ColorMapObject* colours = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
  if (colours == nullptr) return base::fail("GIF image without a colour table");
  const auto width = static_cast<std::uint32_t>(desc.Width);
  std::vector<GifPixelType> line(width);
  for (const std::uint32_t y :
       gif_row_order(static_cast<std::uint32_t>(desc.Height), desc.Interlace)) {
    if (libgif().DGifGetLine(gif, line.data(), desc.Width) != GIF_OK)
      return base::fail(gif_error(gif));
    const std::uint64_t row = static_cast<std::uint64_t>(desc.Top) + y;
    if (row >= canvas.height) continue;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint64_t column = static_cast<std::uint64_t>(desc.Left) + x;
      const int index = line[x];
      if (column >= canvas.width || index == transparent || index >= colours->ColorCount) continue;
      std::uint8_t* pixel = canvas.pixels.data() + (row * canvas.width + column) * 4;
      const GifColorType& colour = colours->Colors[index];
      pixel[0] = colour.Red;
      pixel[1] = colour.Green;
      pixel[2] = colour.Blue;
      pixel[3] = 0xFF;
    }
  }
  return {};
}

// --- WebP ---

struct AnimationCloser {
  void operator()(WebPAnimDecoder* decoder) const {
    libwebp_demux().WebPAnimDecoderDelete(decoder);
  }
};

base::Result<RgbaImage> first_webp_frame(std::span<const std::uint8_t> bytes,
                                         const PreviewBudget& budget) {
  if (webp_demux_library() == nullptr) return base::fail(not_loaded(kWebpDemuxSoname));
  WebPAnimDecoderOptions options;
  if (libwebp_demux().WebPAnimDecoderOptionsInitInternal(&options, WEBP_DEMUX_ABI_VERSION) == 0)
    return base::fail("WebP decoder version mismatch");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, AnimationCloser> decoder(
      libwebp_demux().WebPAnimDecoderNewInternal(&data, &options, WEBP_DEMUX_ABI_VERSION));
  WebPAnimInfo info;
  if (!decoder || libwebp_demux().WebPAnimDecoderGetInfo(decoder.get(), &info) == 0)
    return base::fail("invalid WebP animation");
  FailureText failure;
  if (!check_size(info.canvas_width, info.canvas_height, budget, failure))
    return base::fail(failure.error(""));
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (libwebp_demux().WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) == 0)
    return base::fail("invalid WebP animation frame");
  RgbaImage image = blank_image(info.canvas_width, info.canvas_height);
  std::memcpy(image.pixels.data(), frame, image.pixels.size());
  return image;
}

const char* webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory for the WebP decoder";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "unexpected end of file";
    default: return "invalid WebP image";
  }
}

}  // namespace

ImageFormat image_format_of(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::kPng;
  if (starts_with(bytes, "\xFF\xD8\xFF")) return ImageFormat::kJpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::kGif;
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::kWebp;
  return ImageFormat::kUnknown;
}

base::Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes,
                                   const PreviewBudget& budget) {
  // The size is checked from the header first: libpng would read on and report a later fault
  // of a file whose size alone rules it out.
  if (const auto size = image_dimensions_from_header("image/png", bytes);
      size && !within_pixel_cap(size->width, size->height, budget)) {
    FailureText failure;
    failure.too_large(size->width, size->height);
    return base::fail(failure.error(""));
  }
  if (png_library() == nullptr) return base::fail(not_loaded(kPngSoname));
  FailureText failure;
  png_structp png = libpng().png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_fail,
                                                    png_ignore_warning);
  if (png == nullptr) return base::fail("out of memory for the PNG decoder");
  png_infop info = libpng().png_create_info_struct(png);
  MemoryInput input{bytes};
  RgbaImage image;
  bool read = false;
  if (info != nullptr) {
    libpng().png_set_read_fn(png, &input, png_read_memory);
    const auto side_limit =
        static_cast<png_uint_32>(std::min<std::uint64_t>(budget.pixel_cap, 0x7FFFFFFF));
    libpng().png_set_user_limits(png, side_limit, side_limit);
    libpng().png_set_chunk_malloc_max(png, kPngChunkLimit);
    read = read_png(png, info, budget, image, failure);
  }
  libpng().png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  if (!read) return base::fail(failure.error("out of memory for the PNG decoder"));
  return image;
}

base::Result<ImageSize> jpeg_size(std::span<const std::uint8_t> bytes,
                                  const PreviewBudget& budget) {
  if (jpeg_library() == nullptr) return base::fail(not_loaded(kJpegSoname));
  jpeg_decompress_struct info{};
  JpegErrors errors;
  jpeg_progress_mgr progress{};
  const bool read = read_jpeg_header(info, quiet_errors(errors), progress, bytes, budget);
  const ImageSize size{info.image_width, info.image_height};
  libjpeg().jpeg_destroy_decompress(&info);
  if (!read) return base::fail(errors.failure.error("invalid JPEG image"));
  return size;
}

base::Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes,
                                    const PreviewBudget& budget, unsigned reduction) {
  if (jpeg_library() == nullptr) return base::fail(not_loaded(kJpegSoname));
  jpeg_decompress_struct info{};
  JpegErrors errors;
  jpeg_progress_mgr progress{};
  RgbaImage image;
  const bool read =
      read_jpeg(info, quiet_errors(errors), progress, bytes, budget, reduction, image);
  libjpeg().jpeg_destroy_decompress(&info);
  if (!read) return base::fail(errors.failure.error("invalid JPEG image"));
  return image;
}

base::Result<RgbaImage> decode_gif(std::span<const std::uint8_t> bytes,
                                   const PreviewBudget& budget) {
  if (gif_library() == nullptr) return base::fail(not_loaded(kGifSoname));
  MemoryInput input{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(libgif().DGifOpen(&input, gif_read_memory, &error));
  if (!gif) {
    const char* text = libgif().GifErrorString(error);
    return base::fail(text != nullptr ? text : "invalid GIF image");
  }
  FailureText failure;
  if (!check_size(std::max(gif->SWidth, 0), std::max(gif->SHeight, 0), budget, failure))
    return base::fail(failure.error(""));
  RgbaImage canvas = blank_image(gif->SWidth, gif->SHeight);
  int transparent = -1;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (libgif().DGifGetRecordType(gif.get(), &record) != GIF_OK)
      return base::fail(gif_error(gif.get()));
    if (record == EXTENSION_RECORD_TYPE) {
      if (!read_extension(gif.get(), transparent)) return base::fail(gif_error(gif.get()));
    } else if (record == IMAGE_DESC_RECORD_TYPE) {
      QM_TRY(paint_first_gif_image(gif.get(), transparent, budget, canvas));
      return canvas;
    } else {
      return base::fail("GIF file without an image");
    }
  }
}

base::Result<RgbaImage> decode_webp(std::span<const std::uint8_t> bytes,
                                    const PreviewBudget& budget) {
  if (webp_library() == nullptr) return base::fail(not_loaded(kWebpSoname));
  WebPBitstreamFeatures features;
  if (const VP8StatusCode status = libwebp().WebPGetFeaturesInternal(
          bytes.data(), bytes.size(), &features, WEBP_DECODER_ABI_VERSION);
      status != VP8_STATUS_OK)
    return base::fail(webp_status_text(status));
  FailureText failure;
  if (!check_size(static_cast<std::uint64_t>(std::max(features.width, 0)),
                  static_cast<std::uint64_t>(std::max(features.height, 0)), budget, failure))
    return base::fail(failure.error(""));
  if (features.has_animation != 0) return first_webp_frame(bytes, budget);
  RgbaImage image = blank_image(static_cast<std::uint32_t>(features.width),
                                static_cast<std::uint32_t>(features.height));
  if (libwebp().WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(),
                                   image.pixels.size(), features.width * 4) == nullptr)
    return base::fail("invalid WebP image data");
  return image;
}

std::optional<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality) {
  if (jpeg_library() == nullptr) return std::nullopt;
  jpeg_compress_struct info{};
  JpegErrors errors;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool written = write_jpeg(info, quiet_errors(errors), image, quality, &buffer, &size);
  libjpeg().jpeg_destroy_compress(&info);
  std::optional<std::vector<std::uint8_t>> jpeg;
  if (written && buffer != nullptr) jpeg.emplace(buffer, buffer + size);
  std::free(buffer);
  return jpeg;
}

}  // namespace quillmox::workspace::preview
