#pragma once
// The room WebSocket URL of a relay URL, built on its text (the scheme is not looked at; a
// scheme other than ws/wss fails later, at the connect).
#include <string>
#include <string_view>

namespace quillmox::relay_child {

// Trailing "/"s removed from the path part, "/ws" appended unless it ends so, then
// "?{query}&room_id={}&role={}" (or "?room_id={}&role={}" without a query), then the fragment.
// Room id and role are inserted as they are: both are our own texts (hex digits, "cli").
std::string relay_room_ws_url(std::string_view relay_url, std::string_view room_id,
                              std::string_view role);

}  // namespace quillmox::relay_child
