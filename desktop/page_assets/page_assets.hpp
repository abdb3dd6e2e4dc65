#pragma once
// The page files the program carries, served by path. Each get decodes the stored Brotli stream
// afresh; nothing is cached and the stored bytes are never copied.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/page_assets/page_table.hpp"

namespace quillmox::desktop::page_assets {

using Bytes = std::vector<std::uint8_t>;

class PageAssets {
 public:
  explicit PageAssets(const PageTable& table) : table_(&table) {}

  // The asset interface's set-up hook: nothing to prepare.
  void setup() const noexcept {}
  // The file's plain bytes; nothing for a path that is not in the table byte for byte, or whose
  // stream is damaged or cut short.
  std::optional<Bytes> get(std::string_view path) const;
  // Every entry as (path, stored bytes), in table order.
  std::span<const PageFileEntry> files() const noexcept { return table_->files; }
  // The hashes for every HTML file (the script module's), then those of `html_path`'s inline
  // scripts.
  std::vector<std::string_view> script_hashes(std::string_view html_path) const;

 private:
  const PageTable* table_;
};

// One Brotli stream decoded in 4 KiB pieces into a buffer that starts at `stored.size()`.
std::optional<Bytes> decode_brotli(std::string_view stored);

// The table paths a request path is looked up as, in order: the trimmed path, with ".html",
// with "/index.html", and last "/index.html". A query or fragment is cut off first; nothing is
// percent-decoded.
std::vector<std::string> request_candidates(std::string_view request_path);

// "text/html; charset=utf-8" and the like for ".html", ".js", ".css" and ".png"; else
// "application/octet-stream".
std::string_view content_type_of(std::string_view path);

struct PageResponse {
  Bytes body;
  std::string_view content_type;
};

// The first candidate of `request_path` that `get` (table path -> plain bytes) answers.
template <typename Get>
std::optional<PageResponse> serve_page_request_from(const Get& get, std::string_view request_path) {
  for (const std::string& candidate : request_candidates(request_path)) {
    if (std::optional<Bytes> body = get(candidate)) {
      return PageResponse{std::move(*body), content_type_of(candidate)};
    }
  }
  return std::nullopt;
}

// The first candidate of `request_path` that the assets answer.
std::optional<PageResponse> serve_page_request(const PageAssets& assets,
                                               std::string_view request_path);

// The content security policy both hosts send with every page file: everything from the page's
// own origin; scripts only from there and the inline scripts of "/index.html" by their hashes (no
// eval); styles may be inline (the terminal and the page set styles at run time); images also as
// data: addresses and from `image_source`; no plugins, no <base>, no framing.
std::string content_security_policy(const PageAssets& assets, std::string_view image_source);

// "https://host[:port]" of an absolute address: a source of a content security policy.
std::string_view origin_of(std::string_view url);

}  // namespace quillmox::desktop::page_assets
