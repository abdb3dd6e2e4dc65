// The workspace answer: envelope, result, error and code, the response union with its per-kind
// codec rows, the shared tag/content key reader and the kind split of kind-tagged records.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <unistd.h>

#include "protocol/msgpack/tagged.hpp"
#include "protocol/workspace/file_preview_kind.hpp"
#include "protocol/workspace/response.hpp"
#include "wire_builder.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::BufferedValue;
using msgpack::KindSplit;
using testing::Bytes;
using testing::to_hex;
using testing::Wire;

// Folds a result into one string, so a single EXPECT_EQ covers both outcomes: a success where an
// error is expected shows up as <ok> against the message, and an unexpected error prints its own
// text.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}
// Same folding for calls that yield no value, such as the writers and the unit content check.
std::string error_text(const Status& s) { return s ? std::string("<ok>") : s.error().message(); }

// The one-character message and false flag are part of the byte example and its 37-byte size
// below, and the sweeps cut this value's encoding at fixed places, so a change here moves those
// expectations.
const WorkspaceError kBusy{WorkspaceErrorCode::kBusy, "x", false};

// Returns only the encoded result value, without its key. The field is written twice, once into a
// buffer and once into a counting writer, and the two sizes must agree, so each caller also checks
// the counting mode for its input.
Bytes result_value_bytes(const WorkspaceResult& result,
                         const WorkspaceResponseCodecs& codecs = workspace_response_codecs()) {
  Bytes out;
  Writer w(out);
  EXPECT_TRUE(write_workspace_result_field(w, result, codecs));
  Writer counter = Writer::counter();
  EXPECT_TRUE(write_workspace_result_field(counter, result, codecs));
  EXPECT_EQ(counter.bytes_written(), out.size()) << "counted size differs from encoded length";
  // The key takes seven bytes, the header a6 for a string of length 6 and then six letters. The
  // return below drops exactly these, so this check guards the offset.
  EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 7)), "a6 72 65 73 75 6c 74");  // "result"
  return Bytes(out.begin() + 7, out.end());
}

// Builds an envelope by hand up to its last field and lets the writer append that one. The map
// header already counts three entries, so the bytes are a complete map only after the result field
// has been added.
Bytes envelope_bytes(const WorkspaceResult& result) {
  Bytes out = Wire().map(3).s("request_id").s("r").s("project_id").s("p");
  Writer w(out);
  EXPECT_TRUE(write_workspace_result_field(w, result));
  return out;
}

// ---- Writing ----

TEST(WorkspaceResult, ByteExamples) {
  const Bytes err = result_value_bytes(WorkspaceResult{kBusy});
  // The 37 bytes are 1 for the outer map, 4 for Err, 1 for the inner map, 5 + 5 for code and busy,
  // 8 + 2 for message and x, and 10 + 1 for retryable and false.
  EXPECT_EQ(err.size(), 37u);
  EXPECT_EQ(to_hex(err),
            "81 a3 45 72 72 83 a4 63 6f 64 65 a4 62 75 73 79 a7 6d 65 73 73 61 67 65 a1 78 a9 72 "
            "65 74 72 79 61 62 6c "
            "65 c2");
  // A default-constructed response is an ack. It is written as a map with the kind entry alone and
  // no value entry, hence 1 + 3 + 1 + 5 + 4 = 14 bytes.
  const Bytes ack = result_value_bytes(WorkspaceResult{WorkspaceResponse{}});
  EXPECT_EQ(ack.size(), 14u);
  EXPECT_EQ(to_hex(ack), "81 a2 4f 6b 81 a4 6b 69 6e 64 a3 61 63 6b");
}

// The loop is driven by the name table and casts its index to the enum, so it relies on the codes
// being numbered from 0 in table order. A code added to the table is covered without a change
// here.
TEST(WorkspaceResult, EveryCodeRoundTrips) {
  for (std::size_t i = 0; i < enum_names::kWorkspaceErrorCode.size(); ++i) {
    const WorkspaceError error{static_cast<WorkspaceErrorCode>(i), "m", true};
    const Bytes wire = envelope_bytes(WorkspaceResult{error});
    Reader r(wire);
    auto got = decode_workspace_response_envelope(r);
    ASSERT_TRUE(got) << error_text(got);
    EXPECT_EQ(got->request_id, "r");
    EXPECT_EQ(got->project_id, "p");
    // std::get throws if the result holds the Ok side, so this line checks the variant chosen as
    // well as the three fields of the error.
    EXPECT_EQ(std::get<WorkspaceError>(got->result), error);
  }
}

// The rows a test registers: the content is one unsigned integer (written from and read into
// `value`, the payload left empty), with counted decoder calls.
struct Probe {
  // The codec functions are static and take no context argument, so the number travels between
  // test and codec through this shared variable. It outlives a single test, which is why tests set
  // or reset it before they rely on it.
  static inline unsigned value = 0;
  // Counts decodes straight from the input. Together with the buffered count it shows which of the
  // two paths the union reader took.
  static inline int stream_calls = 0;
  static inline int buffered_calls = 0;
  // Ignores the payload, because the test payloads are empty, and writes the shared number
  // instead. A known number thereby appears in the output whatever the kind.
  static Status write(Writer& w, const WorkspacePayload&) {
    w.uint(value);
    return {};
  }
  // The index picks the alternative the returned payload holds, and with it the kind of the
  // response, so one body can serve as the row of many kinds. The count goes up before the read,
  // so a failed read counts as a call too.
  template <std::size_t I>
  static Result<WorkspacePayload> decode(Reader& r) {
    ++stream_calls;
    QM_TRY_ASSIGN(auto v, msgpack::read_int<std::uint32_t>(r));
    value = v;
    return WorkspacePayload(std::in_place_index<I>);
  }
  // Counterpart for content that came ahead of its tag and was held as a buffered value. It must
  // store the same number as the stream decoder, since tests compare the two paths through the
  // shared variable.
  template <std::size_t I>
  static Result<WorkspacePayload> decode_buffered(const BufferedValue& v) {
    ++buffered_calls;
    QM_TRY_ASSIGN(auto n, msgpack::decode_u32_from_buffered(v));
    value = n;
    return WorkspacePayload(std::in_place_index<I>);
  }
  // The chained assignment clears all three. Calling it between a write and a read makes sure that
  // a number seen afterwards came from a decoder and is not left over from the writer.
  static void reset() { value = stream_calls = buffered_calls = 0; }
};

// Probe rows for every kind but `ack`.
template <std::size_t... I>
WorkspaceResponseCodecs probe_codecs(std::index_sequence<I...>) {
  // Starts from the real table and overwrites only the rows in the index pack, so a kind left out
  // of the pack keeps its real codec.
  WorkspaceResponseCodecs rows = workspace_response_codecs();
  ((rows[I] = {Probe::write, Probe::decode<I>, Probe::decode_buffered<I>, "u32"}), ...);
  return rows;
}
// Leaving out the last index spares ack only because ack is the last kind, index 14 of 15. A kind
// placed after it would get the real row while ack got a probe row.
WorkspaceResponseCodecs probe_codecs() {
  return probe_codecs(std::make_index_sequence<kWorkspaceResponseKindCount - 1>());
}

// A response of each kind, its payload left empty.
template <std::size_t... I>
std::array<WorkspaceResponse, sizeof...(I)> empty_responses(std::index_sequence<I...>) {
  // The pack expands in index order, so element i holds payload alternative i. The test below
  // depends on this when it compares the kind of responses[i] with i.
  return {WorkspaceResponse{WorkspacePayload(std::in_place_index<I>)}...};
}

// Writes each kind and compares the bytes with a hand-built map, then reads them back. The header
// list is a second, independent check of the name lengths: a short msgpack string starts with a0
// plus its length, so capabilities with 12 letters gives ac and git_commit_detail with 17 gives
// b1.
TEST(WorkspaceResponse, HeadOfEveryKindAsWritten) {
  const std::uint8_t name_headers[] = {0xac, 0xa9, 0xab, 0xa4, 0xab, 0xaa, 0xa8, 0xab,
                                       0xb1, 0xa8, 0xac, 0xaa, 0xad, 0xae, 0xa3};
  const auto codecs = probe_codecs();
  const auto responses = empty_responses(std::make_index_sequence<kWorkspaceResponseKindCount>());
  for (std::size_t i = 0; i < kWorkspaceResponseKindCount; ++i) {
    const auto kind = static_cast<WorkspaceResponseKind>(i);
    const WorkspaceResponse& response = responses[i];
    ASSERT_EQ(response.kind(), kind);
    // Set on each pass, because the reset before the read further down leaves it at zero.
    Probe::value = 7;
    Bytes out;
    Writer w(out);
    ASSERT_TRUE(write_workspace_response(w, response, codecs));
    const std::string name(workspace_response_kind_name(kind));
    const bool ack = kind == WorkspaceResponseKind::kAck;
    // An ack is a map of one entry, the other kinds a map of two. The next line extends the same
    // bytes by passing them as hex into a new builder and adding the value entry.
    Bytes expected = Wire().raw(ack ? "81" : "82").s("kind").s(name);
    if (!ack) expected = Wire().raw(to_hex(expected)).s("value").u(7);
    EXPECT_EQ(to_hex(out), to_hex(expected)) << name;
    // Offset 6 is the header of the kind name: one byte for the map, one for the header of the key
    // and four for the letters of kind come first.
    EXPECT_EQ(out[6], name_headers[i]) << name;
    // Clears the 7 used for writing, so that the check below can pass only if the decoder stored
    // it again.
    Probe::reset();
    Reader r(out);
    auto back = decode_workspace_response(r, codecs);
    ASSERT_TRUE(back) << name << ": " << error_text(back);
    EXPECT_EQ(back->kind(), kind);
    // The ack row is the real one and never touches the probe, so the number stays zero for it.
    if (!ack) {
      EXPECT_EQ(Probe::value, 7u);
    }
  }
}

// With a value-initialized table, writing and reading must both report an internal error that
// names the kind. They must not call through the empty row.
TEST(WorkspaceResponse, KindsWithoutARowFailPlainly) {
  const WorkspaceResponseCodecs empty{};
  const WorkspaceResponse diff = make_workspace_response<WorkspaceResponseKind::kGitDiff>({});
  Bytes out;
  Writer w(out);
  EXPECT_EQ(error_text(write_workspace_response(w, diff, empty)),
            "internal: no codec for workspace response kind `git_diff`");
  const Bytes tag_first = Wire().map(2).s("kind").s("git_diff").s("value").u(1);
  const Bytes content_first = Wire().map(2).s("value").u(1).s("kind").s("git_diff");
  // In the bin form each byte is one element of the positional record, so 6 is the kind index of
  // git_diff and 0 stands in the content place. With the two maps this covers the streamed, the
  // buffered and the byte sequence route to a missing row.
  const Bytes bin = Wire().bin({6, 0});
  for (const Bytes* input : {&tag_first, &content_first, &bin}) {
    Reader r(*input);
    EXPECT_EQ(error_text(decode_workspace_response(r, empty)),
              "internal: no codec for workspace response kind `git_diff`");
  }
}

// A row set at another kind's place: the payload it reads or writes is not of the kind named.
TEST(WorkspaceResponse, RowsOfAnotherKindFailPlainly) {
  using K = WorkspaceResponseKind;
  // Exchanges two rows of the real table, so each decoder succeeds on its own data but yields the
  // payload of the other kind. Only a comparison of payload and tag can notice that.
  WorkspaceResponseCodecs swapped = workspace_response_codecs();
  std::swap(swapped[static_cast<std::size_t>(K::kGitDiff)],
            swapped[static_cast<std::size_t>(K::kGitStatus)]);
  const std::string wrong = "internal: workspace response payload of the wrong type";
  Bytes out;
  Writer w(out);
  EXPECT_EQ(
      error_text(write_workspace_response(w, make_workspace_response<K::kGitDiff>({}), swapped)),
      wrong);
  // The content is a valid git_status although the tag says git_diff, since the swapped row reads
  // a status. Content that failed to decode would give a different error and never reach the check
  // for the wrong type.
  const Bytes status = Wire().map(3).s("branch").s("b").s("changes").arr(0).s("fingerprint").s("f");
  const Bytes tag_first = Wire().map(2).s("kind").s("git_diff").s("value").raw(to_hex(status));
  const Bytes content_first = Wire().map(2).s("value").raw(to_hex(status)).s("kind").s("git_diff");
  for (const Bytes* input : {&tag_first, &content_first}) {
    Reader r(*input);
    EXPECT_EQ(error_text(decode_workspace_response(r, swapped)), wrong);
  }
}

// ---- Reading: envelope, result, error ----

struct Row {
  const char* what;
  Bytes input;
  std::string expected;  // "" for success
};

// Each row gets a fresh reader, so a failure in one cannot disturb the next. Only the outcome text
// is compared: a success row proves that the input is accepted, not which values came out or
// whether bytes were left over.
template <class Decode>
void run_rows(const std::vector<Row>& rows, Decode decode) {
  for (const Row& row : rows) {
    Reader r(row.input);
    auto got = decode(r);
    // An empty expectation is turned into the success marker here, so that it matches what
    // error_text returns for a good result.
    EXPECT_EQ(error_text(got), row.expected.empty() ? "<ok>" : row.expected) << row.what;
  }
}

// Built by hand and not with the writer, so the reading rows do not depend on the writing code
// being right.
Bytes ok_ack() { return Wire().map(1).s("Ok").map(1).s("kind").s("ack"); }

// Keys may come in any order, as names or as unsigned indexes, and unknown ones are skipped with
// their values. A signed integer is refused as a key even when its value is a valid index, as d0
// 01 shows. When several fields are absent, the error names the first in declaration order, so a
// map holding only result reports request_id.
TEST(WorkspaceResponseEnvelope, RecordRules) {
  const std::string ack = to_hex(ok_ack());
  // A duplicate is reported as soon as the key is recognized: in the row with c1, a byte that is
  // no valid msgpack marker, the value is never read. A bin in place of the record is taken as a
  // sequence of small integers, so {5, 1} offers 5 as the request_id and fails as an integer where
  // a string is expected.
  const std::vector<Row> rows = {
      {"declaration order",
       Wire().map(3).s("request_id").s("r").s("project_id").s("p").s("result").raw(ack), ""},
      {"reversed with extra",
       Wire()
           .map(4)
           .s("result")
           .raw(ack)
           .s("note")
           .map(1)
           .s("a")
           .arr(1)
           .nil()
           .s("project_id")
           .s("p")
           .s("request_id")
           .s("r"),
       ""},
      {"index keys, 7 skipped", Wire().map(4).u(0).s("r").u(7).u(1).u(1).s("p").u(2).raw(ack), ""},
      {"key -1", Wire().map(1).i(-1).s("r"),
       "invalid type: integer `-1`, expected field identifier"},
      {"key int 8", Wire().map(1).raw("d0 01").s("r"),
       "invalid type: integer `1`, expected field identifier"},
      {"key nil", Wire().map(1).nil().s("r"),
       "invalid type: unit value, expected field identifier"},
      {"duplicate before its value", Wire().map(2).s("request_id").s("r").s("request_id").raw("c1"),
       "duplicate field `request_id`"},
      {"duplicate by index", Wire().map(2).s("request_id").s("r").u(0).s("r"),
       "duplicate field `request_id`"},
      {"only request_id", Wire().map(1).s("request_id").s("r"), "missing field `project_id`"},
      {"empty map", Wire().map(0), "missing field `request_id`"},
      {"result only", Wire().map(1).s("result").raw(ack), "missing field `request_id`"},
      {"positional", Wire().arr(3).s("r").s("p").raw(ack), ""},
      {"positional 2", Wire().arr(2).s("r").s("p"),
       "invalid length 2, expected struct WorkspaceResponseEnvelope with 3 elements"},
      {"positional 4", Wire().arr(4).s("r").s("p").raw(ack).nil(),
       "array had incorrect length, expected 3"},
      {"empty bin", Wire().bin({}),
       "invalid length 0, expected struct WorkspaceResponseEnvelope with 3 elements"},
      {"bin", Wire().bin({5, 1}), "invalid type: integer `5`, expected a string"},
      {"str", Wire().s("abc"),
       "invalid type: string \"abc\", expected struct WorkspaceResponseEnvelope"},
      {"bad utf8 str", Wire().raw("a2 ff fe"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"request_id as bin",
       Wire().map(3).s("request_id").bin({'r'}).s("project_id").s("p").s("result").raw(ack), ""},
      {"request_id bad bin", Wire().map(1).s("request_id").bin({0xff}),
       "invalid value: byte array, expected a string"},
      {"request_id int", Wire().map(1).s("request_id").u(3),
       "invalid type: integer `3`, expected a string"},
      {"bad utf8 key skipped",
       Wire()
           .map(4)
           .raw("a1 ff")
           .u(1)
           .s("request_id")
           .s("r")
           .s("project_id")
           .s("p")
           .s("result")
           .raw(ack),
       ""},
  };
  run_rows(rows, [](Reader& r) { return decode_workspace_response_envelope(r); });
}

// The variant name is judged before the shape of what follows. A bare Oops is therefore an unknown
// variant, while a bare Ok or the bare index 1 is recognized and then refused for lacking its
// payload.
TEST(WorkspaceResult, VariantRules) {
  // For a map of the wrong size the number in the message is the size found, not the size wanted:
  // two entries give expected 2 and an empty map gives expected 0.
  const std::vector<Row> rows = {
      {"ok ack", ok_ack(), ""},
      {"ok by index", Wire().map(1).u(0).map(1).s("kind").s("ack"), ""},
      {"err by index",
       Wire().map(1).u(1).map(3).s("code").s("busy").s("message").s("x").s("retryable").b(false),
       ""},
      {"two entries", Wire().map(2).s("Ok").nil().s("Err").nil(),
       "array had incorrect length, expected 2"},
      {"empty map", Wire().map(0), "array had incorrect length, expected 0"},
      {"unknown name", Wire().map(1).s("ok").nil(), "unknown variant `ok`, expected `Ok` or `Err`"},
      {"bad bin name", Wire().map(1).bin({0xff}).nil(),
       "invalid value: byte array, expected `Ok` or `Err`"},
      {"bin name",
       Wire()
           .map(1)
           .bin({'E', 'r', 'r'})
           .map(3)
           .s("code")
           .u(0)
           .s("message")
           .s("")
           .s("retryable")
           .b(true),
       ""},
      {"index 2", Wire().map(1).u(2).nil(), "invalid value: integer `2`, expected `Ok` or `Err`"},
      {"nil key", Wire().map(1).nil().nil(), "invalid type: unit value, expected `Ok` or `Err`"},
      {"signed key", Wire().map(1).i(-1).nil(),
       "invalid type: integer `-1`, expected `Ok` or `Err`"},
      {"bare Ok", Wire().s("Ok"), "invalid type: unit variant, expected newtype variant"},
      {"bare 1", Wire().u(1), "invalid type: unit variant, expected newtype variant"},
      {"bare Oops", Wire().s("Oops"), "unknown variant `Oops`, expected `Ok` or `Err`"},
      {"nil", Wire().nil(), "invalid type: unit value, expected `Ok` or `Err`"},
      {"array", Wire().arr(0), "invalid type: sequence, expected `Ok` or `Err`"},
  };
  run_rows(rows, [](Reader& r) { return decode_workspace_result(r); });
}

TEST(WorkspaceError, FieldsAndCode) {
  // The names stand in index order, starting at 0, which makes busy 11 and internal 13. The order
  // is part of the expected text and of what an index on the wire means.
  const std::string all_codes =
      "one of `unsupported`, `invalid_request`, `permission_denied`, `path_outside_project`, "
      "`not_found`, "
      "`too_large`, `binary`, `git_not_installed`, `not_git_repository`, `conflict`, `timeout`, "
      "`busy`, "
      "`cancelled`, `internal`";
  // Wraps the encoded code in an otherwise complete and valid record, so that an error in such a
  // row can come only from the form of the code.
  auto err = [](const Bytes& code) {
    return Bytes(
        Wire().map(3).s("code").raw(to_hex(code)).s("message").s("m").s("retryable").b(false));
  };
  // A code may be a name, an unsigned index, a bin holding the name, or a one-entry map from name
  // to nil. The marker matters and not just the number: 13 as an unsigned integer is accepted,
  // while 1 sent as int 8 (d0 01) is refused. In a record sent as bin a byte is never taken as a
  // code index, so {1, 2, 3} fails on its first byte.
  const std::vector<Row> rows = {
      {"name", err(Wire().s("timeout")), ""},
      {"index", err(Wire().u(13)), ""},
      {"bin name", err(Wire().bin({'b', 'u', 's', 'y'})), ""},
      {"one-entry map", err(Wire().map(1).s("busy").nil()), ""},
      {"map value 1", err(Wire().map(1).s("busy").u(1)), "wrong msgpack marker FixPos(1)"},
      {"map of 2", err(Wire().map(2).s("busy").nil().s("x").nil()),
       "array had incorrect length, expected 2"},
      {"unknown", err(Wire().s("Busy")), "unknown variant `Busy`, expected " + all_codes},
      {"index 14", err(Wire().u(14)),
       "invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {"signed", err(Wire().raw("d0 01")),
       "invalid type: integer `1`, expected variant identifier"},
      {"float", err(Wire().raw("cb 3f f0 00 00 00 00 00 00")),
       "invalid type: floating point `1.0`, expected variant identifier"},
      {"retryable 1", Wire().map(1).s("retryable").u(1),
       "invalid type: integer `1`, expected a boolean"},
      {"retryable yes", Wire().map(1).s("retryable").s("yes"), "wrong msgpack marker FixStr(3)"},
      {"message bin",
       Wire().map(3).s("code").u(0).s("message").bin({'o', 'k'}).s("retryable").b(true), ""},
      {"missing code", Wire().map(2).s("message").s("m").s("retryable").b(true),
       "missing field `code`"},
      {"empty bin", Wire().bin({}),
       "invalid length 0, expected struct WorkspaceError with 3 elements"},
      {"bin byte never an index", Wire().bin({1, 2, 3}),
       "invalid type: integer `1`, expected enum WorkspaceErrorCode"},
      {"positional", Wire().arr(3).s("busy").s("x").b(false), ""},
      {"positional 1", Wire().arr(1).s("busy"),
       "invalid length 1, expected struct WorkspaceError with 3 elements"},
  };
  run_rows(rows, [](Reader& r) { return decode_workspace_error(r); });
}

// Calls the identifier functions directly. Field lookups have no error: an unknown name gives the
// number of fields, 3 for both records here, while unknown variant names and indexes return an
// error. Matching is case-sensitive, so Code is not a field.
TEST(WorkspaceError, IdentifierFormsAndByteSequences) {
  EXPECT_EQ(identify_workspace_error_code("busy").value(), WorkspaceErrorCode::kBusy);
  const Bytes internal = {'i', 'n', 't', 'e', 'r', 'n', 'a', 'l'};
  EXPECT_EQ(identify_workspace_error_code_bytes(internal).value(), WorkspaceErrorCode::kInternal);
  EXPECT_EQ(identify_workspace_error_code_index(0).value(), WorkspaceErrorCode::kUnsupported);
  EXPECT_EQ(error_text(identify_workspace_error_code_index(99)),
            "invalid value: integer `99`, expected variant index 0 <= i < 14");
  EXPECT_EQ(identify_workspace_response_envelope_field("project_id"), 1u);
  EXPECT_EQ(identify_workspace_response_envelope_field("note"), 3u);
  EXPECT_EQ(identify_workspace_error_field("retryable"), 2u);
  EXPECT_EQ(identify_workspace_error_field("Code"), 3u);
  EXPECT_EQ(identify_result_variant("Err").value(), 1u);
  EXPECT_EQ(error_text(identify_result_variant("err")),
            "unknown variant `err`, expected `Ok` or `Err`");
  // The byte sequence entry points take the bytes of a bin without its header. Byte 200 lands in
  // the place of the code and is refused as an integer, not looked up as an index.
  EXPECT_EQ(error_text(decode_workspace_error_from_byte_seq(Bytes{200})),
            "invalid type: integer `200`, expected enum WorkspaceErrorCode");
  EXPECT_EQ(error_text(decode_workspace_response_envelope_from_byte_seq(Bytes{})),
            "invalid length 0, expected struct WorkspaceResponseEnvelope with 3 elements");
  // Here 14 is accepted as the index of ack, and then 0 is refused as its content, because ack
  // allows nothing but nil or an absent value.
  EXPECT_EQ(error_text(decode_workspace_response_from_byte_seq(Bytes{14, 0})),
            "invalid type: integer `0`, expected unit variant WorkspaceResponse::Ack");
}

// ---- Reading: the response union ----

const char* const kAllKinds =
    "one of `capabilities`, `directory`, `file_search`, `file`, `git_summary`, `git_status`, "
    "`git_diff`, "
    "`git_history`, `git_commit_detail`, `git_refs`, `git_mutation`, `shell_list`, "
    "`shell_created`, "
    "`shell_snapshot`, `ack`";

// Probe rows keep the content down to one integer, so the rows test the union frame and not the
// payload formats. The ack rows still go through the real codec.
TEST(WorkspaceResponse, UnionForms) {
  const auto codecs = probe_codecs();
  // Which forms of the kind are allowed depends on the frame. As a map value the kind may itself
  // be a one-entry map such as {ack: nil}, but in the positional form the same map is refused.
  // Invalid UTF-8 differs by marker too: a str fails as invalid text, while a bin is looked up
  // with the bad byte replaced by U+FFFD and ends as an unknown variant.
  const std::vector<Row> rows = {
      {"ack", Wire().map(1).s("kind").s("ack"), ""},
      {"ack value nil", Wire().map(2).s("kind").s("ack").s("value").nil(), ""},
      {"ack value nil first", Wire().map(2).s("value").nil().s("kind").s("ack"), ""},
      {"ack value map", Wire().map(2).s("kind").s("ack").s("value").map(0),
       "invalid type: map, expected unit variant WorkspaceResponse::Ack"},
      {"ack buffered array", Wire().map(2).s("value").arr(0).s("kind").s("ack"),
       "invalid type: sequence, expected unit variant WorkspaceResponse::Ack"},
      {"directory without value", Wire().map(1).s("kind").s("directory"), "missing field `value`"},
      {"value only", Wire().map(1).s("value").u(1), "missing field `kind`"},
      {"empty", Wire().map(0), "missing field `kind`"},
      {"content first", Wire().map(2).s("value").u(3).s("kind").s("directory"), ""},
      {"kind twice", Wire().map(3).s("kind").s("file").s("kind").raw("c1"),
       "duplicate field `kind`"},
      {"value twice first", Wire().map(3).s("value").u(1).s("value").u(2).s("kind").s("ack"),
       "duplicate field `value`"},
      {"value twice after", Wire().map(3).s("kind").s("ack").s("value").nil().s("value").nil(),
       "duplicate field `value`"},
      {"kind after both", Wire().map(3).s("value").u(1).s("kind").s("file").s("kind").s("file"),
       "duplicate field `kind`"},
      {"unknown keys dropped",
       Wire().map(3).s("v").u(2).s("kind").s("ack").s("extra").arr(2).u(1).u(2), ""},
      {"kind 14", Wire().map(1).s("kind").u(14), ""},
      {"kind map", Wire().map(1).s("kind").map(1).s("ack").nil(), ""},
      {"kind bin", Wire().map(1).s("kind").bin({'a', 'c', 'k'}), ""},
      {"kind map 1", Wire().map(1).s("kind").map(1).s("ack").u(1),
       "wrong msgpack marker FixPos(1)"},
      {"kind map of 0", Wire().map(1).s("kind").map(0), "array had incorrect length, expected 0"},
      {"kind 15", Wire().map(1).s("kind").u(15),
       "invalid value: integer `15`, expected variant index 0 <= i < 15"},
      {"kind Ack", Wire().map(1).s("kind").s("Ack"),
       std::string("unknown variant `Ack`, expected ") + kAllKinds},
      {"kind bad bin", Wire().map(1).s("kind").bin({'a', 0xff}),
       std::string("unknown variant `a\xEF\xBF\xBD`, expected ") + kAllKinds},
      {"kind bad str", Wire().map(1).s("kind").raw("a1 ff"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"kind signed", Wire().map(1).s("kind").i(-2),
       "invalid type: integer `-2`, expected variant identifier"},
      {"int keys ack", Wire().map(1).u(0).s("ack"), ""},
      {"int keys diff", Wire().map(2).u(0).s("git_diff").u(1).u(9), ""},
      {"int key 5 dropped", Wire().map(2).u(5).u(1).u(0).s("ack"), ""},
      {"key -1", Wire().map(1).i(-1).s("ack"),
       "invalid type: integer `-1`, expected \"kind\", \"value\", or other ignored fields"},
      {"key bad str is other", Wire().map(2).raw("a1 ff").u(1).s("kind").s("ack"), ""},
      {"positional ack", Wire().arr(2).s("ack").nil(), ""},
      {"positional 1", Wire().arr(1).s("ack"),
       "invalid length 1, expected adjacently tagged enum WorkspaceResponse"},
      {"positional 0", Wire().arr(0),
       "invalid length 0, expected adjacently tagged enum WorkspaceResponse"},
      {"positional map kind", Wire().arr(2).map(1).s("ack").nil().nil(),
       "invalid type: map, expected variant identifier"},
      {"positional 3", Wire().arr(3).s("ack").nil().nil(),
       "array had incorrect length, expected 2"},
      {"positional probe", Wire().arr(2).u(2).u(5), ""},
      {"bin 0e", Wire().bin({14}),
       "invalid length 1, expected adjacently tagged enum WorkspaceResponse"},
      {"bin 0e 00", Wire().bin({14, 0}),
       "invalid type: integer `0`, expected unit variant WorkspaceResponse::Ack"},
      {"bin 0f", Wire().bin({15}),
       "invalid value: integer `15`, expected variant index 0 <= i < 15"},
      {"bin empty", Wire().bin({}),
       "invalid length 0, expected adjacently tagged enum WorkspaceResponse"},
      {"bin probe", Wire().bin({1, 200}), "invalid type: integer `200`, expected u32"},
      {"nil", Wire().nil(),
       "invalid type: unit value, expected adjacently tagged enum WorkspaceResponse"},
      {"str", Wire().s("ack"),
       "invalid type: string \"ack\", expected adjacently tagged enum WorkspaceResponse"},
      {"bad str", Wire().raw("a1 ff"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  // The probe table is passed in explicitly, since the default table would expect real payloads
  // where the rows carry integers.
  run_rows(rows, [&](Reader& r) { return decode_workspace_response(r, codecs); });
}

// The order of the keys decides which decoder runs. Once the tag is known, the content is decoded
// straight from the input. Content that arrives first must be held, because its type is unknown
// until the tag is read. In both cases exactly one decoder call is allowed.
TEST(WorkspaceResponse, RoutingThroughTheSeam) {
  const auto codecs = probe_codecs();
  struct Case {
    const char* what;
    Bytes input;
    int stream_calls, buffered_calls;
  };
  // The surrounding keys cover a string key, a nested value and an integer key other than 0 and 1.
  // None of them may change the route, and one that follows both the tag and the content still has
  // to be consumed.
  const Case cases[] = {
      {"tag first", Wire().map(2).s("kind").s("directory").s("value").u(9), 1, 0},
      {"content first", Wire().map(2).s("value").u(9).s("kind").s("directory"), 0, 1},
      {"others around",
       Wire()
           .map(5)
           .s("a")
           .nil()
           .s("value")
           .u(9)
           .s("b")
           .map(1)
           .u(3)
           .arr(0)
           .s("kind")
           .s("directory")
           .u(7)
           .s("z"),
       0, 1},
      {"others around, tag first",
       Wire().map(4).s("a").nil().s("kind").u(1).s("b").u(1).s("value").u(9), 1, 0},
  };
  for (const Case& c : cases) {
    Probe::reset();
    Reader r(c.input);
    auto got = decode_workspace_response(r, codecs);
    ASSERT_TRUE(got) << c.what << ": " << error_text(got);
    EXPECT_EQ(got->kind(), WorkspaceResponseKind::kDirectory) << c.what;
    EXPECT_EQ(Probe::value, 9u) << c.what;
    EXPECT_EQ(Probe::stream_calls, c.stream_calls) << c.what;
    EXPECT_EQ(Probe::buffered_calls, c.buffered_calls) << c.what;
    // Nothing may remain, so unknown entries after the tag and the content, such as 7: z, must
    // have been read up to the end of the map.
    EXPECT_EQ(r.remaining(), 0u) << c.what;
  }
  // The held content is decoded only once the tag is known: an unknown kind fails before it.
  Probe::reset();
  const Bytes bad_kind = Wire().map(2).s("value").u(9).s("kind").s("nope");
  Reader r(bad_kind);
  EXPECT_NE(error_text(decode_workspace_response(r, codecs)), "<ok>");
  EXPECT_EQ(Probe::buffered_calls, 0);
  // A content that cannot be held fails before the tag is read.
  const Bytes cut = Wire().map(2).s("value").arr(2).u(1);
  Reader rc(cut);
  // The array announces two elements and holds one, so the buffering read stops at the end of the
  // input. The result is that read error and not a complaint about the missing kind.
  EXPECT_EQ(error_text(decode_workspace_response(rc, codecs)),
            "IO error while reading marker: failed to fill whole buffer");
}

TEST(WorkspaceResponse, KindIdentifierForms) {
  EXPECT_EQ(identify_workspace_response_kind("git_refs").value(), WorkspaceResponseKind::kGitRefs);
  const Bytes ack = {'a', 'c', 'k'};
  EXPECT_EQ(identify_workspace_response_kind_bytes(ack).value(), WorkspaceResponseKind::kAck);
  EXPECT_EQ(identify_workspace_response_kind_index(3).value(), WorkspaceResponseKind::kFile);
  EXPECT_EQ(error_text(identify_workspace_response_kind("Ack")),
            std::string("unknown variant `Ack`, expected ") + kAllKinds);
  // The map {14: nil} separates two functions: the one for a kind in value position unwraps a
  // one-entry map, while the plain stream identifier refuses any map.
  const Bytes one_entry = Wire().map(1).u(14).nil();
  Reader r(one_entry);
  EXPECT_EQ(read_workspace_response_kind_value(r).value(), WorkspaceResponseKind::kAck);
  Reader r2(one_entry);
  EXPECT_EQ(error_text(identify_workspace_response_kind_from_stream(r2)),
            "invalid type: map, expected variant identifier");
  // The name is valid, but the nil that should follow it is cut off. The error shows that the
  // value of the entry is read too and not assumed.
  const Bytes cut = Wire().map(1).s("ack");
  Reader r3(cut);
  EXPECT_EQ(error_text(read_workspace_response_kind_value(r3)),
            "IO error while reading marker: failed to fill whole buffer");
}

TEST(TagContentKeys, MatchAndReadWithOtherNames) {
  // The returned numbers mean 0 for the tag, 1 for the content and 2 for anything else. The
  // comparison is exact, so Op counts as another key.
  EXPECT_EQ(msgpack::match_tag_or_content_key("op", "op", "args"), 0);
  EXPECT_EQ(msgpack::match_tag_or_content_key("args", "op", "args"), 1);
  EXPECT_EQ(msgpack::match_tag_or_content_key("Op", "op", "args"), 2);
  // The four keys are the content name, index 0 for the tag, an unknown name given as bin, and a
  // boolean, which cannot be a key at all.
  const Bytes keys = Wire().map(4).s("args").nil().u(0).nil().bin({'x'}).nil().b(true).nil();
  Reader r(keys);
  // Consumes the map header, because the key reader expects to stand on a key and is told
  // separately how many entries are left.
  ASSERT_TRUE(r.read_head());
  std::uint32_t left = 4;
  using msgpack::TaggedKey;
  // Reads one key and skips its value, which leaves the reader on the next key. After an error or
  // at the end of the map no value is waiting, so nothing is skipped.
  auto next = [&] {
    auto k = msgpack::identify_tag_or_content_key_from_stream(r, left, "op", "args");
    if (k && *k != TaggedKey::kEnd) {
      EXPECT_TRUE(msgpack::skip_msgpack_value(r));
    }
    return k;
  };
  EXPECT_EQ(next().value(), TaggedKey::kContent);
  EXPECT_EQ(next().value(), TaggedKey::kTag);
  EXPECT_EQ(next().value(), TaggedKey::kOther);
  EXPECT_EQ(error_text(next()),
            "invalid type: boolean `true`, expected \"op\", \"args\", or other ignored fields");
  // With no entries left the reader must report the end without touching the input. The unchanged
  // position matters when the map sits inside a larger value whose bytes follow directly.
  std::uint32_t none = 0;
  const std::size_t before = r.position();
  EXPECT_EQ(msgpack::identify_tag_or_content_key_from_stream(r, none, "op", "args").value(),
            TaggedKey::kEnd);
  EXPECT_EQ(r.position(), before);
}

// ---- Kind-tagged records ----

struct SplitRow {
  const char* what;
  Bytes input;
  std::string stream;    // error text, or "" with `index` and `content` for success
  std::string buffered;  // same on the buffered path
  // Position in the kind table, for example 4 for binary. It is compared only when the split
  // succeeds.
  std::size_t index = 0;
  // The record as it should remain once the tag is taken out, in encoded form, with the other
  // entries in their original order.
  Bytes content = {};
};

// Checks a successful split against the row and returns an empty string, or returns the error text
// untouched. The caller can then compare either outcome with the text stored in the row.
std::string show_split(const Result<KindSplit>& got, const SplitRow& row) {
  if (!got) return got.error().message();
  EXPECT_EQ(got->index, row.index) << row.what;
  // The expected content is buffered the same way and compared as a value, since the split yields
  // a held value and no bytes.
  Reader cr(row.content);
  auto expected = msgpack::buffer_msgpack_value(cr);
  EXPECT_TRUE(expected && *expected == got->content) << row.what << ": kept content differs";
  return "";
}

// The same records go through the streaming split and through the split of an already buffered
// value. Most rows agree, and those with two different texts pin down where the paths differ.
TEST(KindSplit, BothPaths) {
  const std::string bad_utf8 =
      "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0";
  const std::string names = "one of `text`, `image`, `archive`, `database`, `binary`, `too_large`";
  // The paths differ on a uint 16 tag, which the stream accepts and the buffered path refuses,
  // though both accept uint 64. They also differ on a name with invalid UTF-8: the stream reports
  // the text itself, the buffered path an unknown variant. Unlike the union reader, the split does
  // not take integer key 0 as the tag but leaves it in the content, and in an array the first
  // element is the tag.
  const std::vector<SplitRow> rows = {
      {"tag first", Wire().map(3).s("kind").s("binary").s("path").s("a").s("size").u(3), "", "", 4,
       Wire().map(2).s("path").s("a").s("size").u(3)},
      {"tag last", Wire().map(3).s("path").s("a").s("size").u(3).s("kind").s("binary"), "", "", 4,
       Wire().map(2).s("path").s("a").s("size").u(3)},
      {"tag middle, odd keys kept in order",
       Wire().map(4).nil().u(1).s("kind").u(4).u(0).s("t").raw("a1 ff").arr(0), "", "", 4,
       Wire().map(3).nil().u(1).u(0).s("t").raw("a1 ff").arr(0)},
      {"tag as bin key", Wire().map(1).bin({'k', 'i', 'n', 'd'}).s("text"), "", "", 0,
       Wire().map(0)},
      {"index 6", Wire().map(1).s("kind").u(6),
       "invalid value: integer `6`, expected variant index 0 <= i < 6",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"uint 16 tag", Wire().map(1).s("kind").raw("cd 00 01"), "",
       "invalid type: integer `1`, expected variant identifier", 1, Wire().map(0)},
      {"uint 64 tag", Wire().map(1).s("kind").raw("cf 00 00 00 00 00 00 00 01"), "", "", 1,
       Wire().map(0)},
      {"int 8 tag", Wire().map(1).s("kind").raw("d0 01"),
       "invalid type: integer `1`, expected variant identifier",
       "invalid type: integer `1`, expected variant identifier"},
      {"nil tag", Wire().map(1).s("kind").nil(),
       "invalid type: unit value, expected variant identifier",
       "invalid type: unit value, expected variant identifier"},
      {"no kind", Wire().map(1).s("path").s("a"), "missing field `kind`", "missing field `kind`"},
      {"int key 0 never the tag", Wire().map(1).u(0).s("text"), "missing field `kind`",
       "missing field `kind`"},
      {"two kinds", Wire().map(2).s("kind").s("text").s("kind").s("text"), "duplicate field `kind`",
       "duplicate field `kind`"},
      {"duplicate before its value", Wire().map(2).s("kind").s("text").s("kind").raw("c1"),
       "duplicate field `kind`", ""},
      {"Text", Wire().map(1).s("kind").s("Text"), "unknown variant `Text`, expected " + names,
       "unknown variant `Text`, expected " + names},
      {"bad utf8 name", Wire().map(1).s("kind").raw("a1 ff"), bad_utf8,
       "unknown variant `\xEF\xBF\xBD`, expected " + names},
      {"array", Wire().arr(3).s("binary").s("a").u(3), "", "", 4, Wire().arr(2).s("a").u(3)},
      {"empty array", Wire().arr(0), "missing field `kind`", "missing field `kind`"},
      {"bare name", Wire().s("text"),
       "invalid type: string \"text\", expected internally tagged enum FilePreview",
       "invalid type: string \"text\", expected internally tagged enum FilePreview"},
      {"nil", Wire().nil(), "invalid type: unit value, expected internally tagged enum FilePreview",
       "invalid type: unit value, expected internally tagged enum FilePreview"},
  };
  const auto& tags = file_preview_kind_table();
  for (const SplitRow& row : rows) {
    Reader r(row.input);
    EXPECT_EQ(show_split(msgpack::split_kind_tagged_msgpack_map(r, tags), row), row.stream)
        << row.what << " (stream)";
    // The first reader has already been advanced, so the buffered path starts again from the
    // beginning of the same input.
    Reader br(row.input);
    auto held = msgpack::buffer_msgpack_value(br);
    if (!held) continue;  // input the buffering reader itself refuses (0xc1): stream path only
    EXPECT_EQ(show_split(msgpack::split_kind_tagged_buffered_map(*held, tags), row), row.buffered)
        << row.what << " (buffered)";
  }
}

TEST(KindSplit, UnitVariantContentAndTagIdentifiers) {
  // A variant without fields tolerates leftover map entries, here path, but not leftover array
  // elements. An empty sequence is fine.
  Bytes map_rest = Wire().map(1).s("path").s("x");
  Reader mr(map_rest);
  EXPECT_TRUE(msgpack::check_kind_tagged_unit_content(msgpack::buffer_msgpack_value(mr).value()));
  Bytes arr_rest = Wire().arr(1).u(1);
  Reader ar(arr_rest);
  EXPECT_EQ(error_text(
                msgpack::check_kind_tagged_unit_content(msgpack::buffer_msgpack_value(ar).value())),
            "invalid length 1, expected 0 elements in sequence");
  EXPECT_TRUE(msgpack::check_kind_tagged_unit_content(msgpack::collect_buffered_seq({})));
  EXPECT_EQ(identify_file_preview_kind("too_large").value(), FilePreviewKind::kTooLarge);
  const Bytes image = {'i', 'm', 'a', 'g', 'e'};
  EXPECT_EQ(identify_file_preview_kind_bytes(image).value(), FilePreviewKind::kImage);
  // The bytes cd 00 01 are the number 1 in uint 16 form, the index of image. Read from the stream
  // it is accepted, but once buffered it is refused, the same difference as in the split rows
  // above.
  const Bytes u16 = Wire().raw("cd 00 01");
  Reader sr(u16);
  EXPECT_EQ(identify_file_preview_kind_from_stream(sr).value(), FilePreviewKind::kImage);
  Reader sb(u16);
  EXPECT_EQ(error_text(identify_file_preview_kind_from_buffered(
                msgpack::buffer_msgpack_value(sb).value())),
            "invalid type: integer `1`, expected variant identifier");
}

TEST(KindSplit, ForgedCountsReserveNothingBeyondTheInput) {
  // The header df ff ff ff ff announces 4294967295 entries, yet only one entry and one further key
  // follow. Reserving memory by that count would ask for gigabytes, so the reader has to work
  // through what is there and fail at the end of the input.
  const Bytes forged_map = Wire().raw("df ff ff ff ff").s("kind").s("text").s("a");
  Reader r(forged_map);
  EXPECT_EQ(error_text(msgpack::split_kind_tagged_msgpack_map(r, file_preview_kind_table())),
            "IO error while reading marker: failed to fill whole buffer");
  // The same for an array header: text is taken as the tag, 1 is kept as content, and the next
  // element is missing.
  const Bytes forged_array = Wire().raw("dd ff ff ff ff").s("text").u(1);
  Reader ra(forged_array);
  EXPECT_EQ(error_text(msgpack::split_kind_tagged_msgpack_map(ra, file_preview_kind_table())),
            "IO error while reading marker: failed to fill whole buffer");
  // The union already has its kind here but must still go on to the next announced key, so a
  // usable tag does not hide the truncated map.
  const Bytes forged_union = Wire().raw("df ff ff ff ff").s("kind").s("ack");
  Reader ru(forged_union);
  EXPECT_EQ(error_text(decode_workspace_response(ru)),
            "IO error while reading marker: failed to fill whole buffer");
}

// ---- Sweeps ----

TEST(WorkspaceResponseSweep, EveryProperPrefixFails) {
  // Both variants in map form, plus one envelope built wholly from positional records, where 11 is
  // the index of busy.
  const std::vector<Bytes> envelopes = {
      envelope_bytes(WorkspaceResult{kBusy}),
      envelope_bytes(WorkspaceResult{WorkspaceResponse{}}),
      Wire().arr(3).s("r").s("p").map(1).s("Err").arr(3).u(11).s("x").b(true),
  };
  // The first input puts an ignored nested value and the content ahead of the kind, so cuts fall
  // inside skipped and buffered data as well. The second is the positional form of an ack.
  const std::vector<Bytes> unions = {
      Wire().map(3).s("x").map(1).u(1).arr(2).s("a").bin({1, 2}).s("value").nil().s("kind").s(
          "ack"),
      Wire().arr(2).u(14).nil(),
  };
  // The whole input must decode first, otherwise the prefixes could fail for reasons other than
  // the cut. The lengths run from 0 to one byte short of the whole, and each prefix is copied so
  // that its reader ends exactly at the cut.
  auto sweep = [](const Bytes& whole, auto decode) {
    Reader full(whole);
    auto got = decode(full);
    ASSERT_TRUE(got) << to_hex(whole) << ": " << error_text(got);
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      Reader r(prefix);
      EXPECT_NE(error_text(decode(r)), "<ok>") << to_hex(prefix);
    }
  };
  for (const Bytes& e : envelopes)
    sweep(e, [](Reader& r) { return decode_workspace_response_envelope(r); });
  for (const Bytes& u : unions) sweep(u, [](Reader& r) { return decode_workspace_response(r); });
  // The error texts a cut gives are the reader's own end-of-input texts.
  const Bytes busy = envelope_bytes(WorkspaceResult{kBusy});
  // Length 0 lacks the first marker of the envelope, and one byte short of the end lacks the
  // marker of retryable, so both report a missing marker.
  for (std::size_t n : {std::size_t{0}, busy.size() - 1}) {
    const Bytes prefix(busy.begin(), busy.begin() + static_cast<std::ptrdiff_t>(n));
    Reader r(prefix);
    EXPECT_EQ(error_text(decode_workspace_response_envelope(r)),
              "IO error while reading marker: failed to fill whole buffer");
  }
  // Three bytes are the map header, the string header for request_id and the letter r. The marker
  // is there but nine letters are missing, so the text speaks of data and not of a marker.
  const Bytes cut_str(busy.begin(), busy.begin() + 3);
  Reader rs(cut_str);
  EXPECT_EQ(error_text(decode_workspace_response_envelope(rs)),
            "IO error while reading data: unexpected end of file");
}

TEST(WorkspaceResponseSweep, NestingUnderAnIgnoredKey) {
  // The union's map takes one level; at most 1023 containers may be open at once.
  const struct {
    // Counts the arrays only. With the map around them, 1022 arrays make 1023 open containers,
    // which is just allowed, and 1023 arrays make 1024, which is refused.
    std::size_t arrays;
    bool ok;
  } cases[] = {{1022, true}, {1023, false}, {1024, false}};
  for (const auto& c : cases) {
    Wire w;
    w.map(2).s("ignored");
    // Each array holds the next one, and the innermost is empty. An empty array still counts as a
    // level.
    for (std::size_t i = 0; i < c.arrays; ++i) w.arr(i + 1 == c.arrays ? 0 : 1);
    w.s("kind").s("ack");
    const Bytes input = w;
    Reader r(input);
    EXPECT_EQ(error_text(decode_workspace_response(r)), c.ok ? "<ok>" : "depth limit exceeded")
        << c.arrays;
    Reader rk(input);
    // The split keeps the ignored entry as content where the union drops it, yet the same limit
    // applies. In the allowed case the error about ack shows that the nesting was passed, because
    // ack is no file preview kind.
    EXPECT_EQ(error_text(msgpack::split_kind_tagged_msgpack_map(rk, file_preview_kind_table())),
              c.ok ? "unknown variant `ack`, expected one of `text`, `image`, `archive`, "
                     "`database`, `binary`, `too_large`"
                   : "depth limit exceeded")
        << c.arrays;
  }
}

// ---- Independent reference ----

std::string python_tree(const Bytes& wire) {
  // mkstemp replaces the six X in place, so the name has to be a writable array and cannot be a
  // pointer to a literal.
  char path[] = "/tmp/qm_wsresp_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  close(fd);
  // Decodes the file with the Python msgpack library and prints it as JSON. Strings are decoded as
  // UTF-8, and strict_map_key=False also admits map keys that are not strings. The dictionary
  // keeps the order of the wire, so the printed text checks the field order too, and print adds
  // the newline that the expectations end with.
  const std::string command =
      "/usr/bin/python3 -c 'import msgpack,sys,json; "
      "print(json.dumps(msgpack.unpackb(open(sys.argv[1],\"rb\").read(), raw=False, "
      "strict_map_key=False)))' " +
      std::string(path);
  std::string out;
  // If the command cannot be started or prints nothing, the returned string is empty and the
  // comparison in the test fails.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  // Removed only after pclose, which waits for the child to end, so the file exists as long as
  // Python may read it.
  unlink(path);
  return out;
}

TEST(WorkspaceResponseReference, PythonDecodesTheWriterOutput) {
  EXPECT_EQ(python_tree(envelope_bytes(WorkspaceResult{
                WorkspaceError{WorkspaceErrorCode::kPathOutsideProject, "no\n\xc3\xa9", true}})),
            "{\"request_id\": \"r\", \"project_id\": \"p\", \"result\": {\"Err\": {\"code\": "
            "\"path_outside_project\", "
            "\"message\": \"no\\n\\u00e9\", \"retryable\": true}}}\n");
  EXPECT_EQ(python_tree(envelope_bytes(WorkspaceResult{WorkspaceResponse{}})),
            "{\"request_id\": \"r\", \"project_id\": \"p\", \"result\": {\"Ok\": {\"kind\": "
            "\"ack\"}}}\n");
  // At 300 bytes the message is too long for a one-byte length, so the writer needs a wider string
  // header than for the short messages elsewhere. Going through result_value_bytes also checks the
  // counted size for that case.
  const std::string long_message(300, 'm');
  EXPECT_EQ(python_tree(result_value_bytes(WorkspaceResult{
                WorkspaceError{WorkspaceErrorCode::kInternal, long_message, false}})),
            "{\"Err\": {\"code\": \"internal\", \"message\": \"" + long_message +
                "\", \"retryable\": false}}\n");
}

}  // namespace
}  // namespace quillmox::protocol
