/*
 * Unpacks an encoded 7z header from its packed bytes, choosing the decoder by the coder's method
 * id. The LZMA and bzip2 functions are looked up in shared libraries at run time, while zlib is
 * called directly. Each compressed method sets up its stream, then hands decode_with a small step
 * function; that one loop owns the output and decides whether the result is complete. A method
 * with no decoder here, or whose library entries are not available, is reported apart from data
 * that fails to decode.
 */
#include "workspace/preview/sevenzip_header_decoder.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/shared_library.hpp"

namespace quillmox::workspace::preview {
namespace {

// clang-format off
#define QM_LZMA_ENTRY_POINTS(X) X(lzma_properties_decode) X(lzma_raw_decoder) X(lzma_code) X(lzma_end)
// Each list is expanded twice, once into the struct's pointers and once into their lookups, so a
// function added here gets both.
#define QM_BZIP2_ENTRY_POINTS(X) X(BZ2_bzDecompressInit) X(BZ2_bzDecompress) X(BZ2_bzDecompressEnd)
// clang-format on

#define QM_DECODER_ENTRY(name) decltype(&::name) name = nullptr;
struct LzmaLibrary {
  QM_LZMA_ENTRY_POINTS(QM_DECODER_ENTRY)
};
struct Bzip2Library {
  QM_BZIP2_ENTRY_POINTS(QM_DECODER_ENTRY)
};
#undef QM_DECODER_ENTRY

// The pointers take their types from the library headers, and one missing name makes the whole
// lookup false; later names are then not tried.
#define QM_DECODER_FIND(name) \
  complete = complete && platform::find_entry(library, #name, found.name);
bool find_lzma(void* library, LzmaLibrary& found) {
  bool complete = true;
  QM_LZMA_ENTRY_POINTS(QM_DECODER_FIND)
  return complete;
}
bool find_bzip2(void* library, Bzip2Library& found) {
  bool complete = true;
  QM_BZIP2_ENTRY_POINTS(QM_DECODER_FIND)
  return complete;
}
#undef QM_DECODER_FIND

const LzmaLibrary* lzma_library() {
  return platform::entry_points_once<LzmaLibrary, find_lzma>("liblzma.so.5");
}
const Bzip2Library* bzip2_library() {
  return platform::entry_points_once<Bzip2Library, find_bzip2>("libbz2.so.1.0");
}

using Method = std::vector<std::uint8_t>;
const Method kCopy = {0x00};
const Method kLzma = {0x03, 0x01, 0x01};
const Method kLzma2 = {0x21};
const Method kDeflate = {0x04, 0x01, 0x08};
const Method kBzip2 = {0x04, 0x02, 0x02};

// Output is produced in steps of this much, so a decoder never writes past the declared size.
constexpr std::size_t kStep = 64 << 10;

// One decoding step: the input it took, the output it made, and whether the stream went wrong or
// ended.
struct Step {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool failed = false;
  bool ended = false;
};

// Runs `step(input, output)` until the declared size is produced; a decoder that stops short,
// fails or makes no progress leaves the header undecodable.
template <class StepFunction>
SevenZipDecodedHeader decode_with(std::span<const std::uint8_t> packed, std::uint64_t size,
                                  StepFunction&& step) {
  std::vector<std::uint8_t> out;
  // The declared size is allocated up front, so it must already be bounded;
  // sevenzip_encoded_header gives none above its header_bytes bound.
  out.reserve(size);  // grown in place: never twice the header while it is decoded
  std::size_t taken = 0;
  while (out.size() < size) {
    const std::size_t have = out.size();
    // The last step is cut to what is still missing: for 100000 bytes the first offers 65536 and,
    // once that is filled, the second 34464.
    out.resize(have + std::min<std::uint64_t>(kStep, size - have));
    const Step made = step(packed.subspan(taken), std::span(out).subspan(have));
    taken += made.consumed;
    // Drops the part of the step the decoder did not fill, so the next output continues right
    // after the last real byte.
    out.resize(have + made.produced);
    // Without the progress test, input that runs out early would keep the loop turning forever.
    if (made.failed || (made.consumed == 0 && made.produced == 0))
      return SevenZipHeaderUndecodable{};
    if (made.ended) break;
  }
  // A stream that ended early lands here with too few bytes. A declared size of zero skips the
  // loop and gives an empty header.
  if (out.size() != size) return SevenZipHeaderUndecodable{};
  return out;
}

SevenZipDecodedHeader decode_lzma(const SevenZipEncodedHeader& encoded,
                                  std::span<const std::uint8_t> packed, lzma_vli filter_id) {
  const LzmaLibrary* lzma = lzma_library();
  if (lzma == nullptr) return SevenZipCoderUnknown{};
  // liblzma reads the filter chain up to the LZMA_VLI_UNKNOWN entry, so the second element must
  // stay.
  lzma_filter filters[2] = {{filter_id, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma->lzma_properties_decode(&filters[0], nullptr, encoded.properties.data(),
                                   encoded.properties.size()) != LZMA_OK)
    return SevenZipHeaderUndecodable{};
  // With no allocator passed, liblzma allocates the options with malloc, and the caller must free
  // them.
  const std::unique_ptr<void, decltype(&std::free)> options(filters[0].options, &std::free);
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma->lzma_raw_decoder(&stream, filters) != LZMA_OK) return SevenZipHeaderUndecodable{};
  // Declared after the stream it points to, so the decoder is ended before the stream goes out of
  // scope, on every return from here on.
  const std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> ending(&stream, lzma->lzma_end);
  // LZMA in 7z has no end marker: the declared size ends it.
  return decode_with(packed, encoded.unpack_size, [&](auto input, auto output) {
    stream.next_in = input.data();
    stream.avail_in = input.size();
    stream.next_out = output.data();
    stream.avail_out = output.size();
    const lzma_ret status = lzma->lzma_code(&stream, LZMA_RUN);
    return Step{input.size() - stream.avail_in, output.size() - stream.avail_out,
                status != LZMA_OK && status != LZMA_STREAM_END, status == LZMA_STREAM_END};
  });
}

SevenZipDecodedHeader decode_deflate(const SevenZipEncodedHeader& encoded,
                                     std::span<const std::uint8_t> packed) {
  z_stream stream{};
  // Negative window bits select raw deflate, without the zlib header and checksum.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return SevenZipHeaderUndecodable{};
  const std::unique_ptr<z_stream, int (*)(z_stream*)> ending(&stream, inflateEnd);
  return decode_with(packed, encoded.unpack_size, [&](auto input, auto output) {
    // The cast is only for zlib's non-const field; inflate does not write to its input.
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = output.data();
    // The output is at most one step long, so it fits zlib's narrower count.
    stream.avail_out = static_cast<uInt>(output.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    // The counts left in the stream are subtracted from those given, which yields what this call
    // took and made.
    return Step{input.size() - stream.avail_in, output.size() - stream.avail_out,
                status != Z_OK && status != Z_STREAM_END, status == Z_STREAM_END};
  });
}

SevenZipDecodedHeader decode_bzip2(const SevenZipEncodedHeader& encoded,
                                   std::span<const std::uint8_t> packed) {
  const Bzip2Library* bzip2 = bzip2_library();
  if (bzip2 == nullptr) return SevenZipCoderUnknown{};
  bz_stream stream{};
  // The zeros ask for no diagnostic output and for the normal decoder over the slower one that
  // uses less memory.
  if (bzip2->BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return SevenZipHeaderUndecodable{};
  const std::unique_ptr<bz_stream, int (*)(bz_stream*)> ending(&stream, bzip2->BZ2_bzDecompressEnd);
  return decode_with(packed, encoded.unpack_size, [&](auto input, auto output) {
    stream.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(input.data()));
    stream.avail_in = static_cast<unsigned>(input.size());
    stream.next_out = reinterpret_cast<char*>(output.data());
    stream.avail_out = static_cast<unsigned>(output.size());
    const int status = bzip2->BZ2_bzDecompress(&stream);
    return Step{input.size() - stream.avail_in, output.size() - stream.avail_out,
                status != BZ_OK && status != BZ_STREAM_END, status == BZ_STREAM_END};
  });
}

}  // namespace

SevenZipDecodedHeader decode_sevenzip_header(const SevenZipEncodedHeader& encoded,
                                             std::span<const std::uint8_t> packed) {
  if (encoded.method == kCopy) {
    // Checked before the copy, as the end iterator would otherwise lie past the packed bytes.
    // Packed bytes beyond the declared size are ignored.
    if (packed.size() < encoded.unpack_size) return SevenZipHeaderUndecodable{};
    return std::vector<std::uint8_t>(packed.begin(), packed.begin() + encoded.unpack_size);
  }
  // Both LZMA kinds share one decoder function; the filter id decides how liblzma reads the
  // properties.
  if (encoded.method == kLzma) return decode_lzma(encoded, packed, LZMA_FILTER_LZMA1);
  if (encoded.method == kLzma2) return decode_lzma(encoded, packed, LZMA_FILTER_LZMA2);
  if (encoded.method == kDeflate) return decode_deflate(encoded, packed);
  if (encoded.method == kBzip2) return decode_bzip2(encoded, packed);
  return SevenZipCoderUnknown{};
}

}  // namespace quillmox::workspace::preview
