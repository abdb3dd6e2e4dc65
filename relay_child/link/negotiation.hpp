#pragma once
// The answer to the app's hello (chosen version and shared capabilities, or a rejection), and the
// relay reader's switches that every hello sets.
#include <cstdint>
#include <span>
#include <variant>

#include "base/result.hpp"
#include "relay_child/link/link_state.hpp"
#include "protocol/enums.hpp"
#include "protocol/session_records.hpp"

namespace quillmox::relay_child {

inline constexpr std::uint16_t kHighestProtocolVersion = 2;

// `hello_ack_v2` with the chosen version and the shared capabilities, or `protocol_reject_v2`.
using HelloAnswer = std::variant<protocol::HelloAckV2, protocol::ProtocolRejectV2>;

// Version first (the largest offered that is at most 2), then the capabilities kept in index
// order, then the mandatory check. Pure.
HelloAnswer negotiate_hello(const protocol::HelloV2& hello);

// The reader's switch step for one hello: compression on in the link's sending channel when the
// hello lists it ("secure output session lock poisoned" on a poisoned cell, before anything else
// is set), then both features set from the list, on or off.
base::Status apply_hello_switches(LinkState& link,
                                  std::span<const protocol::Capability> capabilities);

}  // namespace quillmox::relay_child
