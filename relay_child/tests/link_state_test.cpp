// The link's transitions, from a live link and from one that is down.
#include <gtest/gtest.h>

#include <memory>

#include "relay_child/link/link_state.hpp"

namespace quillmox::relay_child {
namespace {

// A snapshot of what a transition can change, compared as a whole so that a side effect on another
// flag fails the case too.
struct Flags {
  bool up;
  bool resumed;
  bool
      features;  // incremental attributes and terminal streams, which the transitions move together
  std::uint64_t generation;
  friend bool operator==(const Flags&, const Flags&) = default;
};

// GoogleTest finds this by argument lookup and prints named flags on a mismatch instead of raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Flags& f) {
  return out << "up=" << f.up << " resumed=" << f.resumed << " features=" << f.features
             << " generation=" << f.generation;
}

std::unique_ptr<LinkState> make_link() {
  auto session = std::make_shared<secure_channel::SecureSession>(
      "room-1", secure_channel::Bytes{}, secure_channel::Key32{}, secure_channel::Key32{},
      secure_channel::Key32{});
  return std::make_unique<LinkState>(std::move(session), nullptr, secure_channel::SessionKeys{});
}

// Also checks that the two features agree, so it suits links whose hello set both alike. The test
// that sets them apart reads the getters directly.
Flags flags_of(LinkState& link) {
  EXPECT_EQ(link.incremental_attrs_enabled(), link.terminal_streams_enabled());
  return Flags{link.transport_up(), link.app_resumed(), link.terminal_streams_enabled(),
               link.app_join_generation()};
}

// Live: up, resumed, both features on. Down: the connection lost from there.
std::unique_ptr<LinkState> arranged(bool live) {
  std::unique_ptr<LinkState> link = make_link();
  link->mark_app_rejoined();
  link->set_hello_features(true, true);
  // Losing the transport also clears the resumed flag, so a down link starts as not up, not
  // resumed, with its features still on.
  if (!live) link->mark_transport_down();
  return link;
}

TEST(LinkState, EachTransitionFromALiveAndADownLink) {
  using Transition = void (LinkState::*)();
  struct Case {
    const char* name;
    Transition transition;
    Flags from_live;
    Flags from_down;
  };
  // Down clears resumed, while closed leaves it as it was: true from live, false from down.
  // Rejoined brings the transport up as well, which resumed does not. Of these transitions, just a
  // new app session clears the features and advances the generation, from 1 to 2.
  const Case cases[] = {
      {"transport down",
       &LinkState::mark_transport_down,
       {false, false, true, 1},
       {false, false, true, 1}},
      {"transport closed",
       &LinkState::mark_transport_closed,
       {false, true, true, 1},
       {false, false, true, 1}},
      {"transport reconnected",
       &LinkState::mark_transport_reconnected,
       {true, false, true, 1},
       {true, false, true, 1}},
      {"app resumed", &LinkState::mark_app_resumed, {true, true, true, 1}, {false, true, true, 1}},
      {"app rejoined", &LinkState::mark_app_rejoined, {true, true, true, 1}, {true, true, true, 1}},
      {"new app session",
       &LinkState::begin_app_session,
       {true, false, false, 2},
       {true, false, false, 2}},
  };
  for (const Case& c : cases) {
    for (const bool live : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (live ? " from live" : " from down"));
      // A fresh link per case, so no transition sees the effects of an earlier one.
      std::unique_ptr<LinkState> link = arranged(live);
      ((*link).*c.transition)();
      EXPECT_EQ(flags_of(*link), live ? c.from_live : c.from_down);
    }
  }
}

TEST(LinkState, AFreshLinkIsUpUnresumedWithoutFeaturesAtGenerationOne) {
  std::unique_ptr<LinkState> link = make_link();
  EXPECT_EQ(flags_of(*link), (Flags{true, false, false, 1}));
  EXPECT_EQ(link->room_id(), "room-1");
  link->begin_app_session();
  link->begin_app_session();
  // Starts at 1 and two sessions add one each.
  EXPECT_EQ(link->app_join_generation(), 3u);
}

TEST(LinkState, TheCoreSeesTheHelloFeatureItHolds) {
  std::unique_ptr<LinkState> link = make_link();
  // Taken before the hello, so the checks below prove that the flag is changed in place; replacing
  // the pointer inside the link would leave this holder with a stale value.
  const std::shared_ptr<std::atomic<bool>> held = link->incremental_attrs_for_core();
  link->set_hello_features(true, false);
  EXPECT_TRUE(held->load());
  EXPECT_FALSE(link->terminal_streams_enabled());
  link->begin_app_session();
  EXPECT_FALSE(held->load());
}

TEST(LinkState, APoisonedResumeReadsAsNotResumedAndTransitionsLeaveIt) {
  std::unique_ptr<LinkState> link = arranged(true);
  link->app_resumed_cell().poison_for_test();
  EXPECT_FALSE(link->app_resumed());
  link->mark_app_rejoined();
  // Rejoining would set the flag on a healthy cell. Here it neither writes the value nor clears
  // the poison.
  EXPECT_FALSE(link->app_resumed());
  EXPECT_TRUE(link->app_resumed_cell().is_poisoned());
  link->mark_transport_down();  // the transport still follows
  EXPECT_FALSE(link->transport_up());
  link->mark_transport_reconnected();
  EXPECT_TRUE(link->transport_up());
}

}  // namespace
}  // namespace quillmox::relay_child
