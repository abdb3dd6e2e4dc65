// Session records: the worked encodings byte for byte and decoded back, one decode table over
// every record (bytes -> the re-encoded value or the exact error text), the enumeration tables,
// and a random round trip with exact counting.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>

#include "base/tests/python_reference.hpp"
#include "protocol/session_records.hpp"
#include "wire_builder.hpp"

namespace quillmox::protocol {
namespace {

using testing::Bytes;
using testing::encode;
using testing::from_hex;
using testing::to_hex;
using testing::Wire;

// Decodes `input` with `Decode`; the result is the error text, or the value re-encoded by `Write`.
template <auto Decode, auto Write>
std::string decode_text(const Bytes& input) {
  // Only the decoder's own verdict counts here. Bytes left after the value are not looked at,
  // unlike in decode_value, so a row about trailing data would need its own check.
  Reader r(input);
  auto got = Decode(r);
  if (!got) return got.error().message();
  // The writer has one spelling per record: a map with named keys in a fixed order. Writing the
  // value back therefore brings reordered, integer-keyed and positional inputs to the same hex,
  // which lets many rows share one expected string.
  return to_hex(encode([&](Writer& w) { Write(w, *got); }));
}

// Typed counterpart of decode_text for comparisons with ==. It uses EXPECT and falls back to a
// default value, because the fatal ASSERT macros return without a value and so cannot be used in a
// function that returns one.
template <class T, auto Decode>
T decode_value(const Bytes& input) {
  Reader r(input);
  auto got = Decode(r);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
  // The payload has to be consumed to its last byte. A decoder that stopped early could still give
  // an equal value, and this is the check that would notice.
  EXPECT_EQ(r.remaining(), 0u);
  return got ? *got : T{};
}

// Wraps a payload as {kind: payload}. The header promises exactly one pair, so the callback must
// write exactly one complete value; writing none or two would give malformed bytes. The
// write_..._variant functions add this wrapping themselves and are passed to encode directly.
Bytes entry(std::string_view kind, const std::function<void(Writer&)>& payload) {
  return encode([&](Writer& w) {
    w.map_header(1);
    w.str(kind);
    payload(w);
  });
}

// The payload of a whole message entry {kind: payload}.
Bytes payload_of(const Bytes& message) {
  // Expects a well-formed entry with a string key. Nothing is decoded beyond the two heads; what
  // follows the name is copied as it stands, so the payload decoders see the same bytes that the
  // writer produced.
  Reader r(message);
  auto head = r.read_head();
  // This second read has to follow the map header, since the reader only moves forward. It stops
  // after the string's head and before its characters, which is why the name's length is added to
  // the position below.
  auto name = r.read_head();
  EXPECT_TRUE(head && name);
  // For resize_ack_v2 the two heads take 2 bytes and the name 13, so the payload starts at offset
  // 15 and the remaining 13 of the 28 bytes are returned.
  return Bytes(message.begin() + static_cast<std::ptrdiff_t>(r.position() + name->length),
               message.end());
}

// Each record is pinned against bytes that do not come from the writer under test, either spelled
// with the Wire builder or given as a hex literal, and is then decoded from those bytes. A round
// trip alone would miss a mistake made the same way in writer and decoder.
TEST(SessionRecords, WorkedEncodings) {
  const HelloAckV2 ack{2, {Capability::kTerminalState, Capability::kSnapshotRecovery}};
  const Bytes hello_ack =
      entry("hello_ack_v2", [&](Writer& w) { write_hello_ack_payload(w, ack); });
  // The builder lists keys in the order the writer must emit them. Comparing whole byte strings
  // makes key order, header counts and integer widths part of the contract, so reordering the
  // fields in a writer fails here.
  EXPECT_EQ(hello_ack, Wire()
                           .map(1)
                           .s("hello_ack_v2")
                           .map(2)
                           .s("selected_protocol_version")
                           .u(2)
                           .s("capabilities")
                           .arr(2)
                           .s("terminal_state")
                           .s("snapshot_recovery")
                           .bytes());
  // The extra parentheses around the call are needed: the preprocessor does not understand
  // template angle brackets and would take the comma between the template arguments as a separator
  // between macro arguments.
  EXPECT_EQ((decode_value<HelloAckV2, &decode_hello_ack_payload>(payload_of(hello_ack))), ack);

  const ResumeAcceptedV2 accepted{ResumeAcceptMode::kReplayingPatches, 42};
  // The variant writer takes the kind as an argument and writes the outer one-entry map too. Using
  // entry here as well would nest the message twice.
  const Bytes resume_accepted =
      encode([&](Writer& w) { write_resume_accepted_variant(w, "resume_accepted_v2", accepted); });
  EXPECT_EQ(resume_accepted, Wire()
                                 .map(1)
                                 .s("resume_accepted_v2")
                                 .map(2)
                                 .s("mode")
                                 .s("replaying_patches")
                                 .s("target_state_seq")
                                 .u(42)
                                 .bytes());
  EXPECT_EQ((decode_value<ResumeAcceptedV2, &decode_resume_accepted_payload>(
                payload_of(resume_accepted))),
            accepted);

  const Bytes resize_ack =
      encode([](Writer& w) { write_resize_ack_variant(w, "resize_ack_v2", {7}); });
  // Reads as 81, a map of one; ad, a string of 13 bytes, and the name; 81 again for the payload
  // map; aa, a string of 10 bytes, and the key; then 07, where the number is its own single byte.
  EXPECT_EQ(to_hex(resize_ack),
            "81 ad 72 65 73 69 7a 65 5f 61 63 6b 5f 76 32 81 aa 72 65 73 69 7a 65 5f 73 65 71 07");
  EXPECT_EQ(resize_ack.size(), 28u);
  EXPECT_EQ((decode_value<ResizeAckV2, &decode_resize_ack_payload>(payload_of(resize_ack))),
            ResizeAckV2{7});

  const InputEventV2 input{"legacy", 1, {0x61}};
  const Bytes input_event =
      entry("input_event_v2", [&](Writer& w) { write_input_event_payload(w, input); });
  // Non-empty bytes are written in the binary form: c4 is the marker with a one-byte length, 01
  // the length and 61 the content. An array of integers would decode to the same value but is not
  // what the writer may produce.
  EXPECT_EQ(to_hex(input_event),
            "81 ae 69 6e 70 75 74 5f 65 76 65 6e 74 5f 76 32 83 af 69 6e 70 75 74 5f 73 74 72 65 "
            "61 6d 5f 69 64 a6 6c "
            "65 67 61 63 79 a9 69 6e 70 75 74 5f 73 65 71 01 a5 62 79 74 65 73 c4 01 61");
  EXPECT_EQ(input_event.size(), 60u);
  EXPECT_EQ((decode_value<InputEventV2, &decode_input_event_payload>(payload_of(input_event))),
            input);

  // No bytes: the empty array, which reads back as no bytes.
  const InputEventV2 empty_input{"legacy", 2, {}};
  const Bytes empty_event =
      entry("input_event_v2", [&](Writer& w) { write_input_event_payload(w, empty_input); });
  // The bytes field is written last, so the final byte of the message alone shows its form. An
  // empty binary value would end in c4 00 instead of 90.
  EXPECT_EQ(empty_event.back(), 0x90);
  EXPECT_EQ((decode_value<InputEventV2, &decode_input_event_payload>(payload_of(empty_event))),
            empty_input);

  const ResizeEventV2 resize{3, 200, 50, "legacy", 5};
  const Bytes resize_event =
      encode([&](Writer& w) { write_resize_event_variant(w, "resize_event_v2", resize); });
  // Shows two integer widths side by side. The 200 columns exceed 127, the largest one-byte
  // positive integer, and take the two bytes cc c8, while the 50 rows fit in the single byte 32.
  EXPECT_EQ(to_hex(resize_event),
            "81 af 72 65 73 69 7a 65 5f 65 76 65 6e 74 5f 76 32 85 aa 72 65 73 69 7a 65 5f 73 65 "
            "71 03 a4 63 6f 6c 73 "
            "cc c8 a4 72 6f 77 73 32 af 69 6e 70 75 74 5f 73 74 72 65 61 6d 5f 69 64 a6 6c 65 67 "
            "61 63 79 ae 6c 61 73 "
            "74 5f 69 6e 70 75 74 5f 61 63 6b 05");
  EXPECT_EQ(resize_event.size(), 82u);
  EXPECT_EQ((decode_value<ResizeEventV2, &decode_resize_event_payload>(payload_of(resize_event))),
            resize);

  const Bytes exit1 = entry("process_exit", [](Writer& w) { write_process_exit_payload(w, {1}); });
  EXPECT_EQ(to_hex(exit1), "81 ac 70 72 6f 63 65 73 73 5f 65 78 69 74 81 a4 63 6f 64 65 01");
  EXPECT_EQ(exit1.size(), 21u);
  // The code is signed: -1 is the one-byte negative integer ff. An unsigned writer would need a
  // longer form and end in other bytes.
  EXPECT_EQ(entry("process_exit", [](Writer& w) { write_process_exit_payload(w, {-1}); }).back(),
            0xff);
  // A process exit without a code still carries its key, with nil (c0) as the value.
  EXPECT_EQ(entry("process_exit", [](Writer& w) { write_process_exit_payload(w, {}); }).back(),
            0xc0);
  EXPECT_EQ((decode_value<ProcessExit, &decode_process_exit_payload>(payload_of(exit1))),
            ProcessExit{1});

  const CliMetadata metadata{"ab", std::nullopt};
  const Bytes meta =
      entry("cli_metadata", [&](Writer& w) { write_cli_metadata_payload(w, metadata); });
  // The missing project id appears as its full key followed by c0, so the payload header stays 82,
  // a map of two, whether or not the id is known.
  EXPECT_EQ(to_hex(meta),
            "81 ac 63 6c 69 5f 6d 65 74 61 64 61 74 61 82 ac 70 72 6f 6a 65 63 74 5f 70 61 74 68 "
            "a2 61 62 aa 70 72 6f "
            "6a 65 63 74 5f 69 64 c0");
  EXPECT_EQ(meta.size(), 43u);
  EXPECT_EQ((decode_value<CliMetadata, &decode_cli_metadata_payload>(payload_of(meta))), metadata);

  const CliStatus status{125, 256, 0, 0, "ab", 1700000000000};
  const Bytes cli_status =
      entry("cli_status", [&](Writer& w) { write_cli_status_payload(w, status); });
  // One record that covers several integer widths: 125 is the single byte 7d, 256 needs cd and two
  // bytes, the zero rates take one byte each, and the time in milliseconds exceeds 32 bits and
  // takes cf with eight bytes.
  EXPECT_EQ(to_hex(cli_status),
            "81 aa 63 6c 69 5f 73 74 61 74 75 73 86 af 63 70 75 5f 70 65 72 63 65 6e 74 5f 78 31 "
            "30 7d ac 6d 65 6d 6f "
            "72 79 5f 62 79 74 65 73 cd 01 00 b0 72 78 5f 62 79 74 65 73 5f 70 65 72 5f 73 65 63 "
            "00 b0 74 78 5f 62 79 "
            "74 65 73 5f 70 65 72 5f 73 65 63 00 ac 70 72 6f 63 65 73 73 5f 6e 61 6d 65 a2 61 62 "
            "b4 63 6f 6c 6c 65 63 "
            "74 65 64 5f 61 74 5f 75 6e 69 78 5f 6d 73 cf 00 00 01 8b cf e5 68 00");
  EXPECT_EQ(cli_status.size(), 128u);
  EXPECT_EQ((decode_value<CliStatus, &decode_cli_status_payload>(payload_of(cli_status))), status);

  // Absent optional values are written as nil, never left out.
  const Bytes request = entry("request_snapshot_v2", [](Writer& w) {
    // The run id is absent here, yet the expected map below still counts four keys. The header is
    // a constant for the record, so leaving out a key would make the reader run past the end of
    // the map.
    write_request_snapshot_payload(w,
                                   {std::nullopt, SnapshotRequestReason::kMemoryPressure, 80, 24});
  });
  EXPECT_EQ(request, Wire()
                         .map(1)
                         .s("request_snapshot_v2")
                         .map(4)
                         .s("terminal_run_id")
                         .nil()
                         .s("reason")
                         .s("memory_pressure")
                         .s("cols")
                         .u(80)
                         .s("rows")
                         .u(24)
                         .bytes());
  const Bytes resume = encode([](Writer& w) {
    // The two nullopt arguments are the run id and the snapshot id, which stand on either side of
    // the applied sequence number 9. Both show up as nil in the expected bytes, and the map keeps
    // its five keys.
    write_resume_variant(w, "resume_v2", {std::nullopt, 9, std::nullopt, "s", 3});
  });
  EXPECT_EQ(resume, Wire()
                        .map(1)
                        .s("resume_v2")
                        .map(5)
                        .s("terminal_run_id")
                        .nil()
                        .s("last_applied_state_seq")
                        .u(9)
                        .s("last_snapshot_id")
                        .nil()
                        .s("input_stream_id")
                        .s("s")
                        .s("last_input_ack")
                        .u(3)
                        .bytes());
}

using DecodeFn = std::string (*)(const Bytes&);

// One line of the decode table. Errors and successes share the expected column, so a record that
// decodes when it should fail, or the reverse, shows up as a plain text mismatch.
struct DecodeRow {
  // Printed when the row fails; together with the input's hex it is the only way to tell which row
  // broke.
  const char* what;
  // A plain function pointer is enough, since the decoder and writer are template arguments of
  // decode_text and every instantiation has the same signature.
  DecodeFn decode;
  Bytes input;
  std::string expected;  // the exact error text, or the hex of the value written back
};

// Must use the same formatting as decode_text, spaces included, because the two results are
// compared as strings.
std::string hex(const Wire& w) { return to_hex(w.bytes()); }

// The two lists in this record differ in strictness. Versions must each fit in 16 bits, so 65536
// and -1 are errors. Capabilities skip what they do not know: the row with five items, among them
// an unknown name and the integer 7, keeps three, in order and with the repeated name.
constexpr DecodeFn kHello = &decode_text<&decode_hello_payload, &write_hello_payload>;
// Pairs must belong to the same record: the writer is handed the value that the decoder returned,
// so a mixed pair would not compile unless the types happened to convert.
constexpr DecodeFn kHelloAck = &decode_text<&decode_hello_ack_payload, &write_hello_ack_payload>;
// The positional row lists the reason first and the versions second, and the value comes back as a
// map with the same two fields in that order.
constexpr DecodeFn kReject =
    &decode_text<&decode_protocol_reject_payload, &write_protocol_reject_payload>;
// The stream id may be left out and becomes "legacy", but an explicit nil is an error since the
// field is a string and not an option. The payload bytes are accepted as an array of integers too,
// each at most 255, and come back in binary form.
constexpr DecodeFn kInputEvent =
    &decode_text<&decode_input_event_payload, &write_input_event_payload>;
// The stream id comes first and has a default, so an empty array is reported as length 1: the
// default fills place 0 and the first element that is really missed is the one at index 1.
constexpr DecodeFn kInputAck = &decode_text<&decode_input_ack_payload, &write_input_ack_payload>;
// The last two fields have defaults, so three elements are enough, while two fail for want of the
// rows. Six elements are too many, and the message then names the expected count and not the one
// found.
constexpr DecodeFn kResizeEvent =
    &decode_text<&decode_resize_event_payload, &write_resize_event_payload>;
// A record with a single required field: an empty array is reported as length 0, and a repeated
// key is an error even though the second value would be valid.
constexpr DecodeFn kResizeAck = &decode_text<&decode_resize_ack_payload, &write_resize_ack_payload>;
// Shows how a short array is counted: the reported length is the index of the first missing
// element without a default. With three elements the stream id at index 3 is filled in and index 4
// is missed, giving 4; with two, the snapshot id at index 2 is missed, giving 2. In a map, by
// contrast, both optional ids may be left out.
constexpr DecodeFn kResume = &decode_text<&decode_resume_payload, &write_resume_payload>;
// The mode can arrive as a name, as an index below 3, or as a one-entry map from the name to nil.
// Anything but nil in that map is a marker error, and the writer turns each accepted spelling into
// the name.
constexpr DecodeFn kResumeAccepted =
    &decode_text<&decode_resume_accepted_payload, &write_resume_accepted_payload>;
// Keys may be text, binary text or the field's index, even mixed within one map: the binary-key
// row uses snapshot_id as bytes next to the integers 0 and 2 and still decodes.
constexpr DecodeFn kRenderAck = &decode_text<&decode_render_ack_payload, &write_render_ack_payload>;
// A missing run id key and an explicit nil give the same value, both written back as nil. Reason
// names are case-sensitive, so Seq_Gap is refused, and with five names the index 5 is the first
// one out of range.
constexpr DecodeFn kRequestSnapshot =
    &decode_text<&decode_request_snapshot_payload, &write_request_snapshot_payload>;
// Shows a binary value read as a sequence of small integers. For {1, 2, 3, 4, 5} the first four
// bytes fill the numeric fields and the fifth meets the string process_name, which gives the
// error; {1, 2} simply runs out after two.
constexpr DecodeFn kCliStatus = &decode_text<&decode_cli_status_payload, &write_cli_status_payload>;
// Only the path is required. An array holding just the path is complete, as the id after it
// defaults to none, while a map holding just the id fails.
constexpr DecodeFn kCliMetadata =
    &decode_text<&decode_cli_metadata_payload, &write_cli_metadata_payload>;
// The code must fit a signed 32-bit integer, so 2147483647 passes and 2147483648 does not. An
// empty map means no code, yet an empty array is an error: the default applies to a missing key
// but not to a missing element.
constexpr DecodeFn kProcessExit =
    &decode_text<&decode_process_exit_payload, &write_process_exit_payload>;

// The form that the reordered, integer-keyed, positional and unknown-key hello rows must all
// reduce to, with the versions first whatever the input order was.
const std::string kHello2 = hex(
    Wire().map(2).s("protocol_versions").arr(1).u(2).s("capabilities").arr(1).s("terminal_state"));
// Expected when only the two required numbers, 7 and 0, are given: both ids become nil and the
// stream becomes "legacy". The rows that spell out all five fields lead to the same string.
const std::string kResume5 = hex(Wire()
                                     .map(5)
                                     .s("terminal_run_id")
                                     .nil()
                                     .s("last_applied_state_seq")
                                     .u(7)
                                     .s("last_snapshot_id")
                                     .nil()
                                     .s("input_stream_id")
                                     .s("legacy")
                                     .s("last_input_ack")
                                     .u(0));
// The stream id and the input ack are what the decoder adds when an input holds only the sequence
// number, columns and rows. The three-byte binary row 3, 200, 50 ends here too.
const std::string kResizeDefaults = hex(Wire()
                                            .map(5)
                                            .s("resize_seq")
                                            .u(3)
                                            .s("cols")
                                            .u(200)
                                            .s("rows")
                                            .u(50)
                                            .s("input_stream_id")
                                            .s("legacy")
                                            .s("last_input_ack")
                                            .u(0));
// Shared by the empty map, the explicit nil and the one-element array of nil, which must not be
// distinguishable after decoding.
const std::string kExitNone = hex(Wire().map(1).s("code").nil());
// The id is spelled as nil here although the inputs that lead to it do not mention an id at all.
const std::string kMetaAb = hex(Wire().map(2).s("project_path").s("ab").s("project_id").nil());

// Each record may come as a map or as an array in field order, and a binary value is walked like
// an array of integers. The error texts are compared exactly, so changing the wording in a decoder
// means changing the rows here. The table is built inside a function, when the test runs, so the
// shared strings above are already initialised.
std::vector<DecodeRow> decode_rows() {
  // The order of checks is pinned as well. A bad value is reported at once, before missing fields
  // are looked for: mode 3 without a target complains about the 3. When several required fields
  // are missing, the first in field order is named. A repeated key counts as a duplicate even if
  // its first value was nil. Unknown names and unsigned indexes are skipped with their whole
  // value, but a signed integer key is refused, even for 0.
  return {
      // HelloV2
      {"hello keys reordered", kHello,
       Wire()
           .map(2)
           .s("capabilities")
           .arr(1)
           .s("terminal_state")
           .s("protocol_versions")
           .arr(1)
           .u(2),
       kHello2},
      {"hello integer keys", kHello, Wire().map(2).u(0).arr(1).u(2).u(1).arr(1).s("terminal_state"),
       kHello2},
      {"hello unknown keys skipped", kHello,
       Wire()
           .map(4)
           .s("x")
           .map(1)
           .s("y")
           .arr(2)
           .u(1)
           .nil()
           .u(2)
           .arr(0)
           .s("protocol_versions")
           .arr(1)
           .u(2)
           .s("capabilities")
           .arr(1)
           .s("terminal_state"),
       kHello2},
      {"hello signed key", kHello, Wire().map(1).raw("d0 00").u(1),
       "invalid type: integer `0`, expected field identifier"},
      {"hello missing capabilities", kHello, Wire().map(1).s("protocol_versions").arr(0),
       "missing field `capabilities`"},
      {"hello duplicate versions", kHello,
       Wire().map(2).s("protocol_versions").arr(0).s("protocol_versions").arr(0),
       "duplicate field `protocol_versions`"},
      {"hello lenient capabilities", kHello,
       Wire()
           .map(2)
           .s("protocol_versions")
           .bin({2})
           .s("capabilities")
           .arr(5)
           .s("terminal_state")
           .s("nope")
           .s("snapshot_recovery")
           .u(7)
           .s("terminal_state"),
       hex(Wire()
               .map(2)
               .s("protocol_versions")
               .arr(1)
               .u(2)
               .s("capabilities")
               .arr(3)
               .s("terminal_state")
               .s("snapshot_recovery")
               .s("terminal_state"))},
      {"hello capabilities nil", kHello,
       Wire().map(2).s("protocol_versions").arr(0).s("capabilities").nil(),
       "invalid type: unit value, expected a sequence"},
      {"hello version 65536", kHello,
       Wire().map(2).s("protocol_versions").arr(1).u(65536).s("capabilities").arr(0),
       "invalid value: integer `65536`, expected u16"},
      {"hello version -1", kHello,
       Wire().map(2).s("protocol_versions").arr(1).i(-1).s("capabilities").arr(0),
       "invalid value: integer `-1`, expected u16"},
      {"hello versions as str", kHello,
       Wire().map(2).s("protocol_versions").s("ab").s("capabilities").arr(0),
       "invalid type: string \"ab\", expected a sequence"},
      {"hello positional", kHello, Wire().arr(2).arr(1).u(2).arr(1).s("terminal_state"), kHello2},
      {"hello one element", kHello, Wire().arr(1).arr(1).u(2),
       "invalid length 1, expected struct HelloV2 with 2 elements"},
      {"hello three elements", kHello, Wire().arr(3).arr(0).arr(0).nil(),
       "array had incorrect length, expected 2"},
      {"hello as bin", kHello, Wire().bin({1, 2}),
       "invalid type: integer `1`, expected a sequence"},
      {"hello as empty bin", kHello, Wire().bin({}),
       "invalid length 0, expected struct HelloV2 with 2 elements"},
      {"hello as nil", kHello, Wire().nil(), "invalid type: unit value, expected struct HelloV2"},
      // HelloAckV2, ProtocolRejectV2
      {"ack as one-byte bin", kHelloAck, Wire().bin({2}),
       "invalid length 1, expected struct HelloAckV2 with 2 elements"},
      {"ack as bin", kHelloAck, Wire().bin({2, 0}),
       "invalid type: integer `0`, expected a sequence"},
      {"reject as bin", kReject, Wire().bin({2}), "invalid type: integer `2`, expected a string"},
      {"reject round trip", kReject, Wire().arr(2).s("why").arr(1).u(2),
       hex(Wire().map(2).s("reason").s("why").s("supported_versions").arr(1).u(2))},
      // InputEventV2, InputAckV2
      {"input without stream", kInputEvent,
       Wire().map(2).s("input_seq").u(1).s("bytes").arr(2).u(104).u(105),
       hex(Wire()
               .map(3)
               .s("input_stream_id")
               .s("legacy")
               .s("input_seq")
               .u(1)
               .s("bytes")
               .bin({104, 105}))},
      {"input stream nil", kInputEvent,
       Wire().map(3).s("input_stream_id").nil().s("input_seq").u(1).s("bytes").arr(0),
       "invalid type: unit value, expected a string"},
      {"input only stream", kInputEvent, Wire().map(1).s("input_stream_id").s("a"),
       "missing field `input_seq`"},
      {"input byte 256", kInputEvent, Wire().map(2).s("input_seq").u(1).s("bytes").arr(1).u(256),
       "invalid value: integer `256`, expected u8"},
      {"input bytes as str", kInputEvent, Wire().map(2).s("input_seq").u(1).s("bytes").s("hi"),
       "invalid type: string \"hi\", expected a sequence"},
      {"input seq as str", kInputEvent, Wire().map(2).s("input_seq").s("x").s("bytes").arr(0),
       "wrong msgpack marker FixStr(1)"},
      {"input empty array", kInputEvent, Wire().arr(0),
       "invalid length 1, expected struct InputEventV2 with 3 elements"},
      {"input one element", kInputEvent, Wire().arr(1).s("a"),
       "invalid length 1, expected struct InputEventV2 with 3 elements"},
      {"input two elements", kInputEvent, Wire().arr(2).s("a").u(1),
       "invalid length 2, expected struct InputEventV2 with 3 elements"},
      {"input four elements", kInputEvent, Wire().arr(4).s("a").u(1).arr(0).nil(),
       "array had incorrect length, expected 3"},
      {"input boolean key", kInputEvent, Wire().map(1).b(true).u(1),
       "invalid type: boolean `true`, expected field identifier"},
      {"input as bin", kInputEvent, Wire().bin({1}),
       "invalid type: integer `1`, expected a string"},
      {"input ack only seq", kInputAck, Wire().map(1).s("highest_contiguous_input_seq").u(9),
       hex(Wire().map(2).s("input_stream_id").s("legacy").s("highest_contiguous_input_seq").u(9))},
      {"input ack empty array", kInputAck, Wire().arr(0),
       "invalid length 1, expected struct InputAckV2 with 2 elements"},
      // ResizeEventV2, ResizeAckV2
      {"resize of three", kResizeEvent, Wire().arr(3).u(3).u(200).u(50), kResizeDefaults},
      {"resize of two", kResizeEvent, Wire().arr(2).u(3).u(200),
       "invalid length 2, expected struct ResizeEventV2 with 5 elements"},
      {"resize of six", kResizeEvent, Wire().arr(6).u(3).u(200).u(50).s("legacy").u(0).u(0),
       "array had incorrect length, expected 5"},
      {"resize cols 65536", kResizeEvent,
       Wire().map(3).s("resize_seq").u(3).s("cols").u(65536).s("rows").u(50),
       "invalid value: integer `65536`, expected u16"},
      {"resize unknown key 7", kResizeEvent,
       Wire().map(4).u(7).arr(1).nil().s("resize_seq").u(3).s("cols").u(200).s("rows").u(50),
       kResizeDefaults},
      {"resize as three-byte bin", kResizeEvent, Wire().bin({3, 200, 50}), kResizeDefaults},
      {"resize ack twice", kResizeAck, Wire().map(2).s("resize_seq").u(1).s("resize_seq").u(2),
       "duplicate field `resize_seq`"},
      {"resize ack empty array", kResizeAck, Wire().arr(0),
       "invalid length 0, expected struct ResizeAckV2 with 1 element"},
      {"resize ack as str", kResizeAck, Wire().s("x"),
       "invalid type: string \"x\", expected struct ResizeAckV2"},
      // ResumeV2, ResumeAcceptedV2
      {"resume integer keys", kResume,
       Wire().map(5).u(4).u(0).u(3).s("legacy").u(2).nil().u(1).u(7).u(0).nil(), kResume5},
      {"resume without optionals", kResume,
       Wire().map(2).s("last_input_ack").u(0).s("last_applied_state_seq").u(7), kResume5},
      {"resume stream nil", kResume,
       Wire()
           .map(3)
           .s("input_stream_id")
           .nil()
           .s("last_input_ack")
           .u(0)
           .s("last_applied_state_seq")
           .u(7),
       "invalid type: unit value, expected a string"},
      {"resume without ack", kResume, Wire().map(1).s("last_applied_state_seq").u(7),
       "missing field `last_input_ack`"},
      {"resume neither required", kResume, Wire().map(0), "missing field `last_applied_state_seq`"},
      {"resume run id after nil", kResume,
       Wire().map(2).s("terminal_run_id").nil().s("terminal_run_id").s("r"),
       "duplicate field `terminal_run_id`"},
      {"resume max seq", kResume,
       Wire()
           .map(2)
           .s("last_applied_state_seq")
           .raw("cf ff ff ff ff ff ff ff ff")
           .s("last_input_ack")
           .u(0),
       hex(Wire()
               .map(5)
               .s("terminal_run_id")
               .nil()
               .s("last_applied_state_seq")
               .u(UINT64_MAX)
               .s("last_snapshot_id")
               .nil()
               .s("input_stream_id")
               .s("legacy")
               .s("last_input_ack")
               .u(0))},
      {"resume seq -1", kResume, Wire().map(1).s("last_applied_state_seq").i(-1),
       "invalid value: integer `-1`, expected u64"},
      {"resume of five", kResume, Wire().arr(5).nil().u(7).nil().s("legacy").u(0), kResume5},
      {"resume of four", kResume, Wire().arr(4).nil().u(7).nil().s("legacy"),
       "invalid length 4, expected struct ResumeV2 with 5 elements"},
      {"resume of three", kResume, Wire().arr(3).nil().u(7).nil(),
       "invalid length 4, expected struct ResumeV2 with 5 elements"},
      {"resume of two", kResume, Wire().arr(2).nil().u(7),
       "invalid length 2, expected struct ResumeV2 with 5 elements"},
      {"resume as bin", kResume, Wire().bin({1}), "invalid type: integer `1`, expected option"},
      {"resume as empty bin", kResume, Wire().bin({}),
       "invalid length 0, expected struct ResumeV2 with 5 elements"},
      {"accepted mode index", kResumeAccepted,
       Wire().map(2).s("mode").u(2).s("target_state_seq").u(1),
       hex(Wire().map(2).s("mode").s("sending_snapshot").s("target_state_seq").u(1))},
      {"accepted mode map", kResumeAccepted,
       Wire().map(2).s("mode").map(1).s("sending_snapshot").nil().s("target_state_seq").u(1),
       hex(Wire().map(2).s("mode").s("sending_snapshot").s("target_state_seq").u(1))},
      {"accepted mode map with value", kResumeAccepted,
       Wire().map(2).s("mode").map(1).s("up_to_date").u(1).s("target_state_seq").u(1),
       "wrong msgpack marker FixPos(1)"},
      {"accepted mode unknown", kResumeAccepted, Wire().map(1).s("mode").s("later"),
       "unknown variant `later`, expected one of `up_to_date`, `replaying_patches`, "
       "`sending_snapshot`"},
      {"accepted mode 3", kResumeAccepted, Wire().map(1).s("mode").u(3),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"accepted without target", kResumeAccepted, Wire().map(1).s("mode").u(0),
       "missing field `target_state_seq`"},
      {"accepted as bin", kResumeAccepted, Wire().bin({0, 1}),
       "invalid type: integer `0`, expected enum ResumeAcceptMode"},
      {"accepted of one", kResumeAccepted, Wire().arr(1).u(0),
       "invalid length 1, expected struct ResumeAcceptedV2 with 2 elements"},
      // RenderAckV2, RequestSnapshotV2
      {"render ack positional", kRenderAck, Wire().arr(3).s("r").u(1).u(2),
       hex(Wire()
               .map(3)
               .s("terminal_run_id")
               .s("r")
               .s("snapshot_id")
               .u(1)
               .s("applied_state_seq")
               .u(2))},
      {"render ack of two", kRenderAck, Wire().arr(2).s("r").u(1),
       "invalid length 2, expected struct RenderAckV2 with 3 elements"},
      {"render ack empty map", kRenderAck, Wire().map(0), "missing field `terminal_run_id`"},
      {"render ack no applied", kRenderAck,
       Wire().map(2).s("terminal_run_id").s("r").s("snapshot_id").u(1),
       "missing field `applied_state_seq`"},
      {"render ack bin key", kRenderAck,
       Wire()
           .map(3)
           .bin({'s', 'n', 'a', 'p', 's', 'h', 'o', 't', '_', 'i', 'd'})
           .u(1)
           .u(0)
           .s("r")
           .u(2)
           .u(2),
       hex(Wire()
               .map(3)
               .s("terminal_run_id")
               .s("r")
               .s("snapshot_id")
               .u(1)
               .s("applied_state_seq")
               .u(2))},
      {"render ack as bin", kRenderAck, Wire().bin({1}),
       "invalid type: integer `1`, expected a string"},
      {"render ack as ext", kRenderAck, Wire().raw("d4 01 00"),
       "invalid type: newtype struct, expected struct RenderAckV2"},
      {"request without run id key", kRequestSnapshot,
       Wire().map(3).s("reason").s("reconnect").s("cols").u(0).s("rows").u(0),
       hex(Wire()
               .map(4)
               .s("terminal_run_id")
               .nil()
               .s("reason")
               .s("reconnect")
               .s("cols")
               .u(0)
               .s("rows")
               .u(0))},
      {"request positional", kRequestSnapshot, Wire().arr(4).nil().s("seq_gap").u(80).u(24),
       hex(Wire()
               .map(4)
               .s("terminal_run_id")
               .nil()
               .s("reason")
               .s("seq_gap")
               .s("cols")
               .u(80)
               .s("rows")
               .u(24))},
      {"request empty array", kRequestSnapshot, Wire().arr(0),
       "invalid length 0, expected struct RequestSnapshotV2 with 4 elements"},
      {"request reason map", kRequestSnapshot,
       Wire().arr(4).s("r").map(1).s("reconnect").nil().u(1).u(1),
       hex(Wire()
               .map(4)
               .s("terminal_run_id")
               .s("r")
               .s("reason")
               .s("reconnect")
               .s("cols")
               .u(1)
               .s("rows")
               .u(1))},
      {"request reason case", kRequestSnapshot, Wire().map(1).s("reason").s("Seq_Gap"),
       "unknown variant `Seq_Gap`, expected one of `seq_gap`, `missing_base`, `renderer_reset`, "
       "`memory_pressure`, `reconnect`"},
      {"request reason 5", kRequestSnapshot, Wire().map(1).s("reason").u(5),
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"request reason nil", kRequestSnapshot, Wire().map(1).s("reason").nil(),
       "invalid type: unit value, expected variant identifier"},
      {"request run id twice", kRequestSnapshot,
       Wire().map(2).s("terminal_run_id").nil().s("terminal_run_id").nil(),
       "duplicate field `terminal_run_id`"},
      {"request as bin", kRequestSnapshot, Wire().bin({1}),
       "invalid type: integer `1`, expected option"},
      // CliStatus, CliMetadata, ProcessExit
      {"status without time", kCliStatus,
       Wire()
           .map(5)
           .s("cpu_percent_x10")
           .u(1)
           .s("memory_bytes")
           .u(1)
           .s("rx_bytes_per_sec")
           .u(0)
           .s("tx_bytes_per_sec")
           .u(0)
           .s("process_name")
           .s("p"),
       "missing field `collected_at_unix_ms`"},
      {"status without name and time", kCliStatus,
       Wire()
           .map(4)
           .s("cpu_percent_x10")
           .u(1)
           .s("memory_bytes")
           .u(1)
           .s("rx_bytes_per_sec")
           .u(0)
           .s("tx_bytes_per_sec")
           .u(0),
       "missing field `process_name`"},
      {"status cpu 65536", kCliStatus, Wire().map(1).s("cpu_percent_x10").u(65536),
       "invalid value: integer `65536`, expected u16"},
      {"status of five", kCliStatus, Wire().arr(5).u(0).u(0).u(0).u(0).s("p"),
       "invalid length 5, expected struct CliStatus with 6 elements"},
      {"status of seven", kCliStatus, Wire().arr(7).u(65535).u(0).u(0).u(0).s("p").u(0).u(0),
       "array had incorrect length, expected 6"},
      {"status as bin", kCliStatus, Wire().bin({1, 2, 3, 4, 5}),
       "invalid type: integer `5`, expected a string"},
      {"status as short bin", kCliStatus, Wire().bin({1, 2}),
       "invalid length 2, expected struct CliStatus with 6 elements"},
      {"metadata only path", kCliMetadata, Wire().map(1).s("project_path").s("ab"), kMetaAb},
      {"metadata path array", kCliMetadata, Wire().arr(1).s("ab"), kMetaAb},
      {"metadata empty array", kCliMetadata, Wire().arr(0),
       "invalid length 0, expected struct CliMetadata with 2 elements"},
      {"metadata only id", kCliMetadata, Wire().map(1).s("project_id").s("x"),
       "missing field `project_path`"},
      {"metadata id twice", kCliMetadata,
       Wire().map(3).s("project_path").s("ab").s("project_id").nil().s("project_id").s("x"),
       "duplicate field `project_id`"},
      {"metadata path nil", kCliMetadata, Wire().map(1).s("project_path").nil(),
       "invalid type: unit value, expected a string"},
      {"metadata as bin", kCliMetadata, Wire().bin({1}),
       "invalid type: integer `1`, expected a string"},
      {"exit empty map", kProcessExit, Wire().map(0), kExitNone},
      {"exit nil code", kProcessExit, Wire().map(1).s("code").nil(), kExitNone},
      {"exit array of nil", kProcessExit, Wire().arr(1).nil(), kExitNone},
      {"exit empty array", kProcessExit, Wire().arr(0),
       "invalid length 0, expected struct variant PlainMsg::ProcessExit with 1 element"},
      {"exit max code", kProcessExit, Wire().map(1).s("code").u(2147483647),
       hex(Wire().map(1).s("code").u(2147483647))},
      {"exit code too large", kProcessExit, Wire().map(1).s("code").u(2147483648),
       "invalid value: integer `2147483648`, expected i32"},
      {"exit code after nil", kProcessExit, Wire().map(2).s("code").nil().s("code").u(1),
       "duplicate field `code`"},
      {"exit as bin", kProcessExit, Wire().bin({1}), "invalid type: integer `1`, expected option"},
      {"exit cut short", kProcessExit, Wire().map(1).s("code").raw("d2 00"),
       "IO error while reading data: failed to fill whole buffer"},
  };
}

TEST(SessionRecords, DecodeTable) {
  for (const DecodeRow& row : decode_rows()) {
    // EXPECT lets the remaining rows run after a mismatch, so one change in a shared decoding rule
    // shows every row it affects in a single run.
    EXPECT_EQ(row.decode(row.input), row.expected) << row.what << ": " << to_hex(row.input);
  }
}

// Ties the enumerators to the name tables: an enumerator's numeric value must be the position of
// its name. Inserting or reordering on one side only would make peers read a different meaning
// from the same bytes.
TEST(SessionRecords, EnumerationTables) {
  for (std::size_t i = 0; i < enum_names::kSnapshotRequestReason.size(); ++i) {
    const auto by_name = Wire().s(enum_names::kSnapshotRequestReason[i]).bytes();
    const auto by_index = Wire().u(i).bytes();
    // Writing must give the name, even though the index would be shorter and is accepted on input.
    EXPECT_EQ(to_hex(encode(
                  [&](Writer& w) { write_unit_enum(w, static_cast<SnapshotRequestReason>(i)); })),
              to_hex(by_name));
    // Each spelling gets its own reader, as decoding moves the reader past the value.
    Reader a(by_name), b(by_index);
    EXPECT_EQ(*decode_snapshot_request_reason(a), static_cast<SnapshotRequestReason>(i));
    EXPECT_EQ(*decode_snapshot_request_reason(b), static_cast<SnapshotRequestReason>(i));
  }
  // For the modes this loop checks the two input spellings; the bytes written for a mode are
  // compared in the worked encodings and the decode table.
  for (std::size_t i = 0; i < enum_names::kResumeAcceptMode.size(); ++i) {
    const auto by_name = Wire().s(enum_names::kResumeAcceptMode[i]).bytes();
    const auto by_index = Wire().u(i).bytes();
    Reader a(by_name), b(by_index);
    EXPECT_EQ(*decode_resume_accept_mode(a), static_cast<ResumeAcceptMode>(i));
    EXPECT_EQ(*decode_resume_accept_mode(b), static_cast<ResumeAcceptMode>(i));
  }
}

// Random values of every record: written, counted, read back equal.
TEST(SessionRecords, RandomRoundTrip) {
  // The fixed seed makes a failure repeat on the same build. Another compiler may see other
  // values, since the two arguments of the string constructor in text may be evaluated in either
  // order.
  std::mt19937_64 rng(7);
  // The random shift of 0 to 63 bits spreads the values over all magnitudes. Unshifted 64-bit
  // numbers would nearly all need the nine-byte form; a shift of 60, for example, leaves 0 to 15,
  // which fits in one byte.
  auto u64 = [&] { return rng() >> (rng() % 64); };
  // Lengths run from 0 to 39 and so cross 31, the longest string whose length fits in the marker
  // byte itself.
  auto text = [&] { return std::string(rng() % 40, static_cast<char>('a' + rng() % 26)); };
  auto maybe_text = [&]() -> std::optional<std::string> {
    if (rng() % 2) return text();
    return std::nullopt;
  };
  // Up to 299 bytes, which passes the 255 limit of a one-byte length. Length 0 exercises the
  // special case where the empty array stands for no bytes.
  auto bytes = [&] {
    std::vector<std::uint8_t> b(rng() % 300);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  // The writer and decoder are deduced from plain function names, so those functions must not be
  // overloaded. The template arguments differ per call, which is why the record's type is not
  // named here.
  auto round = [](const auto& value, auto write, auto decode) {
    const Bytes wire = encode([&](Writer& w) { write(w, value); });
    Reader r(wire);
    auto got = decode(r);
    // Returns from this lambda only, which protects the dereference below; the calling loop goes
    // on with the next record.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, value);
    EXPECT_EQ(r.remaining(), 0u);
  };
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint16_t> versions(rng() % 5);
    // The cast keeps the low 16 bits, so the whole range of a version can occur, including values
    // far above any protocol version in use here.
    for (auto& v : versions) v = static_cast<std::uint16_t>(u64());
    std::vector<Capability> caps(rng() % 12);
    // Values 0 to 9 must each survive the trip. The capability decoder drops names it does not
    // know, so a value whose written name is not recognised would shorten the list and fail the
    // comparison. Repeats are likely with up to 11 items and must be kept.
    for (auto& c : caps) c = static_cast<Capability>(rng() % 10);
    round(HelloV2{versions, caps}, write_hello_payload, decode_hello_payload);
    round(HelloAckV2{static_cast<std::uint16_t>(u64()), caps}, write_hello_ack_payload,
          decode_hello_ack_payload);
    round(ProtocolRejectV2{text(), versions}, write_protocol_reject_payload,
          decode_protocol_reject_payload);
    round(InputEventV2{text(), u64(), bytes()}, write_input_event_payload,
          decode_input_event_payload);
    round(InputAckV2{text(), u64()}, write_input_ack_payload, decode_input_ack_payload);
    round(ResizeEventV2{u64(), static_cast<std::uint16_t>(u64()), static_cast<std::uint16_t>(u64()),
                        text(), u64()},
          write_resize_event_payload, decode_resize_event_payload);
    round(ResizeAckV2{u64()}, write_resize_ack_payload, decode_resize_ack_payload);
    // Kept apart from the braces so that the value is drawn only when present; absent and zero
    // must stay distinct after decoding.
    std::optional<std::uint64_t> snapshot;
    if (rng() % 2) snapshot = u64();
    round(ResumeV2{maybe_text(), u64(), snapshot, text(), u64()}, write_resume_payload,
          decode_resume_payload);
    // The 3 matches the number of accept modes and has to grow with them, or a new mode would not
    // be drawn; a larger number than there are modes would cast to a value without a name.
    round(ResumeAcceptedV2{static_cast<ResumeAcceptMode>(rng() % 3), u64()},
          write_resume_accepted_payload, decode_resume_accepted_payload);
    round(RenderAckV2{text(), u64(), u64()}, write_render_ack_payload, decode_render_ack_payload);
    // As with the modes, the 5 is the number of snapshot reasons. The size fields are cut to 16
    // bits and may be 0.
    round(RequestSnapshotV2{maybe_text(), static_cast<SnapshotRequestReason>(rng() % 5),
                            static_cast<std::uint16_t>(u64()), static_cast<std::uint16_t>(u64())},
          write_request_snapshot_payload, decode_request_snapshot_payload);
    round(CliStatus{static_cast<std::uint16_t>(u64()), u64(), u64(), u64(), text(), u64()},
          write_cli_status_payload, decode_cli_status_payload);
    round(CliMetadata{text(), maybe_text()}, write_cli_metadata_payload,
          decode_cli_metadata_payload);
    std::optional<std::int32_t> code;
    // Keeps the low 32 bits of the draw, so about half of the codes are negative.
    if (rng() % 2) code = static_cast<std::int32_t>(rng());
    round(ProcessExit{code}, write_process_exit_payload, decode_process_exit_payload);
  }
}

// python3-msgpack reads our messages into the expected trees and packs each one back to the
// same bytes (every form we write is the format's shortest).
TEST(SessionRecords, PythonReference) {
  // A message and what the Python side should make of it. The position in the vector is the only
  // link between a case and its answer, so the order must not change between sending and checking.
  struct Case {
    Bytes bytes;
    std::string tree;  // the reference's JSON tree; empty: only the re-pack is checked
  };
  // The trees follow the script's notation: a map is a list of pairs under "map", which makes key
  // order visible, and binary data is hex under "bin", which keeps it apart from strings and
  // arrays. The spacing matters too, as the text is compared with what json.dumps prints by
  // default.
  std::vector<Case> cases = {
      {encode([](Writer& w) { write_resize_ack_variant(w, "resize_ack_v2", {7}); }),
       R"({"map": [["resize_ack_v2", {"map": [["resize_seq", 7]]}]]})"},
      {entry("input_event_v2",
             [](Writer& w) {
               // The one byte 0x61 must come back as {"bin": "61"}; as a string it would have
               // appeared as "a".
               write_input_event_payload(w, {"legacy", 1, {0x61}});
             }),
       R"({"map": [["input_event_v2", {"map": [["input_stream_id", "legacy"], ["input_seq", 1], ["bytes", {"bin": "61"}]]}]]})"},
      {entry("input_event_v2",
             [](Writer& w) {
               // Without bytes the tree shows a plain [], which confirms with an independent
               // decoder that an array and not an empty binary value was written.
               write_input_event_payload(w, {"s", 2, {}});
             }),
       R"({"map": [["input_event_v2", {"map": [["input_stream_id", "s"], ["input_seq", 2], ["bytes", []]]}]]})"},
      {entry("process_exit", [](Writer& w) { write_process_exit_payload(w, {-1}); }),
       R"({"map": [["process_exit", {"map": [["code", -1]]}]]})"},
      {entry("cli_metadata",
             [](Writer& w) {
               write_cli_metadata_payload(w, {"ab", std::nullopt});
             }),
       R"({"map": [["cli_metadata", {"map": [["project_path", "ab"], ["project_id", null]]}]]})"},
      {entry("hello_v2",
             [](Writer& w) {
               write_hello_payload(w, {{1, 2}, {Capability::kCompression}});
             }),
       R"({"map": [["hello_v2", {"map": [["protocol_versions", [1, 2]], ["capabilities", ["compression"]]]}]]})"},
      {encode([](Writer& w) {
         // Picks numbers at the edges: the largest 64-bit value, which a signed reading would turn
         // negative, 300, which needs two bytes, and 65536, the first value that needs four.
         write_resume_variant(w, "resume_v2",
                              {std::string("r"), 18446744073709551615ull, 300, "legacy", 65536});
       }),
       R"({"map": [["resume_v2", {"map": [["terminal_run_id", "r"], ["last_applied_state_seq", 18446744073709551615], )"
       R"(["last_snapshot_id", 300], ["input_stream_id", "legacy"], ["last_input_ack", 65536]]}]]})"},
      {entry("cli_status",
             [](Writer& w) {
               write_cli_status_payload(w, {125, 256, 0, 0, "ab", 1700000000000});
             }),
       R"({"map": [["cli_status", {"map": [["cpu_percent_x10", 125], ["memory_bytes", 256], ["rx_bytes_per_sec", 0], )"
       R"(["tx_bytes_per_sec", 0], ["process_name", "ab"], ["collected_at_unix_ms", 1700000000000]]}]]})"},
  };
  std::mt19937_64 rng(11);
  auto u64 = [&] { return rng() >> (rng() % 64); };
  // Adds four messages per round, so 400 join the eight written out above. Their trees stay empty,
  // and the check rests on Python packing the same bytes again.
  for (int i = 0; i < 100; ++i) {
    // The elements of a braced list are evaluated from left to right, so the draws for one request
    // come in a fixed order.
    const RequestSnapshotV2 request{rng() % 2 ? std::optional<std::string>("run") : std::nullopt,
                                    static_cast<SnapshotRequestReason>(rng() % 5),
                                    static_cast<std::uint16_t>(u64()),
                                    static_cast<std::uint16_t>(u64())};
    cases.push_back({encode([&](Writer& w) {
                       write_request_snapshot_variant(w, "request_snapshot_v2", request);
                     }),
                     ""});
    // The stream name of up to 299 characters passes both 31 and 255, where the string's length
    // moves to a longer form.
    const ResizeEventV2 resize{u64(), static_cast<std::uint16_t>(u64()),
                               static_cast<std::uint16_t>(u64()), std::string(rng() % 300, 'x'),
                               u64()};
    // The kind is arbitrary here: the reference knows nothing about the message names and treats
    // this one as any other key.
    cases.push_back(
        {encode([&](Writer& w) { write_resize_event_variant(w, "resize", resize); }), ""});
    // Up to 69999 bytes, enough to reach all three binary length forms: one byte up to 255, two up
    // to 65535 and four beyond. The content is constant because only the length changes the
    // encoding.
    const InputEventV2 input{"s", u64(), std::vector<std::uint8_t>(rng() % 70000, 0x1b)};
    cases.push_back(
        {entry("input_event_v2", [&](Writer& w) { write_input_event_payload(w, input); }), ""});
    // Shifts of up to 32 can leave the top bit of the 32-bit result set and give negative codes;
    // larger shifts give small non-negative ones, so short and long integer forms both occur.
    const std::int32_t code = static_cast<std::int32_t>(rng() >> (rng() % 64));
    cases.push_back(
        {entry("process_exit", [&](Writer& w) { write_process_exit_payload(w, {code}); }), ""});
  }
  // All cases travel in one input, one line of hex each, so that Python is started once and not
  // per message.
  std::string input;
  for (const Case& c : cases) {
    std::string h = to_hex(c.bytes);
    std::erase(h, ' ');
    input += h + "\n";
  }
  // The script reads its input from the file named by its first argument and answers each line
  // with the tree, a tab and the repacked hex. Python dicts keep insertion order, so the key order
  // survives unpacking and packing; raw=False and use_bin_type=True keep strings and binary data
  // apart in both directions.
  const std::string out = testing_support::run_python(
      "import json, sys, msgpack\n"
      "def tree(v):\n"
      "    if isinstance(v, bytes): return {'bin': v.hex()}\n"
      "    if isinstance(v, list): return [tree(x) for x in v]\n"
      "    if isinstance(v, dict): return {'map': [[tree(k), tree(x)] for k, x in v.items()]}\n"
      "    return v\n"
      "for line in open(sys.argv[1]):\n"
      "    data = bytes.fromhex(line.strip())\n"
      "    value = msgpack.unpackb(data, raw=False, strict_map_key=False)\n"
      "    print(json.dumps(tree(value), ensure_ascii=False) + '\\t' + msgpack.packb(value, "
      "use_bin_type=True).hex())\n",
      input);
  std::istringstream lines(out);
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    // Guards the index below: more output lines than cases would otherwise read past the end of
    // the vector.
    ASSERT_LT(n, cases.size());
    // The first tab is the separator, since json.dumps escapes any tab inside a string as \t.
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string expected_hex = to_hex(cases[n].bytes);
    // Python's hex() puts no spaces between bytes, so ours have to go before the comparison.
    std::erase(expected_hex, ' ');
    // Only the eight written-out messages have a tree to compare; the repacked bytes are checked
    // for every case.
    if (!cases[n].tree.empty()) {
      EXPECT_EQ(line.substr(0, tab), cases[n].tree);
    }
    // An empty byte vector is the empty array, which the reference also packs as 0x90.
    EXPECT_EQ(line.substr(tab + 1), expected_hex) << "case " << n;
  }
  // If the script stopped partway, the loop would simply end early with every line seen so far
  // correct. Comparing the count turns that into a failure.
  EXPECT_EQ(n, cases.size()) << "the reference did not answer every case";
}

}  // namespace
}  // namespace quillmox::protocol
