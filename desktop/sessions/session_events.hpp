#pragma once
// The session events the page hears, as the compact JSON texts it expects: fixed key order,
// absent members left out, bytes as arrays of numbers. Each payload is a record with its field
// table; the output event, the most frequent by far, is written by hand.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/table.hpp"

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

// Bytes as append_byte_array writes them, for a field table.
struct PageBytes {
  static base::json::Read<std::vector<std::uint8_t>> read(const base::json::Value& v,
                                                          const base::json::Context& ctx);
  static base::Status write(base::json::Writer& w, const std::vector<std::uint8_t>& bytes,
                            const base::json::WriteForm& form);
};

// The compact text of `value` by `table`, absent members left out. A string's bytes go out as
// they are, as the page has always had them.
template <class T>
std::string page_payload(const base::json::Table<T>& table, const T& value) {
  base::json::Writer w;
  // The payloads' codecs never fail.
  (void)base::json::write_table(w, table, value);
  return std::move(w).text();
}

// {"id":…,"data":[…]}
std::string output_event_payload(std::string_view id, std::span<const std::uint8_t> bytes);
// {"id":…,"state":"exited","code":N}; the code as a signed 32-bit number, left out when unknown.
std::string status_event_payload(std::string_view id, std::optional<std::uint32_t> code);
// {"id":…,"url":…}
std::string pairing_event_payload(std::string_view id, std::string_view url);

}  // namespace quillmox::desktop::sessions
