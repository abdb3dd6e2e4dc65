/*
 * Decodes PNG, JPEG, GIF and WebP images held in memory into rows of 8-bit RGBA, and encodes an
 * RGBA image as JPEG. A decoder first makes sure its library is loaded and the declared size fits
 * the budget, then tells the sink the source size through output_for, announces the size of the
 * coming rows with start, and hands them over with add_row. Rows may arrive out of order, and an
 * interlaced PNG gives the same row several times with different columns filled. Failures inside
 * the libraries are kept as text in a FailureText or read from a status code, and come back as the
 * returned status.
 */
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

// 8 MiB, the most libpng may allocate for a single chunk of the file.
constexpr std::size_t kPngChunkLimit = 8 << 20;
// A small progressive file can declare a great many scans, each costing a pass over the image.
// Scan 500 is still read; scan 501 stops the decode in jpeg_count_scans.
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

// The length is compared first, so memcmp never reads past a short input; such an input simply
// does not match.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view signature,
                 std::size_t at = 0) {
  return bytes.size() >= at + signature.size() &&
         std::memcmp(bytes.data() + at, signature.data(), signature.size()) == 0;
}

bool within_caps(std::uint64_t width, std::uint64_t height, const PreviewBudget& budget) {
  // The sides are held to their cap before the product is compared with the pixel cap, so an image
  // can fail on one long side even when its pixel count is small.
  return width > 0 && height > 0 && width <= budget.side_cap && height <= budget.side_cap &&
         width * height <= budget.pixel_cap;
}

// Why a decoder stopped. A fixed buffer: the libraries leave their frames by long jumps, which
// must find nothing to destroy.
struct FailureText {
  // An empty text means that no reason was recorded; error() then uses its fallback.
  char text[256] = {};

  void set(const char* message) {
    // The message is copied because the library's own buffer may be gone after the jump. Text
    // beyond 255 characters is cut, and a null message becomes an empty one.
    std::snprintf(text, sizeof text, "%s", message != nullptr ? message : "");
  }
  // False, so that a decoding step can fail in one statement.
  bool too_large(std::uint64_t width, std::uint64_t height) {
    // A declared size of 70000 by 10 gives "image too large: 70000x10".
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
  // Zero sides are tested first because within_caps refuses them as well, and they would otherwise
  // be reported as too large.
  if (width == 0 || height == 0) return failure.fail("image without pixels");
  if (!within_caps(width, height, budget)) return failure.too_large(width, height);
  return true;
}

// One row of RGBA pixels, made before the decoder's jump point and reused for every row.
using RowBuffer = std::vector<std::uint8_t>;

// --- PNG ---

struct MemoryInput {
  // Read position over the encoded bytes, shared by the PNG and GIF callbacks. The bytes are only
  // borrowed and must outlive the decoder reading them.
  std::span<const std::uint8_t> bytes;
  // Never above bytes.size(), so the remaining length, size minus position, cannot wrap.
  std::size_t at = 0;
};

// libpng expects exactly `count` bytes or an error, with no short reads. The error leaves through
// png_fail to the jump point set last, so the copy below runs only when the bytes are there.
void png_read_memory(png_structp png, png_bytep out, png_size_t count) {
  auto* input = static_cast<MemoryInput*>(libpng().png_get_io_ptr(png));
  if (count > input->bytes.size() - input->at) libpng().png_error(png, "unexpected end of file");
  std::memcpy(out, input->bytes.data() + input->at, count);
  input->at += count;
}
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  // The error pointer is the FailureText that decode_png gave to png_create_read_struct. The
  // reason has to be stored before the jump, since nothing after it runs.
  static_cast<FailureText*>(libpng().png_get_error_ptr(png))->set(message);
  libpng().png_longjmp(png, 1);
  std::abort();  // png_longjmp does not return
}
// Replaces the default handler, which would print warnings to standard error; a warning does not
// stop the decode.
void png_ignore_warning(png_structp, png_const_charp) {}

// The buffers of one PNG decode, made by its caller: a pass's row as read, and for an
// interlaced image the same row spread to its place in a whole row, zero elsewhere.
struct PngRows {
  RowBuffer read;
  RowBuffer spread;
};

// The header, the transforms to 8-bit RGBA, and the size check; the rows are sized afterwards,
// outside the jump point.
bool read_png_header(png_structp png, png_infop info, const PreviewBudget& budget, ImageSize& size,
                     bool& interlaced, FailureText& failure) {
  // setjmp gives zero when first called and non-zero when png_fail jumps back, with the reason
  // already in `failure`. A jump point is dead once its function returns, so read_png_rows sets
  // its own before calling libpng again.
  if (setjmp(*libpng().png_set_longjmp_fn(png, longjmp, sizeof(jmp_buf)))) return false;
  libpng().png_read_info(png, info);
  size = {libpng().png_get_image_width(png, info), libpng().png_get_image_height(png, info)};
  // Checked before png_read_update_info, where libpng sets up its row buffers for the declared
  // width.
  if (!check_size(size.width, size.height, budget, failure)) return false;
  interlaced = libpng().png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  // Together these four transforms bring each PNG colour type to one layout: palettes, low bit
  // depths and transparency chunks are expanded, 16-bit samples scaled to 8, grey turned into RGB,
  // and opaque alpha added where the image has none.
  libpng().png_set_expand(png);
  libpng().png_set_scale_16(png);
  libpng().png_set_gray_to_rgb(png);
  libpng().png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  libpng().png_read_update_info(png, info);
  // The row buffers and the pixel copies count on 4 bytes a pixel, so a row 100 pixels wide must
  // be 400 bytes. Any other size would make libpng write past the buffer or leave part of it
  // unset.
  if (libpng().png_get_rowbytes(png, info) != std::size_t{size.width} * 4)
    return failure.fail("unexpected PNG row size");
  return true;
}

// Every row of every pass, without libpng's interlace handling, which would need the whole
// image: a pass's row is spread to its columns in a zeroed row, and the passes add up.
bool read_png_rows(png_structp png, ImageSize size, bool interlaced, PngRows& rows, RowSink& sink) {
  // The buffers and the sink belong to callers further up, so a jump from a failed row read skips
  // no destructor.
  if (setjmp(*libpng().png_set_longjmp_fn(png, longjmp, sizeof(jmp_buf)))) return false;
  if (!interlaced) {
    for (png_uint_32 y = 0; y < size.height; ++y) {
      libpng().png_read_row(png, rows.read.data(), nullptr);
      sink.add_row(y, rows.read.data());
    }
    return true;
  }
  // The seven passes of Adam7 interlacing, counted from 0 as libpng's macros do.
  for (int pass = 0; pass < 7; ++pass) {
    const png_uint_32 columns = PNG_PASS_COLS(size.width, pass);
    const png_uint_32 pass_rows = PNG_PASS_ROWS(size.height, pass);
    // A small image leaves some passes empty: at width 4, pass 1 starts at column 4 and has no
    // columns. The file stores no rows for such a pass, so reading one here would take a row of
    // the next pass.
    if (columns == 0 || pass_rows == 0) continue;
    for (png_uint_32 row = 0; row < pass_rows; ++row) {
      libpng().png_read_row(png, rows.read.data(), nullptr);
      // Pixels left from the previous row would be added to this one by a sink that sums the
      // passes.
      std::fill(rows.spread.begin(), rows.spread.end(), std::uint8_t{0});
      for (png_uint_32 column = 0; column < columns; ++column) {
        // The pass's pixels lie packed at the left of `read`. In pass 1, which starts at column 4
        // and steps by 8, packed column 2 belongs at x = 20, so bytes 8 to 11 move to bytes 80 to
        // 83.
        const std::size_t x = PNG_COL_FROM_PASS_COL(column, pass);
        std::memcpy(rows.spread.data() + x * 4, rows.read.data() + std::size_t{column} * 4, 4);
      }
      // Image row 0 arrives in passes 0, 1, 3 and 5, each time with other columns filled, so the
      // sink must add the rows up and not replace them.
      sink.add_row(PNG_ROW_FROM_PASS_ROW(row, pass), rows.spread.data());
    }
  }
  return true;
}

// Runs the two jump-protected steps and allocates between them, while no libpng call is active.
// The vectors live in this frame, so they are destroyed normally when read_png_rows returns false
// after a jump.
bool read_png(png_structp png, png_infop info, const PreviewBudget& budget, RowSink& sink,
              FailureText& failure) {
  ImageSize size;
  bool interlaced = false;
  if (!read_png_header(png, info, budget, size, interlaced, failure)) return false;
  (void)sink.output_for(size);
  sink.start(size);
  PngRows rows{RowBuffer(std::size_t{size.width} * 4),
               interlaced ? RowBuffer(std::size_t{size.width} * 4) : RowBuffer()};
  return read_png_rows(png, size, interlaced, rows, sink);
}

// --- JPEG ---

struct JpegErrors {
  // Must stay the first member: the callbacks receive a pointer to this manager and cast it back
  // to the whole JpegErrors.
  jpeg_error_mgr manager{};
  // Set again by each function that calls the library; jpeg_leave jumps to whichever was set last.
  std::jmp_buf jump{};
  FailureText failure;
};

[[noreturn]] void jpeg_leave(j_common_ptr common) {
  std::longjmp(reinterpret_cast<JpegErrors*>(common->err)->jump, 1);
}
[[noreturn]] void jpeg_fail(j_common_ptr common) {
  // JMSG_LENGTH_MAX is the room format_message may fill.
  char message[JMSG_LENGTH_MAX] = {};
  common->err->format_message(common, message);
  reinterpret_cast<JpegErrors*>(common->err)->failure.set(message);
  jpeg_leave(common);
}
// Swallows warnings and trace output. Damage that libjpeg only warns about therefore does not fail
// the decode: the rows it could recover are still delivered.
void jpeg_ignore_message(j_common_ptr, int) {}

// The library calls this repeatedly as its progress monitor while it works, which makes it a place
// to abandon a decode from within a single library call.
void jpeg_count_scans(j_common_ptr common) {
  if (common->is_decompressor == 0) return;
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(common);
  if (decompress->input_scan_number > kProgressiveScanLimit) {
    reinterpret_cast<JpegErrors*>(common->err)->failure.set("too many progressive JPEG scans");
    jpeg_leave(common);
  }
}

JpegErrors& quiet_errors(JpegErrors& errors) {
  // jpeg_std_error fills in every handler, so the replacements must come after it. The default
  // error_exit would end the process.
  libjpeg().jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  errors.manager.emit_message = jpeg_ignore_message;
  return errors;
}

bool read_jpeg_header(jpeg_decompress_struct& info, JpegErrors& errors, jpeg_progress_mgr& progress,
                      std::span<const std::uint8_t> bytes, const PreviewBudget& budget) {
  // Set before the decompressor is created, because creation itself reports a version or structure
  // size mismatch through the error handler.
  if (setjmp(errors.jump)) return false;
  info.err = &errors.manager;
  libjpeg().jpeg_CreateDecompress(&info, JPEG_LIB_VERSION, sizeof info);
  // The memory manager exists only after creation. Likewise the progress monitor is attached
  // afterwards, since creation clears the rest of the structure.
  info.mem->max_memory_to_use = static_cast<long>(budget.decoder_memory);
  progress.progress_monitor = jpeg_count_scans;
  info.progress = &progress;
  // The source only points into `bytes`, which must stay alive until the last row is read.
  libjpeg().jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  libjpeg().jpeg_read_header(&info, TRUE);
  return check_size(info.image_width, info.image_height, budget, errors.failure);
}

bool start_jpeg(jpeg_decompress_struct& info, JpegErrors& errors, unsigned reduction) {
  if (setjmp(errors.jump)) return false;
  // Reading the header chooses default output settings, so the colour space and scale are set
  // after it and before decompression starts.
  info.out_color_space = JCS_EXT_RGBA;
  // The decoder's own scaled inverse transform: 1/2, 1/4 or 1/8 of each side costs a fraction of
  // a full decode and filters as it shrinks.
  info.scale_num = 1;
  // With a reduction of 8, a 4000x3000 image comes out as 500x375. Sides round up, so 1001 becomes
  // 126; the caller must use output_width and output_height, not its own division.
  info.scale_denom = reduction;
  libjpeg().jpeg_start_decompress(&info);
  // The row buffer and the sink count on 4 bytes a pixel.
  if (info.output_components != 4) return errors.failure.fail("unsupported JPEG colour layout");
  return true;
}

bool read_jpeg_rows(jpeg_decompress_struct& info, JpegErrors& errors, RowBuffer& row,
                    RowSink& sink) {
  if (setjmp(errors.jump)) return false;
  while (info.output_scanline < info.output_height) {
    // Taken before the read, which advances output_scanline.
    const std::uint32_t y = info.output_scanline;
    JSAMPROW into = row.data();
    libjpeg().jpeg_read_scanlines(&info, &into, 1);
    sink.add_row(y, row.data());
  }
  return true;
}

// The order matters: output_for sees the full size from the header, while start and the row buffer
// need the reduced size, known only once start_jpeg has succeeded. The buffer is allocated here,
// outside both jump points.
bool read_jpeg(jpeg_decompress_struct& info, JpegErrors& errors, jpeg_progress_mgr& progress,
               std::span<const std::uint8_t> bytes, const PreviewBudget& budget, unsigned reduction,
               RowSink& sink) {
  if (!read_jpeg_header(info, errors, progress, bytes, budget)) return false;
  (void)sink.output_for({info.image_width, info.image_height});
  if (!start_jpeg(info, errors, reduction)) return false;
  sink.start({info.output_width, info.output_height});
  RowBuffer row(std::size_t{info.output_width} * 4);
  return read_jpeg_rows(info, errors, row, sink);
}

bool write_jpeg(jpeg_compress_struct& info, JpegErrors& errors, const RgbaImage& image, int quality,
                unsigned char** buffer, unsigned long* size) {
  if (setjmp(errors.jump)) return false;
  info.err = &errors.manager;
  libjpeg().jpeg_CreateCompress(&info, JPEG_LIB_VERSION, sizeof info);
  // The buffer starts null, so the library allocates it and grows it as needed.
  libjpeg().jpeg_mem_dest(&info, buffer, size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  // The fourth byte of each pixel is skipped by the encoder: JPEG has no alpha, and a transparent
  // pixel is written with whatever colour it holds.
  info.in_color_space = JCS_EXT_RGBA;
  // The defaults depend on the input colour space and overwrite the other settings, so quality,
  // sampling and density must be set afterwards.
  libjpeg().jpeg_set_defaults(&info);
  libjpeg().jpeg_set_quality(&info, quality, TRUE);
  for (int i = 0; i < info.num_components; ++i) {
    // Sampling factors of 1 keep colour at full resolution; the default would halve it in both
    // directions.
    info.comp_info[i].h_samp_factor = 1;
    info.comp_info[i].v_samp_factor = 1;
  }
  info.optimize_coding = FALSE;
  info.write_JFIF_header = TRUE;
  // Unit 0 makes the densities a plain aspect ratio, here square pixels, with no claim about
  // physical size.
  info.density_unit = 0;
  info.X_density = 1;
  info.Y_density = 1;
  libjpeg().jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // The interface takes a mutable pointer but only reads the row. At a width of 512, row 3
    // starts at byte 3 * 512 * 4 = 6144.
    auto* row = const_cast<JSAMPROW>(image.pixels.data() +
                                     std::size_t{info.next_scanline} * image.width * 4);
    libjpeg().jpeg_write_scanlines(&info, &row, 1);
  }
  // Writes the end of the stream and stores the final address and length in `buffer` and `size`,
  // which are not valid as a result before this.
  libjpeg().jpeg_finish_compress(&info);
  return true;
}

// --- GIF ---

int gif_read_memory(GifFileType* gif, GifByteType* out, int count) {
  auto* input = static_cast<MemoryInput*>(gif->UserData);
  // Near the end of the input a short count is returned instead of an error, and giflib itself
  // treats it as a failed read. A negative count reads nothing.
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
  // The block begins with its own length, then flags, two delay bytes and the colour index. The
  // bytes 4, 1, 0, 0, 7 have the transparency flag set and make index 7 transparent; the length
  // test ensures the index is present.
  if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4 && (block[1] & 1) != 0)
    transparent = block[4];
  // The remaining sub-blocks are read up to the terminator, which giflib gives as a null block;
  // otherwise the next record type would be read from the middle of the extension.
  while (block != nullptr) {
    if (libgif().DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
  }
  return true;
}

// The rows of an interlaced image in the order they are stored (4 bytes a row: at most 256 KiB).
std::vector<std::uint32_t> gif_row_order(std::uint32_t height, bool interlaced) {
  std::vector<std::uint32_t> order;
  order.reserve(height);
  if (!interlaced) {
    for (std::uint32_t y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  // Four passes with their first row and step. A height of 10 gives 0, 8, then 4, then 2, 6, then
  // 1, 3, 5, 7, 9, so each row appears once.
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

// The first image's rows, each spread over a row of the logical screen at the image's place, the
// rest of the screen never given (transparent); nothing outside the image's own rectangle is
// held, whatever the screen declares.
base::Status add_first_gif_image(GifFileType* gif, int transparent, const PreviewBudget& budget,
                                 ImageSize screen, RowSink& sink) {
  if (libgif().DGifGetImageDesc(gif) != GIF_OK) return base::fail(gif_error(gif));
  // A reference into the GIF handle, filled in by the descriptor read above.
  const GifImageDesc& desc = gif->Image;
  FailureText failure;
  // The image declares its own size, which may exceed the screen already checked, and `line` is
  // allocated from it. Negative sides count as zero and are refused.
  if (!check_size(std::max(desc.Width, 0), std::max(desc.Height, 0), budget, failure))
    return base::fail(failure.error(""));
  // The image's own colour table takes precedence over the one shared by the file.
  const ColorMapObject* colours = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
  if (colours == nullptr) return base::fail("GIF image without a colour table");
  const auto width = static_cast<std::uint32_t>(desc.Width);
  std::vector<GifPixelType> line(width);
  RowBuffer row(std::size_t{screen.width} * 4);
  for (const std::uint32_t y :
       gif_row_order(static_cast<std::uint32_t>(desc.Height), desc.Interlace)) {
    // Each line is read even when it falls outside the screen, because the compressed lines form
    // one stream and cannot be skipped.
    if (libgif().DGifGetLine(gif, line.data(), desc.Width) != GIF_OK)
      return base::fail(gif_error(gif));
    const std::uint64_t screen_row = static_cast<std::uint64_t>(desc.Top) + y;
    if (screen_row >= screen.height) continue;
    std::fill(row.begin(), row.end(), std::uint8_t{0});
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint64_t column = static_cast<std::uint64_t>(desc.Left) + x;
      const int index = line[x];
      // Skipped pixels keep the zeros of the cleared row and stay transparent. With a screen 100
      // wide and an image of width 20 at Left 90, pixels from x = 10 on are dropped. An index
      // beyond the colour table is skipped too, as it has no colour to look up.
      if (column >= screen.width || index == transparent || index >= colours->ColorCount) continue;
      std::uint8_t* pixel = row.data() + column * 4;
      const GifColorType& colour = colours->Colors[index];
      pixel[0] = colour.Red;
      pixel[1] = colour.Green;
      pixel[2] = colour.Blue;
      pixel[3] = 0xFF;
    }
    sink.add_row(static_cast<std::uint32_t>(screen_row), row.data());
  }
  return {};
}

// --- WebP ---

struct DemuxCloser {
  void operator()(WebPDemuxer* demux) const { libwebp_demux().WebPDemuxDelete(demux); }
};

const char* webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory for the WebP decoder";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "unexpected end of file";
    default: return "invalid WebP image";
  }
}

// The value libwebp gives in `format` for a lossy bitstream; lossless and mixed ones have other
// values.
constexpr int kWebpLossy = 1;

// False with the reason when libwebp would hold more than the decoder memory beside its output:
// a lossless image (or one of no single kind) is decoded whole whatever the output's size,
// and a lossy one's alpha plane
// is kept whole twice over while it is decoded.
bool within_webp_memory(const WebPBitstreamFeatures& features, const PreviewBudget& budget,
                        FailureText& failure) {
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(features.width) * static_cast<std::uint64_t>(features.height);
  // For 4000x3000, or 12,000,000 pixels, this counts 48,000,000 bytes when lossless, 24,000,000
  // when lossy with alpha, and nothing when lossy and opaque.
  const std::uint64_t held = features.format != kWebpLossy ? pixels * 4
                             : features.has_alpha != 0     ? pixels * 2
                                                           : 0;
  if (held > budget.decoder_memory) return failure.too_large(features.width, features.height);
  return true;
}

// The size to decode at: the image's own, or, where both sides are larger, twice the output.
ImageSize webp_decode_size(ImageSize size, ImageSize output) {
  // For 4000x3000 and an output of 512x384 the decode size is 1024x768, which leaves the sink two
  // source pixels per output pixel to filter. A 1000x3000 image with an output width of 512 is
  // decoded whole, as 1000 is not above 1024.
  if (size.width <= 2 * std::uint64_t{output.width} ||
      size.height <= 2 * std::uint64_t{output.height})
    return size;
  // Both doubled sides are below the image's own 32-bit sides here, so they cannot wrap.
  return {2 * output.width, 2 * output.height};
}

// One WebP bitstream (a still image or one frame), at `scaled` when smaller than its own size.
struct DecodedWebp {
  // Zeroed, so the destructor finds no buffer to free when decoding stops before producing one.
  WebPDecoderConfig config{};
  // Frees the pixels that WebPDecode allocated. The object is passed by reference because a copy
  // would free the same buffer twice. It may exist only once libwebp is loaded.
  ~DecodedWebp() { libwebp().WebPFreeDecBuffer(&config.output); }
};

base::Status decode_webp_bitstream(std::span<const std::uint8_t> bytes, ImageSize scaled,
                                   const PreviewBudget& budget, DecodedWebp& decoded) {
  if (libwebp().WebPInitDecoderConfigInternal(&decoded.config, WEBP_DECODER_ABI_VERSION) == 0)
    return base::fail("WebP decoder version mismatch");
  WebPDecoderConfig& config = decoded.config;
  // Reads the header of this very bitstream. For an animation frame it is a different header from
  // the container's, so the size and memory checks below are made on the frame itself.
  if (const VP8StatusCode status = libwebp().WebPGetFeaturesInternal(
          bytes.data(), bytes.size(), &config.input, WEBP_DECODER_ABI_VERSION);
      status != VP8_STATUS_OK)
    return base::fail(webp_status_text(status));
  FailureText failure;
  if (!check_size(static_cast<std::uint64_t>(std::max(config.input.width, 0)),
                  static_cast<std::uint64_t>(std::max(config.input.height, 0)), budget, failure) ||
      !within_webp_memory(config.input, budget, failure))
    return base::fail(failure.error(""));
  config.output.colorspace = MODE_RGBA;
  config.options.use_threads = 0;
  // Scaling is switched on when either side shrinks; a target equal to the image's own size
  // decodes it directly.
  if (scaled.width < static_cast<std::uint32_t>(config.input.width) ||
      scaled.height < static_cast<std::uint32_t>(config.input.height)) {
    config.options.use_scaling = 1;
    config.options.scaled_width = static_cast<int>(scaled.width);
    config.options.scaled_height = static_cast<int>(scaled.height);
  }
  if (const VP8StatusCode status = libwebp().WebPDecode(bytes.data(), bytes.size(), &config);
      status != VP8_STATUS_OK)
    return base::fail(status == VP8_STATUS_NOT_ENOUGH_DATA ? webp_status_text(status)
                                                           : "invalid WebP image data");
  return {};
}

// The decoded rows at (`left`, `top`) of a transparent canvas of `canvas`, clipped to it.
void add_webp_rows(const WebPDecBuffer& output, ImageSize canvas, std::uint32_t left,
                   std::uint32_t top, RowSink& sink) {
  const WebPRGBABuffer& rgba = output.u.RGBA;
  const auto width = static_cast<std::uint32_t>(output.width);
  const auto height = static_cast<std::uint32_t>(output.height);
  // Rows that already span the canvas go to the sink straight from the decoder's buffer; others
  // are copied into a cleared canvas row first.
  const bool whole_rows = left == 0 && width == canvas.width;
  RowBuffer row(whole_rows ? 0 : std::size_t{canvas.width} * 4);
  // A frame 20 wide at left 90 on a canvas 100 wide shows 10 pixels. One that starts at or beyond
  // the right edge shows none, and the test keeps the subtraction from wrapping.
  const std::uint32_t shown = left < canvas.width ? std::min(width, canvas.width - left) : 0;
  for (std::uint32_t y = 0; y < height && top + std::uint64_t{y} < canvas.height; ++y) {
    // Rows are `stride` bytes apart, which the library may make larger than the pixels need.
    const std::uint8_t* decoded = rgba.rgba + static_cast<std::size_t>(y) * rgba.stride;
    if (!whole_rows) {
      std::fill(row.begin(), row.end(), std::uint8_t{0});
      std::memcpy(row.data() + std::size_t{left} * 4, decoded, std::size_t{shown} * 4);
      decoded = row.data();
    }
    sink.add_row(top + y, decoded);
  }
}

// A side of a frame or its offset on a canvas scaled from `from` to `to`, rounded.
std::uint32_t scaled_length(std::uint64_t length, std::uint32_t from, std::uint32_t to) {
  // Adding half the divisor rounds to nearest: 300 on a canvas scaled from 1000 to 512 is 153.6
  // and becomes 154. `from` must not be zero, which the canvas check in the caller ensures.
  return static_cast<std::uint32_t>((length * to + from / 2) / from);
}

// An animation's first frame, from the demuxer: only that frame is decoded, at the canvas's
// scale, and painted at its place on a transparent canvas, which is the sink's; the canvas is
// never allocated whole.
base::Status decode_first_webp_frame(std::span<const std::uint8_t> bytes,
                                     const PreviewBudget& budget, RowSink& sink) {
  // The demuxer is a separate library needed only for animations, so its absence does not affect
  // still images.
  if (webp_demux_library() == nullptr) return base::fail(not_loaded(kWebpDemuxSoname));
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPDemuxer, DemuxCloser> demux(
      libwebp_demux().WebPDemuxInternal(&data, 0, nullptr, WEBP_DEMUX_ABI_VERSION));
  if (!demux) return base::fail("invalid WebP animation");
  const ImageSize canvas{libwebp_demux().WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH),
                         libwebp_demux().WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT)};
  FailureText failure;
  if (!check_size(canvas.width, canvas.height, budget, failure))
    return base::fail(failure.error(""));
  WebPIterator frame{};
  // Frames are numbered from 1; 0 would ask for the last one.
  if (libwebp_demux().WebPDemuxGetFrame(demux.get(), 1, &frame) == 0)
    return base::fail("invalid WebP animation frame");
  // Points into the input bytes, not into memory of the iterator, so it stays usable after the
  // iterator is released below.
  const std::span<const std::uint8_t> fragment(frame.fragment.bytes, frame.fragment.size);
  const ImageSize shown = webp_decode_size(canvas, sink.output_for(canvas));
  // At least 1, because a small frame can round away: 1 pixel on a canvas scaled from 4000 to 1024
  // gives 0, a size that cannot be decoded.
  const auto across = [&](int length) {
    return std::max<std::uint32_t>(1, scaled_length(static_cast<std::uint64_t>(std::max(length, 0)),
                                                    canvas.width, shown.width));
  };
  const auto down = [&](int length) {
    return std::max<std::uint32_t>(1, scaled_length(static_cast<std::uint64_t>(std::max(length, 0)),
                                                    canvas.height, shown.height));
  };
  const ImageSize frame_size{across(frame.width), down(frame.height)};
  // Offset and width are rounded separately and may overshoot by a pixel: from 1000 to 250, left 2
  // becomes 1 and width 998 becomes 250, ending at 251. add_webp_rows clips the excess.
  const std::uint32_t left = shown == canvas
                                 ? static_cast<std::uint32_t>(frame.x_offset)
                                 : scaled_length(frame.x_offset, canvas.width, shown.width);
  const std::uint32_t top = shown == canvas
                                ? static_cast<std::uint32_t>(frame.y_offset)
                                : scaled_length(frame.y_offset, canvas.height, shown.height);
  libwebp_demux().WebPDemuxReleaseIterator(&frame);
  DecodedWebp decoded;
  QM_TRY(decode_webp_bitstream(fragment, frame_size, budget, decoded));
  // Started only after the frame has decoded, so a damaged frame leaves the sink without a start.
  sink.start(shown);
  add_webp_rows(decoded.config.output, shown, left, top, sink);
  return {};
}

}  // namespace

ImageFormat image_format_of(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::kPng;
  if (starts_with(bytes, "\xFF\xD8\xFF")) return ImageFormat::kJpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::kGif;
  // Bytes 4 to 7 hold the container's length and are skipped; RIFF alone would also match other
  // formats such as WAV.
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::kWebp;
  return ImageFormat::kUnknown;
}

base::Status decode_png(std::span<const std::uint8_t> bytes, const PreviewBudget& budget,
                        RowSink& sink) {
  // The size is checked from the header first: libpng would read on and report a later fault
  // of a file whose size alone rules it out.
  if (const auto size = image_dimensions_from_header("image/png", bytes);
      size && !within_caps(size->width, size->height, budget)) {
    FailureText failure;
    failure.too_large(size->width, size->height);
    return base::fail(failure.error(""));
  }
  if (png_library() == nullptr) return base::fail(not_loaded(kPngSoname));
  FailureText failure;
  // The library keeps the address of `failure` for png_fail, so it must outlive the read
  // structure. A null result also covers a library that rejects the version string.
  png_structp png = libpng().png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_fail,
                                                    png_ignore_warning);
  if (png == nullptr) return base::fail("out of memory for the PNG decoder");
  png_infop info = libpng().png_create_info_struct(png);
  MemoryInput input{bytes};
  bool read = false;
  if (info != nullptr) {
    libpng().png_set_read_fn(png, &input, png_read_memory);
    // The other side is at least 1, so a side above the pixel cap cannot fit either. 0x7FFFFFFF is
    // the largest side the PNG format allows.
    const auto side_limit = static_cast<png_uint_32>(
        std::min<std::uint64_t>({budget.pixel_cap, budget.side_cap, 0x7FFFFFFF}));
    libpng().png_set_user_limits(png, side_limit, side_limit);
    libpng().png_set_chunk_malloc_max(png, kPngChunkLimit);
    read = read_png(png, info, budget, sink, failure);
  }
  // Reached on success and after a jump alike, since both jump points return normally to read_png.
  // A null info pointer tells libpng there is none to free.
  libpng().png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  // Rows may already have reached the sink when a later one fails, so its contents count only if
  // this function succeeds. The fallback text serves the case where the info structure could not
  // be created and no reason was recorded.
  if (!read) return base::fail(failure.error("out of memory for the PNG decoder"));
  return {};
}

base::Result<ImageSize> jpeg_size(std::span<const std::uint8_t> bytes,
                                  const PreviewBudget& budget) {
  if (jpeg_library() == nullptr) return base::fail(not_loaded(kJpegSoname));
  // Zeroed, so that destroying it is harmless even when creation failed before setting up its
  // memory manager.
  jpeg_decompress_struct info{};
  JpegErrors errors;
  jpeg_progress_mgr progress{};
  // Only the header is read; no pixels are decoded. quiet_errors runs while the arguments are
  // evaluated, so the handlers are in place before the first library call.
  const bool read = read_jpeg_header(info, quiet_errors(errors), progress, bytes, budget);
  const ImageSize size{info.image_width, info.image_height};
  libjpeg().jpeg_destroy_decompress(&info);
  if (!read) return base::fail(errors.failure.error("invalid JPEG image"));
  return size;
}

base::Status decode_jpeg(std::span<const std::uint8_t> bytes, const PreviewBudget& budget,
                         RowSink& sink, unsigned reduction) {
  if (jpeg_library() == nullptr) return base::fail(not_loaded(kJpegSoname));
  jpeg_decompress_struct info{};
  JpegErrors errors;
  jpeg_progress_mgr progress{};
  const bool read = read_jpeg(info, quiet_errors(errors), progress, bytes, budget, reduction, sink);
  libjpeg().jpeg_destroy_decompress(&info);
  if (!read) return base::fail(errors.failure.error("invalid JPEG image"));
  return {};
}

base::Status decode_gif(std::span<const std::uint8_t> bytes, const PreviewBudget& budget,
                        RowSink& sink) {
  if (gif_library() == nullptr) return base::fail(not_loaded(kGifSoname));
  MemoryInput input{bytes};
  int error = 0;
  // Opening already reads the header and screen size through the callback. `input` is declared
  // first so that it outlives the handle that points to it.
  std::unique_ptr<GifFileType, GifCloser> gif(libgif().DGifOpen(&input, gif_read_memory, &error));
  if (!gif) {
    const char* text = libgif().GifErrorString(error);
    return base::fail(text != nullptr ? text : "invalid GIF image");
  }
  FailureText failure;
  if (!check_size(std::max(gif->SWidth, 0), std::max(gif->SHeight, 0), budget, failure))
    return base::fail(failure.error(""));
  const ImageSize screen{static_cast<std::uint32_t>(gif->SWidth),
                         static_cast<std::uint32_t>(gif->SHeight)};
  (void)sink.output_for(screen);
  // No colour index is negative, so -1 means that no pixel is transparent.
  int transparent = -1;
  // Extensions ahead of the first image are consumed for their transparency setting, and the first
  // image ends the loop. Later frames are never read; reaching the end marker first is an error.
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (libgif().DGifGetRecordType(gif.get(), &record) != GIF_OK)
      return base::fail(gif_error(gif.get()));
    if (record == EXTENSION_RECORD_TYPE) {
      if (!read_extension(gif.get(), transparent)) return base::fail(gif_error(gif.get()));
    } else if (record == IMAGE_DESC_RECORD_TYPE) {
      sink.start(screen);
      return add_first_gif_image(gif.get(), transparent, budget, screen, sink);
    } else {
      return base::fail("GIF file without an image");
    }
  }
}

base::Status decode_webp(std::span<const std::uint8_t> bytes, const PreviewBudget& budget,
                         RowSink& sink) {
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
  // The plain decoder handles only single images, so an animation goes through the demuxer.
  if (features.has_animation != 0) return decode_first_webp_frame(bytes, budget, sink);
  const ImageSize size{static_cast<std::uint32_t>(features.width),
                       static_cast<std::uint32_t>(features.height)};
  DecodedWebp decoded;
  QM_TRY(
      decode_webp_bitstream(bytes, webp_decode_size(size, sink.output_for(size)), budget, decoded));
  // The size actually produced, which is smaller than `size` when the decoder scaled.
  const ImageSize shown{static_cast<std::uint32_t>(decoded.config.output.width),
                        static_cast<std::uint32_t>(decoded.config.output.height)};
  sink.start(shown);
  add_webp_rows(decoded.config.output, shown, 0, 0, sink);
  return {};
}

std::optional<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality) {
  if (jpeg_library() == nullptr) return std::nullopt;
  jpeg_compress_struct info{};
  JpegErrors errors;
  // Kept here and passed by address, so their values are still defined after a jump out of the
  // library.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool written = write_jpeg(info, quiet_errors(errors), image, quality, &buffer, &size);
  libjpeg().jpeg_destroy_compress(&info);
  std::optional<std::vector<std::uint8_t>> jpeg;
  // Copied only after a complete write, so a partly encoded image is never returned.
  if (written && buffer != nullptr) jpeg.emplace(buffer, buffer + size);
  // The library allocated the buffer with malloc and leaves it to the caller; destroying the
  // compressor does not free it.
  std::free(buffer);
  return jpeg;
}

}  // namespace quillmox::workspace::preview
