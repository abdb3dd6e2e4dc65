#pragma once
// The envelope's Role and Direction as the secure layer hashes and indexes them.
#include <cstddef>
#include <string_view>

#include "protocol/enums.hpp"

namespace quillmox::secure_channel {

using protocol::Direction;
using protocol::Role;

// The 3 ASCII bytes hashed for a role.
constexpr std::string_view role_text(Role role) { return protocol::wire_name(role); }
// The role as error texts show it.
constexpr std::string_view role_display(Role role) { return role == Role::kCli ? "Cli" : "App"; }
// The 10 ASCII bytes hashed for a direction.
constexpr std::string_view direction_text(Direction direction) {
  return protocol::wire_name(direction);
}
// The direction's wire index, also the index of its key and counters.
constexpr std::size_t direction_index(Direction direction) {
  return static_cast<std::size_t>(direction);
}

}  // namespace quillmox::secure_channel
