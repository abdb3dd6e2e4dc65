/*
 * Provides the codec that the workspace-terminal stream takes as a template argument, with plain
 * strings for events and commands. Encoding and decoding can both be made to fail, and a decoded
 * line keeps its token apart from its command so that the caller can check the token itself.
 */
#pragma once
// A line format for exercising the bridge threads without the JSON codec:
// "{token}|{direction}|{payload}\n".
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmox::gui_bridge::testing {

struct FakeWire {
  using Event = std::string;  // "ready", "heartbeat" or any payload
  using Command = std::string;

  static Event ready() { return "ready"; }
  static Event heartbeat() { return "heartbeat"; }
  static bool is_heartbeat(const Event& event) { return event == "heartbeat"; }
  static base::Result<std::string> encode_event(const std::string& token, const Event& event) {
    if (event == "unencodable") return base::fail("cannot encode");
    return token + "|event|" + event + "\n";
  }

  // `command` stays empty for an event line, which is valid but carries nothing to run.
  struct Decoded {
    std::string token;
    std::optional<Command> command;
  };
  static base::Result<Decoded> decode(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::size_t first = line.find('|');
    // Only the first two bars split the line, so "tok|command|a|b" has the payload "a|b".
    std::size_t second = first == std::string_view::npos ? first : line.find('|', first + 1);
    if (second == std::string_view::npos) return base::fail("not a line");
    Decoded decoded{std::string(line.substr(0, first)), std::nullopt};
    std::string_view direction = line.substr(first + 1, second - first - 1);
    std::string_view payload = line.substr(second + 1);
    if (direction == "command") decoded.command = std::string(payload);
    else if (direction != "event") return base::fail("unknown direction");
    return decoded;
  }
};

}  // namespace quillmox::gui_bridge::testing
