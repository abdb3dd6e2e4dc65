// The trial order is the 23 PlainMsg kind names, each once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/relay/secure/trial_order.hpp"

namespace quillmox::cli::relay {
namespace {

// Compares the trial order with a hand-written list of the kind names, so adding or renaming a
// kind means updating this list too.
TEST(TrialOrder, PermutationOfTheKindNames) {
  // The kind names in their wire index order.
  std::vector<std::string_view> index_order = {
      "hello_v2", "hello_ack_v2", "protocol_reject_v2", "resume_v2", "resume_accepted_v2", "process_exit",
      "terminal_snapshot_v2", "terminal_patch_v2", "render_ack_v2", "request_snapshot_v2",
      "request_transcript_v2", "transcript_chunk_v2", "input_event_v2", "input_ack_v2", "resize_event_v2",
      "resize_ack_v2", "terminal_stream_v2", "heartbeat", "cli_status", "cli_metadata", "workspace_request",
      "workspace_response", "workspace_event",
  };
  std::vector<std::string_view> trial(kTrialOrder.begin(), kTrialOrder.end());
  // Three positions are pinned on the original array, because the sorting below discards the
  // order.
  EXPECT_EQ(kTrialOrder[0], "terminal_patch_v2");
  EXPECT_EQ(kTrialOrder[4], "heartbeat");
  EXPECT_EQ(kTrialOrder[22], "process_exit");
  // Sorting both lists and comparing them whole makes a missing, extra or repeated name fail,
  // wherever it stands in the trial order.
  std::sort(trial.begin(), trial.end());
  std::sort(index_order.begin(), index_order.end());
  EXPECT_EQ(trial, index_order);
}

}  // namespace
}  // namespace quillmox::cli::relay
