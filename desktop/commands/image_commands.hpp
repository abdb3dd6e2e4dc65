#pragma once
// The two image commands: the pairing QR code as SVG markup, and an image file put on the
// clipboard as pixels.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/commands/command_args.hpp"
#include "desktop/commands/command_context.hpp"

namespace quillmox::desktop::commands {

// The trimmed text as a QR code at level M in the smallest version, drawn without a quiet zone
// with modules of max(1, ceil(180 / (n + 8))) pixels: "empty QR payload", "data too long".
base::Result<std::string> render_qr_svg(std::string_view data);

CommandResult render_qr(CommandContext& ctx, std::string data);
// Decodes the file by its content and writes the pixels to the clipboard; the clipboard is not
// touched when decoding fails.
CommandResult copy_image_png(CommandContext& ctx, ByteArray bytes);

}  // namespace quillmox::desktop::commands
