#include "protocol/compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

namespace quillmox::protocol {
namespace {

constexpr std::uint8_t kPlainMarker = 0x00;
constexpr std::uint8_t kDeflateMarker = 0x01;
constexpr int kLevel = 6;
constexpr int kRawWindowBits = -15;  // negative: raw DEFLATE, no zlib header or checksum
constexpr std::size_t kDeflateBuffer = 32 * 1024;
constexpr std::size_t kInflateStep = 8 * 1024;

std::vector<std::uint8_t> plain_form(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> out;
  out.reserve(input.size() + 1);
  out.push_back(kPlainMarker);
  out.insert(out.end(), input.begin(), input.end());
  return out;
}

// Owns a z_stream, reset for each payload: the bytes are those of a fresh stream, without its
// state (some 256 KiB) allocated and released again for every payload.
class Deflater {
 public:
  Deflater() {
    ok_ = deflateInit2(&z_, kLevel, Z_DEFLATED, kRawWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // 0x01 and the whole input as one stream, or nothing when the compressor fails or the stream
  // is not strictly shorter than the input.
  bool compress(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
    if (!ok_ || input.size() > UINT_MAX || deflateReset(&z_) != Z_OK) return false;
    out.assign(1, kDeflateMarker);
    std::array<std::uint8_t, kDeflateBuffer> buffer;
    z_.next_in =
        const_cast<Bytef*>(input.data());  // zlib's API is not const-correct; it only reads
    z_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      z_.next_out = buffer.data();
      z_.avail_out = static_cast<uInt>(buffer.size());
      const int rc = deflate(&z_, Z_FINISH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
      out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z_.avail_out));
      if (out.size() - 1 >= input.size()) return false;
      if (rc == Z_STREAM_END) return true;
      if (rc == Z_BUF_ERROR && z_.avail_out != 0) return false;  // no progress possible
    }
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&z_, kRawWindowBits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  base::Result<std::vector<std::uint8_t>> inflate_all(std::span<const std::uint8_t> body,
                                                      std::size_t max_size) {
    if (!ok_) return base::fail("invalid DEFLATE payload: deflate decompression error");
    std::vector<std::uint8_t> out;
    out.reserve(std::min(body.size(), max_size));
    std::array<std::uint8_t, kInflateStep> window;
    std::size_t consumed = 0;
    for (;;) {
      const std::size_t rest = body.size() - consumed;
      const uInt feed = static_cast<uInt>(std::min<std::size_t>(rest, UINT_MAX));
      z_.next_in = const_cast<Bytef*>(body.data() + consumed);  // only read
      z_.avail_in = feed;
      z_.next_out = window.data();
      z_.avail_out = static_cast<uInt>(window.size());
      const int rc = inflate(&z_, rest == 0 ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) {
        return base::fail("invalid DEFLATE payload: deflate decompression error");
      }
      if (rc == Z_NEED_DICT) {  // cannot happen in raw mode; kept for the complete mapping
        return base::fail(
            "invalid DEFLATE payload: deflate decompression error: requires a dictionary");
      }
      const std::size_t produced = window.size() - z_.avail_out;
      const std::size_t used = feed - z_.avail_in;
      if (out.size() + produced > max_size) {
        return base::fail("decompressed payload exceeds maximum allowed size");
      }
      out.insert(out.end(), window.data(), window.data() + produced);
      consumed += used;
      if (rc == Z_STREAM_END) {
        if (consumed != body.size()) return base::fail("trailing bytes after DEFLATE stream");
        return out;
      }
      if (used == 0 && produced == 0) return base::fail("truncated DEFLATE stream");
    }
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

std::vector<std::uint8_t> compress_payload(std::span<const std::uint8_t> input, bool enabled) {
  if (enabled && input.size() > kCompressionThreshold) {
    std::vector<std::uint8_t> out;
    // One per thread (the relay writer's), ended with the thread.
    thread_local Deflater deflater;
    if (deflater.compress(input, out)) return out;
  }
  return plain_form(input);
}

base::Result<DecompressedPayload> decompress_payload(std::span<const std::uint8_t> payload,
                                                     std::size_t max_size) {
  if (payload.empty()) return DecompressedPayload::borrowed(payload);
  if (payload[0] == kPlainMarker) return DecompressedPayload::borrowed(payload.subspan(1));
  if (payload[0] != kDeflateMarker) return DecompressedPayload::borrowed(payload);
  Inflater inflater;
  QM_TRY_ASSIGN(std::vector<std::uint8_t> out, inflater.inflate_all(payload.subspan(1), max_size));
  return DecompressedPayload::owned(std::move(out));
}

}  // namespace quillmox::protocol
