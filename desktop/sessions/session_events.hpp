#pragma once
// The session events the page hears, as the compact JSON texts it expects: fixed key order,
// absent members left out, bytes as arrays of numbers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmox::desktop::sessions {

inline constexpr std::string_view kOutputEvent = "session://output";
inline constexpr std::string_view kStatusEvent = "session://status";
inline constexpr std::string_view kPairingEvent = "session://pairing";
inline constexpr std::string_view kRelayEvent = "session://relay";
inline constexpr std::string_view kWorkspaceTerminalEvent = "session://workspace-terminal";

// [b0,b1,...] with each byte in decimal.
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);
// "key": as the next member of an object being written (a comma first unless it is the first).
void append_key(std::string& out, std::string_view key);
void append_string(std::string& out, std::string_view text);

// {"id":…,"data":[…]}
std::string output_event_payload(std::string_view id, std::span<const std::uint8_t> bytes);
// {"id":…,"state":"exited","code":N}; the code as a signed 32-bit number, left out when unknown.
std::string status_event_payload(std::string_view id, std::optional<std::uint32_t> code);
// {"id":…,"url":…}
std::string pairing_event_payload(std::string_view id, std::string_view url);

}  // namespace quillmox::desktop::sessions
