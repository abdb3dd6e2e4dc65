// Any bytes as a framed relay payload, DEFLATE bodies above all: no crash, no sanitizer report,
// and the inflater agrees with zlib read independently here. A body that inflates past the cap
// (a decompression bomb) must be refused, never grown into; one that inflates within
// it, with no bytes after its end, must give exactly zlib's bytes. The cap is lowered to 64 KiB
// here (the same code path, a smaller number), so a bomb costs well under a millisecond.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/compression.hpp"

namespace {

using namespace quillmox::protocol;

constexpr std::size_t kFuzzCap = 64 * 1024;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

enum class Outcome : std::uint8_t { kWhole, kTooLarge, kOther };

struct Reference {
  Outcome outcome = Outcome::kOther;
  std::vector<std::uint8_t> bytes;
};

// Raw inflation of `body` with zlib, stopping one byte past the cap.
Reference inflate_reference(std::span<const std::uint8_t> body) {
  Reference ref;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return ref;
  z.next_in = const_cast<Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  std::uint8_t chunk[1 << 14];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof chunk - z.avail_out;
    ref.bytes.insert(ref.bytes.end(), chunk, chunk + produced);
    if (ref.bytes.size() > kFuzzCap) {
      ref.outcome = Outcome::kTooLarge;
      break;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && produced == 0 && z.avail_in == 0)) break;
  }
  if (ref.outcome != Outcome::kTooLarge && rc == Z_STREAM_END && z.avail_in == 0)
    ref.outcome = Outcome::kWhole;
  inflateEnd(&z);
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  auto out = decompress_payload(payload, kFuzzCap);
  if (out) require(out->bytes().size() <= kFuzzCap);
  if (size == 0 || data[0] != 0x01) return 0;
  const Reference ref = inflate_reference(payload.subspan(1));
  if (ref.outcome == Outcome::kTooLarge) require(!out);
  if (ref.outcome == Outcome::kWhole) {
    require(out.has_value());
    const auto got = out->bytes();
    require(std::vector<std::uint8_t>(got.begin(), got.end()) == ref.bytes);
  }
  if (ref.outcome == Outcome::kOther) require(!out);
  return 0;
}
