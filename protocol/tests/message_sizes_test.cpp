// Exact message sizes: the worked sizes, and every count equal to the encoded length.
#include <gtest/gtest.h>

#include <random>

#include "protocol/message_sizes.hpp"

namespace quillmox::protocol {
namespace {

std::uint64_t encoded_length(const PlainMsg& m) { return encode_plain_msg(m)->size(); }

TEST(MessageSizes, WorkedSizes) {
  EXPECT_EQ(plain_msg_encoded_size(PlainMsg{Heartbeat{}}), 10u);
  EXPECT_EQ(plain_msg_encoded_size(PlainMsg{ResizeAckV2{5}}), 28u);
  EXPECT_EQ(plain_msg_encoded_size(PlainMsg{ProcessExit{-1}}), 21u);
  EXPECT_EQ(plain_msg_encoded_size(PlainMsg{ProcessExit{}}), 21u);
  EXPECT_EQ(plain_msg_encoded_size(PlainMsg{InputEventV2{"legacy", 1, {1, 2, 3}}}), 62u);
  const TerminalPatchV2 bell{"r1", 1, 2, 2, {}, std::nullopt, {BellOp{}}};
  EXPECT_EQ(terminal_patch_msg_encoded_size(bell), 104u);
  EXPECT_EQ(plain_msg_encoded_size(PlainMsg{bell}), 104u);
  const TerminalSnapshotV2 snapshot;
  EXPECT_EQ(terminal_snapshot_msg_encoded_size(snapshot), encoded_length(PlainMsg{snapshot}));
}

TEST(MessageSizes, TranscriptChunkAndEntry) {
  std::vector<TerminalTranscriptEntryV2> entries;
  EXPECT_EQ(transcript_chunk_msg_encoded_size("", std::nullopt, entries, {}), 82u);
  TerminalTranscriptEntryV2 entry;
  entry.terminal_run_id = "run";
  entry.rows.resize(2);
  const std::uint64_t e = transcript_entry_encoded_size(TranscriptEntryView::of(entry));
  std::uint64_t previous = 82;
  for (int i = 1; i <= 16; ++i) {
    entries.push_back(entry);
    const std::uint64_t size = transcript_chunk_msg_encoded_size("", std::nullopt, entries, {});
    EXPECT_EQ(size, previous + e + (i == 16 ? 2 : 0)) << i;
    const TranscriptChunkV2 chunk{"", std::nullopt, entries, {}, i % 2 == 0};
    EXPECT_EQ(size, encoded_length(PlainMsg{chunk}));
    previous = size;
  }
  TerminalTranscriptEntryV2 fragment = entry;
  fragment.frame_fragment = WireFragment{0, 0, 1};
  EXPECT_EQ(transcript_entry_encoded_size(TranscriptEntryView::of(fragment)), e + 58);
  EXPECT_EQ(terminal_row_encoded_size(entry.rows[0]),
            msgpack::encoded_size_with([&](Writer& w) { write_terminal_row(w, entry.rows[0]); }));
}

// Counts at the integer and string boundaries agree with the encoded length.
TEST(MessageSizes, CountsMatchLengthAtBoundaries) {
  const std::uint64_t numbers[] = {0, 127, 128, 255, 256, 65535, 65536, 4294967295ull, 4294967296ull,
                                   18446744073709551615ull};
  const std::size_t lengths[] = {0, 31, 32, 255, 256, 65535, 65536};
  for (std::uint64_t n : numbers) {
    for (std::size_t len : lengths) {
      const std::string text(len, 'x');
      const std::vector<std::uint8_t> bytes(len, 7);
      const PlainMsg messages[] = {
          PlainMsg{InputEventV2{text, n, bytes}},
          PlainMsg{CliStatus{static_cast<std::uint16_t>(n), n, n, n, text, n}},
          PlainMsg{TerminalPatchV2{text, n, n, n, {}, static_cast<std::uint32_t>(n), {SetTitleOp{text}}}},
          PlainMsg{RequestTranscriptV2{text, n, static_cast<std::uint32_t>(n)}},
          PlainMsg{WorkspaceResponseEnvelope{text, text, WorkspaceError{WorkspaceErrorCode::kBusy, text, true}}},
      };
      for (const PlainMsg& m : messages) {
        EXPECT_EQ(plain_msg_encoded_size(m), encoded_length(m)) << m.kind_name() << " " << n << " " << len;
      }
    }
  }
  std::uint64_t total = 5;
  ASSERT_TRUE(cell_runs_encoded_size({}, total));
  EXPECT_EQ(total, 6u);  // the empty list header
}

}  // namespace
}  // namespace quillmox::protocol
