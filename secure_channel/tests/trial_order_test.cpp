// The trial order is the 23 PlainMsg kind names, each once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "secure_channel/trial_order.hpp"
#include "protocol/plain_msg.hpp"

namespace quillmox::secure_channel {
namespace {

TEST(TrialOrder, PermutationOfTheKindNames) {
  // The codec's kind names, in their wire index order.
  std::vector<std::string_view> index_order(protocol::enum_names::kPlainMsg.begin(),
                                            protocol::enum_names::kPlainMsg.end());
  std::vector<std::string_view> trial(kTrialOrder.begin(), kTrialOrder.end());
  EXPECT_EQ(kTrialOrder[0], "terminal_patch_v2");
  EXPECT_EQ(kTrialOrder[4], "heartbeat");
  EXPECT_EQ(kTrialOrder[22], "process_exit");
  std::sort(trial.begin(), trial.end());
  std::sort(index_order.begin(), index_order.end());
  EXPECT_EQ(trial, index_order);
}

}  // namespace
}  // namespace quillmox::secure_channel
