// The relay envelope: goldens encoded and decoded back, decode tables (bytes -> frame or exact
// text) for every form and field reader, the lenient error code, and predict_data_frame_size
// against the encoder over random frames and the worked table.
#include <gtest/gtest.h>

#include <random>

#include "protocol/encoded_size.hpp"
#include "protocol/outer_frame.hpp"
#include "wire_builder.hpp"

namespace quillmox::protocol {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::to_hex;
using testing::Wire;

// A failed encoding is recorded and yields empty bytes, so the caller's own comparison fails next
// and no absent value is dereferenced.
Bytes encode(const OuterFrame& frame) {
  auto out = encode_outer_frame(frame);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  // Runs the same writer a second time through the size counter. Any frame encoded in these tests
  // therefore also checks that the counted size and the written bytes agree, which holds only
  // while write_outer_frame makes the same choices in both passes.
  EXPECT_EQ(out->size(),
            msgpack::encoded_size_with([&](Writer& w) { write_outer_frame(w, frame); }));
  return *out;
}

// Returns the exact error text. An unexpected success becomes a placeholder carrying the variant
// index, so a case that should fail shows which kind was decoded instead.
std::string decode_error(const Bytes& input) {
  auto got = decode_outer_frame(input);
  return got ? "<decoded kind " + std::to_string(got->index()) + ">" : got.error().message();
}

// Unwraps a decode that has to succeed. On failure the expectation is recorded with the message
// and the input bytes, and a default frame is returned so that the caller's comparison can still
// run.
OuterFrame decode_ok(const Bytes& input) {
  auto got = decode_outer_frame(input);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message()) << " for " << to_hex(input);
  return got ? *got : OuterFrame{};
}

Bytes32 filled32(std::uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

// The array 16 of 32 integers every 32-byte value is written as.
std::string bytes32_hex(std::uint8_t b) {
  // dc is the array 16 marker and 00 20 its length, 32. Each element below 0x80 is the byte itself
  // and each other one takes a cc prefix, so 7 gives 3 + 32 = 35 bytes and 0xff gives 3 + 64 = 67.
  // The single spaces have to match to_hex, because one test searches for this text inside its
  // output.
  std::string out = "dc 00 20";
  for (int i = 0; i < 32; ++i) out += b < 0x80 ? " " + to_hex({b}) : " cc " + to_hex({b});
  return out;
}

// Sets three fields and leaves the other five at their defaults, so the golden also pins how the
// defaults are written: three nils, false and "resume".
JoinFrame sample_join() {
  JoinFrame j;
  j.room_id = "room-1";
  j.role = Role::kApp;
  j.device_pubkey = filled32(7);
  return j;
}

// Direction, seq and nonce stay at their defaults, which the golden shows as cli_to_app, 0 and
// twelve zeros. Tests change single fields from this base and can attribute a size difference to
// that one change.
DataFrame sample_data(std::size_t ciphertext_size) {
  DataFrame d;
  d.room_id = "r";
  d.ciphertext.assign(ciphertext_size, 0x5a);
  return d;
}

// Each entry is used in both directions: the frame has to encode to the bytes, and the bytes have
// to decode to an equal frame.
TEST(OuterFrame, Goldens) {
  struct Golden {
    OuterFrame frame;
    Bytes bytes;
  };
  ErrorFrame coded{"too big", RelayErrorCode::kFrameTooLarge};
  // Kinds without fields are a bare string: a4 is a string of length 4, followed by "ping". The
  // others are a map of one entry from the kind name to a map of fields. An absent error code
  // drops its key and shrinks the map to one entry, whereas absent join options keep their key
  // with nil. An empty ciphertext is written as the empty array 90.
  const Golden goldens[] = {
      {PingFrame{}, from_hex("a4 70 69 6e 67")},
      {PongFrame{}, from_hex("a4 70 6f 6e 67")},
      {EvictedFrame{}, from_hex("a7 65 76 69 63 74 65 64")},
      {JoinAcceptedFrame{}, from_hex("ad 6a 6f 69 6e 5f 61 63 63 65 70 74 65 64")},
      {ErrorFrame{"no", std::nullopt}, Wire().map(1).s("error").map(1).s("message").s("no")},
      {coded,
       Wire().map(1).s("error").map(2).s("message").s("too big").s("code").s("frame_too_large")},
      {sample_join(), Wire()
                          .map(1)
                          .s("join")
                          .map(8)
                          .s("room_id")
                          .s("room-1")
                          .s("role")
                          .s("app")
                          .s("device_pubkey")
                          .raw(bytes32_hex(7))
                          .s("pairing_token_proof")
                          .nil()
                          .s("relay_admission")
                          .nil()
                          .s("connection_salt")
                          .nil()
                          .s("supports_join_accepted")
                          .b(false)
                          .s("app_join_intent")
                          .s("resume")},
      {PeerLeftFrame{Role::kApp}, Wire().map(1).s("peer_left").map(1).s("role").s("app")},
      {AckFrame{"r", Direction::kAppToCli, 300}, Wire()
                                                     .map(1)
                                                     .s("ack")
                                                     .map(3)
                                                     .s("room_id")
                                                     .s("r")
                                                     .s("direction")
                                                     .s("app_to_cli")
                                                     .s("seq")
                                                     .u(300)},
      {sample_data(0), Wire()
                           .map(1)
                           .s("data")
                           .map(5)
                           .s("room_id")
                           .s("r")
                           .s("direction")
                           .s("cli_to_app")
                           .s("seq")
                           .u(0)
                           .s("nonce")
                           .raw("9c 00 00 00 00 00 00 00 00 00 00 00 00")
                           .s("ciphertext")
                           .raw("90")},
  };
  for (const Golden& g : goldens) {
    // Comparing hex text instead of raw vectors makes a mismatch readable in the test output.
    EXPECT_EQ(to_hex(encode(g.frame)), to_hex(g.bytes));
    EXPECT_TRUE(decode_ok(g.bytes) == g.frame) << to_hex(g.bytes);
  }
  // One marker byte plus the name: 1 + 4 for "ping", 1 + 13 for "join_accepted".
  EXPECT_EQ(encode(PingFrame{}).size(), 5u);
  EXPECT_EQ(encode(JoinAcceptedFrame{}).size(), 14u);
}

TEST(OuterFrame, FixedByteArraySizes) {
  // A 32-byte value: 35 bytes with every byte below 128, 67 with every byte 128 or above.
  PeerJoinedFrame low{Role::kCli, filled32(0x7f), std::nullopt, std::nullopt};
  // Mixes the two element widths in one frame: the first two values have all bytes at 128 or
  // above, the last has all bytes below.
  PeerJoinedFrame high{Role::kCli, filled32(0x80), filled32(0xff), filled32(0)};
  // All bytes except the 32-byte values, with both optional ones counted as a one-byte nil: 1 + 12
  // + 1 + 9 + 14 + 21 + 17 = 75. The low frame is then 75 + 35 = 110 bytes. The high frame
  // replaces the two nils, giving 75 - 2 + 67 + 67 + 35 = 242.
  const std::size_t fixed = 1 + 12 + 1 + (5 + 4) + 14 + (20 + 1) + (16 + 1);
  EXPECT_EQ(encode(low).size(), fixed + 35);
  EXPECT_EQ(encode(high).size(), fixed - 2 + 67 + 67 + 35);
  EXPECT_TRUE(decode_ok(encode(high)) == OuterFrame(high));
  // The size alone would not show the layout, so the 0xff value is also looked up in the output as
  // an array whose elements each carry the cc prefix.
  const std::string hex = to_hex(encode(high));
  EXPECT_NE(hex.find(bytes32_hex(0xff)), std::string::npos);

  // The nonce is an array of twelve integers. Raising every element from 0 to 0x80 adds one prefix
  // byte to each, so 76 becomes 88.
  DataFrame d = sample_data(1);
  EXPECT_EQ(encode(d).size(), 76u);
  d.nonce.fill(0x80);
  EXPECT_EQ(encode(d).size(), 88u);
  EXPECT_TRUE(decode_ok(encode(d)) == OuterFrame(d));
}

// One row of a decode table. A set frame means that decoding has to succeed with an equal value;
// otherwise the error text has to match in full.
struct DecodeCase {
  const char* name;
  Bytes input;
  std::optional<OuterFrame> frame;  // else `error`
  std::string error;
};

// Checks every row and names it in the trace, so one failing row neither hides the later ones nor
// needs to be found by its bytes.
void run_cases(std::span<const DecodeCase> cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.frame) {
      EXPECT_TRUE(decode_ok(c.input) == *c.frame) << to_hex(c.input);
    } else {
      EXPECT_EQ(decode_error(c.input), c.error) << to_hex(c.input);
    }
  }
}

// A kind may be given as a string, as bin or as an unsigned index into the order listed in the
// "unknown variant" text: join is 0, peer_left 3, ping 7, pong 8, error 9.
TEST(OuterFrame, DecodeKindsAndForms) {
  // A kind without fields stands bare or maps to nil; a kind with fields needs its payload as a
  // map, an array or bin. Bin is read as a list of plain integers, so a role of 1 is refused there
  // although the array [1] is accepted. Signed markers are refused as an index even for a value in
  // range. In the length errors the number is the count found for the outer map, but the field
  // count for a payload array that is too long.
  const DecodeCase cases[] = {
      {"bare str", Wire().s("ping"), PingFrame{}, ""},
      {"bare bin", Wire().bin({'p', 'i', 'n', 'g'}), PingFrame{}, ""},
      {"bare index", Wire().u(7), PingFrame{}, ""},
      {"index as uint 64", from_hex("cf 00 00 00 00 00 00 00 08"), PongFrame{}, ""},
      {"unit in a map", Wire().map(1).s("ping").nil(), PingFrame{}, ""},
      {"unit with content", Wire().map(1).s("ping").u(0), std::nullopt,
       "wrong msgpack marker FixPos(0)"},
      {"unit cut short", Wire().map(1).s("evicted"), std::nullopt,
       "IO error while reading marker: failed to fill whole buffer"},
      {"bare kind with fields", Wire().s("join"), std::nullopt,
       "invalid type: unit variant, expected struct variant"},
      {"bare index 10", Wire().u(10), std::nullopt,
       "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"signed index", from_hex("d0 07"), std::nullopt,
       "invalid type: integer `7`, expected variant identifier"},
      {"nil kind", Wire().nil(), std::nullopt,
       "invalid type: unit value, expected variant identifier"},
      {"unknown name", Wire().map(1).s("hello").nil(), std::nullopt,
       "unknown variant `hello`, expected one of `join`, `join_accepted`, `peer_joined`, "
       "`peer_left`, `data`, "
       "`ack`, `evicted`, `ping`, `pong`, `error`"},
      {"map of two", Wire().map(2).s("ping").nil().s("pong").nil(), std::nullopt,
       "array had incorrect length, expected 2"},
      {"empty", Bytes{}, std::nullopt,
       "IO error while reading marker: failed to fill whole buffer"},
      {"trailing bytes", Wire().s("ping").raw("c1 c1"), PingFrame{}, ""},
      {"payload of wrong type", Wire().map(1).s("data").s("x"), std::nullopt,
       "invalid type: string \"x\", expected struct variant OuterFrame::Data"},
      {"peer_left as bin [1]", Wire().map(1).s("peer_left").bin({1}), std::nullopt,
       "invalid type: integer `1`, expected enum Role"},
      {"ack as bin", Wire().map(1).s("ack").bin({1, 2}), std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {"empty bin payload", Wire().map(1).s("error").bin({}), std::nullopt,
       "invalid length 0, expected struct variant OuterFrame::Error with 2 elements"},
      {"peer_left role as integer", Wire().map(1).s("peer_left").map(1).s("role").u(1),
       PeerLeftFrame{Role::kApp}, ""},
      {"peer_left positional", Wire().map(1).s("peer_left").arr(1).u(1), PeerLeftFrame{Role::kApp},
       ""},
      {"peer_left by field index", Wire().map(1).u(3).map(1).u(0).s("app"),
       PeerLeftFrame{Role::kApp}, ""},
      {"role nil", Wire().map(1).s("peer_left").map(1).s("role").nil(), std::nullopt,
       "invalid type: unit value, expected variant identifier"},
      {"signed field key", Wire().map(1).s("peer_left").map(1).raw("d0 00").s("app"), std::nullopt,
       "invalid type: integer `0`, expected field identifier"},
      {"error positional, no code", Wire().map(1).s("error").arr(1).s("m"),
       ErrorFrame{"m", std::nullopt}, ""},
      {"error positional empty", Wire().map(1).s("error").arr(0), std::nullopt,
       "invalid length 0, expected struct variant OuterFrame::Error with 2 elements"},
      {"ack too long", Wire().map(1).s("ack").arr(4).s("r").s("cli_to_app").u(1).nil(),
       std::nullopt, "array had incorrect length, expected 3"},
  };
  run_cases(cases);
}

// Writes the three fields a join map cannot do without. `entries` is the size of the whole map
// including these three, so the caller has to append exactly entries - 3 further pairs.
Wire& join_prefix(Wire& w, std::size_t entries) {
  return w.map(1)
      .s("join")
      .map(entries)
      .s("room_id")
      .s("r")
      .s("role")
      .s("cli")
      .s("device_pubkey")
      .raw(bytes32_hex(1));
}

// Covers join as a map with keys left out, as a positional array, and with the public key in
// several encodings.
TEST(OuterFrame, DecodeJoinFields) {
  // Role is not set here, yet the inputs say "cli"; the comparison therefore relies on that being
  // the default role.
  JoinFrame minimal;
  minimal.room_id = "r";
  minimal.device_pubkey = filled32(1);
  // Only the positional row of 8 supplies a proof, in fourth place. Its bytes equal the key's, so
  // the row shows that the fourth element is read as the proof.
  JoinFrame proven = minimal;
  proven.pairing_token_proof = filled32(1);
  // The matching input gives the intent as index 1, while "resume" is the value taken when the key
  // is absent.
  JoinFrame takeover = minimal;
  takeover.app_join_intent = AppJoinIntent::kTakeover;
  takeover.supports_join_accepted = true;

  // A Wire is appended to in place, so each row built from join_prefix needs one of its own;
  // sharing one would join the bytes of several rows.
  Wire w1, w2, w3, w4, w5, w6;
  // All bytes are 1, so the first 32 of them equal filled32(1). A bin of 40 is accepted and its
  // last 8 bytes are dropped, while a bin of 31 is refused for its length.
  Bytes bin32(32, 1), bin31(31, 1), bin40(40, 1);
  // Leaving a key out and giving it nil are different things: relay_admission takes nil,
  // app_join_intent has a default but refuses nil. A bad field value is reported as soon as it is
  // read, so rows testing one field can omit the required others. In positional form three
  // elements are too few and four are enough, because the proof must be present there, if only as
  // nil, while the places after it may be missing.
  const DecodeCase cases[] = {
      {"defaults", join_prefix(w1, 3), minimal, ""},
      {"relay_admission nil", join_prefix(w2, 4).s("relay_admission").nil(), minimal, ""},
      {"app_join_intent nil", join_prefix(w3, 4).s("app_join_intent").nil(), std::nullopt,
       "invalid type: unit value, expected variant identifier"},
      {"intent and flag",
       join_prefix(w4, 5).s("app_join_intent").u(1).s("supports_join_accepted").b(true), takeover,
       ""},
      {"flag as integer", join_prefix(w5, 4).s("supports_join_accepted").u(1), std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {"unknown key skipped", join_prefix(w6, 4).s("extra").map(1).s("a").arr(2).u(1).u(2), minimal,
       ""},
      {"missing role",
       Wire().map(1).s("join").map(2).s("room_id").s("r").s("device_pubkey").bin(bin32),
       std::nullopt, "missing field `role`"},
      {"pubkey as bin 32",
       Wire()
           .map(1)
           .s("join")
           .map(3)
           .s("room_id")
           .s("r")
           .s("role")
           .s("cli")
           .s("device_pubkey")
           .bin(bin32),
       minimal, ""},
      {"pubkey as longer bin",
       Wire()
           .map(1)
           .s("join")
           .map(3)
           .s("room_id")
           .s("r")
           .s("role")
           .s("cli")
           .s("device_pubkey")
           .bin(bin40),
       minimal, ""},
      {"pubkey as bin 31",
       Wire()
           .map(1)
           .s("join")
           .map(3)
           .s("room_id")
           .s("r")
           .s("role")
           .s("cli")
           .s("device_pubkey")
           .bin(bin31),
       std::nullopt, "invalid length 31, expected an array of length 32"},
      {"pubkey as string", Wire().map(1).s("join").map(1).s("device_pubkey").s("k"), std::nullopt,
       "invalid type: string \"k\", expected an array of length 32"},
      {"pubkey element 256", Wire().map(1).s("join").map(1).s("device_pubkey").arr(1).u(256),
       std::nullopt, "invalid value: integer `256`, expected u8"},
      {"positional of 4", Wire().map(1).s("join").arr(4).s("r").s("cli").bin(bin32).nil(), minimal,
       ""},
      {"positional of 3", Wire().map(1).s("join").arr(3).s("r").s("cli").bin(bin32), std::nullopt,
       "invalid length 3, expected struct variant OuterFrame::Join with 8 elements"},
      {"positional of 8",
       Wire().map(1).s("join").arr(8).s("r").s("cli").bin(bin32).bin(bin32).nil().nil().b(false).s(
           "resume"),
       proven, ""},
      {"positional of 9",
       Wire()
           .map(1)
           .s("join")
           .arr(9)
           .s("r")
           .s("cli")
           .bin(bin32)
           .nil()
           .nil()
           .nil()
           .b(false)
           .s("resume")
           .nil(),
       std::nullopt, "array had incorrect length, expected 8"},
  };
  run_cases(cases);

  // A 33-element array fails with the length error carrying 32, after its elements were read.
  Wire long_key;
  // Unlike the bin of 40, an array with one element too many is not cut down to 32.
  long_key.map(1).s("join").map(1).s("device_pubkey").arr(33);
  for (int i = 0; i < 33; ++i) long_key.u(1);
  EXPECT_EQ(decode_error(long_key), "array had incorrect length, expected 32");
  // An array that is too short gives another text than one that is too long: it reports the 5
  // elements found and the 32 wanted.
  Wire short_key;
  short_key.map(1).s("join").map(1).s("device_pubkey").arr(5);
  for (int i = 0; i < 5; ++i) short_key.u(1);
  EXPECT_EQ(decode_error(short_key), "invalid length 5, expected an array of length 32");
}

// Each rejected row breaks one rule of the data payload; the first row shows the alternative
// encoding that is accepted.
TEST(OuterFrame, DecodeDataFields) {
  // Expected by the first row: three bytes of 0x5a, arriving there as an array of three integers
  // instead of bin.
  DataFrame d = sample_data(3);
  d.seq = 9;
  // 9c is the marker of a twelve-element array, followed by twelve zeros, the same value as the
  // default nonce.
  const std::string nonce = "9c 00 00 00 00 00 00 00 00 00 00 00 00";
  // A repeated key is an error even when both values are equal, and it is reported before the
  // missing fields are. Missing fields are found only once the map has been read to its end, which
  // is why that row has to supply four correct ones.
  const DecodeCase cases[] = {
      {"ciphertext as integer array",
       Wire()
           .map(1)
           .s("data")
           .map(5)
           .s("room_id")
           .s("r")
           .s("direction")
           .s("cli_to_app")
           .s("seq")
           .u(9)
           .s("nonce")
           .raw(nonce)
           .s("ciphertext")
           .arr(3)
           .u(0x5a)
           .u(0x5a)
           .u(0x5a),
       d, ""},
      {"seq twice", Wire().map(1).s("data").map(3).s("room_id").s("r").s("seq").u(1).s("seq").u(1),
       std::nullopt, "duplicate field `seq`"},
      {"negative seq", Wire().map(1).s("data").map(1).s("seq").i(-1), std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {"seq as string", Wire().map(1).s("data").map(1).s("seq").s("1"), std::nullopt,
       "invalid type: string \"1\", expected u64"},
      {"nonce as bin of 11", Wire().map(1).s("data").map(1).s("nonce").bin(Bytes(11, 0)),
       std::nullopt, "invalid length 11, expected an array of length 12"},
      {"missing ciphertext",
       Wire()
           .map(1)
           .s("data")
           .map(4)
           .s("room_id")
           .s("r")
           .s("direction")
           .s("cli_to_app")
           .s("seq")
           .u(9)
           .s("nonce")
           .raw(nonce),
       std::nullopt, "missing field `ciphertext`"},
      {"room id not UTF-8", Wire().map(1).s("data").map(1).s("room_id").raw("a1 ff"), std::nullopt,
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  run_cases(cases);
}

// An error code that is well formed but not recognised leaves the code empty and keeps the
// message, so the frame is still delivered.
TEST(OuterFrame, LenientErrorCode) {
  struct Case {
    const char* name;
    Bytes code;
    std::optional<RelayErrorCode> expected;
  };
  // A code is recognised as a bare string, or as a map of one entry to nil whose key is a string,
  // bin or an index from 0 to 12. The width of the index matters: 2 is recognised as uint 64 but
  // not as uint 16. Bare integers are not recognised, even when they would be in range as a key.
  // The last row checks that a nested value is consumed as a whole.
  const Case cases[] = {
      {"name", Wire().s("rate_limited"), RelayErrorCode::kRateLimited},
      {"map to nil", Wire().map(1).s("rate_limited").nil(), RelayErrorCode::kRateLimited},
      {"map from bin name",
       Wire().map(1).bin({'j', 'o', 'i', 'n', '_', 't', 'i', 'm', 'e', 'o', 'u', 't'}).nil(),
       RelayErrorCode::kJoinTimeout},
      {"map from index", Wire().map(1).u(12).nil(), RelayErrorCode::kAppSessionTaken},
      {"map from uint 64 index", Wire().map(1).raw("cf 00 00 00 00 00 00 00 02").nil(),
       RelayErrorCode::kJoinTimeout},
      {"map from uint 16 index", Wire().map(1).raw("cd 00 02").nil(), std::nullopt},
      {"map from index 13", Wire().map(1).u(13).nil(), std::nullopt},
      {"nil", Wire().nil(), std::nullopt},
      {"unknown name", Wire().s("tea_time"), std::nullopt},
      {"bare 7", Wire().u(7), std::nullopt},
      {"bare 99", Wire().u(99), std::nullopt},
      {"bare bin", Wire().bin({'r'}), std::nullopt},
      {"map to integer", Wire().map(1).s("rate_limited").u(1), std::nullopt},
      {"map of two", Wire().map(2).s("rate_limited").nil().s("room_expired").nil(), std::nullopt},
      {"nested array", Wire().arr(2).map(0).arr(1).raw("cb 3f f0 00 00 00 00 00 00"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire frame;
    // raw takes hex text, so the code bytes pass through to_hex and land unchanged as the value of
    // the last key.
    frame.map(1).s("error").map(2).s("message").s("m").s("code").raw(to_hex(c.code));
    EXPECT_TRUE(decode_ok(frame) == OuterFrame(ErrorFrame{"m", c.expected}));
  }
  // Only a failed read rejects the frame.
  const struct {
    // Three ways for the read itself to fail: a marker that msgpack reserves, an array of two
    // holding one element, and a string of five with two bytes. The missing element is reported as
    // a missing marker, the short string as missing data.
    Bytes code;
    std::string error;
  } failures[] = {
      {from_hex("c1"), "wrong msgpack marker Reserved"},
      {from_hex("92 01"), "IO error while reading marker: failed to fill whole buffer"},
      {from_hex("a5 72 61"), "IO error while reading data: unexpected end of file"},
  };
  for (const auto& f : failures) {
    Wire frame;
    frame.map(1).s("error").map(2).s("message").s("m").s("code").raw(to_hex(f.code));
    EXPECT_EQ(decode_error(frame), f.error);
  }
}

TEST(OuterFrame, NestingBudgetCountsBelowTheOuterMap) {
  // The payload map and 1022 levels below it fit the budget of 1024; the envelope's own map is
  // free.
  auto nested = [](int levels) {
    // The nested arrays sit under a key the error frame does not know, so the depth is used up
    // while skipping a value and not while reading a field.
    Wire w;
    w.map(1).s("error").map(2).s("message").s("m").s("extra");
    for (int i = 0; i < levels; ++i) w.arr(1);
    w.nil();
    return w.bytes();
  };
  // Both sides of the limit are pinned: one array more turns a readable frame into an error, even
  // though the value would have been discarded.
  EXPECT_TRUE(decode_ok(nested(1022)) == OuterFrame(ErrorFrame{"m", std::nullopt}));
  EXPECT_EQ(decode_error(nested(1023)), "depth limit exceeded");
}

// The expected sizes are worked out by hand, so a mistake shared by the encoder and the predictor
// would still show.
TEST(PredictDataFrameSize, WorkedTable) {
  Nonce zeros{};
  Nonce high;
  high.fill(0xff);
  // With room "r", seq 0 and a zero nonce, everything before the ciphertext takes 73 bytes.
  // Seventeen bytes of ciphertext add a two-byte bin 8 header, so 73 + 2 + 17 = 92. A nonce of
  // 0xff adds one prefix byte for each of its 12 elements, giving 104.
  EXPECT_EQ(predict_data_frame_size("r", Direction::kCliToApp, 0, zeros, 17), 92u);
  EXPECT_EQ(predict_data_frame_size("r", Direction::kCliToApp, 0, high, 17), 104u);
  // The two direction names have equal length, so the direction does not change the size. An empty
  // ciphertext costs one byte for the empty array: 73 + 1.
  EXPECT_EQ(predict_data_frame_size("r", Direction::kAppToCli, 0, zeros, 0), 74u);
  EXPECT_EQ(predict_data_frame_size("r", Direction::kCliToApp, 0, zeros, 1), 76u);
  // 255 is the longest bin 8, so 73 + 2 + 255 = 330. At 256 the header grows to three bytes and
  // the size rises by two.
  EXPECT_EQ(predict_data_frame_size("r", Direction::kCliToApp, 0, zeros, 255), 330u);
  EXPECT_EQ(predict_data_frame_size("r", Direction::kCliToApp, 0, zeros, 256), 332u);
  // 4294967296 no longer fits a uint 32, so seq takes nine bytes instead of one: 92 + 8 = 100.
  EXPECT_EQ(predict_data_frame_size("r", Direction::kCliToApp, 4294967296u, zeros, 17), 100u);
  // Msgpack stores a bin length in at most 32 bits, so 2^32 bytes cannot be written and the
  // failure value is returned. The next line takes the largest length that fits, with its
  // five-byte header; the sum needs 64 bits. Only the length is passed in, so no such buffer is
  // allocated.
  EXPECT_EQ(predict_data_frame_size("r", Direction::kCliToApp, 0, zeros, 4294967296u),
            kSizeFailure);
  EXPECT_EQ(predict_data_frame_size("r", Direction::kCliToApp, 0, zeros, 4294967295u),
            std::uint64_t{4294967295u} + 5 + 73);
}

TEST(PredictDataFrameSize, EqualsEncodedLengthOverRandomFrames) {
  // The fixed seed lets a failing run be repeated.
  std::mt19937_64 rng(11);
  // The lengths lie on both sides of each change of header: 0 is an array, 255 the last bin 8,
  // 65535 the last bin 16.
  const std::size_t lengths[] = {0, 1, 2, 254, 255, 256, 65535, 65536, 70000};
  // The same idea for strings: 31 is the last length held in the marker itself, 255 the last with
  // a one-byte length.
  const std::size_t room_lengths[] = {0, 1, 31, 32, 255, 256};
  for (int i = 0; i < 300; ++i) {
    DataFrame d;
    // The modulus has to equal the number of entries in room_lengths, as the 9 below has to for
    // lengths.
    d.room_id.assign(room_lengths[rng() % 6], 'x');
    d.direction = rng() % 2 ? Direction::kAppToCli : Direction::kCliToApp;
    // The random shift spreads seq over all magnitudes. Without it nearly every draw would need
    // the nine-byte form and the shorter ones would go untested.
    d.seq = rng() >> (rng() % 64);
    for (auto& b : d.nonce) b = static_cast<std::uint8_t>(rng());
    d.ciphertext.assign(lengths[rng() % 9], static_cast<std::uint8_t>(rng()));
    const Bytes encoded = encode(d);
    // The prediction gets only the length of the ciphertext and must still equal the size of the
    // real encoding; the decode below confirms that the bytes measured are a valid frame.
    EXPECT_EQ(predict_data_frame_size(d.room_id, d.direction, d.seq, d.nonce, d.ciphertext.size()),
              encoded.size());
    EXPECT_TRUE(decode_ok(encoded) == OuterFrame(d));
  }
}

}  // namespace
}  // namespace quillmox::protocol
