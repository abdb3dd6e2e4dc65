#pragma once
// The page files as the build step stores them: each file's path and its Brotli stream, in the
// program's read-only data.
#include <span>
#include <string_view>

namespace quillmox::desktop::page_assets {

struct PageFileEntry {
  std::string_view path;    // "/index.html"
  std::string_view stored;  // the compressed bytes
};

// The hash of one inline script of an HTML file.
struct HtmlScriptHash {
  std::string_view html_path;  // "/index.html"
  std::string_view hash;       // "'sha256-…'" of the script's text
};

struct PageTable {
  std::span<const PageFileEntry> files;
  std::string_view script_hash;  // "'sha256-…'" of the script module as served
  std::span<const HtmlScriptHash> html_script_hashes = {};
};

// The table of the page the program carries (generated at build time).
const PageTable& embedded_page_table();

}  // namespace quillmox::desktop::page_assets
