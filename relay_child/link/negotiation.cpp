/*
 * Decides how to answer the app's hello and, as a separate step, switches the agreed features on
 * the link. negotiate_hello changes no state: it checks the version first and the capabilities
 * after it, so a hello that fails on both is rejected for its version. apply_hello_switches then
 * takes a capability list and sets the link to match.
 */
#include "relay_child/link/negotiation.hpp"

#include <algorithm>

namespace quillmox::relay_child {
namespace {

using protocol::Capability;

constexpr Capability kMandatory[] = {Capability::kTerminalState, Capability::kSnapshotRecovery};
// Must cover the enumerators counted from 0: the loop below casts 0 to 9, so a capability with a
// higher value would never be acknowledged.
constexpr int kCapabilityCount = 10;

bool lists(std::span<const Capability> capabilities, Capability wanted) {
  return std::find(capabilities.begin(), capabilities.end(), wanted) != capabilities.end();
}

// "[a, b]"
template <class T, class Show>
std::string bracketed(std::span<const T> items, Show show) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += show(items[i]);
  }
  return out + "]";
}

protocol::ProtocolRejectV2 reject(std::string reason) {
  return protocol::ProtocolRejectV2{std::move(reason), {kHighestProtocolVersion}};
}

}  // namespace

HelloAnswer negotiate_hello(const protocol::HelloV2& hello) {
  const std::span<const std::uint16_t> protocol_versions = hello.protocol_versions;
  const std::span<const Capability> capabilities = hello.capabilities;
  std::optional<std::uint16_t> version;
  for (std::uint16_t v : protocol_versions) {
    // Picks the highest offered version within our limit, in whatever order they come: with a
    // limit of 2, an offer of 1, 3, 2 gives 2.
    if (v <= kHighestProtocolVersion && (!version || v > *version)) version = v;
  }
  if (!version) {
    return reject("no shared protocol version (peer offered " +
                  bracketed(protocol_versions, [](std::uint16_t v) { return std::to_string(v); }) +
                  ", CLI supports up to " + std::to_string(kHighestProtocolVersion) +
                  "); upgrade the older side");
  }
  // Walking our own range instead of the offer gives a fixed order, removes duplicates and leaves
  // out values we do not know.
  std::vector<Capability> kept;
  for (int i = 0; i < kCapabilityCount; ++i) {
    const auto capability = static_cast<Capability>(i);
    if (lists(capabilities, capability)) kept.push_back(capability);
  }
  std::vector<Capability> missing;
  // All missing ones are collected before rejecting, so the reason names them together.
  for (Capability m : kMandatory) {
    if (!lists(kept, m)) missing.push_back(m);
  }
  if (!missing.empty()) {
    return reject("peer is missing mandatory capabilities " +
                  bracketed(std::span<const Capability>(missing),
                            [](Capability c) {
                              return std::string(protocol::capability_enumerator_name(c));
                            }) +
                  "; upgrade the older side");
  }
  return protocol::HelloAckV2{*version, std::move(kept)};
}

base::Status apply_hello_switches(LinkState& link, std::span<const Capability> capabilities) {
  // Compression is only ever switched on here; a hello without it leaves the channel as it is. A
  // poisoned lock returns before the two features are touched.
  if (lists(capabilities, Capability::kCompression)) {
    auto channel = link.sending_channel().lock();
    if (!channel) return base::fail("secure output session lock poisoned");
    (*channel)->compression = true;
  }
  link.set_hello_features(lists(capabilities, Capability::kIncrementalAttrs),
                          lists(capabilities, Capability::kTerminalStreams));
  return {};
}

}  // namespace quillmox::relay_child
