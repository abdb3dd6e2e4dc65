// The QR markup (checked against the standard's capacities, its format bits, and a real
// renderer and scanner) and the clipboard image from PNGs made by python3's zlib and other
// formats made and read back by Pillow.
#include "desktop/commands/image_commands.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/python_reference.hpp"
#include "desktop/commands/tests/command_fixture.hpp"
#include "platform/tests/run_program.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::desktop::commands {
namespace {

namespace fs = std::filesystem;
using shell::CallAnswer;
using test_support::Desktop;

// Renders the text directly, without the dispatcher, and hands the markup to attribute() and
// parse_path(). A failed render is recorded against the running test and gives an empty string, so
// callers must pass texts that fit in a code.
std::string qr(std::string_view data) {
  auto svg = render_qr_svg(data);
  EXPECT_TRUE(svg) << data;
  return svg ? *svg : std::string();
}

// Finds the element's start tag first and the attribute after it, so asking the svg element for
// its width gives the svg's and not the rect's. The space before the name keeps "d" from matching
// the end of a longer name. The 3 skips that space, the equals sign and the opening quote: for
// width, 5 + 3 = 8 characters. Element and attribute must both be present.
std::string attribute(const std::string& svg, const std::string& element, const std::string& name) {
  const std::size_t at = svg.find("<" + element + " ");
  const std::size_t key = svg.find(" " + name + "=\"", at);
  const std::size_t start = key + name.size() + 3;
  return svg.substr(start, svg.find('"', start) - start);
}

// The dark modules drawn by the path, as (column, row), with the module size.
struct Modules {
  // Pixels along one module's side, taken from the path itself; it stays 0 when no square was
  // read.
  int size = 0;
  std::set<std::pair<int, int>> dark;
  // Modules per side, from the largest column or row that is dark. This works because the finder
  // patterns in the top-right and bottom-left corners have dark modules on the last column and
  // row. An empty set gives 1.
  int side() const {
    int last = 0;
    for (const auto& [c, r] : dark) last = std::max({last, c, r});
    return last + 1;
  }
  bool at(int column, int row) const { return dark.count({column, row}) != 0; }
};

// Reads one closed square per turn, and accepts just the form the renderer writes: move, right,
// down, then back to the starting column and row. "M7 0h7v7H7V0" has x 7, y 0 and step 7, so it
// becomes the dark module (1, 0).
Modules parse_path(const std::string& d) {
  Modules modules;
  std::istringstream in(d);
  char m, h, v, big_h, big_v;
  int x, y, step_h, step_v, back_x, back_y;
  while (in >> m >> x >> y >> h >> step_h >> v >> step_v >> big_h >> back_x >> big_v >> back_y) {
    EXPECT_EQ(std::string({m, h, v, big_h, big_v}), "MhvHV");
    EXPECT_EQ(step_h, step_v);
    EXPECT_EQ(back_x, x);
    EXPECT_EQ(back_y, y);
    modules.size = step_h;
    // A corner off the module grid would be rounded into a neighbouring module by the divisions
    // below.
    EXPECT_EQ(x % step_h, 0);
    EXPECT_EQ(y % step_h, 0);
    modules.dark.insert({x / step_h, y / step_h});
  }
  // The loop also stops at a number or letter it cannot read; in that case the stream is not at
  // its end, and the rest of the path would otherwise go unchecked.
  EXPECT_TRUE(in.eof()) << "unparsed path data";
  return modules;
}

TEST(RenderQr, EmptyTextsAndTrimming) {
  Desktop desktop;
  EXPECT_EQ(desktop.error_of("render_qr", R"({"data":""})"), "empty QR payload");
  // The last blank is U+3000, the ideographic space, so trimming has to cover Unicode white space
  // and not just ASCII.
  EXPECT_EQ(desktop.error_of("render_qr", R"({"data":" \n\u3000 "})"), "empty QR payload");
  EXPECT_EQ(desktop.call("render_qr", R"({"data":" link "})").answer,
            desktop.call("render_qr", R"({"data":"link"})").answer);
  // The reply is the directly rendered markup as a JSON string, which ties the command to what the
  // other tests check through qr().
  EXPECT_EQ(desktop.call("render_qr", R"({"data":"link"})").answer,
            CallAnswer::resolved(json_string(qr("link"))));
}

TEST(RenderQr, OneCharacterIsVersionOneWithSevenPixelModules) {
  const std::string svg = qr("A");
  // rfind with position 0 can match at the start alone, so this is a prefix test. Version 1 has 21
  // modules a side, and 21 * 7 gives the 147 pixels. The path opens with two modules of the
  // top-left finder's upper edge.
  EXPECT_EQ(
      svg.rfind(
          "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
          "version=\"1.1\" width=\"147\" height=\"147\" viewBox=\"0 0 147 147\" "
          "shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"147\" height=\"147\" "
          "fill=\"#ffffff\"/><path fill=\"#0d1117\" d=\"M0 0h7v7H0V0M7 0h7v7H7V0",
          0),
      0u);
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = svg.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count("<rect"), 1u);
  EXPECT_EQ(count("<path"), 1u);
  EXPECT_EQ(count("<"), 5u);  // the declaration, svg, rect, path, the end tag
  EXPECT_EQ(svg.find_first_of("\n\t"), std::string::npos);
  EXPECT_EQ(count("> <"), 0u);
}

// Byte-mode capacities at level M (ISO/IEC 18004, table 7) with the sizes they give.
TEST(RenderQr, SmallestVersionForTheStandardsByteCapacitiesAtLevelM) {
  // Each row gives the text length, the version expected, the pixels per module and the full
  // width, which is modules times pixels. 14 bytes still fit version 1, while 15 need version 2:
  // 21 + 4 * 1 = 25 modules of 6 pixels, so 150.
  struct Case {
    std::size_t bytes;
    int version;
    int s;
    int w;
  } cases[] = {{14, 1, 7, 147},   {15, 2, 6, 150},   {26, 2, 6, 150},
               {42, 3, 5, 145},   {84, 5, 4, 148},   {122, 7, 4, 180},
               {213, 10, 3, 171}, {666, 20, 2, 194}, {2331, 40, 1, 177}};
  for (const Case& c : cases) {
    // A lower-case letter is outside the QR alphanumeric set, so the text has to be held in byte
    // mode, the mode the table is for.
    const std::string svg = qr(std::string(c.bytes, 'q'));
    const int n = 21 + 4 * (c.version - 1);
    EXPECT_EQ(attribute(svg, "svg", "width"), std::to_string(c.w)) << c.bytes;
    EXPECT_EQ(attribute(svg, "svg", "height"), std::to_string(c.w)) << c.bytes;
    EXPECT_EQ(attribute(svg, "svg", "viewBox"),
              "0 0 " + std::to_string(c.w) + " " + std::to_string(c.w));
    Modules modules = parse_path(attribute(svg, "path", "d"));
    EXPECT_EQ(modules.size, c.s) << c.bytes;
    EXPECT_EQ(modules.side(), n) << c.bytes;
  }
  // One byte more than version 40, the largest, can hold. The renderer is called directly because
  // qr() would record the expected failure as a test failure.
  EXPECT_EQ(render_qr_svg(std::string(2332, 'q')).error().message(), "data too long");
}

// The format information beside the top-left finder holds the level: M is 00 once the mask
// 101010000010010 is removed.
TEST(RenderQr, FormatInformationSaysLevelM) {
  // The lengths 1, 25 and 300 give codes of different sizes; the copy of the format bits beside
  // the top-left finder keeps the same coordinates in each.
  for (const std::string& text :
       {std::string("A"), std::string("quillmox://pair?v=1&r=abc"), std::string(300, 'z')}) {
    Modules m = parse_path(attribute(qr(text), "path", "d"));
    int bits = 0;
    // Bits 0 to 5 run down column 8. Row 6 belongs to the timing pattern, so bit 6 is taken from
    // row 7, and the run turns the corner at (8, 8).
    for (int i = 0; i <= 5; ++i) bits |= m.at(8, i) << i;
    bits |= m.at(8, 7) << 6;
    bits |= m.at(8, 8) << 7;
    bits |= m.at(7, 8) << 8;
    // The remaining bits run leftwards along row 8, past the timing column: bit 9 is at column 5
    // and bit 14 at column 0.
    for (int i = 9; i < 15; ++i) bits |= m.at(14 - i, 8) << i;
    // 0x5412 is the mask in hex, and the level is in the top two bits, 14 and 13. The mask has 10
    // there, so a level M code shows column 0 dark and column 1 light.
    EXPECT_EQ(((bits ^ 0x5412) >> 13) & 3, 0) << text;
  }
}

// The markup has no margin of its own, and a scanner needs four light modules on each side. With w
// 147 and s 7 the outer square is 147 + 56 = 203 and the code moves in by 28. The copy starts at
// the svg tag because an XML declaration may not stand inside another document.
std::string quiet_zone_svg(const std::string& svg) {
  const int w = std::stoi(attribute(svg, "svg", "width"));
  const int s = parse_path(attribute(svg, "path", "d")).size;
  const std::string outer = std::to_string(w + 8 * s);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + outer + "\" height=\"" + outer +
         "\"><rect width=\"" + outer + "\" height=\"" + outer +
         "\" fill=\"#ffffff\"/><g transform=\"translate(" + std::to_string(4 * s) + "," +
         std::to_string(4 * s) + ")\">" + svg.substr(svg.find("<svg ")) + "</g></svg>";
}

TEST(RenderQr, ARealRendererAndScannerReadTheTextBack) {
  platform::testing::TempDir dir;
  std::string ascii;
  // Runs from '!' to 'z' and starts over, so punctuation, digits and both letter cases are in the
  // text.
  for (int i = 0; i < 200; ++i) ascii += static_cast<char>('!' + i % 90);
  for (const std::string& text :
       {std::string("quillmox://pair?relay=wss%3A%2F%2Frelay.example%2Fws&room=0f3a9c&key=Zm9v"),
        ascii}) {
    const fs::path svg = dir.path() / "qr.svg";
    const fs::path png = dir.path() / "qr.png";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the renderer opens it.
    std::ofstream(svg) << quiet_zone_svg(qr(text));
    auto rendered = platform::testing::run_program("/usr/bin/rsvg-convert",
                                                   {"-z", "3", "-o", png.string(), svg.string()});
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    // With --raw the scanner prints the decoded text without its type prefix and ends it with a
    // newline, hence the one added below.
    auto scanned =
        platform::testing::run_program("/usr/bin/zbarimg", {"--raw", "-q", png.string()});
    EXPECT_EQ(scanned.status, 0) << scanned.err;
    EXPECT_EQ(scanned.out, text + "\n");
  }
}

// PNGs written chunk by chunk with python3's zlib: name, then the file in hex, one a line.
constexpr const char* kPythonPngs = R"(import struct, sys, zlib
def chunk(kind, data, crc_fix=0):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', (zlib.crc32(kind + data) ^ crc_fix) & 0xffffffff)
def png(w, h, depth, colour, rows, extra=b'', crc_fix=0):
    ihdr = chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, colour, 0, 0, 0), crc_fix)
    raw = b''.join(b'\x00' + row for row in rows)
    return b'\x89PNG\r\n\x1a\n' + ihdr + extra + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
rgba = [bytes([255,0,0,255, 0,255,0,128, 0,0,255,0]), bytes([1,2,3,4, 5,6,7,8, 9,10,11,12])]
palette = chunk(b'PLTE', bytes([10,20,30, 40,50,60, 70,80,90])) + chunk(b'tRNS', bytes([128]))
out = {
  'rgba': png(3, 2, 8, 6, rgba),
  'palette': png(2, 2, 8, 3, [bytes([0, 1]), bytes([2, 0])], palette),
  'grey16': png(3, 1, 16, 0, [struct.pack('>HHH', 0, 65535, 25700)]),
  'bad_crc': png(3, 2, 8, 6, rgba, crc_fix=1),
  'huge': b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 100000, 100000, 8, 6, 0, 0, 0)) + chunk(b'IEND', b''),
}
for name, data in out.items():
    print(name, data.hex())
)";

// Maps each name the script prints to its file's bytes. Hex has no spaces, so reading word by word
// keeps the pairs together. In "bad_crc" one bit of the IHDR checksum is flipped; "huge" is a
// header with no pixel data, so its size has to be refused from the header.
std::map<std::string, std::vector<std::uint8_t>> python_pngs() {
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::istringstream lines(testing_support::run_python(kPythonPngs, ""));
  std::string name, hex;
  while (lines >> name >> hex) {
    std::vector<std::uint8_t>& bytes = files[name];
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
  }
  return files;
}

// Writes the command's argument as a JSON array of numbers: the bytes 1 and 2 give
// {"bytes":[1,2]}, and no bytes give an empty array.
std::string bytes_body(const std::vector<std::uint8_t>& bytes) {
  std::string body = "{\"bytes\":[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    body += (i ? "," : "") + std::to_string(bytes[i]);
  }
  return body + "]}";
}

TEST(CopyImagePng, TheClipboardHoldsTheExactPixels) {
  const auto pngs = python_pngs();
  // The pixels are expected as RGBA with unmultiplied alpha, so the fully transparent blue keeps
  // its 255. The palette file lists one alpha, 128, for index 0; the other indexes are opaque.
  // Sixteen-bit grey shrinks to eight: 25700 is 257 * 100 and gives 100.
  struct Case {
    std::string name;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> rgba;
  } cases[] = {
      {"rgba", 3, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0,  255, 0,
                      1,   2, 3, 4,   5, 6,   7, 8,   9, 10, 11,  12}},
      {"palette", 2, 2, {10, 20, 30, 128, 40, 50, 60, 255, 70, 80, 90, 255, 10, 20, 30, 128}},
      {"grey16", 3, 1, {0, 0, 0, 255, 255, 255, 255, 255, 100, 100, 100, 255}},
  };
  for (const Case& c : cases) {
    // A new desktop per case, so an image left by the previous case cannot satisfy the checks.
    Desktop desktop;
    ASSERT_TRUE(pngs.count(c.name)) << c.name;
    EXPECT_EQ(desktop.call("copy_image_png", bytes_body(pngs.at(c.name))).answer,
              CallAnswer::resolved("null"))
        << c.name;
    auto clipboard = desktop.host().clipboard();
    ASSERT_TRUE(clipboard) << c.name;
    EXPECT_EQ(clipboard->width, c.width) << c.name;
    EXPECT_EQ(clipboard->height, c.height) << c.name;
    EXPECT_EQ(clipboard->pixels, c.rgba) << c.name;
  }
}

// JPEG, GIF and WebP files written by Pillow, each with Pillow's own RGBA reading of it: name,
// file in hex, width, height, pixels in hex, one a line.
constexpr const char* kPillowImages = R"(from PIL import Image
import io
def save(image, **options):
    out = io.BytesIO()
    image.save(out, **options)
    return out.getvalue()
def row(name, data):
    back = Image.open(io.BytesIO(data))
    back.seek(0)
    rgba = back.convert('RGBA')
    print(name, data.hex(), rgba.width, rgba.height, rgba.tobytes().hex())
base = Image.new('RGB', (24, 10))
base.putdata([((x * 10) % 256, (y * 25) % 256, 120) for y in range(10) for x in range(24)])
row('jpeg', save(base, format='JPEG', quality=90))
gif = Image.new('P', (5, 3))
gif.putpalette([200, 10, 10, 10, 200, 10, 10, 10, 200] + [0] * 759)
gif.putdata([0, 1, 2, 1, 0, 2, 2, 1, 0, 0, 1, 2, 2, 2, 1])
row('gif', save(gif, format='GIF', transparency=2))
frames = [Image.new('RGBA', (4, 2), colour) for colour in [(9, 99, 199, 255), (1, 1, 1, 255)]]
row('webp_animated', save(frames[0], format='WEBP', lossless=True, save_all=True, append_images=frames[1:]))
row('webp', save(base.convert('RGBA'), format='WEBP', lossless=True))
)";

struct PillowImage {
  std::vector<std::uint8_t> file;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Takes two digits at a time: "ff08" gives 255 and 8.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Pillow serves as the reference decoder. For the animated WebP it reads frame 0, so the clipboard
// must hold the first frame's colour and not the second's.
TEST(CopyImagePng, OtherFormatsAreDecodedAsPillowReadsThem) {
  std::istringstream lines(testing_support::run_python(kPillowImages, ""));
  std::map<std::string, PillowImage> images;
  std::string name, file, pixels;
  std::uint32_t width = 0, height = 0;
  while (lines >> name >> file >> width >> height >> pixels) {
    images[name] = {from_hex(file), width, height, from_hex(pixels)};
  }
  // Reading stops quietly at a line that does not parse; without this count a script that printed
  // nothing would pass.
  ASSERT_EQ(images.size(), 4u);
  for (const auto& [format, image] : images) {
    Desktop desktop;
    EXPECT_EQ(desktop.call("copy_image_png", bytes_body(image.file)).answer,
              CallAnswer::resolved("null"))
        << format;
    const auto clipboard = desktop.host().clipboard();
    ASSERT_TRUE(clipboard) << format;
    EXPECT_EQ(clipboard->width, image.width) << format;
    EXPECT_EQ(clipboard->height, image.height) << format;
    // Must be fatal, since the loops below index both buffers by the reference's length.
    ASSERT_EQ(clipboard->pixels.size(), image.rgba.size()) << format;
    // Lossless formats agree exactly; a JPEG decoder may round its colour conversion otherwise.
    // Under full transparency only the alpha counts.
    const int tolerance = format == "jpeg" ? 3 : 0;
    for (std::size_t at = 0; at < image.rgba.size(); at += 4) {
      const bool clear = image.rgba[at + 3] == 0;
      // For a transparent pixel at byte 8 the loop starts at 11, its alpha. The GIF has such
      // pixels where its index is 2.
      for (std::size_t i = clear ? at + 3 : at; i < at + 4; ++i) {
        ASSERT_LE(std::abs(clipboard->pixels[i] - image.rgba[i]), tolerance)
            << format << " byte " << i;
      }
    }
  }
}

TEST(CopyImagePng, UndecodableOrRefusedImagesAnswerTheirTextAndChangeNothing) {
  const auto pngs = python_pngs();
  // A complete GIF header for a 1 by 1 screen with no image after it: the format is recognised and
  // the decoder then fails.
  const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  // The signature takes 8 bytes and the IHDR chunk 25, so a cut at 40 leaves a whole header and
  // stops inside the next chunk's own header.
  const std::vector<std::uint8_t> truncated_rgba(pngs.at("rgba").begin(),
                                                 pngs.at("rgba").begin() + 40);
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string answer;
  } cases[] = {
      {{}, "The image format could not be determined"},
      {{'B', 'M', 0, 0}, "The image format could not be determined"},
      {gif, "Failed to read from given file"},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0, 16}, "JPEG datastream contains no image"},
      {pngs.at("bad_crc"), "IHDR: CRC error"},
      {pngs.at("huge"), "image too large: 100000x100000"},
      {truncated_rgba, "unexpected end of file"},
  };
  // One desktop serves every case and starts with a good image, so a refused call that cleared or
  // replaced the clipboard would show.
  Desktop desktop;
  ASSERT_TRUE(desktop.call("copy_image_png", bytes_body(pngs.at("rgba"))).answer.ok);
  const auto before = desktop.host().clipboard();
  for (const Case& c : cases) {
    EXPECT_EQ(desktop.error_of("copy_image_png", bytes_body(c.bytes)), c.answer);
    EXPECT_EQ(desktop.host().clipboard()->pixels, before->pixels);
  }
  const std::string held =
      "The native clipboard is not accessible due to being held by another party.";
  // The palette file decodes, as the earlier test shows, so this failure comes from the host's
  // copy step and its text must arrive unchanged.
  desktop.host().refuse_next_copy_image(held);
  EXPECT_EQ(desktop.error_of("copy_image_png", bytes_body(pngs.at("palette"))), held);
  EXPECT_EQ(desktop.host().clipboard()->pixels, before->pixels);
}

}  // namespace
}  // namespace quillmox::desktop::commands
