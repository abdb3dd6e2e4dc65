// The decode rules every record shares, checked over each record's own written form: keys in
// reverse order, keys as field numbers, unknown keys holding nested values, a signed key, a
// duplicate key, the positional form exact and one too long, and nil where the record stands.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/patch.hpp"
#include "protocol/session_records.hpp"
#include "protocol/snapshot.hpp"
#include "protocol/terminal_stream.hpp"
#include "protocol/transcript.hpp"
#include "wire_builder.hpp"

namespace quillmox::protocol {
namespace {

using testing::Bytes;
using testing::to_hex;
using testing::Wire;

// Decode and Write are template arguments, so each pair yields a plain function of one common
// signature, which a RecordCase can hold as a pointer. Success and failure both come back as text:
// the hex of the record written again, or the error's message. One string comparison then covers
// either outcome.
template <auto Decode, auto Write>
std::string decode_text(const Bytes& input) {
  Reader r(input);
  auto got = Decode(r);
  if (!got) return got.error().message();
  // Writing the decoded record again brings every accepted input form to one byte string, so two
  // inputs that decode alike give the same hex, and no record type needs its own equality here.
  auto again = msgpack::encode_with([&](Writer& w) { Write(w, *got); });
  return again ? to_hex(*again) : again.error().message();
}

// One row of the table. The record's type is gone from it, so the test body runs the same code for
// all of them.
struct RecordCase {
  const char* name;
  // The words the decoder puts after "expected " when the value has the wrong type. They are kept
  // per record because they can't be built from the name: process_exit is reported as a struct
  // variant.
  std::string struct_text;
  std::function<void(Writer&)> write_sample;  // the record's map, every field present
  std::string (*decode)(const Bytes&);
};

using Entry = testing::MapEntry;

// Each entry keeps its key and value as encoded bytes, so the test can rearrange them without
// knowing their types; its name is the key's text, as it appears in error messages.
std::vector<Entry> entries_of(const Bytes& map) { return testing::map_entries(map); }

// Takes pointers because an initializer list of Bytes would copy each part. The parts must live
// until the call returns.
Bytes join(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

// Write is used only to re-encode what was decoded; the sample comes from its own function, which
// fills in the values.
template <auto Decode, auto Write>
RecordCase record(const char* name, std::string struct_text, std::function<void(Writer&)> sample) {
  return {name, std::move(struct_text), std::move(sample), &decode_text<Decode, Write>};
}

std::vector<RecordCase> records() {
  TerminalSnapshotV2 snapshot;
  snapshot.terminal_run_id = "run";
  // One row, one run and one cell, so the nested lists are read back with content in them.
  snapshot.screen_rows = {TerminalRow{1, true, {CellRun{0, {{"x", 1}}}}}};
  TerminalPatchV2 patch;
  patch.terminal_run_id = "run";
  patch.attrs_base_len = 2;
  patch.ops = {PatchOp(BellOp{})};
  TranscriptChunkV2 chunk;
  chunk.terminal_run_id = "run";
  RequestTranscriptV2 request_transcript;
  request_transcript.terminal_run_id = "run";
  using Input = TerminalStreamMessageV2::Input;
  // The samples that need a prepared record capture it by value, since the functions are called
  // after these locals are gone. The cast for transcript_chunk picks one overload, which an auto
  // template parameter can't do from the name alone.
  return {
      record<&decode_hello_payload, &write_hello_payload>(
          "hello", "struct HelloV2",
          [](Writer& w) {
            write_hello_payload(w, {{2}, {Capability::kCompression}});
          }),
      record<&decode_hello_ack_payload, &write_hello_ack_payload>(
          "hello_ack", "struct HelloAckV2",
          [](Writer& w) {
            write_hello_ack_payload(w, {2, {Capability::kTerminalState}});
          }),
      record<&decode_protocol_reject_payload, &write_protocol_reject_payload>(
          "protocol_reject", "struct ProtocolRejectV2",
          [](Writer& w) {
            write_protocol_reject_payload(w, {"why", {2}});
          }),
      record<&decode_input_event_payload, &write_input_event_payload>(
          "input_event", "struct InputEventV2",
          [](Writer& w) {
            write_input_event_payload(w, {"s", 3, {1, 2}});
          }),
      record<&decode_input_ack_payload, &write_input_ack_payload>(
          "input_ack", "struct InputAckV2",
          [](Writer& w) {
            write_input_ack_payload(w, {"s", 3});
          }),
      record<&decode_resize_event_payload, &write_resize_event_payload>(
          "resize_event", "struct ResizeEventV2",
          [](Writer& w) {
            write_resize_event_payload(w, {1, 80, 24, "s", 2});
          }),
      record<&decode_resize_ack_payload, &write_resize_ack_payload>(
          "resize_ack", "struct ResizeAckV2", [](Writer& w) { write_resize_ack_payload(w, {1}); }),
      record<&decode_resume_payload, &write_resume_payload>(
          "resume", "struct ResumeV2",
          [](Writer& w) {
            write_resume_payload(w, {std::string("r"), 5, 4, "s", 2});
          }),
      record<&decode_resume_accepted_payload, &write_resume_accepted_payload>(
          "resume_accepted", "struct ResumeAcceptedV2",
          [](Writer& w) {
            write_resume_accepted_payload(w, {ResumeAcceptMode::kUpToDate, 5});
          }),
      record<&decode_render_ack_payload, &write_render_ack_payload>(
          "render_ack", "struct RenderAckV2",
          [](Writer& w) {
            write_render_ack_payload(w, {"r", 4, 5});
          }),
      record<&decode_request_snapshot_payload, &write_request_snapshot_payload>(
          "request_snapshot", "struct RequestSnapshotV2",
          [](Writer& w) {
            write_request_snapshot_payload(
                w, {std::string("r"), SnapshotRequestReason::kSeqGap, 80, 24});
          }),
      record<&decode_cli_status_payload, &write_cli_status_payload>(
          "cli_status", "struct CliStatus",
          [](Writer& w) {
            // The values all differ, so a decoder that put one field's value into another would
            // give different bytes when written again.
            write_cli_status_payload(w, {1, 2, 3, 4, "p", 5});
          }),
      record<&decode_cli_metadata_payload, &write_cli_metadata_payload>(
          "cli_metadata", "struct CliMetadata",
          [](Writer& w) {
            write_cli_metadata_payload(w, {"p", std::string("i")});
          }),
      record<&decode_process_exit_payload, &write_process_exit_payload>(
          "process_exit", "struct variant PlainMsg::ProcessExit",
          [](Writer& w) { write_process_exit_payload(w, {-5}); }),
      record<&decode_terminal_stream_payload, &write_terminal_stream_payload>(
          "terminal_stream", "struct TerminalStreamV2",
          [](Writer& w) {
            write_terminal_stream_payload(w, {"workspace_shell", {Input{"a", 1, {7}}}});
          }),
      record<&decode_terminal_snapshot_payload, &write_terminal_snapshot_body>(
          "snapshot", "struct TerminalSnapshotV2",
          [snapshot](Writer& w) { write_terminal_snapshot_body(w, snapshot); }),
      record<&decode_terminal_patch_payload, &write_terminal_patch_body>(
          "patch", "struct TerminalPatchV2",
          [patch](Writer& w) { write_terminal_patch_body(w, patch); }),
      record<&decode_transcript_chunk_payload,
             static_cast<void (*)(Writer&, const TranscriptChunkV2&)>(
                 &write_transcript_chunk_body)>(
          "transcript_chunk", "struct TranscriptChunkV2",
          [chunk](Writer& w) { write_transcript_chunk_body(w, chunk); }),
      record<&decode_request_transcript_payload, &write_request_transcript_body>(
          "request_transcript", "struct RequestTranscriptV2",
          [request_transcript](Writer& w) {
            write_request_transcript_body(w, request_transcript);
          }),
  };
}

TEST(RecordRules, EveryRecordTable) {
  for (const RecordCase& c : records()) {
    SCOPED_TRACE(c.name);
    const Bytes sample = msgpack::encode_with(c.write_sample).value();
    const std::string same = c.decode(sample);
    // An assertion, not an expectation: if the sample failed to decode, `same` would hold an error
    // message, and the later comparisons could match on that same error.
    ASSERT_EQ(same, to_hex(sample)) << "the written form reads back to itself";
    const std::vector<Entry> entries = entries_of(sample);
    const std::size_t n = entries.size();

    // Writes the map header, then the parts as they are. The count is passed in and must equal the
    // number of key and value pairs in the parts.
    auto map_of = [](std::size_t count, const std::vector<Bytes>& parts) {
      Bytes out = Wire().map(count).bytes();
      for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
      return out;
    };
    std::vector<Bytes> reversed, numbered, positional;
    // Tests i before lowering it, so the unsigned index runs from n - 1 down to 0 and stops
    // without wrapping.
    for (std::size_t i = n; i-- > 0;)
      reversed.push_back(join({&entries[i].key, &entries[i].value}));
    for (std::size_t i = 0; i < n; ++i) {
      // A field's number is its place in the written map, counted from 0, so this relies on the
      // writer emitting fields in numbering order.
      const Bytes index = Wire().u(i).bytes();
      numbered.push_back(join({&index, &entries[i].value}));
      positional.push_back(entries[i].value);
    }
    EXPECT_EQ(c.decode(map_of(n, reversed)), same) << "keys in reverse order";
    EXPECT_EQ(c.decode(map_of(n, numbered)), same) << "keys as field numbers";

    std::vector<Bytes> with_unknown = reversed;
    // The unknown named key goes first, so skipping too few or too many bytes of its nested value
    // would misplace every known field after it.
    with_unknown.insert(
        with_unknown.begin(),
        Wire().s("not_a_field").map(1).s("a").arr(2).u(1).arr(2).map(0).bin({1}).bytes());
    // Field numbers end at n - 1, so n + 40 matches none; with n = 3 the key is 43.
    with_unknown.push_back(Wire().u(n + 40).arr(1).arr(1).nil().bytes());
    EXPECT_EQ(c.decode(map_of(n + 2, with_unknown)), same)
        << "unknown keys skipped with nested values";

    // The bytes d0 00 are zero in MessagePack's signed 8-bit form. The value would name field 0,
    // but the signed encoding is refused at the key, before the nil value or the absent fields
    // matter.
    std::vector<Bytes> signed_key = {Wire().raw("d0 00").nil().bytes()};
    EXPECT_EQ(c.decode(map_of(1, signed_key)),
              "invalid type: integer `0`, expected field identifier");

    for (std::size_t i = 0; i < n; ++i) {
      // All fields are present before the repeated one, and it carries the same value, so the
      // error comes from the repetition alone.
      std::vector<Bytes> twice = reversed;
      twice.push_back(join({&entries[i].key, &entries[i].value}));
      EXPECT_EQ(c.decode(map_of(n + 1, twice)), "duplicate field `" + entries[i].name + "`");
    }

    // Values only, in the order of the field numbers, since position is all that identifies them
    // here.
    Bytes array = Wire().arr(n).bytes();
    for (const Bytes& p : positional) array.insert(array.end(), p.begin(), p.end());
    EXPECT_EQ(c.decode(array), same) << "positional form";
    Bytes longer = Wire().arr(n + 1).bytes();
    for (const Bytes& p : positional) longer.insert(longer.end(), p.begin(), p.end());
    // 0xc0 is nil, one element past the last field. The message gives the record's own length:
    // with n = 3, an array of 4 reports that 3 was expected.
    longer.push_back(0xc0);
    EXPECT_EQ(c.decode(longer), "array had incorrect length, expected " + std::to_string(n));

    EXPECT_EQ(c.decode(Wire().nil().bytes()),
              "invalid type: unit value, expected " + c.struct_text);
  }
}

}  // namespace
}  // namespace quillmox::protocol
