/*
 * Fills one table of function pointers per image library by looking up the names in its
 * entry-point list. Each accessor hands its finder and soname to platform::entry_points_once and
 * returns a table pointer that callers must test for null before calling through it.
 */
#include "workspace/preview/codec_libraries.hpp"

#include "platform/shared_library.hpp"

namespace quillmox::workspace::preview {
namespace {

// bool <finder>(void* library, <Library>& found): every entry point of the list, or false.
#define QM_CODEC_FIND(name) complete = complete && platform::find_entry(library, #name, found.name);
// After one failed lookup the && skips the remaining ones and leaves their fields untouched; the
// false result is what marks such a partly filled table as unusable.
#define QM_CODEC_FINDER(finder, Library, ENTRY_POINTS) \
  bool finder(void* library, Library& found) {         \
    bool complete = true;                              \
    ENTRY_POINTS(QM_CODEC_FIND)                        \
    return complete;                                   \
  }

QM_CODEC_FINDER(find_png, PngLibrary, QM_PNG_ENTRY_POINTS)
QM_CODEC_FINDER(find_jpeg, JpegLibrary, QM_JPEG_ENTRY_POINTS)
QM_CODEC_FINDER(find_gif, GifLibrary, QM_GIF_ENTRY_POINTS)
QM_CODEC_FINDER(find_webp, WebpLibrary, QM_WEBP_ENTRY_POINTS)
QM_CODEC_FINDER(find_webp_demux, WebpDemuxLibrary, QM_WEBP_DEMUX_ENTRY_POINTS)

#undef QM_CODEC_FINDER
#undef QM_CODEC_FIND

}  // namespace

const PngLibrary* png_library() {
  return platform::entry_points_once<PngLibrary, find_png>(kPngSoname);
}
const JpegLibrary* jpeg_library() {
  return platform::entry_points_once<JpegLibrary, find_jpeg>(kJpegSoname);
}
const GifLibrary* gif_library() {
  return platform::entry_points_once<GifLibrary, find_gif>(kGifSoname);
}
const WebpLibrary* webp_library() {
  return platform::entry_points_once<WebpLibrary, find_webp>(kWebpSoname);
}
const WebpDemuxLibrary* webp_demux_library() {
  return platform::entry_points_once<WebpDemuxLibrary, find_webp_demux>(kWebpDemuxSoname);
}

}  // namespace quillmox::workspace::preview
