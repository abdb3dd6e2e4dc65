// The workspace request: envelope, operation tag, the argument records on both decoding paths
// ("op" first: read from the input; "args" first: read from the buffered value), the diff
// target, the enumerations without data, and the shared field readers they use.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/msgpack/buffered_value.hpp"
#include "protocol/workspace/request.hpp"
#include "wire_builder.hpp"

namespace quillmox::protocol {
namespace {

namespace op = workspace_op;
namespace target = git_diff_target;
using testing::Bytes;
using testing::from_hex;
using testing::to_hex;
using testing::Wire;

// Folds success and failure into one string, so a table row can state either in a single column.
// The decoded value is dropped: a row that expects "<ok>" proves that decoding succeeded but not
// what came out, so the tests compare selected values separately. The tables spell this marker
// out, so it can't be changed here alone.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// Yields the argument record by itself, without the operation tag. Callers wrap it with op_first()
// or args_first() to choose the order of the two keys and with it the decoding path.
Bytes args_bytes(const WorkspaceRequest& request) {
  return testing::encode([&](Writer& w) { write_workspace_request_args(w, request); });
}

// The tag record as written: what follows the 10 bytes of the key "operation".
Bytes tag_record_bytes(const WorkspaceRequest& request) {
  // The field writer emits key and value together, so the key has to be cut off to get a record
  // that decode() accepts as a top-level value. The writer reports success as a result, which is
  // checked inside the callback because encode() hands back just the bytes.
  const Bytes field =
      testing::encode([&](Writer& w) { EXPECT_TRUE(write_workspace_operation_field(w, request)); });
  // The key takes 10 bytes: a9 is the MessagePack header of a 9-byte string (a0 plus 9) and the
  // nine letters follow. Comparing the prefix before cutting it off makes a renamed key show up
  // here rather than as a puzzling mismatch in the goldens.
  EXPECT_EQ(to_hex(Bytes(field.begin(), field.begin() + 10)), "a9 6f 70 65 72 61 74 69 6f 6e");
  return Bytes(field.begin() + 10, field.end());
}

// Builds a tag record in which the operation is known before its arguments arrive, so they can be
// decoded straight from the input. The arguments are spliced in as raw bytes, not re-encoded,
// which lets a row pass malformed or unusually encoded records through unchanged.
Bytes op_first(std::string_view op_name, const Bytes& args) {
  return Wire().map(2).s("op").s(op_name).s("args").raw(to_hex(args));
}
// Same record with the two keys swapped. The decoder meets the arguments before it knows which
// record they form, so it has to buffer them first and interpret them after the operation is read.
// Several error texts differ for that reason.
Bytes args_first(std::string_view op_name, const Bytes& args) {
  return Wire().map(2).s("args").raw(to_hex(args)).s("op").s(op_name);
}

// The reader lives just for this call, and callers such as the golden test pass a temporary input
// and compare the result in later statements. A decoded request therefore has to own its strings.
// Bytes left over after the record are not checked here.
Result<WorkspaceRequest> decode(const Bytes& input) {
  Reader r(input);
  return decode_workspace_request(r);
}

// Together with buffered_outcome() this gives the two paths one signature, so a test can loop over
// pointers to both functions and apply the same expectations to each.
std::string stream_outcome(std::string_view op_name, const Bytes& args) {
  return outcome(decode(op_first(op_name, args)));
}
std::string buffered_outcome(std::string_view op_name, const Bytes& args) {
  return outcome(decode(args_first(op_name, args)));
}

// ---- Goldens: every byte example is written exactly and decodes on both paths ----

struct Golden {
  // Printed when a comparison fails. A number in parentheses is the length in bytes of the hex
  // beside it, for example 13 for the shell_create record.
  const char* what;
  // Used in both directions: it is encoded and compared with the hex, and its encoding is decoded
  // and compared with it again.
  WorkspaceRequest request;
  bool whole;  // the hex is the whole tag record; otherwise the argument record alone
  // Spaces and line splits in the hex carry no meaning for the comparison, because the test parses
  // it to bytes and prints both sides again in one format.
  std::string hex;
};

// Reference encodings that fix field order and integer width. Integers take their shortest form:
// in list_directory the offset 200 becomes cc c8, since it exceeds the one-byte limit of 127,
// while the limit 100 is the single byte 64. In read_file 1048576 becomes ce 00 10 00 00. An
// absent cursor is still written, as c0. No shell_input with data is listed, because its binary
// bytes are refused when the arguments come first.
std::vector<Golden> goldens() {
  // The position of an entry matters: the golden test picks entries 6 and 15 by index to check
  // their sizes. Append new entries at the end, or adjust those two indices.
  return {
      {"git_status", op::GitStatus{}, true, "81 a2 6f 70 aa 67 69 74 5f 73 74 61 74 75 73"},
      {"cancel r1", op::Cancel{"r1"}, true,
       "82 a2 6f 70 a6 63 61 6e 63 65 6c a4 61 72 67 73 81 b1 74 61 72 67 65 74 5f 72 65 71 75 65 "
       "73 74 5f 69 64 a2 72 "
       "31"},
      {"list_directory", op::ListDirectory{"src", 200, 100}, false,
       "83 a4 70 61 74 68 a3 73 72 63 a6 6f 66 66 73 65 74 cc c8 a5 6c 69 6d 69 74 64"},
      {"search_files", op::SearchFiles{"main", 50}, false,
       "82 a5 71 75 65 72 79 a4 6d 61 69 6e a5 6c 69 6d 69 74 32"},
      {"read_file (56)", op::ReadFile{"docs/a.png", 1048576, ImageVariant::kThumbnail}, false,
       "83 a4 70 61 74 68 aa 64 6f 63 73 2f 61 2e 70 6e 67 a9 6d 61 78 5f 62 79 74 65 73 ce 00 10 "
       "00 00 ad 69 6d 61 67 65 "
       "5f 76 61 72 69 61 6e 74 a9 74 68 75 6d 62 6e 61 69 6c"},
      {"git_diff (64)", op::GitDiff{target::Path{"src/a.md", false}, std::nullopt, 262144}, false,
       "83 a6 74 61 72 67 65 74 83 a4 6b 69 6e 64 a4 70 61 74 68 a4 70 61 74 68 a8 73 72 63 2f 61 "
       "2e 6d 64 a6 73 74 61 67 "
       "65 64 c2 a6 63 75 72 73 6f 72 c0 a9 6d 61 78 5f 62 79 74 65 73 ce 00 04 00 00"},
      {"git_diff (48)", op::GitDiff{target::Staged{}, "4096", 65536}, false,
       "83 a6 74 61 72 67 65 74 81 a4 6b 69 6e 64 a6 73 74 61 67 65 64 a6 63 75 72 73 6f 72 a4 34 "
       "30 39 36 a9 6d 61 78 5f "
       "62 79 74 65 73 ce 00 01 00 00"},
      {"git_commit_detail (36)", op::GitCommitDetail{"9fceb02", std::nullopt, 100000}, false,
       "83 a3 6f 69 64 a7 39 66 63 65 62 30 32 a6 63 75 72 73 6f 72 c0 a9 6d 61 78 5f 62 79 74 65 "
       "73 ce 00 01 86 a0"},
      {"git_history (63)", op::GitHistory{"", "", "", std::nullopt, 20}, true,
       "82 a2 6f 70 ab 67 69 74 5f 68 69 73 74 6f 72 79 a4 61 72 67 73 85 a5 71 75 65 72 79 a0 a6 "
       "61 75 74 68 6f 72 a0 a9 "
       "72 65 66 65 72 65 6e 63 65 a0 a6 63 75 72 73 6f 72 c0 a5 6c 69 6d 69 74 14"},
      {"git_stage a.txt", op::GitStage{{"a.txt"}}, true,
       "82 a2 6f 70 a9 67 69 74 5f 73 74 61 67 65 a4 61 72 67 73 81 a5 70 61 74 68 73 91 a5 61 2e "
       "74 78 74"},
      {"git_remote push", op::GitRemote{GitRemoteKind::kPush}, true,
       "82 a2 6f 70 aa 67 69 74 5f 72 65 6d 6f 74 65 a4 61 72 67 73 81 a4 6b 69 6e 64 a4 70 75 73 "
       "68"},
      {"git_commit_action", op::GitCommitAction{GitCommitActionKind::kCherryPick, "9fceb02"}, false,
       "82 a4 6b 69 6e 64 ab 63 68 65 72 72 79 5f 70 69 63 6b a3 6f 69 64 a7 39 66 63 65 62 30 32"},
      {"git_reset", op::GitReset{"9fceb02", GitResetMode::kHard}, false,
       "82 a3 6f 69 64 a7 39 66 63 65 62 30 32 a4 6d 6f 64 65 a4 68 61 72 64"},
      {"shell_create (13)", op::ShellCreate{80, 24}, false,
       "82 a4 63 6f 6c 73 50 a4 72 6f 77 73 18"},
      {"shell_close", op::ShellClose{"shell-1"}, false,
       "81 a8 73 68 65 6c 6c 5f 69 64 a7 73 68 65 6c 6c 2d 31"},
      {"git_commit (37)", op::GitCommit{"fix typo", false, true}, false,
       "83 a7 6d 65 73 73 61 67 65 a8 66 69 78 20 74 79 70 6f a5 61 6d 65 6e 64 c2 aa 70 75 73 68 "
       "5f 61 66 74 65 72 c3"},
  };
}

TEST(WorkspaceRequestGolden, WrittenExactlyAndReadOnBothPaths) {
  for (const Golden& g : goldens()) {
    const Bytes expected = from_hex(g.hex);
    // A golden holds either the tag record with its operation name or the bare argument record, so
    // the matching writer has to be chosen before comparing. Entries with the flag set therefore
    // also cover how the operation name and the "args" key are written.
    const Bytes written = g.whole ? tag_record_bytes(g.request) : args_bytes(g.request);
    EXPECT_EQ(to_hex(written), to_hex(expected)) << g.what;
    const std::string_view name = workspace_operation_name(g.request);
    const Bytes args = args_bytes(g.request);
    // Even an entry whose hex is just the argument record is decoded as a full tag record, since
    // the argument bytes alone don't say which operation they belong to.
    auto by_stream = decode(tag_record_bytes(g.request));
    // A fatal check, because the next line dereferences the result. It ends the whole test, so
    // goldens after a failing one are not tried in that run.
    ASSERT_TRUE(by_stream) << g.what << ": " << outcome(by_stream);
    EXPECT_EQ(*by_stream, g.request) << g.what;
    // Operations without arguments have no record to place first, so the swapped order is skipped
    // for them here. The tag tests cover that order for them with nil as the arguments.
    if (!is_unit_workspace_operation(g.request.index())) {
      auto by_buffer = decode(args_first(name, args));
      ASSERT_TRUE(by_buffer) << g.what << ": " << outcome(by_buffer);
      EXPECT_EQ(*by_buffer, g.request) << g.what;
    }
  }
  // Checks the hex text itself against the stated lengths, 48 bytes for the staged git_diff and 37
  // for git_commit. A byte lost while editing the long literals would be caught here even if the
  // writer had the same error.
  EXPECT_EQ(from_hex(goldens()[6].hex).size(), 48u);
  EXPECT_EQ(from_hex(goldens()[15].hex).size(), 37u);
}

// The smallest complete envelope, shared by the size check and the truncation sweep. Its key is
// left empty on purpose, so the encoding shows that an absent key is written as nil and the map
// still announces five entries.
const WorkspaceRequestEnvelope kStatusEnvelope{"r1", "p", 5, std::nullopt, op::GitStatus{}};
// The 88 bytes add up as 1 for the map header, 14 for request_id, 13 for project_id, 18 for the
// deadline, 17 for the empty key and 25 for the operation. The first byte, 85, is a map of five,
// and the truncation sweep relies on it to tell an envelope from a tag record.
constexpr const char* kStatusEnvelopeHex =
    "85 aa 72 65 71 75 65 73 74 5f 69 64 a2 72 31 aa 70 72 6f 6a 65 63 74 5f 69 64 a1 70 b0 64 65 "
    "61 64 6c 69 6e 65 5f "
    "75 6e 69 78 5f 6d 73 05 af 69 64 65 6d 70 6f 74 65 6e 63 79 5f 6b 65 79 c0 a9 6f 70 65 72 61 "
    "74 69 6f 6e 81 a2 6f "
    "70 aa 67 69 74 5f 73 74 61 74 75 73";

// The success check sits inside the callback, as encode() returns no status of the writer. A
// failed write is thus reported here, before a caller compares or decodes incomplete bytes.
Bytes envelope_bytes(const WorkspaceRequestEnvelope& e) {
  return testing::encode([&](Writer& w) { EXPECT_TRUE(write_workspace_request_envelope(w, e)); });
}

Result<WorkspaceRequestEnvelope> decode_envelope(const Bytes& input) {
  Reader r(input);
  return decode_workspace_request_envelope(r);
}

// Covers both states of the optional key. The first half pins the exact bytes, the second relies
// on a round trip for values the example leaves out.
TEST(WorkspaceRequestEnvelope, The88ByteExampleAndAKey) {
  const Bytes written = envelope_bytes(kStatusEnvelope);
  EXPECT_EQ(written.size(), 88u);
  EXPECT_EQ(to_hex(written), to_hex(from_hex(kStatusEnvelopeHex)));
  EXPECT_EQ(decode_envelope(written).value(), kStatusEnvelope);

  WorkspaceRequestEnvelope keyed = kStatusEnvelope;
  keyed.idempotency_key = "k-1";
  // The largest 64-bit value, 2^64 - 1. It would come back negative or be refused if the deadline
  // passed through a signed integer on the way.
  keyed.deadline_unix_ms = 18446744073709551615ull;
  // Non-empty shell bytes decode here because the envelope writer puts the operation name ahead of
  // the arguments. The same record with the arguments first is refused, as the round-trip test
  // shows.
  keyed.operation = op::ShellInput{"shell-1", 3, {1, 2}};
  EXPECT_EQ(decode_envelope(envelope_bytes(keyed)).value(), keyed);
}

// ---- The envelope's decoding rules ----

struct Row {
  // Names the row in a failure message; the table is walked by one loop, so without it a failure
  // would not tell which input was at fault.
  const char* what;
  // Often deliberately incomplete: many inputs stop right after the element under test. They work
  // because a bad key or value is reported at once, whereas missing fields are reported after the
  // map has been read to its end.
  Bytes input;
  std::string expected;  // "<ok>" for success
};

// An operation without arguments, so the envelope tests don't depend on how any argument record is
// decoded. Leaving out the "args" key altogether is valid for such an operation.
Bytes status_op() { return Wire().map(1).s("op").s("git_status"); }

TEST(WorkspaceRequestEnvelope, DecodingRules) {
  const std::string op = to_hex(status_op());
  // Appends three of the four pairs that its name and the map header promise; the caller supplies
  // the fourth, the operation. It returns the same builder so that the chain can go on after the
  // call.
  auto four = [&](Wire& w) -> Wire& {
    return w.s("request_id").s("r").s("project_id").s("p").s("deadline_unix_ms").u(5);
  };
  // A named builder is needed because the lambda takes a non-const reference, to which a temporary
  // would not bind.
  Wire all;
  all.map(4);
  // An envelope with no idempotency_key entry at all, as opposed to one that holds nil. It serves
  // as the first row and again below, where the decoded key is inspected.
  const Bytes without_key = four(all).s("operation").raw(op);
  // Keys may be names or unsigned indices of various widths, unknown ones are skipped with their
  // values, and a key encoded as int 8 is refused. A repeated key fails before its second value is
  // read: c1 there would otherwise give the marker error. A first value of nil still counts as
  // seen. Missing fields are named in declaration order, so an empty map reports request_id. An
  // array must hold exactly five elements, and a binary body is read as a sequence of integers, so
  // {9, 1} offers 9 where the request_id text belongs.
  const std::vector<Row> rows = {
      {"no idempotency key", without_key, "<ok>"},
      {"reordered",
       Wire()
           .map(4)
           .s("operation")
           .raw(op)
           .s("deadline_unix_ms")
           .u(5)
           .s("project_id")
           .s("p")
           .s("request_id")
           .s("r"),
       "<ok>"},
      {"index keys, u16 too, 7 and trace skipped",
       Wire()
           .map(7)
           .u(0)
           .s("r")
           .u_as(16, 1)
           .s("p")
           .u(2)
           .u(5)
           .u(3)
           .nil()
           .u(7)
           .map(1)
           .s("x")
           .arr(0)
           .s("trace")
           .u(1)
           .u(4)
           .raw(op),
       "<ok>"},
      {"key int 8", Wire().map(1).i_as(8, 2).u(5),
       "invalid type: integer `2`, expected field identifier"},
      {"key nil", Wire().map(1).nil().u(5), "invalid type: unit value, expected field identifier"},
      {"key float", Wire().map(1).raw("cb 3f f8 00 00 00 00 00 00").u(5),
       "invalid type: floating point `1.5`, expected field identifier"},
      {"key map", Wire().map(1).map(0).u(5), "invalid type: map, expected field identifier"},
      {"key array", Wire().map(1).arr(0).u(5), "invalid type: sequence, expected field identifier"},
      {"key ext", Wire().map(1).raw("d4 01 00").u(5),
       "invalid type: newtype struct, expected field identifier"},
      {"key reserved", Wire().map(1).raw("c1"), "wrong msgpack marker Reserved"},
      {"idempotency twice, first nil",
       Wire().map(2).s("idempotency_key").nil().s("idempotency_key").raw("c1"),
       "duplicate field `idempotency_key`"},
      {"request_id twice", Wire().map(2).s("request_id").s("a").u(0).s("b"),
       "duplicate field `request_id`"},
      {"empty map", Wire().map(0), "missing field `request_id`"},
      {"no deadline, no operation", Wire().map(2).s("request_id").s("r").s("project_id").s("p"),
       "missing field `deadline_unix_ms`"},
      {"no operation",
       Wire().map(3).s("request_id").s("r").s("project_id").s("p").s("deadline_unix_ms").u(5),
       "missing field `operation`"},
      {"array of five", Wire().arr(5).s("r").s("p").u(5).nil().raw(op), "<ok>"},
      {"array of four", Wire().arr(4).s("r").s("p").u(5).nil(),
       "invalid length 4, expected struct WorkspaceRequestEnvelope with 5 elements"},
      {"array of six", Wire().arr(6).s("r").s("p").u(5).nil().raw(op).raw("c1"),
       "array had incorrect length, expected 5"},
      {"empty array", Wire().arr(0),
       "invalid length 0, expected struct WorkspaceRequestEnvelope with 5 elements"},
      {"deadline -1", Wire().map(1).s("deadline_unix_ms").i(-1),
       "invalid value: integer `-1`, expected u64"},
      {"deadline str", Wire().map(1).s("deadline_unix_ms").s("1"),
       "wrong msgpack marker FixStr(1)"},
      {"deadline bin", Wire().map(1).s("deadline_unix_ms").bin({1}), "wrong msgpack marker Bin8"},
      {"deadline array", Wire().map(1).s("deadline_unix_ms").arr(0),
       "wrong msgpack marker FixArray(0)"},
      {"deadline ext", Wire().map(1).s("deadline_unix_ms").raw("d4 01 00"),
       "wrong msgpack marker FixExt1"},
      {"deadline nil", Wire().map(1).s("deadline_unix_ms").nil(),
       "invalid type: unit value, expected u64"},
      {"deadline bool", Wire().map(1).s("deadline_unix_ms").b(true),
       "invalid type: boolean `true`, expected u64"},
      {"deadline float", Wire().map(1).s("deadline_unix_ms").raw("ca 3f 80 00 00"),
       "invalid type: floating point `1.0`, expected u64"},
      {"request_id bin", Wire().arr(5).bin({'r'}).s("p").u(5).nil().raw(op), "<ok>"},
      {"request_id bad bin", Wire().map(1).s("request_id").bin({0xff}),
       "invalid value: byte array, expected a string"},
      {"project_id bad str", Wire().map(1).s("project_id").badstr(),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"idempotency int", Wire().map(1).s("idempotency_key").u(7),
       "invalid type: integer `7`, expected a string"},
      {"empty bin", Wire().bin({}),
       "invalid length 0, expected struct WorkspaceRequestEnvelope with 5 elements"},
      {"bin", Wire().bin({9, 1}), "invalid type: integer `9`, expected a string"},
      {"nil", Wire().nil(), "invalid type: unit value, expected struct WorkspaceRequestEnvelope"},
      {"str", Wire().s("x\"y"),
       "invalid type: string \"x\\\"y\", expected struct WorkspaceRequestEnvelope"},
      {"bad str", Wire().badstr(),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"u16", Wire().u(300),
       "invalid type: integer `300`, expected struct WorkspaceRequestEnvelope"},
      {"ext", Wire().raw("d4 01 00"),
       "invalid type: newtype struct, expected struct WorkspaceRequestEnvelope"},
      {"reserved", Wire().raw("c1"), "wrong msgpack marker Reserved"},
      {"operation fails", Wire().map(1).s("operation").map(0), "missing field `op`"},
  };
  // Non-fatal comparisons, so one run lists all the rows that changed, which helps when an error
  // text is altered on purpose.
  for (const Row& row : rows)
    EXPECT_EQ(outcome(decode_envelope(row.input)), row.expected) << row.what;

  // Absence has to give an empty optional, not an empty string. The table can't show this, as it
  // sees nothing but "<ok>".
  EXPECT_EQ(decode_envelope(without_key).value().idempotency_key, std::nullopt);
  // The deadline as int 64 holding 5 is 5.
  Wire w64;
  // For values the sign of the number counts, not the sign of the encoding: 5 in a signed 64-bit
  // form fits a u64, while the table refuses -1. Keys are stricter, since there a signed 2 is
  // rejected.
  w64.map(4)
      .s("request_id")
      .s("r")
      .s("project_id")
      .s("p")
      .s("deadline_unix_ms")
      .i_as(64, 5)
      .s("operation")
      .raw(op);
  EXPECT_EQ(decode_envelope(w64).value().deadline_unix_ms, 5u);
  // Calls the entry point for binary bodies directly with no bytes and expects the same text as
  // the "empty bin" row. The error is moved into a Result<int> so that outcome() can print it
  // whatever value type the function returns.
  EXPECT_EQ(outcome(Result<int>(
                base::fail(decode_workspace_request_envelope_from_byte_seq(Bytes{}).error()))),
            "invalid length 0, expected struct WorkspaceRequestEnvelope with 5 elements");
  // Names must match byte for byte. Index 5, one past the last field, stands for an unknown name,
  // so a trailing blank, a capital letter and the empty name all land there and lead to skipping
  // rather than failure.
  const std::pair<const char*, std::size_t> fields[] = {
      {"request_id", 0}, {"project_id", 1}, {"deadline_unix_ms", 2}, {"idempotency_key", 3},
      {"operation", 4},  {"operation ", 5}, {"Request_id", 5},       {"", 5}};
  for (const auto& [name, index] : fields)
    EXPECT_EQ(identify_workspace_request_envelope_field(name), index) << name;
}

// ---- The operation tag ----

std::string all_ops_list() {
  // Rebuilds the list of names from the same table the library exposes, so adding an operation
  // doesn't require editing the expected texts. Error messages begin the list with "one of" for
  // three or more names; for two they read "`revert` or `cherry_pick`" instead.
  std::string out = "one of ";
  for (std::size_t i = 0; i < kWorkspaceOperationCount; ++i) {
    // Puts the separator before each name except the first, so nothing has to be trimmed at the
    // end.
    if (i) out += ", ";
    out += "`" + std::string(enum_names::kWorkspaceOperation[i]) + "`";
  }
  return out;
}

// Covers the record that pairs an operation with its arguments: the forms in which it may arrive,
// how the operation is identified, and which of several faults is reported first.
TEST(WorkspaceRequestTag, DecodingRules) {
  // A valid argument record, reused wherever the row is about the tag. If such a row fails, the
  // cause lies in the tag handling and not in the arguments.
  const Bytes cancel_args = Wire().map(1).s("target_request_id").s("r1");
  const std::string ca = to_hex(cancel_args);
  // An operation without arguments accepts a missing "args" or nil, but not {} or []. Unlike the
  // argument records, the tag record may be positional, with exactly two elements. An operation
  // given as a map needs one entry whose value is nil, and that form is refused in the positional
  // record. Order decides the error: an unknown operation is reported before a reserved byte in
  // later arguments, and also when faulty arguments were buffered earlier. A repeated key fails
  // even after both fields are complete.
  const std::vector<Row> rows = {
      {"unit, no args", Wire().map(1).s("op").s("git_status"), "<ok>"},
      {"unit, args nil", Wire().map(2).s("op").s("git_status").s("args").nil(), "<ok>"},
      {"unit, nil first", Wire().map(2).s("args").nil().s("op").s("git_status"), "<ok>"},
      {"unit positional", Wire().arr(2).s("git_status").nil(), "<ok>"},
      {"unit, args {}", Wire().map(2).s("op").s("git_status").s("args").map(0),
       "invalid type: map, expected unit variant WorkspaceRequest::GitStatus"},
      {"unit, {} first", Wire().map(2).s("args").map(0).s("op").s("capabilities"),
       "invalid type: map, expected unit variant WorkspaceRequest::Capabilities"},
      {"unit, args []", Wire().map(2).s("op").s("shell_list").s("args").arr(0),
       "invalid type: sequence, expected unit variant WorkspaceRequest::ShellList"},
      {"unit, args 0", Wire().map(2).s("op").s("git_list_refs").s("args").u(0),
       "invalid type: integer `0`, expected unit variant WorkspaceRequest::GitListRefs"},
      {"unit, bad str", Wire().map(2).s("op").s("shell_close_all").s("args").badstr(),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"unit, bad str first", Wire().map(2).s("args").badstr().s("op").s("shell_close_all"),
       "invalid type: byte array, expected unit variant WorkspaceRequest::ShellCloseAll"},
      {"positional one", Wire().arr(1).s("git_status"),
       "invalid length 1, expected adjacently tagged enum WorkspaceRequest"},
      {"positional bad op first", Wire().arr(1).s("nope"),
       "unknown variant `nope`, expected " + all_ops_list()},
      {"positional empty", Wire().arr(0),
       "invalid length 0, expected adjacently tagged enum WorkspaceRequest"},
      {"positional three", Wire().arr(3).s("git_status").nil().raw("c1"),
       "array had incorrect length, expected 2"},
      {"positional cancel", Wire().arr(2).u(1).raw(ca), "<ok>"},
      {"positional op map refused", Wire().arr(2).map(1).s("cancel").nil().raw(ca),
       "invalid type: map, expected variant identifier"},
      {"cancel without args", Wire().map(1).s("op").s("cancel"), "missing field `args`"},
      {"args alone", Wire().map(1).s("args").raw(ca), "missing field `op`"},
      {"empty", Wire().map(0), "missing field `op`"},
      {"only others", Wire().map(2).s("trace").arr(1).u(1).u(9).nil(), "missing field `op`"},
      {"op by index", Wire().map(2).s("op").u(1).s("args").raw(ca), "<ok>"},
      {"keys by index", Wire().map(2).u(0).s("cancel").u(1).raw(ca), "<ok>"},
      {"key index u64", Wire().map(2).u_as(64, 0).s("cancel").u_as(16, 1).raw(ca), "<ok>"},
      {"op 31", Wire().map(1).s("op").u(31),
       "invalid value: integer `31`, expected variant index 0 <= i < 31"},
      {"op -1", Wire().map(1).s("op").i(-1),
       "invalid type: integer `-1`, expected variant identifier"},
      {"op int 8 0", Wire().map(1).s("op").i_as(8, 0),
       "invalid type: integer `0`, expected variant identifier"},
      {"op nil", Wire().map(1).s("op").nil(),
       "invalid type: unit value, expected variant identifier"},
      {"op map to nil", Wire().map(1).s("op").map(1).s("git_summary").nil(), "<ok>"},
      {"op map to 0", Wire().map(1).s("op").map(1).s("git_summary").u(0),
       "wrong msgpack marker FixPos(0)"},
      {"op map to {}", Wire().map(1).s("op").map(1).s("git_summary").map(0),
       "wrong msgpack marker FixMap(0)"},
      {"op empty map", Wire().map(1).s("op").map(0), "array had incorrect length, expected 0"},
      {"op two-entry map", Wire().map(1).s("op").map(2), "array had incorrect length, expected 2"},
      {"op Cancel", Wire().map(1).s("op").s("Cancel"),
       "unknown variant `Cancel`, expected " + all_ops_list()},
      {"op bad utf8 str", Wire().map(1).s("op").badstr(),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"op bad utf8 bin", Wire().map(1).s("op").bin({'x', 0xff}),
       "unknown variant `x\xef\xbf\xbd`, expected " + all_ops_list()},
      {"op as bin", Wire().map(2).s("op").bin({'c', 'a', 'n', 'c', 'e', 'l'}).s("args").raw(ca),
       "<ok>"},
      {"op name as bin key",
       Wire().map(2).bin({'o', 'p'}).s("cancel").bin({'a', 'r', 'g', 's'}).raw(ca), "<ok>"},
      {"args first", Wire().map(2).s("args").raw(ca).s("op").s("cancel"), "<ok>"},
      {"extras everywhere",
       Wire()
           .map(5)
           .s("trace")
           .u(1)
           .s("args")
           .raw(ca)
           .u(2)
           .map(1)
           .s("q")
           .nil()
           .s("op")
           .s("cancel")
           .s("x")
           .arr(0),
       "<ok>"},
      {"op twice", Wire().map(3).s("op").s("cancel").s("op").s("cancel").s("args").raw(ca),
       "duplicate field `op`"},
      {"args twice", Wire().map(3).s("args").raw(ca).s("args").raw(ca).s("op").s("cancel"),
       "duplicate field `args`"},
      {"args after complete",
       Wire().map(3).s("op").s("cancel").s("args").raw(ca).s("args").raw("c1"),
       "duplicate field `args`"},
      {"op after complete", Wire().map(3).s("args").raw(ca).s("op").s("cancel").u(0).raw("c1"),
       "duplicate field `op`"},
      {"key true", Wire().map(1).b(true).nil(),
       "invalid type: boolean `true`, expected \"op\", \"args\", or other ignored fields"},
      {"key int 8", Wire().map(1).i_as(8, 1).nil(),
       "invalid type: integer `1`, expected \"op\", \"args\", or other ignored fields"},
      {"bad op before bad args", Wire().map(2).s("op").s("nope").s("args").raw("c1"),
       "unknown variant `nope`, expected " + all_ops_list()},
      {"bad args buffered, then op", Wire().map(2).s("args").arr(1).s("r1").s("op").s("nope"),
       "unknown variant `nope`, expected " + all_ops_list()},
      {"string", Wire().s("cancel"),
       "invalid type: string \"cancel\", expected adjacently tagged enum WorkspaceRequest"},
      {"bad string", Wire().badstr(),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"nil", Wire().nil(),
       "invalid type: unit value, expected adjacently tagged enum WorkspaceRequest"},
      {"bool", Wire().b(false),
       "invalid type: boolean `false`, expected adjacently tagged enum WorkspaceRequest"},
      {"int", Wire().i(-3),
       "invalid type: integer `-3`, expected adjacently tagged enum WorkspaceRequest"},
      {"float", Wire().raw("ca 3f 80 00 00"),
       "invalid type: floating point `1.0`, expected adjacently tagged enum WorkspaceRequest"},
      {"ext", Wire().raw("d4 01 00"),
       "invalid type: newtype struct, expected adjacently tagged enum WorkspaceRequest"},
      {"reserved", Wire().raw("c1"), "wrong msgpack marker Reserved"},
      {"empty bin", Wire().bin({}),
       "invalid length 0, expected adjacently tagged enum WorkspaceRequest"},
      {"bin op only", Wire().bin({1}),
       "invalid length 1, expected adjacently tagged enum WorkspaceRequest"},
      {"bin op 31", Wire().bin({31, 0}),
       "invalid value: integer `31`, expected variant index 0 <= i < 31"},
      {"bin cancel", Wire().bin({1, 200}),
       "invalid type: integer `200`, expected struct variant WorkspaceRequest::Cancel"},
      {"bin unit", Wire().bin({6, 0}),
       "invalid type: integer `0`, expected unit variant WorkspaceRequest::GitStatus"},
      {"args as positional record", Wire().map(2).s("op").s("cancel").s("args").arr(1).s("r1"),
       "invalid type: sequence, expected struct variant WorkspaceRequest::Cancel"},
  };
  // Runs the rows through the tag decoder without an envelope around them, so the expected texts
  // are those of the tag record itself.
  for (const Row& row : rows) EXPECT_EQ(outcome(decode(row.input)), row.expected) << row.what;

  // Both orders and the integer forms give the same request.
  EXPECT_EQ(decode(Wire().map(2).u(0).s("cancel").u(1).raw(ca)).value(),
            WorkspaceRequest{op::Cancel{"r1"}});
  // Combines two unusual forms: the operation is a one-entry map, and its key is the index 5
  // instead of a name. With no "args" key present, this must still give the git_summary request,
  // which "<ok>" alone would not prove.
  EXPECT_EQ(decode(Wire().map(1).s("op").map(1).u(5).nil()).value(),
            WorkspaceRequest{op::GitSummary{}});
}

// Walks the name table instead of a hand-written list, so a new operation is checked against the
// rules of its group, with or without arguments, as soon as it is in the table.
TEST(WorkspaceRequestTag, IdentifiersAndTheUnitRuleOfEveryUnitOperation) {
  for (std::size_t i = 0; i < kWorkspaceOperationCount; ++i) {
    const std::string_view name = enum_names::kWorkspaceOperation[i];
    // The position in the name table has to be the same number that both lookups return, since
    // indices are valid on the wire. Reordering the table without the lookups would decode an
    // index as a different operation.
    EXPECT_EQ(identify_workspace_request_op(name).value(), i);
    EXPECT_EQ(identify_workspace_request_op_index(i).value(), i);
    // The bounds are met exactly: "cancel" has 6 letters and "git_commit_action" has 17. An
    // operation with a name outside this range makes the test fail, so the change can't go
    // unnoticed.
    EXPECT_LE(name.size(), 17u);
    EXPECT_GE(name.size(), 6u);
    // An operation with arguments needs them in the record. Nil in their place and a missing
    // "args" key are separate faults with separate texts, and both are checked before moving on to
    // the next operation.
    if (!is_unit_workspace_operation(i)) {
      EXPECT_EQ(stream_outcome(name, Wire().nil()),
                "invalid type: unit value, expected struct variant WorkspaceRequest::" +
                    std::string(enum_names::kWorkspaceOperationVariant[i]))
          << name;
      EXPECT_EQ(outcome(decode(Wire().map(1).s("op").s(name))), "missing field `args`") << name;
      // What follows are the rules for operations without arguments, whose expected text names a
      // unit variant and would not match here.
      continue;
    }
    const std::string unit_text =
        "unit variant WorkspaceRequest::" + std::string(enum_names::kWorkspaceOperationVariant[i]);
    // Both paths must agree word for word on these values. Invalid UTF-8 text is left out of the
    // loop because the paths differ there: read directly it is a UTF-8 error, after buffering it
    // is a byte array. The tag table covers that pair.
    for (auto* path : {&stream_outcome, &buffered_outcome}) {
      EXPECT_EQ(path(name, Wire().nil()), "<ok>") << name;
      EXPECT_EQ(path(name, Wire().b(true)), "invalid type: boolean `true`, expected " + unit_text)
          << name;
      EXPECT_EQ(path(name, Wire().s("x")), "invalid type: string \"x\", expected " + unit_text)
          << name;
      EXPECT_EQ(path(name, Wire().bin({1})), "invalid type: byte array, expected " + unit_text)
          << name;
      EXPECT_EQ(path(name, Wire().raw("d4 01 00")),
                "invalid type: newtype struct, expected " + unit_text)
          << name;
      EXPECT_EQ(path(name, Wire().raw("cb 3f f8 00 00 00 00 00 00")),
                "invalid type: floating point `1.5`, expected " + unit_text);
    }
  }
  // The lookup by raw bytes serves names that arrive as binary, and it has to give the same index
  // as the lookup by text.
  EXPECT_EQ(identify_workspace_request_op_bytes(Bytes{'g', 'i', 't', '_', 'r', 'e', 's', 'e', 't'})
                .value(),
            23u);
  // Blanks are not trimmed, and the message repeats the name as received, including the leading
  // blank.
  EXPECT_EQ(outcome(identify_workspace_request_op(" cancel")),
            "unknown variant ` cancel`, expected " + all_ops_list());
  // 2^31 is the first value that would turn negative in a signed 32-bit integer. The message must
  // show 2147483648, which proves that the index stays unsigned.
  EXPECT_EQ(outcome(identify_workspace_request_op_index(1u << 31)),
            "invalid value: integer `2147483648`, expected variant index 0 <= i < 31");
  // Anchors the numbering to a literal name. The loop above compares the table with lookups that
  // could shift along with it, whereas this line fails if an operation is inserted before
  // git_commit_action.
  EXPECT_EQ(std::string(enum_names::kWorkspaceOperation[22]), "git_commit_action");
  // The direct call for a binary body must report emptiness just as the "empty bin" row does when
  // the same body comes through the reader.
  EXPECT_EQ(
      outcome(Result<int>(base::fail(decode_workspace_request_from_byte_seq(Bytes{}).error()))),
      "invalid length 0, expected adjacently tagged enum WorkspaceRequest");
}

// ---- The argument records: one table per record, both paths ----

struct ArgsRow {
  // Shown on failure together with the operation and the key order, which identifies the row and
  // the path that went wrong.
  const char* what;
  std::string_view op;
  // The argument record alone; the runner wraps it twice, once per key order. It may be malformed
  // on purpose, since it is spliced in byte for byte.
  Bytes args;
  // Kept apart from the buffered outcome because the two paths use different readers. For a number
  // field holding text, for instance, the direct reader names the marker FixStr(1), while the
  // buffered one names the string "5".
  std::string stream;    // expected outcome with "op" first
  std::string buffered;  // ... with "args" first; "=" for the same as `stream`
};

// Decodes each record twice, so a rule can't be tested on one path and forgotten on the other. The
// "=" shorthand can't collide with a real expectation, as an outcome is either "<ok>" or an error
// message. Prefer it wherever the paths agree, so that real differences stand out in the tables.
void run_args_rows(const std::vector<ArgsRow>& rows) {
  for (const ArgsRow& row : rows) {
    EXPECT_EQ(stream_outcome(row.op, row.args), row.stream)
        << row.op << ": " << row.what << " (op first)";
    EXPECT_EQ(buffered_outcome(row.op, row.args), row.buffered == "=" ? row.stream : row.buffered)
        << row.op << ": " << row.what << " (args first)";
  }
}

// Expected where invalid text is read directly from the input. The paired kBadBytes is what the
// same text gives after buffering, because by then it is held as a byte array rather than as a
// string.
constexpr const char* kBadUtf8 =
    "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0";
// Also the result on both paths when the value was sent as binary and is not valid UTF-8. Binary
// that is valid UTF-8 passes as text, so the rows need bytes such as ff to provoke this error.
constexpr const char* kBadBytes = "invalid value: byte array, expected a string";

// Uses the one-field record of cancel to pin the rules shared by the argument records, so the
// later tables can concentrate on types, field order and the exceptions of their own fields.
TEST(WorkspaceRequestArgs, CommonRulesOnCancel) {
  const std::string_view c = "cancel";
  const std::string s = "struct variant WorkspaceRequest::Cancel";
  // After buffering, an index key is accepted as a small integer, u8 or u64 but not as u16 or u32;
  // read directly, each of these widths works. A repeated field followed by c1 also differs: the
  // direct path stops at the second key, while buffering must read the whole record first and hits
  // the reserved byte. Where the second value is readable, both report the duplicate. An unknown
  // key is skipped, even one with invalid UTF-8, and a bad value is reported before a bad key that
  // follows it.
  run_args_rows({
      {"key index 0", c, Wire().map(1).u(0).s("r1"), "<ok>", "="},
      {"key index 0 as u8", c, Wire().map(1).u_as(8, 0).s("r1"), "<ok>", "="},
      {"key index 0 as u64", c, Wire().map(1).u_as(64, 0).s("r1"), "<ok>", "="},
      {"key index 0 as u16", c, Wire().map(1).u_as(16, 0).s("r1"), "<ok>",
       "invalid type: integer `0`, expected field identifier"},
      {"key index 0 as u32", c, Wire().map(1).u_as(32, 0).s("r1"), "<ok>",
       "invalid type: integer `0`, expected field identifier"},
      {"empty map", c, Wire().map(0), "missing field `target_request_id`", "="},
      {"only reason", c, Wire().map(1).s("reason").map(1).s("x").arr(2).u(1).nil(),
       "missing field `target_request_id`", "="},
      {"only key 1", c, Wire().map(1).u(1).s("r1"), "missing field `target_request_id`", "="},
      {"twice, equal", c,
       Wire().map(2).s("target_request_id").s("r1").s("target_request_id").s("r1"),
       "duplicate field `target_request_id`", "="},
      {"twice, second bad", c, Wire().map(2).s("target_request_id").s("r1").u(0).raw("c1"),
       "duplicate field `target_request_id`", "wrong msgpack marker Reserved"},
      {"array", c, Wire().arr(1).s("r1"), "invalid type: sequence, expected " + s, "="},
      {"empty array", c, Wire().arr(0), "invalid type: sequence, expected " + s, "="},
      {"nil", c, Wire().nil(), "invalid type: unit value, expected " + s, "="},
      {"int 5", c, Wire().u(5), "invalid type: integer `5`, expected " + s, "="},
      {"bin", c, Wire().bin({1}), "invalid type: byte array, expected " + s, "="},
      {"str", c, Wire().s("r1"), "invalid type: string \"r1\", expected " + s, "="},
      {"ext", c, Wire().raw("d4 01 00"), "invalid type: newtype struct, expected " + s, "="},
      {"key true", c, Wire().map(1).b(true).s("r1"),
       "invalid type: boolean `true`, expected field identifier", "="},
      {"key int 8 0", c, Wire().map(1).i_as(8, 0).s("r1"),
       "invalid type: integer `0`, expected field identifier", "="},
      {"key -1", c, Wire().map(1).i(-1).s("r1"),
       "invalid type: integer `-1`, expected field identifier", "="},
      {"key nil", c, Wire().map(1).nil().s("r1"),
       "invalid type: unit value, expected field identifier", "="},
      {"key map", c, Wire().map(1).map(0).s("r1"), "invalid type: map, expected field identifier",
       "="},
      {"bad utf8 key ignored", c, Wire().map(2).badstr().u(1).s("target_request_id").s("r"), "<ok>",
       "="},
      {"name as bin key", c,
       Wire()
           .map(1)
           .bin({'t', 'a', 'r', 'g', 'e', 't', '_', 'r', 'e', 'q', 'u', 'e', 's', 't', '_', 'i',
                 'd'})
           .s("r"),
       "<ok>", "="},
      {"value int 7", c, Wire().map(1).s("target_request_id").u(7),
       "invalid type: integer `7`, expected a string", "="},
      {"value bin utf8", c, Wire().map(1).s("target_request_id").bin({'r', '1'}), "<ok>", "="},
      {"value bad bin", c, Wire().map(1).s("target_request_id").bin({0xff}), kBadBytes, "="},
      {"value bad str", c, Wire().map(1).s("target_request_id").badstr(), kBadUtf8, kBadBytes},
      {"value nil", c, Wire().map(1).s("target_request_id").nil(),
       "invalid type: unit value, expected a string", "="},
      {"value empty", c, Wire().map(1).s("target_request_id").s(""), "<ok>", "="},
      {"first failure wins", c, Wire().map(2).s("target_request_id").u(7).b(true).nil(),
       "invalid type: integer `7`, expected a string", "="},
  });
}

TEST(WorkspaceRequestArgs, FileRequests) {
  // One key and its value without a map header, to be spliced into larger records. The header of
  // the enclosing map must count this as one entry.
  const Bytes src = Wire().s("path").s("src");
  const std::string p = to_hex(src);
  // Ranges are judged by value and not by encoding: 65535 sent as u32 fits a u16 field and 65536
  // does not; for max_bytes the edge lies between 4294967295 and 4294967296. With several fields
  // missing, the first in declaration order is named, so limit and path without offset report
  // offset. The image variant may be a bare index with the operation first, but after buffering it
  // must be a string or a map. The form {name: {}} is the reverse: just the buffered path takes
  // it.
  run_args_rows({
      {"reordered", "list_directory", Wire().map(3).s("limit").u(1).s("offset").u(2).raw(p), "<ok>",
       "="},
      {"by index", "list_directory", Wire().map(3).u(2).u(1).u(1).u(2).u(0).s("src"), "<ok>", "="},
      {"extra key", "list_directory",
       Wire().map(4).s("x").arr(1).nil().raw(p).s("offset").u(0).s("limit").u(0), "<ok>", "="},
      {"array", "list_directory", Wire().raw("93 a3 73 72 63 00 32"),
       "invalid type: sequence, expected struct variant WorkspaceRequest::ListDirectory", "="},
      {"empty map", "list_directory", Wire().map(0), "missing field `path`", "="},
      {"limit and path", "list_directory", Wire().map(2).s("limit").u(1).raw(p),
       "missing field `offset`", "="},
      {"path twice, int second", "list_directory", Wire().map(2).raw(p).s("path").u(3),
       "duplicate field `path`", "="},
      {"offset int 8", "list_directory",
       Wire().map(3).raw(p).s("offset").i_as(8, 5).s("limit").u(1), "<ok>", "="},
      {"limit u32 65535", "list_directory",
       Wire().map(3).raw(p).s("offset").u(0).s("limit").u_as(32, 65535), "<ok>", "="},
      {"limit u32 65536", "list_directory",
       Wire().map(3).raw(p).s("offset").u(0).s("limit").u_as(32, 65536),
       "invalid value: integer `65536`, expected u16", "="},
      {"offset -1", "list_directory", Wire().map(1).s("offset").i(-1),
       "invalid value: integer `-1`, expected u16", "="},
      {"offset str", "list_directory", Wire().map(1).s("offset").s("5"),
       "wrong msgpack marker FixStr(1)", "invalid type: string \"5\", expected u16"},
      {"offset map", "list_directory", Wire().map(1).s("offset").map(0),
       "wrong msgpack marker FixMap(0)", "invalid type: map, expected u16"},
      {"offset nil", "list_directory", Wire().map(1).s("offset").nil(),
       "invalid type: unit value, expected u16", "="},
      {"path bin", "list_directory",
       Wire().map(3).s("path").bin({'s', 'r', 'c'}).s("offset").u(0).s("limit").u(0), "<ok>", "="},
      {"path bad str", "list_directory", Wire().map(1).s("path").badstr(), kBadUtf8, kBadBytes},
      {"key u16", "list_directory", Wire().map(1).u_as(16, 0).s("x"), "missing field `offset`",
       "invalid type: integer `0`, expected field identifier"},
      {"search key 2 ignored", "search_files",
       Wire().map(3).u(2).raw("c0").s("query").s("").s("limit").u(0), "<ok>", "="},
      {"search array", "search_files", Wire().arr(2).s("q").u(1),
       "invalid type: sequence, expected struct variant WorkspaceRequest::SearchFiles", "="},
      {"search missing limit", "search_files", Wire().map(1).s("query").s("q"),
       "missing field `limit`", "="},
      {"read key 2 is image_variant", "read_file",
       Wire().map(3).u(0).s("a").u(1).u(1).u(2).s("original"), "<ok>", "="},
      {"read max_bytes 4294967295", "read_file",
       Wire().map(3).raw(p).s("max_bytes").u(4294967295u).s("image_variant").s("thumbnail"), "<ok>",
       "="},
      {"read max_bytes 4294967296", "read_file",
       Wire().map(1).s("max_bytes").u_as(64, 4294967296ull),
       "invalid value: integer `4294967296`, expected u32", "="},
      {"read max_bytes bin", "read_file", Wire().map(1).s("max_bytes").bin({1}),
       "wrong msgpack marker Bin8", "invalid type: byte array, expected u32"},
      {"read variant Thumbnail", "read_file", Wire().map(1).s("image_variant").s("Thumbnail"),
       "unknown variant `Thumbnail`, expected `thumbnail` or `original`", "="},
      {"read variant 2", "read_file", Wire().map(1).s("image_variant").u(2),
       "invalid value: integer `2`, expected variant index 0 <= i < 2",
       "invalid type: integer `2`, expected string or map"},
      {"read variant 1", "read_file",
       Wire().map(3).raw(p).s("max_bytes").u(1).s("image_variant").u(1), "<ok>",
       "invalid type: integer `1`, expected string or map"},
      {"read variant map nil", "read_file",
       Wire()
           .map(3)
           .raw(p)
           .s("max_bytes")
           .u(1)
           .s("image_variant")
           .raw("81 a8 6f 72 69 67 69 6e 61 6c c0"),
       "<ok>", "="},
      {"read variant map {}", "read_file",
       Wire()
           .map(3)
           .raw(p)
           .s("max_bytes")
           .u(1)
           .s("image_variant")
           .raw("81 a8 6f 72 69 67 69 6e 61 6c 80"),
       "wrong msgpack marker FixMap(0)", "<ok>"},
      {"read variant nil", "read_file", Wire().map(1).s("image_variant").nil(),
       "invalid type: unit value, expected variant identifier",
       "invalid type: unit value, expected string or map"},
      {"read missing variant", "read_file", Wire().map(2).raw(p).s("max_bytes").u(1),
       "missing field `image_variant`", "="},
  });
  // Confirms that index 1 means the second member, kOriginal. The parentheses around the inner
  // braces are needed because the macro would otherwise split its arguments at the commas, which
  // braces do not protect.
  EXPECT_EQ(decode(op_first("read_file",
                            Wire().map(3).raw(p).s("max_bytes").u(1).s("image_variant").u(1)))
                .value(),
            WorkspaceRequest{(op::ReadFile{"src", 1, ImageVariant::kOriginal})});
  // The keys arrive as 2, 1, 0 with the values 1, 2 and "src". The result must be offset 2 and
  // limit 1, so swapping the two indices would be noticed although both fields have the same type.
  EXPECT_EQ(
      decode(op_first("list_directory", Wire().map(3).u(2).u(1).u(1).u(2).u(0).s("src"))).value(),
      WorkspaceRequest{(op::ListDirectory{"src", 2, 1})});
  // Shows that a signed encoding of a positive number keeps its value through the buffer, the
  // counterpart to the key rule that refuses signed integers.
  EXPECT_EQ(decode(args_first("list_directory",
                              Wire().map(3).raw(p).s("offset").i_as(8, 5).s("limit").u(1)))
                .value(),
            WorkspaceRequest{(op::ListDirectory{"src", 5, 1})});
}

// These two records hold an optional cursor between required fields, which makes them the place to
// test how an absent, nil or repeated optional is treated.
TEST(WorkspaceRequestArgs, DiffAndCommitDetail) {
  // The smallest valid diff target, so the rows here can vary the cursor and max_bytes without the
  // target adding failures of its own.
  const Bytes staged = Wire().map(1).s("kind").s("staged");
  const std::string t = to_hex(Wire().s("target").raw(to_hex(staged)));
  const std::string d = "struct variant WorkspaceRequest::GitDiff";
  // The cursor is skipped when missing fields are looked for: a record with cursor and target
  // reports max_bytes, and one without a cursor is valid. Nil still counts as an occurrence, so a
  // second cursor is a duplicate. The cursor is text, and an integer is refused although the
  // example cursor looks like a number.
  run_args_rows({
      {"no cursor key", "git_diff", Wire().map(2).raw(t).s("max_bytes").u(1), "<ok>", "="},
      {"by index", "git_diff", Wire().map(3).u(2).u(1).u(1).s("c").u(0).raw(to_hex(staged)), "<ok>",
       "="},
      {"cursor twice, nil first", "git_diff",
       Wire().map(3).raw(t).s("cursor").nil().s("cursor").s("x"), "duplicate field `cursor`", "="},
      {"empty map", "git_diff", Wire().map(0), "missing field `target`", "="},
      {"cursor and target only", "git_diff", Wire().map(2).s("cursor").s("1").raw(t),
       "missing field `max_bytes`", "="},
      {"cursor int", "git_diff", Wire().map(1).s("cursor").u(1),
       "invalid type: integer `1`, expected a string", "="},
      {"cursor bad str", "git_diff", Wire().map(1).s("cursor").badstr(), kBadUtf8, kBadBytes},
      {"cursor bin", "git_diff", Wire().map(3).raw(t).s("cursor").bin({'4'}).s("max_bytes").u(1),
       "<ok>", "="},
      {"max_bytes str", "git_diff", Wire().map(1).s("max_bytes").s("100"),
       "wrong msgpack marker FixStr(3)", "invalid type: string \"100\", expected u32"},
      {"max_bytes -1", "git_diff", Wire().map(1).s("max_bytes").i(-1),
       "invalid value: integer `-1`, expected u32", "="},
      {"array", "git_diff", Wire().arr(0), "invalid type: sequence, expected " + d, "="},
      {"detail array", "git_commit_detail", Wire().raw("93 a7 39 66 63 65 62 30 32 c0 64"),
       "invalid type: sequence, expected struct variant WorkspaceRequest::GitCommitDetail", "="},
      {"detail empty", "git_commit_detail", Wire().map(0), "missing field `oid`", "="},
      {"detail oid nil", "git_commit_detail", Wire().map(1).s("oid").nil(),
       "invalid type: unit value, expected a string", "="},
      {"detail oid bad str", "git_commit_detail", Wire().map(1).s("oid").badstr(), kBadUtf8,
       kBadBytes},
      {"detail key u16", "git_commit_detail",
       Wire().map(3).s("oid").s("a").u_as(16, 2).u(1).s("cursor").nil(), "<ok>",
       "invalid type: integer `2`, expected field identifier"},
  });
}

// The target as the only field of a git_diff record, then max_bytes.
std::string target_outcome(const Bytes& target_value, bool buffered) {
  // Adding max_bytes completes the record, as the cursor may be left out. The outcome then depends
  // on the target alone: a good one gives "<ok>" instead of an error about another missing field.
  const Bytes args = Wire().map(2).s("target").raw(to_hex(target_value)).s("max_bytes").u(1);
  return buffered ? buffered_outcome("git_diff", args) : stream_outcome("git_diff", args);
}

// Returns the decoded target for comparison, which the outcome string can't offer. If decoding
// fails, the failure is recorded and a default target is returned instead of dereferencing an
// empty result, so the remaining checks still run.
GitDiffTarget decoded_target(const Bytes& target_value, bool buffered) {
  const Bytes args = Wire().map(2).s("target").raw(to_hex(target_value)).s("max_bytes").u(1);
  auto got = decode(buffered ? args_first("git_diff", args) : op_first("git_diff", args));
  EXPECT_TRUE(got) << outcome(got);
  return got ? std::get<op::GitDiff>(*got).target : GitDiffTarget{};
}

// The target carries its tag inside the same map as its fields, so fields may come before the kind
// that gives them meaning. They follow the rules of buffered values on both paths: invalid text in
// the path field gives kBadBytes even with the operation first, and a u16 index key is refused in
// both orders.
TEST(WorkspaceRequestArgs, DiffTargetForms) {
  const std::string kinds = "one of `working_tree`, `staged`, `path`, `commit`";
  const std::string whole = "internally tagged enum GitDiffTarget";
  // A local type, since the operation is the same throughout and the value under test is the
  // target rather than a whole argument record.
  struct TargetRow {
    const char* what;
    Bytes value;
    std::string stream;
    std::string buffered;  // "=" for the same
  };
  // The kind itself can still be read directly, so its u16 form and its invalid text differ
  // between the paths. In an array the first element is the kind and the rest are the fields in
  // order, and the lengths in messages leave the kind out: [path, src] is "length 1" where 2 are
  // needed. Extra map keys are ignored, even for staged, but extra array elements are errors.
  // Unlike the operation, the kind may not be given as a one-entry map.
  const std::vector<TargetRow> rows = {
      {"bare text", Wire().s("staged"), "invalid type: string \"staged\", expected " + whole, "="},
      {"nil", Wire().nil(), "invalid type: unit value, expected " + whole, "="},
      {"bin", Wire().bin({1}), "invalid type: byte array, expected " + whole, "="},
      {"ext", Wire().raw("d4 01 00"), "invalid type: newtype struct, expected " + whole, "="},
      {"staged with extra", Wire().map(2).s("kind").s("staged").s("path").s("x"), "<ok>", "="},
      {"tag last", Wire().map(3).s("path").s("a").s("staged").b(true).s("kind").s("path"), "<ok>",
       "="},
      {"Path", Wire().map(1).s("kind").s("Path"), "unknown variant `Path`, expected " + kinds, "="},
      {"kind 3 with oid", Wire().map(2).s("kind").u(3).s("oid").s("abc"), "<ok>", "="},
      {"kind 4", Wire().map(1).s("kind").u(4),
       "invalid value: integer `4`, expected variant index 0 <= i < 4", "="},
      {"kind 3 as u16", Wire().map(2).s("kind").u_as(16, 3).s("oid").s("abc"), "<ok>",
       "invalid type: integer `3`, expected variant identifier"},
      {"kind 0 as int 8", Wire().map(1).s("kind").i_as(8, 0),
       "invalid type: integer `0`, expected variant identifier", "="},
      {"kind bad str", Wire().map(1).s("kind").badstr(), kBadUtf8,
       "unknown variant `\xef\xbf\xbd`, expected " + kinds},
      {"kind map to nil", Wire().map(1).s("kind").map(1).s("staged").nil(),
       "invalid type: map, expected variant identifier", "="},
      {"kind twice, equal", Wire().map(2).s("kind").s("staged").s("kind").s("staged"),
       "duplicate field `kind`", "="},
      {"no kind", Wire().map(1).s("path").s("a"), "missing field `kind`", "="},
      {"first kind bad", Wire().map(2).s("kind").s("x").s("kind").s("staged"),
       "unknown variant `x`, expected " + kinds, "="},
      {"empty array", Wire().arr(0), "missing field `kind`", "="},
      {"[commit, abc]", Wire().arr(2).s("commit").s("abc"), "<ok>", "="},
      {"[path, src, true]", Wire().arr(3).s("path").s("src").b(true), "<ok>", "="},
      {"[working_tree]", Wire().arr(1).s("working_tree"), "<ok>", "="},
      {"[staged, 1]", Wire().arr(2).s("staged").u(1),
       "invalid length 1, expected 0 elements in sequence", "="},
      {"[path, src]", Wire().arr(2).s("path").s("src"),
       "invalid length 1, expected struct variant GitDiffTarget::Path with 2 elements", "="},
      {"[path]", Wire().arr(1).s("path"),
       "invalid length 0, expected struct variant GitDiffTarget::Path with 2 elements", "="},
      {"[path, a, true, x]", Wire().arr(4).s("path").s("a").b(true).s("x"),
       "invalid length 3, expected 2 elements in sequence", "="},
      {"[commit]", Wire().arr(1).s("commit"),
       "invalid length 0, expected struct variant GitDiffTarget::Commit with 1 element", "="},
      {"[commit, a, b]", Wire().arr(3).s("commit").s("a").s("b"),
       "invalid length 2, expected 1 element in sequence", "="},
      {"staged 1", Wire().map(3).s("kind").s("path").s("path").s("a").s("staged").u(1),
       "invalid type: integer `1`, expected a boolean", "="},
      {"staged str", Wire().map(3).s("kind").s("path").s("path").s("a").s("staged").s("true"),
       "invalid type: string \"true\", expected a boolean", "="},
      {"path missing", Wire().map(1).s("kind").s("path"), "missing field `path`", "="},
      {"staged missing", Wire().map(2).s("kind").s("path").s("path").s("a"),
       "missing field `staged`", "="},
      {"path by index", Wire().map(3).s("kind").s("path").u(0).s("a").u(1).b(false), "<ok>", "="},
      {"path key u16", Wire().map(3).s("kind").s("path").u(0).s("a").u_as(16, 1).b(false),
       "invalid type: integer `1`, expected field identifier", "="},
      {"path bad str", Wire().map(3).s("kind").s("path").s("path").badstr().s("staged").b(false),
       kBadBytes, "="},
      {"oid twice", Wire().map(3).s("kind").s("commit").s("oid").s("a").s("oid").s("b"),
       "duplicate field `oid`", "="},
      {"oid empty", Wire().map(2).s("kind").s("commit").s("oid").s(""), "<ok>", "="},
      {"working_tree, array rest dropped",
       Wire().map(2).s("kind").s("working_tree").s("x").arr(2).u(1).u(2), "<ok>", "="},
  };
  // The row values are wrapped into a git_diff record by the helper, so the two orders here are
  // those of the outer record, not of the keys within the target.
  for (const TargetRow& row : rows) {
    EXPECT_EQ(target_outcome(row.value, false), row.stream) << row.what << " (op first)";
    EXPECT_EQ(target_outcome(row.value, true), row.buffered == "=" ? row.stream : row.buffered)
        << row.what << " (args first)";
  }
  // "<ok>" doesn't reveal which alternative was built or whether a field was lost, so the forms
  // that are easiest to confuse are compared by value on both paths.
  for (bool buffered : {false, true}) {
    // The path entry must not turn this into a path target: the kind decides, and the surplus
    // field is dropped.
    EXPECT_EQ(decoded_target(Wire().map(2).s("kind").s("staged").s("path").s("x"), buffered),
              GitDiffTarget{target::Staged{}});
    // Both fields precede the kind here, so this fails if fields seen before the tag were
    // discarded rather than kept.
    EXPECT_EQ(decoded_target(Wire().map(3).s("path").s("a").s("staged").b(true).s("kind").s("path"),
                             buffered),
              GitDiffTarget{(target::Path{"a", true})});
    // Kind indices count from 0 in the order of the names in the error text, which makes 3 the
    // commit target.
    EXPECT_EQ(decoded_target(Wire().map(2).s("kind").u(3).s("oid").s("abc"), buffered),
              GitDiffTarget{target::Commit{"abc"}});
    EXPECT_EQ(decoded_target(Wire().map(3).s("kind").s("path").u(0).s("a").u(1).b(false), buffered),
              GitDiffTarget{(target::Path{"a", false})});
    // Positional form: after the kind, the first element is the path and the second the staged
    // flag.
    EXPECT_EQ(decoded_target(Wire().arr(3).s("path").s("src").b(true), buffered),
              GitDiffTarget{(target::Path{"src", true})});
    EXPECT_EQ(decoded_target(Wire().arr(1).s("working_tree"), buffered),
              GitDiffTarget{target::WorkingTree{}});
  }
}

// Groups the text-heavy history record with the three operations that take a list of paths and
// with the patch operation, whose two flags test the boolean rules.
TEST(WorkspaceRequestArgs, HistoryAndIndex) {
  // Three pairs with empty text, which counts as present. Rows that splice this in announce three
  // entries plus their own in the map header, so four when a limit is added.
  const std::string e = to_hex(Wire().s("query").s("").s("author").s("").s("reference").s(""));
  // A path list has to be a real sequence: one bare text is not promoted to a list, and binary is
  // refused, even empty. A list with no elements is valid at this level. Flags take booleans and
  // nothing else, so 1 and nil fail. The history fields have the indices 0 to 4 with cursor at 3,
  // which is why the row by index jumps from 2 to 4. The bytes c3 28 are invalid UTF-8, as c3
  // needs a continuation byte and 28 is not one.
  run_args_rows({
      {"no cursor key", "git_history", Wire().map(4).raw(e).s("limit").u(20), "<ok>", "="},
      {"cursor empty", "git_history", Wire().map(5).raw(e).s("cursor").s("").s("limit").u(20),
       "<ok>", "="},
      {"missing limit", "git_history", Wire().map(3).raw(e), "missing field `limit`", "="},
      {"missing author and limit", "git_history", Wire().map(1).s("query").s(""),
       "missing field `author`", "="},
      {"empty", "git_history", Wire().map(0), "missing field `query`", "="},
      {"limit 65535", "git_history", Wire().map(4).raw(e).s("limit").u(65535), "<ok>", "="},
      {"limit 65536", "git_history", Wire().map(1).s("limit").u_as(32, 65536),
       "invalid value: integer `65536`, expected u16", "="},
      {"limit int 8", "git_history", Wire().map(4).raw(e).s("limit").raw("d0 05"), "<ok>", "="},
      {"limit 1.5", "git_history", Wire().map(1).s("limit").raw("cb 3f f8 00 00 00 00 00 00"),
       "invalid type: floating point `1.5`, expected u16", "="},
      {"limit str", "git_history", Wire().map(1).s("limit").s("20"),
       "wrong msgpack marker FixStr(2)", "invalid type: string \"20\", expected u16"},
      {"by index", "git_history", Wire().map(4).u(0).s("").u(1).s("").u(2).s("").u(4).u(20), "<ok>",
       "="},
      {"by index, key 4 u16", "git_history",
       Wire().map(4).u(0).s("").u(1).s("").u(2).s("").raw("cd 00 04").u(20), "<ok>",
       "invalid type: integer `4`, expected field identifier"},
      {"extra keys", "git_history", Wire().map(6).raw(e).u(7).nil().s("page").u(1).s("limit").u(1),
       "<ok>", "="},
      {"array", "git_history", Wire().arr(5).s("").s("").s("").nil().u(1),
       "invalid type: sequence, expected struct variant WorkspaceRequest::GitHistory", "="},
      {"stage empty paths", "git_stage", Wire().map(1).s("paths").arr(0), "<ok>", "="},
      {"unstage single text", "git_unstage", Wire().map(1).s("paths").s("a"),
       "invalid type: string \"a\", expected a sequence", "="},
      {"unstage nil", "git_unstage", Wire().map(1).s("paths").nil(),
       "invalid type: unit value, expected a sequence", "="},
      {"unstage bin", "git_unstage", Wire().map(1).s("paths").bin({}),
       "invalid type: byte array, expected a sequence", "="},
      {"unstage text and 3", "git_unstage", Wire().map(1).s("paths").arr(2).s("a").u(3),
       "invalid type: integer `3`, expected a string", "="},
      {"paths element bad str", "git_stage", Wire().map(1).s("paths").arr(1).badstr(), kBadUtf8,
       kBadBytes},
      {"discard empty", "git_discard", Wire().map(0), "missing field `paths`", "="},
      {"discard key 1 only", "git_discard", Wire().map(1).u(1).arr(1).s("a"),
       "missing field `paths`", "="},
      {"discard paths twice", "git_discard", Wire().map(2).s("paths").arr(0).s("paths").raw("c1"),
       "duplicate field `paths`", "wrong msgpack marker Reserved"},
      {"discard array", "git_discard", Wire().arr(1).s("a"),
       "invalid type: sequence, expected struct variant WorkspaceRequest::GitDiscard", "="},
      {"Paths", "git_stage", Wire().map(1).s("Paths").arr(0), "missing field `paths`", "="},
      {"patch only", "git_apply_patch", Wire().map(1).s("patch").s("p"), "missing field `reverse`",
       "="},
      {"patch and reverse", "git_apply_patch", Wire().map(2).s("patch").s("p").s("reverse").b(true),
       "missing field `cached`", "="},
      {"reverse 1", "git_apply_patch", Wire().map(1).s("reverse").u(1),
       "invalid type: integer `1`, expected a boolean", "="},
      {"cached nil", "git_apply_patch", Wire().map(1).s("cached").nil(),
       "invalid type: unit value, expected a boolean", "="},
      {"cached str", "git_apply_patch", Wire().map(1).s("cached").s("true"),
       "wrong msgpack marker FixStr(4)", "invalid type: string \"true\", expected a boolean"},
      {"patch bin", "git_apply_patch",
       Wire().map(3).s("patch").bin({'-', '-'}).s("reverse").b(false).s("cached").b(false), "<ok>",
       "="},
      {"patch bad bin", "git_apply_patch", Wire().map(1).s("patch").bin({0xc3, 0x28}), kBadBytes,
       "="},
  });
  // The three records have the same shape but are separate types, so each must be shown to fill
  // its own list. The text "b/c" checks that a separator within a path is left alone.
  for (auto name : {"git_stage", "git_unstage", "git_discard"}) {
    const Bytes args = Wire().map(1).s("paths").arr(2).s("a").s("b/c");
    auto got = decode(op_first(name, args)).value();
    // Visiting avoids naming the three types. The generic callback is compiled for each
    // alternative of the request, so access to the list has to be guarded at compile time.
    std::visit(
        [](const auto& v) {
          // The requirement holds for alternatives that have a paths member; for the others the
          // branch is discarded, and without it the callback would not compile.
          if constexpr (requires { v.paths; }) {
            EXPECT_EQ(v.paths, (std::vector<std::string>{"a", "b/c"}));
          }
        },
        got);
    // The value from the direct path has already been checked, so equality is enough to prove the
    // buffered one.
    EXPECT_EQ(decode(args_first(name, args)).value(), got);
  }
  // An empty cursor that was sent must come back as an optional holding "", distinct from no
  // cursor. The fourth initializer is therefore an empty text and not nullopt.
  EXPECT_EQ(decode(op_first("git_history", Wire().map(5).raw(e).s("cursor").s("").s("limit").u(20)))
                .value(),
            WorkspaceRequest{(op::GitHistory{"", "", "", "", 20})});
  // The counterpart: nil gives an empty optional, tested here on the buffered path. Treating the
  // two alike would lose a difference that the encoding keeps.
  EXPECT_EQ(
      decode(args_first("git_history", Wire().map(5).raw(e).s("cursor").nil().s("limit").u(20)))
          .value(),
      WorkspaceRequest{(op::GitHistory{"", "", "", std::nullopt, 20})});
}

// Small records with text fields and one flag. They mainly show which fields are required and that
// names of neighbouring records, such as "track" for a checkout, are not picked up.
TEST(WorkspaceRequestArgs, BranchAndTag) {
  // Empty text and a missing field are different things: start_point may be "" but has to be
  // present, and nil is a type error. The target of a tag is a plain required field here. An index
  // belongs to its own record, so key 1 means nothing to the one-field checkout and is skipped,
  // after which reference is reported missing.
  run_args_rows({
      {"empty start point", "git_create_branch",
       Wire().map(2).s("name").s("b").s("start_point").s(""), "<ok>", "="},
      {"no start point", "git_create_branch", Wire().map(1).s("name").s("b"),
       "missing field `start_point`", "="},
      {"start point nil", "git_create_branch", Wire().map(1).s("start_point").nil(),
       "invalid type: unit value, expected a string", "="},
      {"empty create_branch", "git_create_branch", Wire().map(0), "missing field `name`", "="},
      {"empty delete_branch", "git_delete_branch", Wire().map(0), "missing field `name`", "="},
      {"empty create_tag", "git_create_tag", Wire().map(0), "missing field `name`", "="},
      {"create_tag missing target", "git_create_tag", Wire().map(1).s("name").s("v1"),
       "missing field `target`", "="},
      {"checkout {0: text}", "git_checkout", Wire().map(1).u(0).s("main"), "<ok>", "="},
      {"checkout {1: text}", "git_checkout", Wire().map(1).u(1).s("main"),
       "missing field `reference`", "="},
      {"checkout track extra", "git_checkout",
       Wire().map(2).s("reference").s("m").s("track").b(true), "<ok>", "="},
      {"checkout array", "git_checkout", Wire().arr(1).s("main"),
       "invalid type: sequence, expected struct variant WorkspaceRequest::GitCheckout", "="},
      {"force 1", "git_delete_branch", Wire().map(1).s("force").u(1),
       "invalid type: integer `1`, expected a boolean", "="},
      {"force str", "git_delete_branch", Wire().map(1).s("force").s("yes"),
       "wrong msgpack marker FixStr(3)", "invalid type: string \"yes\", expected a boolean"},
      {"rename name twice", "git_rename_branch", Wire().map(2).s("name").s("a").s("name").s("a"),
       "duplicate field `name`", "="},
      {"rename bad bin", "git_rename_branch", Wire().map(1).s("name").bin({0xff}), kBadBytes, "="},
  });
}

// Brings together the records whose content is mostly an enumeration. Full coverage of the
// enumeration forms is left to a separate table; here it is about how they behave next to other
// fields.
TEST(WorkspaceRequestArgs, RemoteCommitActionReset) {
  // Names must match exactly, so "Fetch" and "cherry-pick" with a hyphen are unknown. A bare index
  // out of range gets the range error when read directly, but after buffering integers are refused
  // before their value is considered. Field order differs between the records: an empty git_reset
  // misses oid first, an empty git_commit_action misses kind.
  run_args_rows({
      {"Fetch", "git_remote", Wire().map(1).s("kind").s("Fetch"),
       "unknown variant `Fetch`, expected one of `fetch`, `pull`, `push`", "="},
      {"cherry-pick", "git_commit_action", Wire().map(2).s("kind").s("cherry-pick").s("oid").s("a"),
       "unknown variant `cherry-pick`, expected `revert` or `cherry_pick`", "="},
      {"mode 3", "git_reset", Wire().map(1).s("mode").u(3),
       "invalid value: integer `3`, expected variant index 0 <= i < 3",
       "invalid type: integer `3`, expected string or map"},
      {"action kind 2", "git_commit_action", Wire().map(1).s("kind").u(2),
       "invalid value: integer `2`, expected variant index 0 <= i < 2",
       "invalid type: integer `2`, expected string or map"},
      {"mode int 8", "git_reset", Wire().map(1).s("mode").i_as(8, 1),
       "invalid type: integer `1`, expected variant identifier",
       "invalid type: integer `1`, expected string or map"},
      {"reset by index", "git_reset", Wire().map(2).u(0).s("a").u(1).s("soft"), "<ok>", "="},
      {"reset key 2 and force skipped", "git_reset",
       Wire().map(4).u(2).arr(1).nil().s("force").b(true).s("oid").s("a").s("mode").s("soft"),
       "<ok>", "="},
      {"remote second key 1", "git_remote", Wire().map(2).s("kind").s("pull").u(1).s("x"), "<ok>",
       "="},
      {"reset empty", "git_reset", Wire().map(0), "missing field `oid`", "="},
      {"reset mode only", "git_reset", Wire().map(1).s("mode").s("soft"), "missing field `oid`",
       "="},
      {"reset oid only", "git_reset", Wire().map(1).s("oid").s("a"), "missing field `mode`", "="},
      {"action empty", "git_commit_action", Wire().map(0), "missing field `kind`", "="},
      {"remote kind twice", "git_remote", Wire().map(2).s("kind").s("push").s("kind").raw("c1"),
       "duplicate field `kind`", "wrong msgpack marker Reserved"},
      {"remote kind twice, equal", "git_remote",
       Wire().map(2).s("kind").s("push").s("kind").s("push"), "duplicate field `kind`", "="},
      {"remote [push]", "git_remote", Wire().arr(1).s("push"),
       "invalid type: sequence, expected struct variant WorkspaceRequest::GitRemote", "="},
      {"remote []", "git_remote", Wire().arr(0),
       "invalid type: sequence, expected struct variant WorkspaceRequest::GitRemote", "="},
      {"oid empty", "git_reset", Wire().map(2).s("oid").s("").s("mode").s("hard"), "<ok>", "="},
      {"oid nil", "git_reset", Wire().map(1).s("oid").nil(),
       "invalid type: unit value, expected a string", "="},
  });
}

// The shell records add what the others lack: a 64-bit sequence number and a byte vector, which
// can be sent either as binary or as an array of small integers.
TEST(WorkspaceRequestArgs, Shell) {
  // Binary for the bytes field works when read directly but is refused after buffering, where a
  // sequence is demanded; an array of integers works on both. Elements must fit a u8, so 256
  // fails, and nil is not taken as 0. The input 92 68 cd 01 00 holds 104 and then 256, which shows
  // that the elements after the first are checked too. A field given once by index and once by
  // name counts as a duplicate.
  run_args_rows({
      {"reordered", "shell_create", Wire().map(2).s("rows").u(24).s("cols").u(80), "<ok>", "="},
      {"by index, extra", "shell_create", Wire().map(3).u(1).u(24).s("x").map(0).u(0).u(80), "<ok>",
       "="},
      {"cols int 8", "shell_create", Wire().map(2).s("cols").i_as(8, 5).s("rows").u(1), "<ok>",
       "="},
      {"cols u16 65535", "shell_create", Wire().map(2).s("cols").u_as(16, 65535).s("rows").u(1),
       "<ok>", "="},
      {"cols u32 65536", "shell_create", Wire().map(1).s("cols").u_as(32, 65536),
       "invalid value: integer `65536`, expected u16", "="},
      {"cols -1", "shell_create", Wire().map(1).s("cols").raw("ff"),
       "invalid value: integer `-1`, expected u16", "="},
      {"rows nil", "shell_create", Wire().map(1).s("rows").nil(),
       "invalid type: unit value, expected u16", "="},
      {"rows text", "shell_create", Wire().map(1).s("rows").raw("a2 32 34"),
       "wrong msgpack marker FixStr(2)", "invalid type: string \"24\", expected u16"},
      {"array", "shell_create", Wire().raw("92 50 18"),
       "invalid type: sequence, expected struct variant WorkspaceRequest::ShellCreate", "="},
      {"close nil", "shell_close", Wire().nil(),
       "invalid type: unit value, expected struct variant WorkspaceRequest::ShellClose", "="},
      {"close empty", "shell_close", Wire().map(0), "missing field `shell_id`", "="},
      {"close key 3 ignored", "shell_close", Wire().map(2).u(3).s("x").s("shell_id").s("s"), "<ok>",
       "="},
      {"close 0 then name", "shell_close", Wire().map(2).u(0).s("a").s("shell_id").s("a"),
       "duplicate field `shell_id`", "="},
      {"input id and bytes", "shell_input", Wire().map(2).s("shell_id").s("s").s("bytes").arr(0),
       "missing field `input_seq`", "="},
      {"input bytes only", "shell_input", Wire().map(1).s("bytes").arr(0),
       "missing field `shell_id`", "="},
      {"resize cols twice", "shell_resize", Wire().map(2).s("cols").u(1).s("cols").u(1),
       "duplicate field `cols`", "="},
      {"snapshot key 1", "shell_snapshot", Wire().map(2).s("shell_id").s("s").u(1).u(9), "<ok>",
       "="},
      {"snapshot key 2 and blank ignored", "shell_snapshot",
       Wire().map(3).s("shell_id").s("s").u(2).u(9).s("after_output_seq ").u(1),
       "missing field `after_output_seq`", "="},
      {"bytes bin", "shell_input",
       Wire().map(3).s("shell_id").s("s").s("input_seq").u(1).s("bytes").bin({1, 2, 3}), "<ok>",
       "invalid type: byte array, expected a sequence"},
      {"bytes array", "shell_input",
       Wire().map(3).s("shell_id").s("s").s("input_seq").u(1).s("bytes").arr(3).u(1).u(2).u(3),
       "<ok>", "="},
      {"bytes 256", "shell_input", Wire().map(1).s("bytes").raw("92 68 cd 01 00"),
       "invalid value: integer `256`, expected u8", "="},
      {"bytes nil element", "shell_input", Wire().map(1).s("bytes").arr(1).nil(),
       "invalid type: unit value, expected u8", "="},
      {"bytes str element", "shell_input", Wire().map(1).s("bytes").arr(1).s("a"),
       "wrong msgpack marker FixStr(1)", "invalid type: string \"a\", expected u8"},
      {"bytes text", "shell_input", Wire().map(1).s("bytes").raw("a2 68 69"),
       "invalid type: string \"hi\", expected a sequence", "="},
      {"bytes bad str", "shell_input", Wire().map(1).s("bytes").badstr(), kBadUtf8,
       "invalid type: byte array, expected a sequence"},
      {"bytes map", "shell_input", Wire().map(1).s("bytes").map(0),
       "invalid type: map, expected a sequence", "="},
      {"input_seq max", "shell_input",
       Wire()
           .map(3)
           .s("shell_id")
           .s("s")
           .s("input_seq")
           .raw("cf ff ff ff ff ff ff ff ff")
           .s("bytes")
           .arr(0),
       "<ok>", "="},
      {"input_seq -1 int 64", "shell_input", Wire().map(1).s("input_seq").i_as(64, -1),
       "invalid value: integer `-1`, expected u64", "="},
      {"input_seq bin", "shell_input", Wire().map(1).s("input_seq").bin({1}),
       "wrong msgpack marker Bin8", "invalid type: byte array, expected u64"},
      {"shell_id bin", "shell_close",
       Wire().map(1).s("shell_id").bin({'s', 'h', 'e', 'l', 'l', '-', '1'}), "<ok>", "="},
      {"shell_id bin ff", "shell_close", Wire().map(1).s("shell_id").bin({0xff}), kBadBytes, "="},
      {"shell_id bad str", "shell_close", Wire().map(1).s("shell_id").badstr(), kBadUtf8,
       kBadBytes},
  });
  // An empty byte vector is written as 90 and read back on both paths.
  const WorkspaceRequest empty_input = op::ShellInput{"s", 1, {}};
  // Taken from the writer rather than built by hand, since the point is which of the two possible
  // forms the writer chooses for no data.
  const Bytes args = args_bytes(empty_input);
  // The bytes are the last field, so the final byte of the record is their whole value. 90 is an
  // array of length 0; an empty binary would end in c4 00. The array form is what lets an empty
  // input decode on the buffered path, which refuses binary for this field.
  EXPECT_EQ(to_hex(Bytes(args.end() - 1, args.end())), "90");
  EXPECT_EQ(decode(op_first("shell_input", args)).value(), empty_input);
  EXPECT_EQ(decode(args_first("shell_input", args)).value(), empty_input);
}

// One text and two flags, all required. The flags have no default, so leaving one out is an error
// and not taken as false.
TEST(WorkspaceRequestArgs, Commit) {
  const std::string c = "struct variant WorkspaceRequest::GitCommit";
  // The order message, amend, push_after governs both the indices and which missing field is
  // named. Near misses such as "Message" or "push-after" are skipped as unknown keys, so the
  // sender sees a missing field and not an unknown one. A wrong type for a flag reads differently
  // per path: an array gives FixArray(0) directly and "sequence" after buffering.
  run_args_rows({
      {"reordered", "git_commit",
       Wire().map(3).s("push_after").b(false).s("amend").b(false).s("message").s("m"), "<ok>", "="},
      {"by index, extra", "git_commit",
       Wire().map(4).u(3).s("x").u(0).s("m").u(1).b(true).u(2).b(false), "<ok>", "="},
      {"empty", "git_commit", Wire().map(0), "missing field `message`", "="},
      {"message only", "git_commit", Wire().map(1).s("message").s("m"), "missing field `amend`",
       "="},
      {"message and amend", "git_commit", Wire().map(2).s("message").s("m").s("amend").b(true),
       "missing field `push_after`", "="},
      {"amend and push only", "git_commit",
       Wire().map(2).s("amend").b(true).s("push_after").b(true), "missing field `message`", "="},
      {"Message, push-after", "git_commit",
       Wire().map(3).s("Message").s("m").s("amend").b(true).s("push-after").b(true),
       "missing field `message`", "="},
      {"amend twice", "git_commit", Wire().map(2).s("amend").b(true).s("amend").b(true),
       "duplicate field `amend`", "="},
      {"amend 1", "git_commit", Wire().map(1).s("amend").u(1),
       "invalid type: integer `1`, expected a boolean", "="},
      {"push nil", "git_commit", Wire().map(1).s("push_after").nil(),
       "invalid type: unit value, expected a boolean", "="},
      {"push array", "git_commit", Wire().map(1).s("push_after").arr(0),
       "wrong msgpack marker FixArray(0)", "invalid type: sequence, expected a boolean"},
      {"array", "git_commit", Wire().arr(3).s("m").b(false).b(false),
       "invalid type: sequence, expected " + c, "="},
      {"nil", "git_commit", Wire().nil(), "invalid type: unit value, expected " + c, "="},
      {"key u16 1", "git_commit",
       Wire().map(3).s("message").s("").u_as(16, 1).b(true).s("push_after").b(true), "<ok>",
       "invalid type: integer `1`, expected field identifier"},
      {"message bad str", "git_commit", Wire().map(1).s("message").badstr(), kBadUtf8, kBadBytes},
  });
  // The text has 3 << 20 = 3145728 bytes, far beyond the 65535 that a 16-bit length can express,
  // so the 32-bit string header is exercised. Comparing the whole request shows that nothing is
  // cut off.
  const WorkspaceRequest big = op::GitCommit{std::string(3 << 20, 'm'), true, false};
  EXPECT_EQ(decode(op_first("git_commit", args_bytes(big))).value(), big);
}

// ---- Enumerations without data: the forms table, for the four enumerations on both paths ----

struct EnumCase {
  std::string_view op;
  // The field under test. The helper writes it last, after the prefix, so the remaining fields are
  // already in place when its value is read.
  std::string_view field;
  // Key and value pairs without a map header. It is empty for git_remote, which has no other
  // field.
  std::string prefix;  // the record's other fields, as hex
  // Has to include the enumeration itself: the map header is built from this number, and a wrong
  // count would leave the record incomplete or end it early.
  std::size_t fields;  // the record's field count
  std::string_view name;
  // Each case uses a member with index 1. Index 0 could pass by accident if a value that was
  // ignored left the field at its first member.
  std::uint64_t index;  // the index of `name`
  // Doubles as the first index out of range. For two members the message reads "integer `2`,
  // expected variant index 0 <= i < 2".
  std::size_t members;
};

TEST(WorkspaceRequestArgs, EnumerationForms) {
  // The names are second members throughout, and the member counts must follow the enumerations: a
  // new member shifts the first invalid index and the expected range text.
  const std::vector<EnumCase> cases = {
      {"read_file", "image_variant", to_hex(Wire().s("path").s("p").s("max_bytes").u(1)), 3,
       "original", 1, 2},
      {"git_remote", "kind", "", 1, "pull", 1, 3},
      {"git_commit_action", "kind", to_hex(Wire().s("oid").s("a")), 2, "cherry_pick", 1, 2},
      {"git_reset", "mode", to_hex(Wire().s("oid").s("a")), 2, "mixed", 1, 3},
  };
  for (const EnumCase& c : cases) {
    // Builds a complete record, so an accepted form ends in "<ok>" rather than in a missing field.
    // The closing bytes() makes the lambda return the encoded bytes and not the builder.
    auto args = [&](const Bytes& value) {
      return Wire().map(c.fields).raw(c.prefix).s(c.field).raw(to_hex(value)).bytes();
    };
    // The same letters sent as binary. As a bare value this is accepted just on the direct path,
    // but as the key of a one-entry map it works on both.
    const Bytes name_bin(c.name.begin(), c.name.end());
    const std::string n = std::to_string(c.index);
    // Both outcomes are spelled out for most forms, because this is where the two paths differ
    // most.
    struct Form {
      const char* what;
      Bytes value;
      std::string stream;
      std::string buffered;
    };
    // Read directly, a bare value may be a name, a binary name or an index; after buffering just a
    // name or a one-entry map. Within that map an index is accepted on both paths, except as u16
    // after buffering. The map's value must be nil on the direct path, while the buffered one also
    // takes {}. The direct path reports a wrong number of entries with an "array" text that shows
    // the count found, so {} reads "expected 0" and two entries "expected 2".
    const std::vector<Form> forms = {
        {"str name", Wire().s(c.name), "<ok>", "<ok>"},
        {"bin name", Wire().bin(name_bin), "<ok>",
         "invalid type: byte array, expected string or map"},
        {"index fixint", Wire().u(c.index), "<ok>",
         "invalid type: integer `" + n + "`, expected string or map"},
        {"index u32", Wire().u_as(32, c.index), "<ok>",
         "invalid type: integer `" + n + "`, expected string or map"},
        {"{name: nil}", Wire().map(1).s(c.name).nil(), "<ok>", "<ok>"},
        {"{bin name: nil}", Wire().map(1).bin(name_bin).nil(), "<ok>", "<ok>"},
        {"{index: nil}", Wire().map(1).u(c.index).nil(), "<ok>", "<ok>"},
        {"{u8 index: nil}", Wire().map(1).u_as(8, c.index).nil(), "<ok>", "<ok>"},
        {"{u64 index: nil}", Wire().map(1).u_as(64, c.index).nil(), "<ok>", "<ok>"},
        {"{u16 index: nil}", Wire().map(1).u_as(16, c.index).nil(), "<ok>",
         "invalid type: integer `" + n + "`, expected variant identifier"},
        {"{name: {}}", Wire().map(1).s(c.name).map(0), "wrong msgpack marker FixMap(0)", "<ok>"},
        {"{name: 0}", Wire().map(1).s(c.name).u(0), "wrong msgpack marker FixPos(0)",
         "invalid type: integer `0`, expected unit"},
        {"{name: true}", Wire().map(1).s(c.name).b(true), "wrong msgpack marker True",
         "invalid type: boolean `true`, expected unit"},
        {"{}", Wire().map(0), "array had incorrect length, expected 0",
         "invalid value: map, expected map with a single key"},
        {"two entries", Wire().map(2).s(c.name).nil().s(c.name).nil(),
         "array had incorrect length, expected 2",
         "invalid value: map, expected map with a single key"},
        {"nil", Wire().nil(), "invalid type: unit value, expected variant identifier",
         "invalid type: unit value, expected string or map"},
        {"bool", Wire().b(false), "invalid type: boolean `false`, expected variant identifier",
         "invalid type: boolean `false`, expected string or map"},
        {"float", Wire().raw("ca 3f 80 00 00"),
         "invalid type: floating point `1.0`, expected variant identifier",
         "invalid type: floating point `1.0`, expected string or map"},
        {"array", Wire().arr(1).s(c.name), "invalid type: sequence, expected variant identifier",
         "invalid type: sequence, expected string or map"},
        {"bad str", Wire().badstr(), kBadUtf8, "invalid type: byte array, expected string or map"},
        {"index out of range", Wire().u(c.members),
         "invalid value: integer `" + std::to_string(c.members) +
             "`, expected variant index 0 <= i < " + std::to_string(c.members),
         "invalid type: integer `" + std::to_string(c.members) + "`, expected string or map"},
        {"{out of range: nil}", Wire().map(1).u(c.members).nil(),
         "invalid value: integer `" + std::to_string(c.members) +
             "`, expected variant index 0 <= i < " + std::to_string(c.members),
         "="},
        {"{int 8: nil}", Wire().map(1).i_as(8, 0).nil(),
         "invalid type: integer `0`, expected variant identifier", "="},
        {"{[]: nil}", Wire().map(1).arr(0).nil(),
         "invalid type: sequence, expected variant identifier", "="},
    };
    // With four enumerations and two paths, each form is decoded eight times. The message names
    // operation, field, form and order, as the form alone would be ambiguous.
    for (const Form& f : forms) {
      EXPECT_EQ(stream_outcome(c.op, args(f.value)), f.stream)
          << c.op << " " << c.field << ": " << f.what << " (op first)";
      EXPECT_EQ(buffered_outcome(c.op, args(f.value)), f.buffered == "=" ? f.stream : f.buffered)
          << c.op << " " << c.field << ": " << f.what << " (args first)";
    }
  }
  EXPECT_EQ(identify_git_reset_mode("hard").value(), GitResetMode::kHard);
  // The invalid byte ff appears in the message as ef bf bd, the UTF-8 replacement character, so
  // the error text itself stays valid UTF-8.
  EXPECT_EQ(outcome(identify_git_commit_action_kind("cherry\xff")),
            "unknown variant `cherry\xef\xbf\xbd`, expected `revert` or `cherry_pick`");
  EXPECT_EQ(identify_image_variant("thumbnail").value(), ImageVariant::kThumbnail);
  EXPECT_EQ(identify_git_remote_kind("push").value(), GitRemoteKind::kPush);
  // The lookup takes the operation's index first, since the same name can have different
  // positions: oid is field 1 of operation 22, git_commit_action, but the first field of
  // git_reset. A name that doesn't match, such as "bytes " with a blank, gives an index past the
  // known fields, just as 5 does for the envelope.
  EXPECT_EQ(identify_workspace_request_args_field(22, "oid"), 1u);
  EXPECT_EQ(identify_workspace_request_args_field(26, "bytes "), 3u);
  EXPECT_EQ(identify_workspace_request_args_field(28, "after_output_seq"), 1u);
}

// ---- Round trip of random requests of all 31 operations ----

class RandomRequests {
 public:
  // With a fixed seed a failure can be repeated in the same build. The distributions are not
  // specified bit for bit by the C++ standard, so another standard library may produce different
  // requests from the same seed.
  explicit RandomRequests(unsigned seed) : rng_(seed) {}

  // Picks the alternative first and fills it afterwards, so a caller decides which operation is
  // tested and chance decides just the contents. The index must be below the operation count; a
  // larger one matches nothing and leaves the first alternative in place.
  WorkspaceRequest make(std::size_t index) {
    WorkspaceRequest out = default_at(index);
    // Overload resolution selects the fill() for the alternative currently held, so no table from
    // index to function has to be maintained.
    std::visit([&](auto& v) { fill(v); }, out);
    return out;
  }

 private:
  // Turns a runtime index into a compile-time alternative. The fold expression tests the index
  // against each position in turn and emplaces where they match: for index 2 the comparisons with
  // 0 and 1 do nothing, the one with 2 builds that operation, and the rest do nothing.
  template <std::size_t... I>
  static WorkspaceRequest default_at(std::size_t index, std::index_sequence<I...>) {
    WorkspaceRequest out;
    ((index == I ? (out.emplace<I>(), 0) : 0), ...);
    return out;
  }
  // Supplies the positions 0 to count - 1. The count must not exceed the number of alternatives,
  // or emplace would not compile.
  static WorkspaceRequest default_at(std::size_t index) {
    return default_at(index, std::make_index_sequence<kWorkspaceOperationCount>{});
  }

  // Both ends are included: num(1) is a coin toss and num(3) has four outcomes. The callers'
  // bounds are therefore the highest index or value, not a count.
  std::uint64_t num(std::uint64_t max) {
    return std::uniform_int_distribution<std::uint64_t>(0, max)(rng_);
  }
  // Joins up to three pieces that cover empty text, multi-byte characters, quotes and backslashes.
  // Each piece is valid UTF-8 by itself, so any combination is too; that matters because invalid
  // text would be refused and the round trip would fail.
  std::string text() {
    static constexpr std::string_view kPieces[] = {"", "a", "src/main.rs", "\xe4\xb8\xad",
                                                   "quote\"back\\"};
    std::string out;
    // The number of pieces is drawn once, in the initializer, and counted down. Testing against a
    // fresh draw in the condition would give a different distribution.
    for (std::uint64_t i = num(3); i > 0; --i) out += kPieces[num(std::size(kPieces) - 1)];
    // About one text in ten is replaced by 300 letters. That is more than the 255 an 8-bit length
    // can hold, so the 16-bit string header gets used as well.
    if (num(9) == 0) out = std::string(300, 'y');
    return out;
  }
  // A present value may itself be empty, so runs include both "" and no value and would expose a
  // codec that mixes them up.
  std::optional<std::string> maybe_text() {
    return num(1) ? std::optional<std::string>(text()) : std::nullopt;
  }
  // Gives 0 to 4 entries, so empty lists occur regularly; entries may be empty or repeated, as the
  // decoder makes no demand on either.
  std::vector<std::string> texts() {
    std::vector<std::string> out(num(4));
    for (auto& t : out) t = text();
    return out;
  }
  // Half the draws stay at or below 300. Drawn evenly up to 65535, values small enough for the
  // one- and two-byte encodings would be rare.
  std::uint16_t u16() { return static_cast<std::uint16_t>(num(1) ? num(300) : num(65535)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(num(4294967295u)); }
  // ~0ull is the largest 64-bit value, so numbers beyond the signed range occur; the other half
  // stays small to reach the short encodings.
  std::uint64_t u64() { return num(1) ? num(1000) : num(~0ull); }
  bool flag() { return num(1) == 1; }

  // The fallback for operations without arguments; the non-template overloads below win for their
  // own types. An operation with arguments but no overload of its own also ends up here without a
  // compile error and would be tested with default values alone, so add an overload along with it.
  template <class T>
  void fill(T&) {}  // the operations without arguments
  void fill(op::Cancel& v) { v.target_request_id = text(); }
  // Values in a braced list are evaluated from left to right, so the draws happen in a fixed order
  // and a seed keeps its meaning. The order must be that of the members: offset and limit share a
  // type, and a swap would not be noticed by the compiler.
  void fill(op::ListDirectory& v) { v = {text(), u16(), u16()}; }
  void fill(op::SearchFiles& v) { v = {text(), u16()}; }
  // The bound is the highest member index, here 1 for two members. It has to grow with the
  // enumeration, or a new member is not generated; a larger bound would create values that have no
  // name.
  void fill(op::ReadFile& v) { v = {text(), u32(), static_cast<ImageVariant>(num(1))}; }
  // The target is chosen first, since it has four shapes with different fields; the default branch
  // covers the draw 3.
  void fill(op::GitDiff& v) {
    switch (num(3)) {
      case 0: v.target = target::WorkingTree{}; break;
      case 1: v.target = target::Staged{}; break;
      case 2: v.target = target::Path{text(), flag()}; break;
      default: v.target = target::Commit{text()}; break;
    }
    v.cursor = maybe_text();
    v.max_bytes = u32();
  }
  void fill(op::GitHistory& v) { v = {text(), text(), text(), maybe_text(), u16()}; }
  void fill(op::GitCommitDetail& v) { v = {text(), maybe_text(), u32()}; }
  void fill(op::GitStage& v) { v.paths = texts(); }
  void fill(op::GitUnstage& v) { v.paths = texts(); }
  void fill(op::GitDiscard& v) { v.paths = texts(); }
  void fill(op::GitApplyPatch& v) { v = {text(), flag(), flag()}; }
  void fill(op::GitCheckout& v) { v.reference = text(); }
  void fill(op::GitCreateBranch& v) { v = {text(), text()}; }
  void fill(op::GitRenameBranch& v) { v.name = text(); }
  void fill(op::GitDeleteBranch& v) { v = {text(), flag()}; }
  void fill(op::GitCreateTag& v) { v = {text(), text()}; }
  void fill(op::GitCommit& v) { v = {text(), flag(), flag()}; }
  // Three kinds, hence draws from 0 to 2. The same bound applies to the reset modes, while the
  // commit action has two kinds and uses 1.
  void fill(op::GitRemote& v) { v.kind = static_cast<GitRemoteKind>(num(2)); }
  void fill(op::GitCommitAction& v) { v = {static_cast<GitCommitActionKind>(num(1)), text()}; }
  void fill(op::GitReset& v) { v = {text(), static_cast<GitResetMode>(num(2))}; }
  void fill(op::ShellCreate& v) { v = {u16(), u16()}; }
  void fill(op::ShellInput& v) {
    v.shell_id = text();
    v.input_seq = u64();
    // At least half of the inputs are empty. This keeps both encodings in play, the empty array
    // and the binary form, and the length limit of 300 goes past what an 8-bit binary length can
    // state.
    v.bytes.resize(num(1) ? 0 : num(300));
    for (auto& b : v.bytes) b = static_cast<std::uint8_t>(num(255));
  }
  void fill(op::ShellResize& v) { v = {text(), u16(), u16()}; }
  void fill(op::ShellSnapshot& v) { v = {text(), u64()}; }
  void fill(op::ShellClose& v) { v.shell_id = text(); }

  // One generator feeds all draws, so its state links them: adding or removing a draw in one
  // fill() changes the requests produced after it for the same seed.
  std::mt19937_64 rng_;
};

// Complements the hand-written tables with mixed values: the envelope is tested through its own
// writer, and the argument record a second time with the keys swapped.
TEST(WorkspaceRequestRoundTrip, RandomRequestsOfEveryOperation) {
  RandomRequests gen(20261215);
  // 40 rounds over 31 operations make 1240 envelopes. Going through the operations inside each
  // round ensures that none is left to chance.
  for (int round = 0; round < 40; ++round) {
    for (std::size_t i = 0; i < kWorkspaceOperationCount; ++i) {
      // The round number is widened before the shift, because shifting a 32-bit int by 40 is
      // undefined. Round 1 gives 1099511627776, so later deadlines need a 64-bit encoding, while
      // round 0 gives 0. Odd rounds carry an idempotency key and even ones do not.
      const WorkspaceRequestEnvelope envelope{
          "r" + std::to_string(round), "p", static_cast<std::uint64_t>(round) << 40,
          round % 2 ? std::optional<std::string>("k") : std::nullopt, gen.make(i)};
      const Bytes wire = envelope_bytes(envelope);
      auto back = decode_envelope(wire);
      ASSERT_TRUE(back) << i << ": " << outcome(back);
      EXPECT_EQ(*back, envelope) << i;
      // Without an argument record there is nothing to move to the front, so the envelope round
      // trip is sufficient for these operations.
      if (is_unit_workspace_operation(i)) continue;
      const std::string_view name = enum_names::kWorkspaceOperation[i];
      // Uses the record as the writer produces it, which shows whether written arguments survive
      // buffering and not just hand-built ones.
      auto reordered = decode(args_first(name, args_bytes(envelope.operation)));
      const auto* input = std::get_if<op::ShellInput>(&envelope.operation);
      // Non-empty input is written as binary, and the buffered path demands a sequence for this
      // field. The refusal is the expected result and is pinned here; empty input is written as an
      // array and takes the normal route below.
      if (input && !input->bytes.empty()) {
        EXPECT_EQ(outcome(reordered), "invalid type: byte array, expected a sequence");
        continue;
      }
      ASSERT_TRUE(reordered) << name << ": " << outcome(reordered);
      EXPECT_EQ(*reordered, envelope.operation) << name;
    }
  }
}

// ---- Sweeps ----

TEST(WorkspaceRequestSweep, EveryProperPrefixFailsWithAReadError) {
  // Starts with the envelope and adds two records per golden, one for each key order, so
  // truncation is tried on both decoding paths.
  std::vector<Bytes> examples = {from_hex(kStatusEnvelopeHex)};
  for (const Golden& g : goldens()) {
    examples.push_back(tag_record_bytes(g.request));
    examples.push_back(args_first(workspace_operation_name(g.request), args_bytes(g.request)));
  }
  for (const Bytes& example : examples) {
    // The full length is excluded, since that input decodes. Length 0 is included, so an empty
    // input has to give a read error as well.
    for (std::size_t n = 0; n < example.size(); ++n) {
      const Bytes prefix(example.begin(), example.begin() + static_cast<std::ptrdiff_t>(n));
      Reader r(prefix);
      // The first byte of the example, not of the prefix, selects the decoder, because the prefix
      // may be empty. 85 marks the envelope's map of five; the tag records here start with a
      // smaller map header.
      auto got = example[0] == 0x85 ? outcome(decode_workspace_request_envelope(r))
                                    : outcome(decode_workspace_request(r));
      // rfind with start position 0 can match at the beginning alone, which makes this a prefix
      // test without building a substring. The rest of the message is left open because it depends
      // on where the input was cut.
      EXPECT_EQ(got.rfind("IO error while reading ", 0), 0u)
          << got << " at " << n << " of " << to_hex(example);
    }
  }
}

TEST(WorkspaceRequestSweep, DepthLimit) {
  // The envelope map, the tag record and the args map hold three levels; an ignored value in the
  // args map nests `n` arrays below them. 1023 open containers in all decode, 1024 do not.
  auto envelope_with_depth = [](std::size_t arrays, bool buffered) {
    // The containers must be open at the same time to count as depth, so each array holds the next
    // and the innermost holds nil, which is not a container.
    Wire nested;
    for (std::size_t i = 0; i < arrays; ++i) nested.arr(1);
    nested.nil();
    // The deep value comes before the required field, so it must be passed over completely before
    // the record can succeed. Its key is unknown to cancel: the limit applies even to content that
    // is thrown away.
    const Bytes args = Wire().map(2).s("x").raw(to_hex(nested)).s("target_request_id").s("r");
    // The same nesting is placed behind either key order. Skipping a value and buffering it are
    // different pieces of work, and they have to count the levels alike.
    return Wire()
        .map(4)
        .s("request_id")
        .s("r")
        .s("project_id")
        .s("p")
        .s("deadline_unix_ms")
        .u(1)
        .s("operation")
        .raw(to_hex(buffered ? args_first("cancel", args) : op_first("cancel", args)))
        .bytes();
  };
  for (bool buffered : {false, true}) {
    // 3 + 1020 gives 1023 open containers. Testing both sides of the edge catches an error of one
    // level, which a single, much deeper input would not.
    EXPECT_EQ(outcome(decode_envelope(envelope_with_depth(1020, buffered))), "<ok>") << buffered;
    EXPECT_EQ(outcome(decode_envelope(envelope_with_depth(1021, buffered))), "depth limit exceeded")
        << buffered;
  }
}

// dd and df announce an array and a map with a 32-bit count, and ee 6b 28 00 is 4000000000. Hardly
// any data follows. A decoder that reserved memory for the announced count would ask for gigabytes
// for a few bytes of input, so growth has to follow the elements actually read.
TEST(WorkspaceRequestSweep, HugeAnnouncedCountsFailQuickly) {
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"paths", op_first("git_stage", Wire().map(1).s("paths").raw("dd ee 6b 28 00").s("a"))},
      {"bytes", op_first("shell_input", Wire().map(1).s("bytes").raw("dd ee 6b 28 00").u(1))},
      {"paths first",
       args_first("git_stage", Wire().map(1).s("paths").raw("dd ee 6b 28 00").s("a"))},
      {"args map", op_first("cancel", Wire().raw("df ee 6b 28 00"))},
      {"target map",
       op_first("git_diff", Wire().map(1).s("target").raw("df ee 6b 28 00").s("path").s("a"))},
  };
  // Expecting a read error shows that the decoder went on to look for the next element and ran out
  // of input, rather than failing on the count or on an allocation.
  for (const auto& [what, input] : inputs) {
    EXPECT_EQ(outcome(decode(input)).rfind("IO error while reading ", 0), 0u)
        << what << ": " << outcome(decode(input));
  }
}

// ---- The shared readers ----

TEST(RequestFieldReaders, ListsOptionalTextAndTheListWriter) {
  // The list holds an ordinary entry, an empty one and a multi-byte one. The writer emits the key
  // as well, so the result is two values in a row and not a single document.
  const Bytes list = testing::encode([](Writer& w) {
    const std::vector<std::string> items = {"a", "", "\xe4\xb8\xad"};
    msgpack::write_string_list_field(w, "k", items);
  });
  // 93 is an array of three. The last entry shows that string lengths count bytes: one character,
  // but a3 for its three bytes.
  EXPECT_EQ(to_hex(list), "a1 6b 93 a1 61 a0 a3 e4 b8 ad");
  Reader r(list);
  // Consumes the key so that the reader stands on the array header; the list decoder expects to
  // start there and would otherwise meet the text "k".
  ASSERT_TRUE(msgpack::read_msgpack_string(r));
  EXPECT_EQ(msgpack::decode_string_list_from_stream(r).value(),
            (std::vector<std::string>{"a", "", "\xe4\xb8\xad"}));

  // Provides a buffered value without a surrounding request. The local reader is gone when the
  // value is used, while the input, a temporary of the caller, lives until the end of the full
  // expression.
  auto buffered = [](const Bytes& input) {
    Reader in(input);
    return msgpack::buffer_msgpack_value(in).value();
  };
  // Calls the buffered readers directly. Nil means no text and binary with valid UTF-8 counts as
  // text, in line with the cursor rows of the request tests.
  EXPECT_EQ(msgpack::next_buffered_map_value_as_optional_string(buffered(Wire().nil())).value(),
            std::nullopt);
  EXPECT_EQ(
      msgpack::next_buffered_map_value_as_optional_string(buffered(Wire().bin({'x'}))).value(),
      "x");
  // An integer is not converted to text, and the error asks for a string without mentioning that
  // nil would be allowed.
  EXPECT_EQ(outcome(msgpack::next_buffered_map_value_as_optional_string(buffered(Wire().u(1)))),
            "invalid type: integer `1`, expected a string");
  // An empty map is not taken for an empty list, although neither has elements: the type is
  // checked before the content.
  EXPECT_EQ(outcome(msgpack::decode_string_list_from_buffered(buffered(Wire().map(0)))),
            "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace quillmox::protocol
