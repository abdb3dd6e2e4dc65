/*
 * Holds the longer argument readers and the error texts for page calls. The read_arg template
 * finds a key's value here, converts it through the reader of its kind, and wraps a failure in one
 * of these texts. The functions share no state.
 */
#include "desktop/commands/command_args.hpp"

#include <limits>

namespace quillmox::desktop::commands {

base::json::Read<std::uint32_t> ArgKind<std::uint32_t>::read(const base::json::Value& v,
                                                             const base::json::Context& ctx) {
  // The limit is checked before the cast, so narrowing loses no bits.
  return base::json::read_unsigned(v, ctx, std::numeric_limits<std::uint32_t>::max(), "u32")
      .map([](std::uint64_t n) { return static_cast<std::uint32_t>(n); });
}

base::json::Read<ByteArray> ArgKind<ByteArray>::read(const base::json::Value& v,
                                                     const base::json::Context& ctx) {
  return base::json::read_u8_list(v, ctx).map(
      [](std::vector<std::uint8_t> bytes) { return ByteArray{std::move(bytes)}; });
}

base::json::Read<ChannelRef> ArgKind<ChannelRef>::read(const base::json::Value& v,
                                                       const base::json::Context& ctx) {
  // Without that member the value itself is read, so {"__channel__":7} and 7 both give id 7.
  const base::json::Value* id = v.find("__channel__");
  return base::json::read_u64(id != nullptr ? *id : v, ctx).map([](std::uint64_t n) {
    return ChannelRef{n};
  });
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// The pointer refers into `body` and must not outlive it. A member holding null is still found;
// its reader decides what null means.
const base::json::Value* find_arg(const base::json::Value& body, std::string_view key) {
  if (body.type() != base::json::Type::kObject) return nullptr;
  // The last of repeated keys wins, as a map built from the object would hold it.
  const base::json::Value* found = nullptr;
  for (const base::json::Member& m : body.members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// Command and key appear twice: "invalid args `id` for command `open`: command open missing
// required key id".
std::string missing_key_text(std::string_view command, std::string_view key) {
  return invalid_args_text(
      command, key,
      "command " + std::string(command) + " missing required key " + std::string(key));
}

// read_arg answers with this before looking for a key, so optional arguments fail too.
std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return invalid_args_text(command, key,
                           "command " + std::string(command) + " expected a value for key " +
                               std::string(key) + " but the IPC call used a bytes payload");
}

}  // namespace quillmox::desktop::commands
