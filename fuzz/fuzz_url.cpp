// Any bytes into the URL parser: no crash, no sanitizer report; a parsed URL's serialisation
// parses again to the same serialisation, and its accessors hold for every kind of host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace {

using namespace quillmox::base;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = parse_url(input);
  if (!url) return 0;
  const std::string href = url->href();
  auto again = parse_url(href);
  require(again.has_value() && again->href() == href);
  require(url->host.has_value() || url->host_kind == UrlHostKind::kEmpty);
  // Any answer will do; only crashes count.
  (void)url->host_for_connect();
  (void)url->port_or_default();
  (void)url->pathname();
  return 0;
}
