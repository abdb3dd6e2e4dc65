/*
 * Checks how a relay address becomes the WebSocket address of a room, first as exact text for many
 * spellings, then as the host, port and request target that a parsed URL yields.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/url.hpp"
#include "relay_child/link/room_url.hpp"

namespace quillmox::relay_child {
namespace {

TEST(RelayRoomUrl, BuildsTheRoomUrlOnTheText) {
  // Trailing slashes go, then /ws is added unless the path already ends in it, with case
  // respected: /WS becomes /WS/ws. The room parameters follow an existing query and stay before
  // the fragment, which starts at the first #, so the question mark in #a?b opens no query.
  const std::pair<std::string, std::string> cases[] = {
      {"wss://relay.example.com", "wss://relay.example.com/ws?room_id=r1&role=cli"},
      {"wss://relay.example.com/", "wss://relay.example.com/ws?room_id=r1&role=cli"},
      {"wss://h/ws", "wss://h/ws?room_id=r1&role=cli"},
      {"wss://h/ws//", "wss://h/ws?room_id=r1&role=cli"},
      {"ws://h:8080/relay", "ws://h:8080/relay/ws?room_id=r1&role=cli"},
      {"ws://h/relay/ws/", "ws://h/relay/ws?room_id=r1&role=cli"},
      {"ws://h/WS", "ws://h/WS/ws?room_id=r1&role=cli"},
      {"ws://h/ws?x=1", "ws://h/ws?x=1&room_id=r1&role=cli"},
      {"ws://h/?x=1&y=2", "ws://h/ws?x=1&y=2&room_id=r1&role=cli"},
      {"ws://h/ws?", "ws://h/ws?room_id=r1&role=cli"},
      {"ws://h/ws#frag", "ws://h/ws?room_id=r1&role=cli#frag"},
      {"ws://h/ws?x=1#f?g#h", "ws://h/ws?x=1&room_id=r1&role=cli#f?g#h"},
      {"ws://h/ws#", "ws://h/ws?room_id=r1&role=cli"},
      {"ws://h/p#a?b", "ws://h/p/ws?room_id=r1&role=cli#a?b"},
      {"", "/ws?room_id=r1&role=cli"},
  };
  for (const auto& [relay, room] : cases)
    EXPECT_EQ(relay_room_ws_url(relay, "r1", "cli"), room) << relay;
}

TEST(RelayRoomUrl, TheConnectTargetIsPathAndQuery) {
  // What the connection sends: host and port from the parsed URL, path plus query as the target.
  auto url = base::parse_url(
      relay_room_ws_url("wss://u:p@Relay.Example.com:443/base?k=v#f", "abc", "cli"));
  ASSERT_TRUE(url);
  // Parsing lowers the case of the host, and the user info stays out of it.
  EXPECT_EQ(url->host_for_connect(), "relay.example.com");
  EXPECT_EQ(url->port_or_default(), 443);
  EXPECT_EQ(url->pathname() + "?" + url->query.value_or(""), "/base/ws?k=v&room_id=abc&role=cli");
}

}  // namespace
}  // namespace quillmox::relay_child
