// Terminal streams: the worked encodings, the decode rules of the stream record, its message and
// the stream's own input and exit, and every kind written and read back with its record's bytes
// the same as under the record's own message name.
#include <gtest/gtest.h>

#include <functional>

#include "base/tests/python_reference.hpp"
#include "protocol/terminal_stream.hpp"
#include "wire_builder.hpp"

namespace quillmox::protocol {
namespace {

using testing::Bytes;
using testing::encode;
using testing::to_hex;
using testing::Wire;
using Input = TerminalStreamMessageV2::Input;
using Exit = TerminalStreamMessageV2::Exit;

// Wraps the stream payload in a one-entry map keyed by the record's name, because
// write_terminal_stream_payload writes only what follows that name. The result is a whole message,
// which decode_entry undoes and the worked hex below spells out from its first byte.
Bytes stream_entry(const TerminalStreamV2& stream) {
  return encode([&](Writer& w) {
    w.map_header(1);
    w.str("terminal_stream_v2");
    write_terminal_stream_payload(w, stream);
  });
}

// Reverses stream_entry: it steps over the map header and the name, then hands the reader to the
// payload decoder at the record's own map. The name is read but not compared, so a wrong one goes
// unnoticed here and is caught only by the hex comparisons.
TerminalStreamV2 decode_entry(const Bytes& entry) {
  Reader r(entry);
  EXPECT_TRUE(r.read_head().has_value());
  EXPECT_TRUE(msgpack::read_msgpack_string(r).has_value());
  auto got = decode_terminal_stream_payload(r);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
  // Leftover bytes would mean the decoder stopped short of what the writer produced, which
  // comparing values alone might not show.
  EXPECT_EQ(r.remaining(), 0u);
  // The checks above are EXPECT, since ASSERT needs a function returning void, so a failed decode
  // still gets here. Returning an empty stream avoids dereferencing an error and leaves the
  // caller's own comparison to run.
  return got ? *got : TerminalStreamV2{};
}

// The 55 bytes that all the "workspace_shell" encodings share: 81 opens the one-entry map, b2 is
// the 18-character record name, 82 opens the two-field record, a9 is "stream_id", af is its
// 15-character value and a7 is "message". What follows is the message itself. The trailing space
// matters, because to_hex separates bytes with spaces and the expected tails are appended
// directly.
const std::string kPrefix =
    "81 b2 74 65 72 6d 69 6e 61 6c 5f 73 74 72 65 61 6d 5f 76 32 82 a9 73 74 72 65 61 6d 5f 69 64 "
    "af 77 6f 72 6b 73 "
    "70 61 63 65 5f 73 68 65 6c 6c a7 6d 65 73 73 61 67 65 ";

// Pins the exact bytes of hand-worked messages, then decodes the same bytes. Checking both
// directions matters, since a writer and a reader that were wrong in the same way would still
// round-trip.
TEST(TerminalStream, WorkedEncodings) {
  const TerminalStreamV2 exit0{"workspace_shell", {Exit{0}}};
  const Bytes exit_bytes = stream_entry(exit0);
  EXPECT_EQ(to_hex(exit_bytes), kPrefix + "81 a4 65 78 69 74 81 a4 63 6f 64 65 00");
  // The 55 prefix bytes plus 13 for the message: 81, "exit" in 5 bytes, 81, "code" in 5 bytes, and
  // the value 00.
  EXPECT_EQ(exit_bytes.size(), 68u);
  EXPECT_EQ(decode_entry(exit_bytes), exit0);
  // An exit without a code still writes the "code" key, with c0 (nil) where exit0 has 00. The last
  // byte is the only difference, so an absent code and a code of zero stay distinct through the
  // round trip.
  const TerminalStreamV2 exit_none{"workspace_shell", {Exit{}}};
  const Bytes exit_none_bytes = stream_entry(exit_none);
  EXPECT_EQ(to_hex(exit_none_bytes), kPrefix + "81 a4 65 78 69 74 81 a4 63 6f 64 65 c0");
  EXPECT_EQ(decode_entry(exit_none_bytes), exit_none);

  const TerminalStreamV2 input{"workspace_shell", {Input{"ab", 1, {0x61}}}};
  const Bytes input_bytes = stream_entry(input);
  // Non-empty input bytes go out as MessagePack bin: c4 is the type, 01 the length and 61 the
  // data. The sequence number 1 fits in a single byte.
  EXPECT_EQ(to_hex(input_bytes),
            kPrefix +
                "81 a5 69 6e 70 75 74 83 af 69 6e 70 75 74 5f 73 74 72 65 61 6d 5f 69 64 a2 "
                "61 62 a9 69 6e 70 75 74 5f 73 65 71 01 a5 62 79 74 65 73 c4 01 61");
  EXPECT_EQ(input_bytes.size(), 102u);
  EXPECT_EQ(decode_entry(input_bytes), input);

  const TerminalStreamV2 resize_ack{"workspace_shell", {ResizeAckV2{7}}};
  const Bytes resize_ack_bytes = stream_entry(resize_ack);
  EXPECT_EQ(to_hex(resize_ack_bytes),
            kPrefix + "81 aa 72 65 73 69 7a 65 5f 61 63 6b 81 aa 72 65 73 69 7a 65 5f 73 65 71 07");
  EXPECT_EQ(resize_ack_bytes.size(), 80u);
  EXPECT_EQ(decode_entry(resize_ack_bytes), resize_ack);

  // An empty input is the empty array, and reads back as no bytes.
  const TerminalStreamV2 empty_input{"s", {Input{"a", 2, {}}}};
  const Bytes empty_bytes = stream_entry(empty_input);
  // The bytes field is written last, so the final byte is its whole encoding. 0x90 is an array of
  // length zero; an empty bin would have been c4 00, ending in 00.
  EXPECT_EQ(empty_bytes.back(), 0x90);
  EXPECT_EQ(decode_entry(empty_bytes), empty_input);
}

// Folds both outcomes into one string so that a table row needs a single expected value: the error
// text on failure, otherwise the hex of the value written back. Writing back normalises the input,
// so different accepted spellings of a message compare equal. Unread trailing bytes are not
// checked here.
std::string decode_message_text(const Bytes& input) {
  Reader r(input);
  auto got = decode_terminal_stream_message(r);
  if (!got) return got.error().message();
  return to_hex(encode([&](Writer& w) { write_terminal_stream_message(w, *got); }));
}

// Does the same for the stream record, starting at its two-field map, without the outer map and
// name that stream_entry adds.
std::string decode_stream_text(const Bytes& input) {
  Reader r(input);
  auto got = decode_terminal_stream_payload(r);
  if (!got) return got.error().message();
  return to_hex(encode([&](Writer& w) { write_terminal_stream_payload(w, *got); }));
}

// The decode pointer chooses whether a row's input is read as a bare message or as a whole stream
// record. Both functions share one signature so that the rows can sit in one table.
struct Row {
  const char* what;
  std::string (*decode)(const Bytes&);
  Bytes input;
  std::string expected;  // exact error text, or the hex of the value written back
};

std::string hex(const Wire& w) { return to_hex(w.bytes()); }

// Drives both decoders over hand-built input that the writers would not produce, and fixes the
// exact error texts. Several spellings of an exit without a code are accepted: an empty map, a nil
// code, or an array holding one nil. An empty array is refused, because a field may be missing
// from a map but not from the positional form.
TEST(TerminalStream, DecodeTable) {
  // The normal form that accepted exits without a code are written back to, whether they came in
  // by name, by index or by position.
  const std::string exit_none = hex(Wire().map(1).s("exit").map(1).s("code").nil());
  const std::string exit_stream =
      hex(Wire().map(2).s("stream_id").s("s").s("message").map(1).s("exit").map(1).s("code").nil());
  // In "message first" the unknown key x is skipped with its nested value, and the fields come
  // back in declared order. Unsigned integers may stand for names: in "integer keys" 1 is message,
  // 10 is exit and 0 is stream_id, while d0 00, a signed zero, is refused as a key. A bin is read
  // as a sequence of integers, so bin {1} fails on its first element and an empty one on its
  // length. A nil code counts as seen, so a second code is a duplicate, and 2147483648 is one past
  // the largest i32.
  const std::vector<Row> rows = {
      {"message first", decode_stream_text,
       Wire()
           .map(3)
           .s("message")
           .map(1)
           .s("exit")
           .map(0)
           .s("x")
           .arr(1)
           .map(0)
           .s("stream_id")
           .s("s"),
       exit_stream},
      {"integer keys", decode_stream_text, Wire().map(2).u(1).map(1).u(10).map(0).u(0).s("s"),
       exit_stream},
      {"only stream id", decode_stream_text, Wire().map(1).s("stream_id").s("s"),
       "missing field `message`"},
      {"empty map", decode_stream_text, Wire().map(0), "missing field `stream_id`"},
      {"stream id twice", decode_stream_text,
       Wire().map(2).s("stream_id").s("s").s("stream_id").s("t"), "duplicate field `stream_id`"},
      {"stream id nil", decode_stream_text, Wire().map(1).s("stream_id").nil(),
       "invalid type: unit value, expected a string"},
      {"positional", decode_stream_text, Wire().arr(2).s("s").map(1).s("exit").arr(1).nil(),
       exit_stream},
      {"positional of one", decode_stream_text, Wire().arr(1).s("s"),
       "invalid length 1, expected struct TerminalStreamV2 with 2 elements"},
      {"positional of three", decode_stream_text,
       Wire().arr(3).s("s").map(1).s("exit").map(0).nil(),
       "array had incorrect length, expected 2"},
      {"as bin", decode_stream_text, Wire().bin({1}),
       "invalid type: integer `1`, expected a string"},
      {"as empty bin", decode_stream_text, Wire().bin({}),
       "invalid length 0, expected struct TerminalStreamV2 with 2 elements"},
      {"as nil", decode_stream_text, Wire().nil(),
       "invalid type: unit value, expected struct TerminalStreamV2"},
      {"signed key", decode_stream_text, Wire().map(1).raw("d0 00").s("s"),
       "invalid type: integer `0`, expected field identifier"},
      {"input without stream id", decode_message_text,
       Wire().map(1).s("input").map(2).s("input_seq").u(1).s("bytes").arr(0),
       "missing field `input_stream_id`"},
      {"input of two", decode_message_text, Wire().map(1).s("input").arr(2).s("a").u(1),
       "invalid length 2, expected struct variant TerminalStreamMessageV2::Input with 3 elements"},
      {"input of four", decode_message_text,
       Wire().map(1).s("input").arr(4).s("a").u(1).arr(0).nil(),
       "array had incorrect length, expected 3"},
      {"input bytes as array", decode_message_text,
       Wire().map(1).s("input").arr(3).s("a").u(1).arr(2).u(104).u(105),
       hex(Wire()
               .map(1)
               .s("input")
               .map(3)
               .s("input_stream_id")
               .s("a")
               .s("input_seq")
               .u(1)
               .s("bytes")
               .bin({104, 105}))},
      {"input bytes as str", decode_message_text,
       Wire().map(1).s("input").arr(3).s("a").u(1).s("hi"),
       "invalid type: string \"hi\", expected a sequence"},
      {"input as nil", decode_message_text, Wire().map(1).s("input").nil(),
       "invalid type: unit value, expected struct variant TerminalStreamMessageV2::Input"},
      {"input as bin", decode_message_text, Wire().map(1).s("input").bin({1}),
       "invalid type: integer `1`, expected a string"},
      {"exit empty map", decode_message_text, Wire().map(1).s("exit").map(0), exit_none},
      {"exit nil code", decode_message_text, Wire().map(1).s("exit").map(1).s("code").nil(),
       exit_none},
      {"exit array of nil", decode_message_text, Wire().map(1).s("exit").arr(1).nil(), exit_none},
      {"exit empty array", decode_message_text, Wire().map(1).s("exit").arr(0),
       "invalid length 0, expected struct variant TerminalStreamMessageV2::Exit with 1 element"},
      {"exit of two", decode_message_text, Wire().map(1).s("exit").arr(2).nil().nil(),
       "array had incorrect length, expected 1"},
      {"exit code after nil", decode_message_text,
       Wire().map(1).s("exit").map(2).s("code").nil().s("code").u(1), "duplicate field `code`"},
      {"exit code too large", decode_message_text,
       Wire().map(1).s("exit").map(1).s("code").u(2147483648),
       "invalid value: integer `2147483648`, expected i32"},
      {"exit as bin", decode_message_text, Wire().map(1).s("exit").bin({1}),
       "invalid type: integer `1`, expected option"},
      {"bare exit", decode_message_text, Wire().s("exit"),
       "invalid type: unit variant, expected struct variant"},
      {"bare input", decode_message_text, Wire().s("input"),
       "invalid type: unit variant, expected struct variant"},
      {"bare patch", decode_message_text, Wire().s("patch"),
       "invalid type: unit variant, expected newtype variant"},
      {"bare index 9", decode_message_text, Wire().u(9),
       "invalid type: unit variant, expected newtype variant"},
      {"bare unknown", decode_message_text, Wire().s("shell"),
       "unknown variant `shell`, expected one of `snapshot`, `patch`, `render_ack`, "
       "`request_snapshot`, `resume`, "
       "`resume_accepted`, `input`, `input_ack`, `resize`, `resize_ack`, `exit`"},
      {"key 10", decode_message_text, Wire().map(1).u(10).map(0), exit_none},
      {"key 11", decode_message_text, Wire().map(1).u(11).map(0),
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"key nil", decode_message_text, Wire().map(1).nil().map(0),
       "invalid type: unit value, expected variant identifier"},
      {"map of two", decode_message_text, Wire().map(2).s("exit").map(0).s("exit").map(0),
       "array had incorrect length, expected 2"},
      {"record kind keeps its default", decode_message_text,
       Wire().map(1).s("input_ack").map(1).s("highest_contiguous_input_seq").u(9),
       hex(Wire()
               .map(1)
               .s("input_ack")
               .map(2)
               .s("input_stream_id")
               .s("legacy")
               .s("highest_contiguous_input_seq")
               .u(9))},
      {"record kind's own texts", decode_message_text, Wire().map(1).s("snapshot").nil(),
       "invalid type: unit value, expected struct TerminalSnapshotV2"},
  };
  // EXPECT lets the remaining rows run after a failure. The row's name and input bytes are printed
  // because some rows share the same expected text.
  for (const Row& row : rows)
    EXPECT_EQ(row.decode(row.input), row.expected) << row.what << ": " << to_hex(row.input);
}

// One value of each kind, with the record writer that writes it under its own message name.
struct KindCase {
  // Its place in the table has to match its alternative's index in the variant, which the test
  // checks.
  TerminalStreamMessageV2 message;
  std::function<void(Writer&, std::string_view)> own_writer;  // null for input and exit
};

// Checks that wrapping a record as a stream message changes only the name in front of it. Each
// kind is round-tripped in a stream, and those with a writer of their own are also compared byte
// for byte with that writer's output.
TEST(TerminalStream, EveryKindRoundTripsWithTheRecordsOwnBytes) {
  TerminalSnapshotV2 snapshot;
  snapshot.terminal_run_id = "run";
  snapshot.snapshot_id = 4;
  snapshot.cols = 80;
  snapshot.rows = 24;
  snapshot.screen_rows = {TerminalRow{1, false, {CellRun{0, {{"x", 1}}}}}};
  TerminalPatchV2 patch;
  patch.terminal_run_id = "run";
  patch.to_state_seq = 9;
  patch.ops = {PatchOp(SetTitleOp{"t"}), PatchOp(BellOp{})};
  const RenderAckV2 render_ack{"run", 4, 9};
  const RequestSnapshotV2 request{std::nullopt, SnapshotRequestReason::kReconnect, 80, 24};
  const ResumeV2 resume{std::string("run"), 9, 4, "legacy", 2};
  const ResumeAcceptedV2 accepted{ResumeAcceptMode::kSendingSnapshot, 10};
  const InputAckV2 input_ack{"s", 3};
  const ResizeEventV2 resize{1, 100, 30, "s", 3};
  const ResizeAckV2 resize_ack{1};
  // Listed in the variant's order, from snapshot at 0 to exit at 10. The writers capture the
  // records above by reference, so those locals must outlive this vector. The negative exit code
  // exercises the signed form of the integer.
  const std::vector<KindCase> cases = {
      {{snapshot},
       [&](Writer& w, std::string_view n) { write_terminal_snapshot_variant(w, n, snapshot); }},
      {{patch}, [&](Writer& w, std::string_view n) { write_terminal_patch_variant(w, n, patch); }},
      {{render_ack},
       [&](Writer& w, std::string_view n) { write_render_ack_variant(w, n, render_ack); }},
      {{request},
       [&](Writer& w, std::string_view n) { write_request_snapshot_variant(w, n, request); }},
      {{resume}, [&](Writer& w, std::string_view n) { write_resume_variant(w, n, resume); }},
      {{accepted},
       [&](Writer& w, std::string_view n) { write_resume_accepted_variant(w, n, accepted); }},
      {{Input{"s", 5, {1, 2, 3}}}, nullptr},
      {{input_ack},
       [&](Writer& w, std::string_view n) { write_input_ack_variant(w, n, input_ack); }},
      {{resize}, [&](Writer& w, std::string_view n) { write_resize_event_variant(w, n, resize); }},
      {{resize_ack},
       [&](Writer& w, std::string_view n) { write_resize_ack_variant(w, n, resize_ack); }},
      {{Exit{-3}}, nullptr},
  };
  // A kind added to the variant without a case here stops the test, so the table cannot silently
  // fall behind.
  ASSERT_EQ(cases.size(), std::variant_size_v<TerminalStreamMessageV2::Value>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TerminalStreamMessageV2& message = cases[i].message;
    // The integer keys on the wire follow this order too: the decode table reads 10 as exit.
    EXPECT_EQ(message.value.index(), i);
    const TerminalStreamV2 stream{"workspace_shell", message};
    EXPECT_EQ(decode_entry(stream_entry(stream)), stream) << message.kind_name();
    // Input and exit have been round-tripped by now and have no separate writer to compare with.
    // Calling an empty std::function would throw.
    if (!cases[i].own_writer) continue;
    // The record's payload: after the one-entry map and the name, under either name.
    const Bytes in_stream = encode([&](Writer& w) { write_terminal_stream_message(w, message); });
    // The name differs from the kind names on purpose, so that matching payloads show they do not
    // depend on it.
    const Bytes under_own = encode([&](Writer& w) { cases[i].own_writer(w, "own_name_for_test"); });
    // One byte for the map header, one for the string header, then the name: 12 for "resize_ack",
    // against 19 for the 17-character test name. A one-byte string header holds lengths only up to
    // 31, so a longer name would shift the payload and break this sum.
    const std::size_t stream_head = 1 + 1 + message.kind_name().size();
    const std::size_t own_head = 1 + 1 + std::string_view("own_name_for_test").size();
    EXPECT_EQ(Bytes(in_stream.begin() + stream_head, in_stream.end()),
              Bytes(under_own.begin() + own_head, under_own.end()))
        << message.kind_name();
  }
}

// python3-msgpack reads the worked messages into the expected trees.
TEST(TerminalStream, PythonReference) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {stream_entry({"workspace_shell", {Exit{}}}),
       R"({"terminal_stream_v2": {"stream_id": "workspace_shell", "message": {"exit": {"code": null}}}})"},
      {stream_entry({"workspace_shell", {Input{"ab", 1, {0x61}}}}),
       R"({"terminal_stream_v2": {"stream_id": "workspace_shell", "message": {"input": )"
       R"({"input_stream_id": "ab", "input_seq": 1, "bytes": "bin:61"}}}})"},
      {stream_entry({"workspace_shell", {ResizeAckV2{7}}}),
       R"({"terminal_stream_v2": {"stream_id": "workspace_shell", "message": {"resize_ack": {"resize_seq": 7}}}})"},
  };
  // One message per line in hex, matching the script's line-by-line loop over the file named by
  // its first argument.
  std::string input;
  for (const auto& [bytes, tree] : cases) {
    std::string h = to_hex(bytes);
    std::erase(h, ' ');
    input += h + "\n";
  }
  // With raw=False strings become text while bin stays as Python bytes, which json cannot
  // serialise, so the default hook turns them into "bin:61". Input sent as a string or an array
  // would therefore print differently. Dictionaries keep the order in which keys were read, so the
  // text comparison also checks field order.
  const std::string out = testing_support::run_python(
      "import json, sys, msgpack\n"
      "for line in open(sys.argv[1]):\n"
      "    value = msgpack.unpackb(bytes.fromhex(line.strip()), raw=False)\n"
      "    print(json.dumps(value, default=lambda b: 'bin:' + b.hex()))\n",
      input);
  std::string expected;
  // Each print ends with a newline, so each tree needs one too, in the same order as the input.
  // The trees must use json.dumps's default spacing after commas and colons.
  for (const auto& [bytes, tree] : cases) expected += tree + "\n";
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace quillmox::protocol
