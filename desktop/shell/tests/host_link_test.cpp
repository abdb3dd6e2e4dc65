// The link threads emit through: it forwards until cut, then drops.
#include "desktop/shell/host_link.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/headless_host.hpp"

namespace quillmox::desktop::shell {
namespace {

TEST(HostLink, ForwardsUntilCutThenDropsEveryEmit) {
  HeadlessHost host;
  HostLink link(host);
  link.emit("session://output", R"({"id":"s1"})");
  link.cut();
  link.emit("session://status", R"({"id":"s1"})");
  link.cut();  // a second cut is harmless
  const std::vector<HostEvent> events = host.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "session://output");
  EXPECT_EQ(events[0].payload, R"({"id":"s1"})");
}

}  // namespace
}  // namespace quillmox::desktop::shell
