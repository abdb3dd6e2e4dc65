// The message envelope: the worked encodings, the reading rules of the envelope and its kind
// identifier, every kind written and read back (the workspace kinds through their seam), and the
// texts of the terminal-stream errors.
#include <gtest/gtest.h>

#include <random>

#include "protocol/message_sizes.hpp"
#include "protocol/plain_msg.hpp"
#include "protocol/terminal_wire_error.hpp"
#include "wire_builder.hpp"

namespace quillmox::protocol {
namespace {

using testing::Bytes;
using testing::compact_hex;
using testing::from_hex;
using testing::run_msgpack_reference;
using testing::to_hex;
using testing::Wire;

// Also compares the counting pass with the real one, so every message encoded in these tests
// checks the size counter as a side effect.
Bytes encode(const PlainMsg& message) {
  auto out = encode_plain_msg(message);
  EXPECT_TRUE(out.has_value());
  EXPECT_EQ(out->size(),
            // A failed write shows as a size that differs from the bytes.
            msgpack::encoded_size_with([&](Writer& w) { (void)write_plain_msg(w, message); }))
      << "counted size differs from encoded length";
  return *out;
}

// Unwraps a decode that has to succeed. After a recorded failure it falls back to a heartbeat, so
// the caller still has a message to compare.
PlainMsg decode_ok(const Bytes& wire) {
  auto got = decode_plain_msg(wire);
  // The streamed text is evaluated only if the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(got.has_value()) << to_hex(wire) << ": " << got.error().message();
  return got ? std::move(*got) : PlainMsg{Heartbeat{}};
}

// Lets a kind name be written as bin, the other form in which the reader takes it.
Bytes name_bytes(std::string_view name) { return Bytes(name.begin(), name.end()); }

// A message beside its exact bytes. The table serves two tests: our own encoding, and the re-pack
// by python3-msgpack.
struct WorkedCase {
  const char* what;
  PlainMsg message;
  Bytes wire;
};

// Spells out the layout by hand. An absent optional keeps its key and is written as nil, so the
// map size does not depend on the values. Input without bytes becomes an empty array, not an empty
// bin. A stream record is nested as a one-entry map inside "message", and a successful workspace
// result is wrapped under "Ok".
std::vector<WorkedCase> worked_cases() {
  return {
      {"heartbeat is its bare name", PlainMsg{Heartbeat{}}, Wire().s("heartbeat")},
      {"process_exit without a code", PlainMsg{ProcessExit{}},
       Wire().map(1).s("process_exit").map(1).s("code").nil()},
      {"process_exit with a code", PlainMsg{ProcessExit{-1}},
       Wire().map(1).s("process_exit").map(1).s("code").i(-1)},
      {"input without bytes writes an empty array", PlainMsg{InputEventV2{"legacy", 3, {}}},
       Wire()
           .map(1)
           .s("input_event_v2")
           .map(3)
           .s("input_stream_id")
           .s("legacy")
           .s("input_seq")
           .u(3)
           .s("bytes")
           .arr(0)},
      {"a stream's exit with code 0",
       PlainMsg{TerminalStreamV2{"s", {TerminalStreamMessageV2::Exit{0}}}},
       Wire()
           .map(1)
           .s("terminal_stream_v2")
           .map(2)
           .s("stream_id")
           .s("s")
           .s("message")
           .map(1)
           .s("exit")
           .map(1)
           .s("code")
           .u(0)},
      {"resize_ack", PlainMsg{ResizeAckV2{7}},
       Wire().map(1).s("resize_ack_v2").map(1).s("resize_seq").u(7)},
      {"request_transcript with no start", PlainMsg{RequestTranscriptV2{"r", std::nullopt, 50}},
       Wire()
           .map(1)
           .s("request_transcript_v2")
           .map(3)
           .s("terminal_run_id")
           .s("r")
           .s("before_entry_id")
           .nil()
           .s("max_entries")
           .u(50)},
      {"cli_metadata without a project id", PlainMsg{CliMetadata{"/p", std::nullopt}},
       Wire().map(1).s("cli_metadata").map(2).s("project_path").s("/p").s("project_id").nil()},
      {"workspace_request for the capabilities",
       PlainMsg{WorkspaceRequestEnvelope{"q", "p", 9, std::nullopt, workspace_op::Capabilities{}}},
       Wire()
           .map(1)
           .s("workspace_request")
           .map(5)
           .s("request_id")
           .s("q")
           .s("project_id")
           .s("p")
           .s("deadline_unix_ms")
           .u(9)
           .s("idempotency_key")
           .nil()
           .s("operation")
           .map(1)
           .s("op")
           .s("capabilities")},
      {"workspace_response acknowledged",
       PlainMsg{WorkspaceResponseEnvelope{"q", "p", WorkspaceResponse{}}},
       Wire()
           .map(1)
           .s("workspace_response")
           .map(3)
           .s("request_id")
           .s("q")
           .s("project_id")
           .s("p")
           .s("result")
           .map(1)
           .s("Ok")
           .map(1)
           .s("kind")
           .s("ack")},
  };
}

TEST(PlainMsg, WorkedEncodings) {
  for (const WorkedCase& c : worked_cases()) {
    SCOPED_TRACE(c.what);
    const Bytes wire = encode(c.message);
    EXPECT_EQ(to_hex(wire), to_hex(c.wire));
    // Comparing the re-encoded bytes instead of the values works for every payload, including
    // those without an equality operator.
    EXPECT_EQ(encode(decode_ok(wire)), wire);
  }
  // "heartbeat" is one marker plus 9 characters. The exit message is 1 + 13 for its outer map and
  // name, 1 + 5 for the inner map and "code", and 1 for nil, 21 in all.
  EXPECT_EQ(encode(PlainMsg{Heartbeat{}}).size(), 10u);
  EXPECT_EQ(encode(PlainMsg{ProcessExit{}}).size(), 21u);
}

// The name table is indexed by kind and that index is also accepted on the wire, so the order of
// the enum, of the table and of the protocol has to stay the same.
TEST(PlainMsg, KindsAndTheirNames) {
  EXPECT_EQ(enum_names::kPlainMsg.front(), "hello_v2");
  EXPECT_EQ(plain_msg_kind_name(PlainMsgKind::kHeartbeat), "heartbeat");
  EXPECT_EQ(plain_msg_kind_name(PlainMsgKind::kWorkspaceEvent), "workspace_event");
  const PlainMsg patch{TerminalPatchV2{}};
  // The kind is not stored by the caller; it follows from the type of payload the message holds.
  EXPECT_EQ(patch.kind(), PlainMsgKind::kTerminalPatchV2);
  EXPECT_EQ(patch.kind_name(), "terminal_patch_v2");
  // Every kind read by its index is the same kind.
  for (std::size_t i = 0; i < kPlainMsgKindCount; ++i) {
    // Writes each kind once as an index and once as a name. Only the identifier is read here, so
    // kinds that need a payload can be tested without one.
    const Bytes by_index = Wire().u(i);
    Reader r(by_index);
    auto kind = read_plain_msg_kind(r);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, i);
    const Bytes by_name = Wire().s(enum_names::kPlainMsg[i]);
    Reader n(by_name);
    EXPECT_EQ(*read_plain_msg_kind(n), i);
  }
}

// Heartbeat is the only kind used for the accepted forms because it carries no payload, which
// leaves the envelope as the only thing under test.
TEST(PlainMsg, ReadingRules) {
  // The reader lists the names in wire index order, which puts heartbeat at 17 and workspace_event
  // at 22. Adding or moving a kind changes this text and the "i < 23" texts below.
  const std::string all_names =
      "one of `hello_v2`, `hello_ack_v2`, `protocol_reject_v2`, `resume_v2`, `resume_accepted_v2`, "
      "`process_exit`, "
      "`terminal_snapshot_v2`, `terminal_patch_v2`, `render_ack_v2`, `request_snapshot_v2`, "
      "`request_transcript_v2`, `transcript_chunk_v2`, `input_event_v2`, `input_ack_v2`, "
      "`resize_event_v2`, "
      "`resize_ack_v2`, `terminal_stream_v2`, `heartbeat`, `cli_status`, `cli_metadata`, "
      "`workspace_request`, "
      "`workspace_response`, `workspace_event`";
  // 0x91 is an array of one element, so this is 1100 arrays inside each other around a nil.
  Bytes deep;
  for (int i = 0; i < 1100; ++i) deep.push_back(0x91);
  deep.push_back(0xc0);
  // The nested arrays become the value of an entry "x" in a workspace request, which shows that
  // the depth limit also applies to a kind read through the seam.
  Bytes deep_request = Wire().map(1).s("workspace_request").map(1).s("x");
  deep_request.insert(deep_request.end(), deep.begin(), deep.end());
  struct Case {
    const char* what;
    Bytes wire;
    std::string error;  // empty: decodes as a heartbeat
  };
  // In the length errors the number is the count of entries found, not the one required, hence 0
  // for the empty map. The map 32 row fails on its header alone, since no entries follow. An
  // unknown name given as bin is shown with its bad byte replaced by U+FFFD, whereas a string with
  // bad UTF-8 fails before any lookup. A kind that needs a payload is refused when it stands bare,
  // whether given by name or by index.
  const Case cases[] = {
      {"bare name", Wire().s("heartbeat"), ""},
      {"bare index", Wire().u(17), ""},
      {"name to nil", Wire().map(1).s("heartbeat").nil(), ""},
      {"index to nil", Wire().map(1).u(17).nil(), ""},
      {"name as bin", Wire().bin(name_bytes("heartbeat")), ""},
      {"map 16 of one entry", Wire().raw("de 00 01").s("heartbeat").nil(), ""},
      {"trailing bytes ignored", Wire().s("heartbeat").raw("c1 ff 00"), ""},
      {"heartbeat with data", Wire().map(1).s("heartbeat").u(0), "wrong msgpack marker FixPos(0)"},
      {"empty input", Bytes{}, "IO error while reading marker: failed to fill whole buffer"},
      {"empty map", Wire().map(0), "array had incorrect length, expected 0"},
      {"two entries", Wire().map(2).s("heartbeat").nil().s("heartbeat").nil(),
       "array had incorrect length, expected 2"},
      {"map 32 of two", Wire().raw("df 00 00 00 02"), "array had incorrect length, expected 2"},
      {"map 16 cut short", Wire().raw("de 00"),
       "IO error while reading data: failed to fill whole buffer"},
      {"bare hello_v2", Wire().s("hello_v2"),
       "invalid type: unit variant, expected newtype variant"},
      {"bare index 0", Wire().u(0), "invalid type: unit variant, expected newtype variant"},
      {"bare process_exit", Wire().s("process_exit"),
       "invalid type: unit variant, expected struct variant"},
      {"bare workspace_event", Wire().s("workspace_event"),
       "invalid type: unit variant, expected newtype variant"},
      {"unknown name", Wire().map(1).s("hello").nil(),
       "unknown variant `hello`, expected " + all_names},
      {"unknown bin name", Wire().map(1).bin({0x68, 0xff}).nil(),
       "unknown variant `h\xEF\xBF\xBD`, expected " + all_names},
      {"index 23", Wire().map(1).u(23).nil(),
       "invalid value: integer `23`, expected variant index 0 <= i < 23"},
      {"bare index 300", Wire().u(300),
       "invalid value: integer `300`, expected variant index 0 <= i < 23"},
      {"signed index", Wire().map(1).raw("d0 05").nil(),
       "invalid type: integer `5`, expected variant identifier"},
      {"nil", Wire().nil(), "invalid type: unit value, expected variant identifier"},
      {"boolean", Wire().b(true), "invalid type: boolean `true`, expected variant identifier"},
      {"array", Wire().arr(1).s("heartbeat"),
       "invalid type: sequence, expected variant identifier"},
      {"array as key", Wire().map(1).arr(0).nil(),
       "invalid type: sequence, expected variant identifier"},
      {"reserved marker", Wire().raw("c1"), "wrong msgpack marker Reserved"},
      {"reserved as key", Wire().map(1).raw("c1"), "wrong msgpack marker Reserved"},
      {"invalid UTF-8 name", Wire().raw("a2 ff fe"), "string found to be invalid utf8"},
      {"name cut short", Wire().raw("a9 68 65"),
       "IO error while reading data: unexpected end of file"},
      {"payload missing", Wire().map(1).s("resize_ack_v2"),
       "IO error while reading marker: failed to fill whole buffer"},
      {"event cut short", Wire().map(1).s("workspace_event").map(1).s("k"),
       "IO error while reading marker: failed to fill whole buffer"},
      {"request too deep", deep_request, "depth limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode_plain_msg(c.wire);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->kind(), PlainMsgKind::kHeartbeat);
    } else {
      ASSERT_FALSE(got.has_value());
      // Compares only the beginning of the message, so an expected text may stop before further
      // detail such as the position of a bad byte.
      EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error);
    }
  }
}

// Random values of every kind: written, counted, read back as the same kind with the same value,
// also with bytes after the message.
class RandomMessages {
 public:
  // The generator is the only state, so a message depends on the seed and on all draws made before
  // it, not only on the kind asked for.
  explicit RandomMessages(std::uint64_t seed) : rng_(seed) {}

  // `kind` is the wire index. The switch has no default, which lets a compiler warn when a new
  // kind is added without a case here; the return after it is reached only for a number that names
  // no kind.
  PlainMsg make(std::size_t kind) {
    switch (static_cast<PlainMsgKind>(kind)) {
      case PlainMsgKind::kHelloV2: return {HelloV2{versions(), capabilities()}};
      case PlainMsgKind::kHelloAckV2: return {HelloAckV2{u16(), capabilities()}};
      case PlainMsgKind::kProtocolRejectV2: return {ProtocolRejectV2{text(), versions()}};
      case PlainMsgKind::kResumeV2:
        return {ResumeV2{maybe_text(), u64(), maybe_u64(), text(), u64()}};
      case PlainMsgKind::kResumeAcceptedV2:
        // The modulus limits the cast to 0, 1 and 2. It and the similar ones below have to stay
        // within the values their enums declare.
        return {ResumeAcceptedV2{static_cast<ResumeAcceptMode>(rng_() % 3), u64()}};
      case PlainMsgKind::kProcessExit: return {ProcessExit{maybe_i32()}};
      case PlainMsgKind::kTerminalSnapshotV2: return {snapshot()};
      case PlainMsgKind::kTerminalPatchV2: return {patch()};
      case PlainMsgKind::kRenderAckV2: return {RenderAckV2{text(), u64(), u64()}};
      case PlainMsgKind::kRequestSnapshotV2:
        return {RequestSnapshotV2{maybe_text(), static_cast<SnapshotRequestReason>(rng_() % 5),
                                  u16(), u16()}};
      case PlainMsgKind::kRequestTranscriptV2:
        return {RequestTranscriptV2{text(), maybe_u64(), static_cast<std::uint32_t>(u64())}};
      case PlainMsgKind::kTranscriptChunkV2: return {chunk()};
      case PlainMsgKind::kInputEventV2: return {InputEventV2{text(), u64(), bytes()}};
      case PlainMsgKind::kInputAckV2: return {InputAckV2{text(), u64()}};
      case PlainMsgKind::kResizeEventV2: return {ResizeEventV2{u64(), u16(), u16(), text(), u64()}};
      case PlainMsgKind::kResizeAckV2: return {ResizeAckV2{u64()}};
      case PlainMsgKind::kTerminalStreamV2: return {stream()};
      case PlainMsgKind::kHeartbeat: return {Heartbeat{}};
      case PlainMsgKind::kCliStatus: return {CliStatus{u16(), u64(), u64(), u64(), text(), u64()}};
      case PlainMsgKind::kCliMetadata: return {CliMetadata{text(), maybe_text()}};
      case PlainMsgKind::kWorkspaceRequest:
        // ListDirectory is the only operation drawn for requests, and GitProgressEvent the only
        // event; the other shapes do not appear in this test.
        return {WorkspaceRequestEnvelope{text(), text(), u64(), maybe_text(),
                                         workspace_op::ListDirectory{text(), u16(), u16()}}};
      case PlainMsgKind::kWorkspaceResponse: return {response()};
      case PlainMsgKind::kWorkspaceEvent:
        return {WorkspaceEventEnvelope{
            text(), u64(), GitProgressEvent{text(), text(), text(), std::nullopt, coin(), coin()}}};
    }
    return {Heartbeat{}};
  }

 private:
  // Shifting by 0 to 63 bits makes small and large numbers both common, so each integer width is
  // exercised. A shift of 60, for example, leaves at most 15, which takes one byte.
  std::uint64_t u64() { return rng_() >> (rng_() % 64); }
  // Keeps the low 16 bits. Shifts up to 48 leave these fully random, and only larger ones make the
  // value small.
  std::uint16_t u16() { return static_cast<std::uint16_t>(u64()); }
  bool coin() { return rng_() % 2 == 0; }
  // Lengths run from 0 to 39 and so cross 31, the longest string whose length fits in the marker.
  // Lower-case letters keep the text valid UTF-8.
  std::string text() {
    std::string s(rng_() % 40, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng_() % 26);
    return s;
  }
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }
  std::optional<std::uint64_t> maybe_u64() { return coin() ? std::optional(u64()) : std::nullopt; }
  // The cast from 64 bits gives negative codes as well, which are written in the signed forms.
  std::optional<std::int32_t> maybe_i32() {
    return coin() ? std::optional(static_cast<std::int32_t>(rng_())) : std::nullopt;
  }
  std::vector<std::uint8_t> bytes() {
    // At least a quarter of the draws are empty, because empty input is written as an array and
    // not as bin. The others go up to 299 bytes, past the change from bin 8 to bin 16 at 256.
    std::vector<std::uint8_t> b(rng_() % 4 == 0 ? 0 : rng_() % 300);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }
  std::vector<std::uint16_t> versions() {
    std::vector<std::uint16_t> v(rng_() % 5);
    for (auto& x : v) x = u16();
    return v;
  }
  // Gives 0 to 5 entries, and the same capability may occur more than once, so the round trip also
  // covers lists with duplicates.
  std::vector<Capability> capabilities() {
    std::vector<Capability> c(rng_() % 6);
    for (auto& x : c) x = static_cast<Capability>(rng_() % 10);
    return c;
  }
  // Only the wrapped flag varies; the rest of the row keeps its defaults.
  TerminalRow row() {
    TerminalRow r;
    r.wrapped = coin();
    return r;
  }
  TerminalSnapshotV2 snapshot() {
    TerminalSnapshotV2 s;
    s.terminal_run_id = text();
    s.snapshot_id = u64();
    s.state_seq = u64();
    s.cols = u16();
    s.rows = u16();
    s.title = text();
    s.reset_app_cache = coin();
    // row() is called once and the result copied, so rows added together here are equal to each
    // other.
    s.screen_rows.resize(rng_() % 3, row());
    s.scrollback_window.resize(rng_() % 3, row());
    return s;
  }
  TerminalPatchV2 patch() {
    TerminalPatchV2 p{text(), u64(), u64(), u64(), {}, std::nullopt, {}};
    if (coin()) p.attrs_base_len = static_cast<std::uint32_t>(u64());
    // The count is drawn once, before the loop, giving 0 to 3 operations, each either a bell or a
    // new title.
    for (std::size_t i = rng_() % 4; i > 0; --i) {
      if (coin()) p.ops.push_back(BellOp{});
      else p.ops.push_back(SetTitleOp{text()});
    }
    return p;
  }
  TranscriptChunkV2 chunk() {
    TranscriptChunkV2 c{text(), maybe_u64(), {}, {}, coin()};
    c.entries.resize(rng_() % 3);
    for (auto& e : c.entries) {
      e.entry_id = u64();
      e.terminal_run_id = text();
      e.cols = u16();
      // Each entry has one row or none, and about half of the entries carry a fragment, so both
      // the present and the absent form are written.
      e.rows.resize(rng_() % 2, row());
      if (coin()) e.frame_fragment = WireFragment{u64(), 0, 1};
    }
    return c;
  }
  // Draws four of the record types a stream can hold, two of which are also message kinds of their
  // own.
  TerminalStreamV2 stream() {
    using M = TerminalStreamMessageV2;
    switch (rng_() % 4) {
      case 0: return {text(), {M::Input{text(), u64(), bytes()}}};
      case 1: return {text(), {M::Exit{maybe_i32()}}};
      case 2: return {text(), {patch()}};
      default: return {text(), {InputAckV2{text(), u64()}}};
    }
  }
  // Half of the responses are the plain acknowledgement, the others an error with a code from 0 to
  // 13.
  WorkspaceResponseEnvelope response() {
    if (coin()) return {text(), text(), WorkspaceResponse{}};
    return {text(), text(),
            WorkspaceError{static_cast<WorkspaceErrorCode>(rng_() % 14), text(), coin()}};
  }
  std::mt19937_64 rng_;
};

// Equality by value where the payload has it, by re-encoding otherwise.
bool same_value(const PlainMsg& a, const PlainMsg& b) {
  // Once the indexes are known to be equal, the std::get below cannot throw.
  if (a.value.index() != b.value.index()) return false;
  // Handled before the visit because this payload is compared through its bytes.
  if (a.kind() == PlainMsgKind::kWorkspaceResponse)
    return *encode_plain_msg(a) == *encode_plain_msg(b);
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The visitor is instantiated for every payload type, so the comparison must not be
        // compiled for the response. This branch exists for that; the return above means it is
        // never run.
        if constexpr (std::is_same_v<T, WorkspaceResponseEnvelope>) return false;
        else return x == std::get<T>(b.value);
      },
      a.value);
}

TEST(PlainMsg, RandomRoundTripOfEveryKind) {
  // A fixed seed makes the run repeatable. Forty rounds over 23 kinds give 920 messages.
  RandomMessages gen(20261215);
  for (int round = 0; round < 40; ++round) {
    for (std::size_t kind = 0; kind < kPlainMsgKindCount; ++kind) {
      SCOPED_TRACE(enum_names::kPlainMsg[kind]);
      const PlainMsg message = gen.make(kind);
      Bytes wire = encode(message);
      // Kind 17 is the heartbeat, a bare string of 9 characters with marker 0xa9. The other kinds
      // begin with 0x81, a map of one entry.
      EXPECT_EQ(wire[0], kind == 17 ? 0xa9 : 0x81);
      const PlainMsg back = decode_ok(wire);
      EXPECT_EQ(back.kind_name(), enum_names::kPlainMsg[kind]);
      EXPECT_TRUE(same_value(back, message));
      wire.push_back(0xc1);  // never examined
      EXPECT_TRUE(same_value(decode_ok(wire), message));
    }
  }
}

// A record inside a stream has the same bytes as under its own message kind.
TEST(PlainMsg, StreamRecordMatchesItsOwnKind) {
  // The payload is short enough to count: 1 for its map, 11 for "resize_seq" and 1 for 99, so 13
  // bytes are compared.
  const ResizeAckV2 ack{99};
  const Bytes own = encode(PlainMsg{ack});
  const Bytes inner = encode(PlainMsg{TerminalStreamV2{"s", {ack}}});
  const Bytes own_payload(own.begin() + 1 + 14, own.end());  // after 0x81 and "resize_ack_v2"
  // Stops here if the stream is shorter than the payload, since the subtraction below would
  // otherwise go before its beginning.
  ASSERT_GE(inner.size(), own_payload.size());
  // "message" is the last field of a stream and the record's fields are its last part, so the two
  // encodings have to end in the same bytes.
  EXPECT_EQ(Bytes(inner.end() - static_cast<std::ptrdiff_t>(own_payload.size()), inner.end()),
            own_payload);
}

// python3-msgpack reads every golden into the expected tree and packs it back to the same bytes.
TEST(PlainMsg, PythonReadsTheGoldens) {
  // The tree is the reference's own text: a map is a list of pairs, which keeps the key order
  // visible, and bin is given as hex, which tells it apart from a string.
  struct Golden {
    Bytes bytes;
    std::string tree;  // empty: only the re-pack is checked
  };
  std::vector<Golden> goldens = {
      {encode(PlainMsg{Heartbeat{}}), R"("heartbeat")"},
      {encode(PlainMsg{ProcessExit{}}),
       R"({"map": [["process_exit", {"map": [["code", null]]}]]})"},
      {encode(PlainMsg{InputEventV2{"legacy", 1, {0x61}}}),
       R"({"map": [["input_event_v2", {"map": [["input_stream_id", "legacy"], ["input_seq", 1], )"
       R"(["bytes", {"bin": "61"}]]}]]})"},
      {encode(PlainMsg{TerminalStreamV2{"s", {TerminalStreamMessageV2::Exit{0}}}}),
       R"({"map": [["terminal_stream_v2", {"map": [["stream_id", "s"], ["message", {"map": [["exit", )"
       R"({"map": [["code", 0]]}]]}]]}]]})"},
  };
  // The worked cases carry no tree, so for them only the re-packed bytes are compared.
  for (const WorkedCase& c : worked_cases()) goldens.push_back({c.wire, ""});
  std::string input;
  // One line of hex per golden; the answers are matched to the goldens by position.
  for (const Golden& g : goldens) input += compact_hex(g.bytes) + "\n";
  const std::vector<std::string> lines = run_msgpack_reference("'decode', sys.argv[1]", input);
  // Has to hold before the loop, which uses the line number as an index into goldens.
  ASSERT_EQ(lines.size(), goldens.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each answer is the tree, a tab and the re-packed hex. The tab must be found before the line
    // is split at it.
    const auto tab = lines[i].find('\t');
    ASSERT_NE(tab, std::string::npos) << lines[i];
    if (!goldens[i].tree.empty()) {
      EXPECT_EQ(lines[i].substr(0, tab), goldens[i].tree) << "golden " << i;
    }
    EXPECT_EQ(lines[i].substr(tab + 1), compact_hex(goldens[i].bytes)) << "golden " << i;
  }
}

// A random corpus of every kind, each message tree built by the reference from the wire layout and
// packed by python3-msgpack: we read it as the kind named, write it back to the same bytes and
// count its length exactly. (Equal bytes mean the reference reads our encoding into its own tree.)
TEST(PlainMsg, PythonBuiltCorpusReadsAndWritesBack) {
  // Thirty messages of each of the 23 kinds, 690 in all.
  const std::size_t count = kPlainMsgKindCount * 30;
  const std::vector<std::string> lines =
      run_msgpack_reference("'messages', '20261215', '" + std::to_string(count) + "'", "");
  ASSERT_EQ(lines.size(), count);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The reference has to produce the kinds in index order, over and over: message 17 is a
    // heartbeat, and so is message 40.
    const std::string_view kind = enum_names::kPlainMsg[i % kPlainMsgKindCount];
    SCOPED_TRACE(std::string(kind) + " #" + std::to_string(i));
    const Bytes wire = from_hex(lines[i]);
    auto got = decode_plain_msg(wire);
    // Ends the test at the first unreadable message, because the checks below use the decoded
    // value.
    ASSERT_TRUE(got.has_value()) << got.error().message() << "\n" << lines[i];
    EXPECT_EQ(got->kind_name(), kind);
    // Equality of bytes is stricter than equality of values: key order, integer widths and the
    // choice between array and bin all have to agree with the reference.
    EXPECT_EQ(compact_hex(encode(*got)), lines[i]);
    // Tests the public size function, while encode checks the counting writer.
    EXPECT_EQ(plain_msg_encoded_size(*got), wire.size());
  }
}

// The texts are compared in full, so any change of wording has to be made here as well.
TEST(TerminalWireErrors, DisplayTexts) {
  using E = AppTerminalWireError;
  EXPECT_EQ((E{E::WrongStream{"main"}}.message()), "unknown terminal stream: main");
  // The outer parentheses are needed because the preprocessor would split the macro's arguments at
  // the comma inside the braces.
  EXPECT_EQ((E{E::InputGap{5, 9}}.message()), "workspace terminal input gap: expected 5, got 9");
  EXPECT_EQ((E{E::UnsupportedInboundMessage{}}.message()),
            "unsupported inbound workspace terminal message");
  // A wire error wrapped in the app error shows its own text unchanged, without a prefix.
  EXPECT_EQ(
      (E{TerminalWireError{"single terminal patch operation exceeds relay budget"}}.message()),
      "single terminal patch operation exceeds relay budget");
}

}  // namespace
}  // namespace quillmox::protocol
