#pragma once
// Reading a page call's arguments by key. Every command reads its keys in order with these
// rules; the first failure is the call's answer and its body does not run.
//
// A key's kind is the C++ type of the body's parameter:
//   std::string                 text (no trimming)
//   std::optional<std::string>  optional text: absent or null is none
//   bool                        true or false
//   std::uint16_t, std::uint32_t, std::uint64_t   a non-negative integer in range
//   std::int32_t                a signed 32-bit integer
//   ChannelRef                  a page channel: {"__channel__":H} or the bare number H
//   ByteArray                   an array of integers 0..255
//   std::vector<std::string>    an array of texts
//   base::json::Value           any value (records whose readers come with their commands)
// A record type gains a reader by declaring its field table beside its own definition:
//   const base::json::Table<T>& json_table(std::type_identity<T>);
// or, for a reading of its own, by specialising `ArgKind` there.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/table.hpp"
#include "base/json/value.hpp"
#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::commands {

struct ByteArray {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ByteArray&, const ByteArray&) = default;
};

// A page channel as the page names it in arguments (the id of its endpoint).
struct ChannelRef {
  std::uint64_t id = 0;
  friend bool operator==(const ChannelRef&, const ChannelRef&) = default;
};

// How a present value converts; kinds with `kOptional` read an absent key as none.
template <class T>
struct ArgKind;

template <>
struct ArgKind<std::string> {
  static base::json::Read<std::string> read(const base::json::Value& v,
                                            const base::json::Context& ctx) {
    return base::json::read_string(v, ctx);
  }
};

template <>
struct ArgKind<bool> {
  static base::json::Read<bool> read(const base::json::Value& v, const base::json::Context& ctx) {
    return base::json::read_bool(v, ctx);
  }
};

template <>
struct ArgKind<std::uint16_t> {
  static base::json::Read<std::uint16_t> read(const base::json::Value& v,
                                              const base::json::Context& ctx) {
    return base::json::read_u16(v, ctx);
  }
};

template <>
struct ArgKind<std::uint32_t> {
  static base::json::Read<std::uint32_t> read(const base::json::Value& v,
                                              const base::json::Context& ctx);
};

template <>
struct ArgKind<std::uint64_t> {
  static base::json::Read<std::uint64_t> read(const base::json::Value& v,
                                              const base::json::Context& ctx) {
    return base::json::read_u64(v, ctx);
  }
};

template <>
struct ArgKind<std::int32_t> {
  static base::json::Read<std::int32_t> read(const base::json::Value& v,
                                             const base::json::Context& ctx) {
    return base::json::read_i32(v, ctx);
  }
};

template <>
struct ArgKind<ChannelRef> {
  static base::json::Read<ChannelRef> read(const base::json::Value& v,
                                           const base::json::Context& ctx);
};

template <>
struct ArgKind<ByteArray> {
  static base::json::Read<ByteArray> read(const base::json::Value& v,
                                          const base::json::Context& ctx);
};

template <>
struct ArgKind<std::vector<std::string>> {
  static base::json::Read<std::vector<std::string>> read(const base::json::Value& v,
                                                         const base::json::Context& ctx) {
    return base::json::read_string_list(v, ctx);
  }
};

template <>
struct ArgKind<base::json::Value> {
  static base::json::Read<base::json::Value> read(const base::json::Value& v,
                                                  const base::json::Context&) {
    return v;
  }
};

// A record whose namespace declares its field table (`json_table`) reads by that table.
template <base::json::Tabled T>
struct ArgKind<T> {
  static base::json::Read<T> read(const base::json::Value& v, const base::json::Context& ctx) {
    return base::json::Codec<T>::read(v, ctx);
  }
};

template <class T>
struct ArgKind<std::optional<T>> {
  static constexpr bool kOptional = true;
  static base::json::Read<std::optional<T>> read(const base::json::Value& v,
                                                 const base::json::Context& ctx) {
    return base::json::read_optional(v, ctx, ArgKind<T>::read);
  }
};

template <class T>
concept OptionalArg = requires {
  ArgKind<T>::kOptional;
};

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);
// The member `key` of a JSON object body, or null when the body is no object or lacks it.
const base::json::Value* find_arg(const base::json::Value& body, std::string_view key);
// The failure texts of the three ways a key can be missing or unusable.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);

// Reads one argument of kind T from the call's body; the error is the call's answer.
template <class T>
base::Result<T, std::string> read_arg(std::string_view command, std::string_view key,
                                      const shell::CallBody& body) {
  const auto* json = std::get_if<base::json::Value>(&body);
  if (json == nullptr) return tl::unexpected(bytes_payload_text(command, key));
  const base::json::Value* value = find_arg(*json, key);
  if (value == nullptr) {
    if constexpr (OptionalArg<T>) {
      return T{};
    } else {
      return tl::unexpected(missing_key_text(command, key));
    }
  }
  auto read = ArgKind<T>::read(*value, base::json::Context(base::json::Origin::kValue));
  if (!read) return tl::unexpected(invalid_args_text(command, key, read.error().text()));
  return std::move(*read);
}

}  // namespace quillmox::desktop::commands
