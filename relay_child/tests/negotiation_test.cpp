// Hello negotiation and the reader's switch step.
#include <gtest/gtest.h>

#include "relay_child/link/negotiation.hpp"

namespace quillmox::relay_child {
namespace {

using protocol::Capability;
using C = Capability;
constexpr auto kUnknown = static_cast<Capability>(255);  // a name this program does not know

struct HelloCase {
  const char* name;
  std::vector<std::uint16_t> versions;
  std::vector<Capability> capabilities;
  HelloAnswer expected;
};

protocol::ProtocolRejectV2 rejected(std::string reason) {
  return protocol::ProtocolRejectV2{std::move(reason), {2}};
}

TEST(NegotiateHello, Table) {
  const std::vector<Capability> mandatory = {C::kTerminalState, C::kSnapshotRecovery};
  const HelloCase cases[] = {
      {"1, 2, 7 selects 2", {1, 2, 7}, mandatory, protocol::HelloAckV2{2, mandatory}},
      {"0, 1 selects 1", {0, 1}, mandatory, protocol::HelloAckV2{1, mandatory}},
      {"3 only",
       {3},
       mandatory,
       rejected("no shared protocol version (peer offered [3], CLI supports up to 2); upgrade the "
                "older side")},
      {"3, 4 without capabilities: version message first",
       {3, 4},
       {},
       rejected("no shared protocol version (peer offered [3, 4], CLI supports up to 2); upgrade "
                "the older side")},
      {"no versions",
       {},
       mandatory,
       rejected("no shared protocol version (peer offered [], CLI supports up to 2); upgrade the "
                "older side")},
      {"only terminal_state",
       {2},
       {C::kTerminalState},
       rejected(
           "peer is missing mandatory capabilities [SnapshotRecovery]; upgrade the older side")},
      {"none",
       {2},
       {kUnknown},
       rejected("peer is missing mandatory capabilities [TerminalState, SnapshotRecovery]; upgrade "
                "the older side")},
      {"duplicates, unknown and reverse order",
       {2},
       {C::kCompression, kUnknown, C::kSnapshotRecovery, C::kCompression, C::kTerminalState},
       protocol::HelloAckV2{2, {C::kTerminalState, C::kSnapshotRecovery, C::kCompression}}},
      {"all ten in reverse",
       {2},
       {C::kTerminalStreams, C::kWorkspaceRpc, C::kIncrementalAttrs, C::kCompression,
        C::kCliMetadata, C::kTerminalTranscript, C::kIncrementalScrollback, C::kExactlyOnceInput,
        C::kSnapshotRecovery, C::kTerminalState},
       protocol::HelloAckV2{
           2,
           {C::kTerminalState, C::kSnapshotRecovery, C::kExactlyOnceInput,
            C::kIncrementalScrollback, C::kTerminalTranscript, C::kCliMetadata, C::kCompression,
            C::kIncrementalAttrs, C::kWorkspaceRpc, C::kTerminalStreams}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(negotiate_hello({c.versions, c.capabilities}), c.expected) << c.name;
}

struct Switches {
  LinkState link{std::make_shared<secure_channel::SecureSession>(
                     "room", secure_channel::Bytes{}, secure_channel::Key32{},
                     secure_channel::Key32{}, secure_channel::Key32{}),
                 nullptr, secure_channel::SessionKeys{}};

  base::Status apply(std::vector<Capability> capabilities) {
    return apply_hello_switches(link, capabilities);
  }
  bool compression() { return (*link.sending_channel().lock())->compression; }
  bool attrs() const { return link.incremental_attrs_enabled(); }
  bool streams() { return link.terminal_streams_enabled(); }
};

TEST(HelloSwitches, SetOnEveryHelloAndCompressionStaysOn) {
  Switches s;
  // A hello rejected for its version still turns compression on: the switches do not look at the
  // answer.
  ASSERT_TRUE(s.apply({C::kCompression, C::kIncrementalAttrs, C::kTerminalStreams}));
  EXPECT_TRUE(s.compression());
  EXPECT_TRUE(s.attrs());
  EXPECT_TRUE(s.streams());
  ASSERT_TRUE(s.apply({C::kTerminalState, C::kIncrementalAttrs}));
  EXPECT_TRUE(s.compression());  // nothing switches it off short of a new channel
  EXPECT_TRUE(s.attrs());
  EXPECT_FALSE(s.streams());
  ASSERT_TRUE(s.apply({}));
  EXPECT_FALSE(s.attrs());
  EXPECT_FALSE(s.streams());
}

TEST(HelloSwitches, PoisonedSendingCell) {
  Switches s;
  s.link.sending_channel().poison_for_test();
  s.link.set_hello_features(true, false);
  auto result = s.apply({C::kCompression});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_text(), "secure output session lock poisoned");
  EXPECT_TRUE(s.attrs());  // the failing step ends the switch step
  // Without compression in the list the cell is not touched.
  EXPECT_TRUE(s.apply({C::kTerminalStreams}));
  EXPECT_TRUE(s.streams());
}

}  // namespace
}  // namespace quillmox::relay_child
