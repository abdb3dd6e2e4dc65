#pragma once
// The answer to the app's hello (chosen version and shared capabilities, or a rejection), and the
// relay reader's switches that every hello sets.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/poison_cell.hpp"
#include "base/result.hpp"
#include "cli/relay/secure/secure_channel.hpp"
#include "protocol/enums.hpp"

namespace quillmox::cli::relay {

inline constexpr std::uint16_t kHighestProtocolVersion = 2;

// The fields of `hello_ack_v2`.
struct HelloAccepted {
  std::uint16_t selected_protocol_version = 0;
  std::vector<protocol::Capability> capabilities;
  friend bool operator==(const HelloAccepted&, const HelloAccepted&) = default;
};
// The fields of `protocol_reject_v2`.
struct HelloRejected {
  std::string reason;
  std::vector<std::uint16_t> supported_versions;
  friend bool operator==(const HelloRejected&, const HelloRejected&) = default;
};
using HelloAnswer = std::variant<HelloAccepted, HelloRejected>;

// Version first (the largest offered that is at most 2), then the capabilities kept in index
// order, then the mandatory check. Pure.
HelloAnswer negotiate_hello(std::span<const std::uint16_t> protocol_versions,
                            std::span<const protocol::Capability> capabilities);

// The reader's switch step for one hello: compression on in the sending cell when the hello
// lists it ("secure output session lock poisoned" on a poisoned cell, before anything else is
// set), then both flags set from the list, true or false.
base::Status apply_hello_switches(base::PoisonCell<SecureChannel>& sending_cell,
                                  std::atomic<bool>& incremental_attrs_enabled,
                                  std::atomic<bool>& terminal_streams_enabled,
                                  std::span<const protocol::Capability> capabilities);

}  // namespace quillmox::cli::relay
