#pragma once
// The image libraries' entry points of the thumbnails, each library opened by the first image of
// its format (platform/shared_library): a relay child whose phone previews no image maps none of
// them. A member is named as the library's own function.
#include <cstdio>  // before jpeglib.h, which uses FILE

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace quillmox::workspace::preview {

// clang-format off
#define QM_PNG_ENTRY_POINTS(X) \
  X(png_create_read_struct) X(png_create_info_struct) X(png_destroy_read_struct) \
  X(png_set_read_fn) X(png_get_io_ptr) X(png_set_user_limits) X(png_set_chunk_malloc_max) \
  X(png_error) X(png_get_error_ptr) X(png_longjmp) X(png_set_longjmp_fn) X(png_read_info) \
  X(png_get_image_width) X(png_get_image_height) X(png_set_expand) X(png_set_scale_16) \
  X(png_set_gray_to_rgb) X(png_set_add_alpha) X(png_get_interlace_type) \
  X(png_read_update_info) X(png_get_rowbytes) X(png_read_row)
#define QM_JPEG_ENTRY_POINTS(X) \
  X(jpeg_std_error) X(jpeg_CreateDecompress) X(jpeg_CreateCompress) X(jpeg_destroy_decompress) \
  X(jpeg_destroy_compress) X(jpeg_mem_src) X(jpeg_mem_dest) X(jpeg_read_header) \
  X(jpeg_start_decompress) X(jpeg_read_scanlines) X(jpeg_set_defaults) X(jpeg_set_quality) \
  X(jpeg_start_compress) X(jpeg_write_scanlines) X(jpeg_finish_compress)
#define QM_GIF_ENTRY_POINTS(X) \
  X(DGifOpen) X(DGifCloseFile) X(DGifGetRecordType) X(DGifGetExtension) X(DGifGetExtensionNext) \
  X(DGifGetImageDesc) X(DGifGetLine) X(GifErrorString)
#define QM_WEBP_ENTRY_POINTS(X) \
  X(WebPGetFeaturesInternal) X(WebPInitDecoderConfigInternal) X(WebPDecode) X(WebPFreeDecBuffer)
#define QM_WEBP_DEMUX_ENTRY_POINTS(X) \
  X(WebPDemuxInternal) X(WebPDemuxGetI) X(WebPDemuxGetFrame) X(WebPDemuxReleaseIterator) \
  X(WebPDemuxDelete)
// clang-format on

#define QM_CODEC_ENTRY(name) decltype(&::name) name = nullptr;
struct PngLibrary {
  QM_PNG_ENTRY_POINTS(QM_CODEC_ENTRY)
};
struct JpegLibrary {
  QM_JPEG_ENTRY_POINTS(QM_CODEC_ENTRY)
};
struct GifLibrary {
  QM_GIF_ENTRY_POINTS(QM_CODEC_ENTRY)
};
struct WebpLibrary {
  QM_WEBP_ENTRY_POINTS(QM_CODEC_ENTRY)
};
struct WebpDemuxLibrary {
  QM_WEBP_DEMUX_ENTRY_POINTS(QM_CODEC_ENTRY)
};
#undef QM_CODEC_ENTRY

// By the sonames of the ABIs the headers describe.
inline constexpr const char* kPngSoname = "libpng16.so.16";
inline constexpr const char* kJpegSoname = "libjpeg.so.62";
inline constexpr const char* kGifSoname = "libgif.so.7";
inline constexpr const char* kWebpSoname = "libwebp.so.7";
inline constexpr const char* kWebpDemuxSoname = "libwebpdemux.so.2";

// Each opened once; null when the library or one of its entry points is missing.
const PngLibrary* png_library();
const JpegLibrary* jpeg_library();
const GifLibrary* gif_library();
const WebpLibrary* webp_library();
const WebpDemuxLibrary* webp_demux_library();

}  // namespace quillmox::workspace::preview
