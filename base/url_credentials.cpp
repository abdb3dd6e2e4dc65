#include "base/url_credentials.hpp"

#include "base/white_space.hpp"

namespace quillmox::base {
namespace {

bool ends_authority(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  return c == '"' || c == '\'' || c == '/' || c == '?' || c == '#' || white_space_at(text, pos) > 0;
}

}  // namespace

std::string replace_url_userinfo(
    std::string_view text,
    const std::function<std::string(std::string_view userinfo)>& replacement) {
  std::string out;
  for (;;) {
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) break;
    out.append(text.substr(0, scheme_end + 3));
    text.remove_prefix(scheme_end + 3);
    std::size_t end = 0;
    while (end < text.size() && !ends_authority(text, end)) ++end;
    const std::string_view authority = text.substr(0, end);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
      out.append(authority);
    } else {
      out.append(replacement(authority.substr(0, at))).append(authority.substr(at));
    }
    text.remove_prefix(end);
  }
  out.append(text);
  return out;
}

std::string mask_url_passwords(std::string_view text) {
  return replace_url_userinfo(text, [](std::string_view userinfo) {
    const std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::string("***");
    return std::string(userinfo.substr(0, colon)) + ":***";
  });
}

}  // namespace quillmox::base
