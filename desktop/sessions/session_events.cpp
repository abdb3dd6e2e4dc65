/*
 * Builds the JSON texts sent with session events. The status and pairing payloads fill a small
 * record that `page_payload` writes through its field table, while the output payload is appended
 * piece by piece to one string. That hand-written path and `PageBytes` share `append_byte_array`,
 * so bytes look the same whichever way they are written.
 */
#include "desktop/sessions/session_events.hpp"

#include "base/json/writer.hpp"

namespace quillmox::desktop::sessions {
namespace {

namespace json = base::json;

struct StatusEvent {
  std::string id;
  std::string state;
  std::optional<std::int32_t> code;
};
constexpr json::Field<StatusEvent> kStatusEventFields[] = {
    json::field<&StatusEvent::id>("id"),
    json::field<&StatusEvent::state>("state"),
    json::field<&StatusEvent::code>("code", json::Presence::kOmittedWhenEmpty),
};
constexpr json::Table<StatusEvent> kStatusEventTable{"struct StatusEvent", kStatusEventFields};

struct PairingEvent {
  std::string id;
  std::string url;
};
constexpr json::Field<PairingEvent> kPairingEventFields[] = {
    json::field<&PairingEvent::id>("id"),
    json::field<&PairingEvent::url>("url"),
};
constexpr json::Table<PairingEvent> kPairingEventTable{"struct PairingEvent", kPairingEventFields};

}  // namespace

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  // The page's byte streams are large and frequent; one reservation and no formatting per byte.
  const std::size_t start = out.size();
  // Sized for the worst case of three digits and a comma per byte plus the two brackets, then cut
  // to what was used. Bytes 7 and 255 get 10 characters and keep 7: [7,255].
  out.resize(start + 2 + bytes.size() * 4);
  char* p = out.data() + start;
  *p++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) *p++ = ',';
    const unsigned b = bytes[i];
    if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
    // The test is on the whole value, not on the digit, so an inner zero is kept: 205 gives 2, 0,
    // 5.
    if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
    *p++ = static_cast<char>('0' + b % 10);
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

base::json::Read<std::vector<std::uint8_t>> PageBytes::read(const base::json::Value& v,
                                                            const base::json::Context& ctx) {
  return base::json::Codec<std::vector<std::uint8_t>>::read(v, ctx);
}

base::Status PageBytes::write(base::json::Writer& w, const std::vector<std::uint8_t>& bytes,
                              const base::json::WriteForm&) {
  std::string text;
  append_byte_array(text, bytes);
  w.raw(text);
  return {};
}

void append_key(std::string& out, std::string_view key) {
  // Only the last character decides, so the opening brace must already be in `out`; `back()` on an
  // empty string is undefined.
  if (out.back() != '{') out.push_back(',');
  append_string(out, key);
  out.push_back(':');
}

void append_string(std::string& out, std::string_view text) {
  base::json::append_escaped(out, text);
}

std::string output_event_payload(std::string_view id, std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(id.size() + bytes.size() * 4 + 24);
  out.push_back('{');
  append_key(out, "id");
  append_string(out, id);
  append_key(out, "data");
  append_byte_array(out, bytes);
  out.push_back('}');
  return out;
}

std::string status_event_payload(std::string_view id, std::optional<std::uint32_t> code) {
  std::optional<std::int32_t> signed_code;
  // The bits are kept, so 4294967295 goes out as -1. An unknown code stays empty and its member is
  // omitted.
  if (code) signed_code = static_cast<std::int32_t>(*code);
  return page_payload(kStatusEventTable, StatusEvent{std::string(id), "exited", signed_code});
}

std::string pairing_event_payload(std::string_view id, std::string_view url) {
  return page_payload(kPairingEventTable, PairingEvent{std::string(id), std::string(url)});
}

}  // namespace quillmox::desktop::sessions
