// Payload framing: the threshold and marker forms, every decompression outcome with its text, the
// 16 MiB cap at its edge, and Python's zlib as an independent raw DEFLATE peer in both directions.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "base/tests/python_reference.hpp"
#include "protocol/compression.hpp"
#include "wire_builder.hpp"

namespace quillmox::protocol {
namespace {

using testing::Bytes;
using testing::from_hex;

// The standard fixes the output of mt19937, so a seed gives the same bytes on each run and
// platform. The cast keeps the low eight bits.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A raw DEFLATE stream made here with zlib directly (level 9 keeps the big ones small).
Bytes raw_deflate(const Bytes& input, int level = 6) {
  z_stream z{};
  // Negative window bits ask zlib for a raw stream, without its header and checksum; 15 selects a
  // 32 KiB window.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives an upper limit for the output, so the single Z_FINISH call below can
  // complete the stream.
  Bytes out(deflateBound(&z, input.size()));
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the upper limit down to the bytes really produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes framed_deflate(const Bytes& input, int level = 6) {
  Bytes out{0x01};
  const Bytes stream = raw_deflate(input, level);
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

std::string decompress_error(const Bytes& payload) {
  auto got = decompress_payload(payload);
  // Success gives a text that matches no expected error, so a payload accepted by mistake shows up
  // as a plain mismatch.
  return got ? "<ok>" : got.error().message();
}

Bytes decompress_ok(const Bytes& payload) {
  auto got = decompress_payload(payload);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
  // EXPECT_TRUE does not stop the test, so the failed result must not be dereferenced below.
  if (!got) return {};
  return Bytes(got->bytes().begin(), got->bytes().end());
}

TEST(Compression, ThresholdAndMarkerForms) {
  // One byte below the size where compression starts: the result is marker 0x00 and the 255 bytes
  // unchanged, 256 in all.
  const Bytes short_input(255, 'a');
  Bytes framed = compress_payload(short_input, true);
  ASSERT_EQ(framed.size(), 256u);
  EXPECT_EQ(framed[0], 0x00);
  EXPECT_TRUE(std::equal(short_input.begin(), short_input.end(), framed.begin() + 1));

  const Bytes run(256, 'x');
  framed = compress_payload(run, true);
  EXPECT_EQ(framed[0], 0x01);
  EXPECT_LT(framed.size(), 20u);
  EXPECT_EQ(decompress_ok(framed), run);

  // Noise is over the threshold but does not shrink, so it is stored as it is behind 0x00: 300 + 1
  // bytes.
  const Bytes noise = random_bytes(300, 1);
  framed = compress_payload(noise, true);
  ASSERT_EQ(framed.size(), 301u);
  EXPECT_EQ(framed[0], 0x00);

  // The run that compressed above is stored in full once compression is switched off.
  framed = compress_payload(run, false);
  ASSERT_EQ(framed.size(), 257u);
  EXPECT_EQ(framed[0], 0x00);
  EXPECT_EQ(compress_payload({}, true), Bytes{0x00});
}

// The compressor is reused from payload to payload; each payload's stream is the one a fresh
// zlib stream makes, also after a payload that was given up half-way (noise, not shorter).
TEST(Compression, EachPayloadIsTheStreamOfAFreshCompressor) {
  std::mt19937 rng(5);
  for (int i = 0; i < 12; ++i) {
    Bytes text(300 + rng() % 70000);
    // The literal has seven characters, so the remainder never reaches its terminating zero.
    for (auto& b : text) b = static_cast<std::uint8_t>("abcde \n"[rng() % 7]);
    // Equality byte for byte holds only while the compressor uses the same level, window and
    // memory settings as raw_deflate.
    EXPECT_EQ(compress_payload(text, true), framed_deflate(text)) << i;
    // The abandoned noise payload comes last in each turn, so the next turn's comparison would
    // reveal any state it left behind.
    const Bytes noise = random_bytes(40000, static_cast<unsigned>(i));
    EXPECT_EQ(compress_payload(noise, true)[0], 0x00) << i;
  }
}

TEST(Compression, PassThroughFormsViewTheInput) {
  struct Case {
    Bytes payload;
    std::size_t offset;  // where the returned view starts in the payload
  };
  // A leading 0x00 is a marker and is skipped, hence offset 1. Other first bytes such as 0x81,
  // 0x02 or 0xa9 belong to the data, so the view starts at 0. An empty payload gives an empty
  // view.
  const Case cases[] = {
      {{}, 0},           {{0x00}, 1}, {{0x00, 0x81, 0xa4}, 1}, {{0x81, 0xa9, 0x68}, 0},
      {{0x02, 0x03}, 0}, {{0xa9}, 0},
  };
  for (const Case& c : cases) {
    auto got = decompress_payload(c.payload);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->is_borrowed());
    EXPECT_EQ(got->bytes().size(), c.payload.size() - c.offset);
    if (!c.payload.empty()) {
      // Comparing addresses shows that nothing was copied. The empty payload is left out because
      // the data pointer of an empty vector says nothing useful.
      EXPECT_EQ(got->bytes().data(), c.payload.data() + c.offset);
    }
  }
}

TEST(Compression, DecompressionFailures) {
  // Random input hardly compresses, so the stream stays long and half of it ends well inside the
  // data.
  const Bytes input = random_bytes(4000, 2);
  const Bytes stream = framed_deflate(input);
  Bytes half(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));
  Bytes trailing = stream;
  trailing.push_back(0x00);
  struct Case {
    Bytes payload;
    std::string text;
  };
  // The bytes 0x07 and 0xff both have their low three bits set: the first marks a final block and
  // the other two give type 3.
  const Case cases[] = {
      {{0x01}, "truncated DEFLATE stream"},
      {half, "truncated DEFLATE stream"},
      {trailing, "trailing bytes after DEFLATE stream"},
      // Block type 3 is reserved in every DEFLATE stream.
      {{0x01, 0x07, 0x00}, "invalid DEFLATE payload: deflate decompression error"},
      {{0x01, 0xff, 0xff, 0xff}, "invalid DEFLATE payload: deflate decompression error"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decompress_error(c.payload), c.text) << testing::to_hex(c.payload);
  // The undamaged stream decodes, so the errors above come from the cut and the added byte.
  EXPECT_EQ(decompress_ok(stream), input);
}

TEST(Compression, CapIsExactlySixteenMebibytes) {
  const Bytes at_cap(kMaxDecompressedPayload, 'q');
  const Bytes framed = framed_deflate(at_cap, 9);
  EXPECT_EQ(decompress_ok(framed).size(), kMaxDecompressedPayload);

  // One byte more than the accepted size must fail, which makes the limit inclusive.
  const Bytes over(kMaxDecompressedPayload + 1, 'q');
  EXPECT_EQ(decompress_error(framed_deflate(over, 9)),
            "decompressed payload exceeds maximum allowed size");
}

TEST(Compression, RoundTripsOverSizesAndContents) {
  std::mt19937 rng(3);
  // The sizes start at the compression threshold, step across 8 KiB, and go beyond DEFLATE's 32
  // KiB window.
  for (std::size_t n : {256u, 257u, 1000u, 8192u, 8193u, 40000u, 200000u}) {
    Bytes text(n);
    for (auto& b : text) b = static_cast<std::uint8_t>("abcde \n"[rng() % 7]);
    for (bool enabled : {false, true}) {
      const Bytes framed = compress_payload(text, enabled);
      // The marker is the only overhead permitted, even when the text is not compressed.
      EXPECT_LE(framed.size(), text.size() + 1);
      EXPECT_EQ(decompress_ok(framed), text) << n;
    }
  }
}

// Two lowercase digits per byte, the same form as Python's bytes.hex(), so the strings can be
// compared directly.
std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(Compression, PythonZlibIsAnIndependentPeer) {
  Bytes text;
  std::mt19937 rng(4);
  for (int i = 0; i < 5000; ++i)
    text.push_back(static_cast<std::uint8_t>("terminal output \x1b[0m"[rng() % 20]));
  const Bytes framed = compress_payload(text, true);
  // The script drops one byte and inflates the rest, which works only for a payload that was
  // really compressed.
  ASSERT_EQ(framed[0], 0x01);

  // Python inflates our stream.
  const std::string inflated = testing_support::run_python(
      "import sys, zlib\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "print(zlib.decompress(data[1:], -15).hex(), end='')\n",
      std::string(framed.begin(), framed.end()));
  EXPECT_EQ(inflated, hex(text));

  // We inflate Python's stream.
  const std::string python_stream = testing_support::run_python(
      "import sys, zlib\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
      "print((c.compress(data) + c.flush()).hex(), end='')\n",
      std::string(text.begin(), text.end()));
  // Python returns a bare DEFLATE stream, so the marker has to be put in front of it.
  Bytes payload{0x01};
  const Bytes stream = from_hex(python_stream);
  // Stops here if the script printed nothing, rather than reporting a misleading decompression
  // error.
  ASSERT_FALSE(stream.empty());
  payload.insert(payload.end(), stream.begin(), stream.end());
  EXPECT_EQ(decompress_ok(payload), text);
}

}  // namespace
}  // namespace quillmox::protocol
