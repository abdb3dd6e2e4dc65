/*
 * Finds the page's built-in files, unpacks them, and works out candidate paths, content types and
 * the content security policy. Files stay Brotli-compressed in the table and are decoded afresh on
 * each get, with no cache here. A request goes to a shared serving routine together with a lookup
 * bound to the given assets; that lookup gives the same empty result for an unknown path and for a
 * damaged file.
 */
#include "desktop/page_assets/page_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace quillmox::desktop::page_assets {
namespace {

constexpr std::size_t kPiece = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Feeds the input in pieces of up to 4096 bytes until the decoder reports the end of the stream.
// Empty input is refused: the decoder asks for more while offset already equals the size of 0.
std::optional<Bytes> decode_brotli(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  Bytes out;
  out.reserve(stored.size());
  std::uint8_t window[kPiece];
  std::size_t offset = 0;
  while (true) {
    std::size_t piece = std::min(kPiece, stored.size() - offset);
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data()) + offset;
    std::size_t available_in = piece;
    BrotliDecoderResult result;
    // One input piece can unpack to far more than the buffer holds, so the decoder is called again
    // with an emptied buffer until it stops asking for room.
    do {
      std::uint8_t* next_out = window;
      std::size_t available_out = kPiece;
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      out.insert(out.end(), window, next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // available_in is what the decoder left unread, so only bytes really used are counted and
    // leftover data after the stream's end is noticed.
    offset += piece - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the stored data is not one stream.
      if (offset != stored.size()) return std::nullopt;
      return out;
    }
    // Out of input before the stream ended (cut short), or a damaged stream.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || offset == stored.size()) {
      return std::nullopt;
    }
  }
}

std::optional<Bytes> PageAssets::get(std::string_view path) const {
  for (const PageFileEntry& entry : table_->files) {
    if (entry.path == path) return decode_brotli(entry.stored);
  }
  return std::nullopt;
}

std::vector<std::string_view> PageAssets::script_hashes(std::string_view html_path) const {
  // The table's common hash comes first and is returned for every path, even one with no entries
  // of its own.
  std::vector<std::string_view> hashes{table_->script_hash};
  for (const HtmlScriptHash& entry : table_->html_script_hashes) {
    if (entry.html_path == html_path) hashes.push_back(entry.hash);
  }
  return hashes;
}

// "/docs/?x=1" loses its query and outer slashes and gives "/docs", "/docs.html",
// "/docs/index.html" and "/index.html", in that order. "/" is stripped to nothing and so starts
// from "/index.html".
std::vector<std::string> request_candidates(std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string base = "/" + std::string(path.empty() ? "index.html" : path);
  return {base, base + ".html", base + "/index.html", "/index.html"};
}

std::string_view content_type_of(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
  };
  for (const Type& type : kTypes) {
    if (ends_with(path, type.extension)) return type.content_type;
  }
  return "application/octet-stream";
}

std::optional<PageResponse> serve_page_request(const PageAssets& assets,
                                               std::string_view request_path) {
  return serve_page_request_from([&](std::string_view path) { return assets.get(path); },
                                 request_path);
}

std::string_view origin_of(std::string_view url) {
  std::size_t authority = url.find("://");
  if (authority == std::string_view::npos) return {};
  std::size_t end = url.find_first_of("/?#", authority + 3);
  return url.substr(0, end);
}

std::string content_security_policy(const PageAssets& assets, std::string_view image_source) {
  std::string scripts = "script-src 'self'";
  // script-src has no 'unsafe-inline', so an inline script in the page runs only if its hash is
  // added here.
  for (std::string_view hash : assets.script_hashes("/index.html")) {
    scripts += ' ';
    scripts += hash;
  }
  std::string images = "img-src 'self' data:";
  // An empty source adds nothing, which leaves images limited to the page's own origin and data:
  // URLs.
  if (!image_source.empty()) {
    images += ' ';
    images += image_source;
  }
  return "default-src 'self'; " + scripts + "; style-src 'self' 'unsafe-inline'; " + images +
         "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

}  // namespace quillmox::desktop::page_assets
