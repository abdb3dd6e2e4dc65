#pragma once
// The two wire enumerations the secure layer hashes and indexes by. Their numbers are the
// wire indexes of the relay envelope: Role cli 0, app 1; Direction cli_to_app 0, app_to_cli 1.
#include <cstdint>
#include <string_view>

namespace quillmox::cli::relay {

enum class Role : std::uint8_t { cli = 0, app = 1 };
enum class Direction : std::uint8_t { cli_to_app = 0, app_to_cli = 1 };

// The 3 ASCII bytes hashed for a role.
constexpr std::string_view role_text(Role role) { return role == Role::cli ? "cli" : "app"; }
// The role as error texts show it.
constexpr std::string_view role_display(Role role) { return role == Role::cli ? "Cli" : "App"; }
// The 10 ASCII bytes hashed for a direction.
constexpr std::string_view direction_text(Direction direction) {
  return direction == Direction::cli_to_app ? "cli_to_app" : "app_to_cli";
}
constexpr std::size_t direction_index(Direction direction) { return static_cast<std::size_t>(direction); }

}  // namespace quillmox::cli::relay
