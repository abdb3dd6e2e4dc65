/*
 * Turns text into a QR code drawn as SVG, and image bytes into pixels for the host's clipboard.
 * Each step hands its failure straight up, so nothing is drawn or copied from a partial result.
 */
#include "desktop/commands/image_commands.hpp"

#include <qrcodegen.hpp>

#include <algorithm>
#include <vector>

#include "base/white_space.hpp"
#include "desktop/commands/image_decode.hpp"

namespace quillmox::desktop::commands {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

constexpr int kTargetPixels = 180;
constexpr int kQuietZone = 4;  // counted for the size, never drawn

base::Result<QrCode> encode_qr(std::string_view text) {
  // makeSegments reads a C string, so a text holding NUL goes in as bytes whole.
  const std::vector<QrSegment> segments =
      text.find('\0') == std::string_view::npos
          ? QrSegment::makeSegments(std::string(text).c_str())
          : std::vector<QrSegment>{QrSegment::makeBytes({text.begin(), text.end()})};
  try {
    // Any version from 1 to 40 may be picked. The -1 leaves the mask to the library, and false
    // keeps the level at MEDIUM even when a higher one would fit.
    return QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  } catch (const qrcodegen::data_too_long&) {
    return base::fail("data too long");
  }
}

std::string svg_markup(const QrCode& qr) {
  const int n = qr.getSize();
  const int side = n + 2 * kQuietZone;
  // Division rounded up. The smallest code has n = 21, so side = 29, s = (180 + 28) / 29 = 7 and
  // the drawn width is 147; the largest, n = 177, gets s = 1.
  const int s = std::max(1, (kTargetPixels + side - 1) / side);
  const std::string w = std::to_string(n * s);
  const std::string step = std::to_string(s);
  std::string svg =
      "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
      "version=\"1.1\" width=\"" +
      w + "\" height=\"" + w + "\" viewBox=\"0 0 " + w + " " + w +
      "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + w +
      "\" fill=\"#ffffff\"/><path fill=\"#0d1117\" d=\"";
  for (int row = 0; row < n; ++row) {
    for (int column = 0; column < n; ++column) {
      // Light modules need no path, since the white rectangle already covers them.
      if (!qr.getModule(column, row)) continue;
      const std::string x = std::to_string(column * s);
      const std::string y = std::to_string(row * s);
      // One closed square, clockwise from its top left corner: column 2, row 1 with s = 7 gives
      // "M14 7h7v7H14V7".
      svg += "M" + x + " " + y + "h" + step + "v" + step + "H" + x + "V" + y;
    }
  }
  return svg + "\"/></svg>";
}

}  // namespace

base::Result<std::string> render_qr_svg(std::string_view data) {
  const std::string_view text = base::trim_white_space(data);
  // Text of nothing but white space ends here too, because the trim comes first.
  if (text.empty()) return base::fail("empty QR payload");
  QM_TRY_ASSIGN(const QrCode qr, encode_qr(text));
  return svg_markup(qr);
}

CommandResult render_qr(CommandContext&, std::string data) {
  QM_TRY_ASSIGN(const std::string svg, render_qr_svg(data));
  return json_string(svg);
}

CommandResult copy_image_png(CommandContext& ctx, ByteArray bytes) {
  QM_TRY_ASSIGN(shell::RgbaImage image, decode_image(bytes.bytes));
  QM_TRY(ctx.host.copy_image(std::move(image)));
  return json_null();
}

}  // namespace quillmox::desktop::commands
