#pragma once
// An encoded 7z header decoded here, within the header bounds, so that the walk can check the
// header libarchive would size its tables by. Copy, LZMA, LZMA2, deflate and bzip2 are decoded
// (liblzma and libbz2 opened by the first such header); other coders are left to libarchive.
#include <cstdint>
#include <variant>
#include <vector>

#include "workspace/preview/sevenzip_header.hpp"

namespace quillmox::workspace::preview {

// A coder this does not decode, or whose library is missing.
struct SevenZipCoderUnknown {};
// The packed bytes did not decode to the size the header declares.
struct SevenZipHeaderUndecodable {};

using SevenZipDecodedHeader =
    std::variant<std::vector<std::uint8_t>, SevenZipCoderUnknown, SevenZipHeaderUndecodable>;

// `packed` through the encoded header's coder, to exactly its unpack size.
SevenZipDecodedHeader decode_sevenzip_header(const SevenZipEncodedHeader& encoded,
                                             std::span<const std::uint8_t> packed);

}  // namespace quillmox::workspace::preview
