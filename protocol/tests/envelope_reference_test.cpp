// python3-msgpack reads the envelope and the terminal records into the expected trees and packs
// each one back to the same bytes (every form written is the format's shortest).
#include <gtest/gtest.h>

#include <random>

#include "protocol/outer_frame.hpp"
#include "protocol/patch.hpp"
#include "protocol/snapshot.hpp"
#include "protocol/transcript.hpp"
#include "wire_builder.hpp"

namespace quillmox::protocol {
namespace {

using testing::Bytes;
using testing::compact_hex;
using testing::to_hex;

// Runs a writer callback through encode_with. A failed encoding is recorded as a test failure and
// yields empty bytes, so the result is not dereferenced without a value and the remaining cases
// still run.
template <class Fn>
Bytes encode(Fn&& fn) {
  auto out = msgpack::encode_with(fn);
  EXPECT_TRUE(out.has_value());
  return out ? *out : Bytes{};
}

Bytes frame_bytes(const OuterFrame& f) {
  return encode([&](Writer& w) { write_outer_frame(w, f); });
}

TEST(EnvelopeReference, PythonMsgpackReadsAndRepacks) {
  // One encoded value with the text the reference should print for it. The tree spells a map as a
  // list of key and value pairs, so the order of the fields is checked along with their contents.
  struct Case {
    Bytes bytes;
    std::string tree;  // empty: only the re-pack is checked
  };
  // Direction and seq keep their defaults, which the tree shows as cli_to_app and 0. The nonce
  // byte 0x80 is the smallest that no longer fits a one-byte integer. The nonce reads back as a
  // list of twelve numbers, while the ciphertext reads back as a bin.
  DataFrame data;
  data.room_id = "r";
  data.ciphertext = {0xab};
  data.nonce.fill(0x80);
  // Just the room and the key are set. The tree therefore also pins the defaults: three null
  // fields, supports_join_accepted false, role cli and intent resume.
  JoinFrame join;
  join.room_id = "room";
  join.device_pubkey.fill(1);
  // The trees are compared as plain text, so the separator has to be exactly a comma and one
  // space, as the reference prints lists.
  std::string ones = "[";
  for (int i = 0; i < 32; ++i) ones += i ? ", 1" : "1";
  ones += "]";
  std::string nonce_tree = "[";
  for (int i = 0; i < 12; ++i) nonce_tree += i ? ", 128" : "128";
  nonce_tree += "]";
  std::vector<Case> cases = {
      {frame_bytes(PingFrame{}), R"("ping")"},
      {frame_bytes(JoinAcceptedFrame{}), R"("join_accepted")"},
      {frame_bytes(data),
       R"({"map": [["data", {"map": [["room_id", "r"], ["direction", "cli_to_app"], ["seq", 0], )"
       R"(["nonce", )" +
           nonce_tree + R"(], ["ciphertext", {"bin": "ab"}]]}]]})"},
      {frame_bytes(join),
       R"({"map": [["join", {"map": [["room_id", "room"], ["role", "cli"], ["device_pubkey", )" +
           ones +
           R"(], ["pairing_token_proof", null], ["relay_admission", null], ["connection_salt", null], )"
           R"(["supports_join_accepted", false], ["app_join_intent", "resume"]]}]]})"},
      {frame_bytes(ErrorFrame{"full", RelayErrorCode::kServerAtCapacity}),
       R"({"map": [["error", {"map": [["message", "full"], ["code", "server_at_capacity"]]}]]})"},
      {encode([](Writer& w) {
         write_patch_op(w, ScrollRegionOp{0, 23, -1});
       }),
       R"({"map": [["scroll_region", {"map": [["top", 0], ["bottom", 23], ["delta", -1]]}]]})"},
      {encode([](Writer& w) { write_patch_op(w, BellOp{}); }), R"("bell")"},
      {encode([](Writer& w) {
         // The optional attrs_base_len holds 0 here, so its key is written. Without a value the
         // key would be left out.
         write_terminal_patch_variant(w, "terminal_patch_v2",
                                      {"r", 1, 2, 2, {}, 0, {SetTitleOp{"t"}}});
       }),
       R"({"map": [["terminal_patch_v2", {"map": [["terminal_run_id", "r"], ["base_snapshot_id", 1], )"
       R"(["from_state_seq", 2], ["to_state_seq", 2], ["attrs", []], ["attrs_base_len", 0], )"
       R"(["ops", [{"map": [["set_title", "t"]]}]]]}]]})"},
      {encode([](Writer& w) {
         // An absent before_entry_id stays in the map as null, unlike an absent attrs_base_len in
         // a patch, which drops its key.
         write_transcript_chunk_body(w, TranscriptChunkV2{"r1", std::nullopt, {}, {}, false});
       }),
       R"({"map": [["terminal_run_id", "r1"], ["before_entry_id", null], ["entries", []], ["attrs", []], )"
       R"(["has_more", false]]})"},
      {encode([](Writer& w) {
         write_transcript_entry(
             w, TerminalTranscriptEntryV2{1,
                                          "r",
                                          2,
                                          TerminalTranscriptEntryKind::kAltScreenFrame,
                                          80,
                                          {},
                                          5,
                                          WireFragment{42, 0, 2}});
       }),
       R"({"map": [["entry_id", 1], ["terminal_run_id", "r"], ["state_seq", 2], ["kind", "alt_screen_frame"], )"
       R"(["cols", 80], ["rows", []], ["captured_at_unix_ms", 5], ["frame_fragment", {"map": [["frame_id", 42], )"
       R"(["fragment_index", 0], ["fragment_count", 2]]}]]})"},
  };
  // A random corpus: data frames, snapshots and patches of varied widths.
  std::mt19937_64 rng(5);
  // Shifting a 64-bit draw right by 0 to 63 bits spreads the values over the integer widths.
  // Unshifted draws would nearly always need the nine-byte form.
  auto u64 = [&] { return rng() >> (rng() % 64); };
  for (int i = 0; i < 60; ++i) {
    DataFrame d;
    // Lengths from 0 to 299 cross the string header limits at 32 and 256.
    d.room_id.assign(rng() % 300, 'q');
    d.direction = rng() % 2 ? Direction::kAppToCli : Direction::kCliToApp;
    d.seq = u64();
    for (auto& b : d.nonce) b = static_cast<std::uint8_t>(rng());
    // About half the frames have an empty ciphertext. The rest run up to 69999 bytes, past the
    // 65536 limit where a longer length header starts.
    d.ciphertext.assign(rng() % 2 ? rng() % 70000 : 0, static_cast<std::uint8_t>(rng()));
    cases.push_back({frame_bytes(d), ""});
    TerminalSnapshotV2 s;
    s.terminal_run_id = "run";
    s.snapshot_id = u64();
    s.cols = static_cast<std::uint16_t>(u64());
    // Between 0 and 19 entries, so the list header is met both below and above 16 elements, where
    // it grows from one byte to three.
    s.attrs.resize(rng() % 20);
    s.cursor = {static_cast<std::uint16_t>(u64()), 3, true, CursorStyle::kUnderline};
    const std::size_t screen_rows = rng() % 20;
    for (std::size_t r = 0; r < screen_rows; ++r) {
      s.screen_rows.push_back(TerminalRow{
          u64(), rng() % 2 == 0, {CellRun{static_cast<std::uint32_t>(u64()), {{"é", 1}}}}});
    }
    cases.push_back(
        {encode([&](Writer& w) { write_terminal_snapshot_variant(w, "snapshot", s); }), ""});
    // The patch starts without attrs_base_len, and the next line sets it about half the time, so
    // the corpus holds both map shapes.
    TerminalPatchV2 p{"run", u64(), u64(), u64(), {}, std::nullopt, {}};
    if (rng() % 2) p.attrs_base_len = static_cast<std::uint32_t>(u64());
    // The narrowing casts keep the low bits. The cast to int16 also turns some values into
    // negative scroll deltas.
    p.ops = {
        ClearRangeOp{static_cast<std::uint16_t>(u64()), 0, 9, static_cast<std::uint32_t>(u64())},
        ScrollRegionOp{0, 1, static_cast<std::int16_t>(u64())},
        SetModeOp{TerminalMode::kApplicationCursor, true}};
    cases.push_back({encode([&](Writer& w) { write_terminal_patch_variant(w, "patch", p); }), ""});
  }
  // Sends one line of hex per case. Answers are matched to cases by position, so the order of the
  // input must be kept.
  std::string input;
  for (const Case& c : cases) input += compact_hex(c.bytes) + "\n";
  const std::vector<std::string> lines =
      testing::run_msgpack_reference("'decode', sys.argv[1]", input);
  // This has to stop the test, because the loop below indexes cases with the line number.
  ASSERT_EQ(lines.size(), cases.size()) << "the reference did not answer every case";
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    // An answer is the tree, a tab, then the re-packed bytes in hex. If the tab were missing, tab
    // + 1 would wrap to 0 and the whole line would be compared as hex, hence the assertion.
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    if (!cases[n].tree.empty()) {
      EXPECT_EQ(line.substr(0, tab), cases[n].tree) << "case " << n;
    }
    EXPECT_EQ(line.substr(tab + 1), compact_hex(cases[n].bytes)) << "case " << n;
  }
}

}  // namespace
}  // namespace quillmox::protocol
