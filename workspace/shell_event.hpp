#pragma once
// What a workspace shell reports to the session engine: that it was first seen, each chunk of its
// output as read, and its end. These stay inside the relay child; the engine turns them into
// terminal-stream messages.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "workspace/wire_types.hpp"

namespace quillmox::workspace {

namespace shell_event {
struct Started {
  ShellDescriptor descriptor;
  friend bool operator==(const Started&, const Started&) = default;
};
struct Output {
  std::string shell_id;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Output&, const Output&) = default;
};
struct Exit {
  std::string shell_id;
  std::optional<std::int32_t> code;
  friend bool operator==(const Exit&, const Exit&) = default;
};
}  // namespace shell_event

using ShellEvent = std::variant<shell_event::Started, shell_event::Output, shell_event::Exit>;

}  // namespace quillmox::workspace
