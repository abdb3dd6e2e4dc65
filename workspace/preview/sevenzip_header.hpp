#pragma once
// A walk over a 7z archive's header that checks every count and size libarchive will allocate
// by before libarchive reads it: a count of folders, coders, streams, sizes, digests or files
// must fit in the header bytes that would describe them, and what the header asks to be unpacked
// must fit the bounds. libarchive sizes its tables from these numbers as it reads them (a 216-byte
// file declared 50 million folders, one 5.2 GB allocation).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillmox::workspace::preview {

struct SevenZipHeaderBounds {
  // The most a header, as stored or unpacked, may hold.
  std::uint64_t header_bytes = 16 << 20;
  // The largest dictionary an encoded header's decoder may ask for.
  std::uint64_t header_dictionary = 64 << 20;
};

// The next header as stored (a plain header, or the streams information of an encoded one):
// true when every count fits the bytes left and, for an encoded header, its unpacked size and
// its decoders' dictionaries fit the bounds. A layout this walk does not know is refused.
bool sevenzip_header_within_bounds(std::span<const std::uint8_t> header,
                                   const SevenZipHeaderBounds& bounds = {});

// An encoded header of one coder over one packed stream: where the packed bytes lie and how they
// are decoded to the header they stand for.
struct SevenZipEncodedHeader {
  std::uint64_t pack_offset = 0;  // from the end of the start header
  std::uint64_t pack_size = 0;
  std::uint64_t unpack_size = 0;
  std::vector<std::uint8_t> method;
  std::vector<std::uint8_t> properties;
};

// The one coder of an encoded header within the bounds; none for a plain header, one out of
// bounds, or a chain of coders.
std::optional<SevenZipEncodedHeader> sevenzip_encoded_header(
    std::span<const std::uint8_t> header, const SevenZipHeaderBounds& bounds = {});

}  // namespace quillmox::workspace::preview
