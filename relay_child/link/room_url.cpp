/*
 * Rewrites a relay URL as the WebSocket address of one room by cutting the text at its fragment
 * and query and joining the parts again.
 */
#include "relay_child/link/room_url.hpp"

namespace quillmox::relay_child {

std::string relay_room_ws_url(std::string_view relay_url, std::string_view room_id,
                              std::string_view role) {
  std::string_view rest = relay_url, fragment, query;
  // The fragment is cut off first, because a "?" after the "#" belongs to the fragment and must
  // not start a query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view path = rest;
  if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    path = rest.substr(0, mark);
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string out(path);
  if (!path.ends_with("/ws")) out += "/ws";
  out += '?';
  if (!query.empty()) {
    out += query;
    out += '&';
  }
  out += "room_id=";
  out += room_id;
  out += "&role=";
  out += role;
  if (!fragment.empty()) {
    out += '#';
    out += fragment;
  }
  return out;
}

}  // namespace quillmox::relay_child
