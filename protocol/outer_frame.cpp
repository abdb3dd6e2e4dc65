/*
 * Turns relay frames into MessagePack and back. On the way out, std::visit picks a write_frame
 * overload, which writes either a bare name or a name followed by a record laid out by that kind's
 * field table. On the way in, decode_outer_frame reads one head, finds the kind's index from its
 * name and passes that index to decode_outer_frame_payload, which picks the record spec. The same
 * index runs through the name table, the OuterFrame alternatives and the switches here, so all of
 * them have to change together when a kind is added or moved.
 */
#include "protocol/outer_frame.hpp"

#include "protocol/msgpack/record.hpp"

#include <algorithm>

namespace quillmox::protocol {
namespace {

using msgpack::BufferedValue;
using msgpack::Family;
using msgpack::Field;
using msgpack::Head;
using msgpack::Mismatch;
using msgpack::RecordPolicy;
using msgpack::RecordSpec;

// The envelope keeps the wrong-type wording for scalars and counts a short positional payload
// by the elements it held.
constexpr RecordPolicy kEnvelopePolicy{Mismatch::kWrongType, Mismatch::kWrongType, true, true,
                                       msgpack::ShortCount::kElementsPresent};

// ---- Value writers ----

void write_bytes32(Writer& w, const Bytes32& value) { w.byte_array(value); }
// Only called while a code is present: the field is left out otherwise.
void write_error_code(Writer& w, const std::optional<RelayErrorCode>& code) {
  // The fallback is value 0, so an absent code reaching this line would go out as
  // "invalid_room_id". The omitted_when_absent wrapper in kErrorFields is what keeps that from
  // happening.
  write_unit_enum(w, code.value_or(RelayErrorCode{}));
}

// ---- Field readers ----

template <std::size_t N>
constexpr std::string_view fixed_bytes_text() {
  // Every size other than 32 gets the text for 12, so a third array size needs its own branch
  // here.
  if constexpr (N == 32) return "an array of length 32";
  else return "an array of length 12";
}

// Exactly N integers 0 to 255, or a bin of at least N bytes (the first N are taken).
template <std::size_t N>
Result<std::array<std::uint8_t, N>> fixed_bytes_from_head(Reader& r, const Head& head) {
  constexpr std::string_view kText = fixed_bytes_text<N>();
  std::array<std::uint8_t, N> out{};
  if (head.family == Family::kBinary) {
    // The read asks for the full stated length, not just N, so a 40-byte bin read as 32 bytes
    // hands over all 40 and the last 8 are dropped.
    QM_TRY_ASSIGN(auto data, r.read_data(head.length));
    if (data.size() < N) return base::fail(msgpack::invalid_length(data.size(), kText));
    std::copy_n(data.begin(), N, out.begin());
    return out;
  }
  if (head.family != Family::kArray) return base::fail(msgpack::refuse(r, head, kText));
  QM_TRY(r.enter());
  // Reading stops at the smaller of the two counts, so a bad element is reported before a wrong
  // length. With N = 12, a 10-element array has its 10 integers read and then fails with the count
  // 10; a 14-element array fails after 12, before the extra two are read.
  const std::size_t present = std::min<std::size_t>(head.length, N);
  for (std::size_t i = 0; i < present; ++i) {
    QM_TRY_ASSIGN(out[i], msgpack::read_int<std::uint8_t>(r, Mismatch::kWrongType));
  }
  if (head.length < N) return base::fail(msgpack::invalid_length(head.length, kText));
  if (head.length > N) return base::fail(msgpack::length_mismatch(N));
  r.leave();
  return out;
}

// Reads the head itself, as value_field needs. The optional fields use fixed_bytes_from_head
// directly, because its signature takes a head that has already been read.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> read_fixed_bytes(Reader& r) {
  QM_TRY_ASSIGN(Head head, r.read_head());
  return fixed_bytes_from_head<N>(r, head);
}

// ---- Record tables, one per kind with fields ----

constexpr Field<JoinFrame> kJoinFields[] = {
    msgpack::string_field<&JoinFrame::room_id>("room_id"),
    msgpack::value_field<&JoinFrame::role, &decode_role_field, nullptr, &write_unit_enum<Role>>(
        "role", "enum Role"),
    msgpack::value_field<&JoinFrame::device_pubkey, &read_fixed_bytes<32>, nullptr, &write_bytes32>(
        "device_pubkey", "an array of length 32"),
    msgpack::optional_field<&JoinFrame::pairing_token_proof, &fixed_bytes_from_head<32>, nullptr,
                            &write_bytes32>("pairing_token_proof"),
    msgpack::with_default(
        msgpack::optional_field<&JoinFrame::relay_admission, &fixed_bytes_from_head<32>, nullptr,
                                &write_bytes32>("relay_admission"),
        +[](JoinFrame& f) { f.relay_admission = std::nullopt; }),
    msgpack::with_default(
        msgpack::optional_field<&JoinFrame::connection_salt, &fixed_bytes_from_head<32>, nullptr,
                                &write_bytes32>("connection_salt"),
        +[](JoinFrame& f) { f.connection_salt = std::nullopt; }),
    msgpack::with_default(
        msgpack::bool_field<&JoinFrame::supports_join_accepted>("supports_join_accepted"),
        +[](JoinFrame& f) { f.supports_join_accepted = false; }),
    msgpack::with_default(
        msgpack::value_field<&JoinFrame::app_join_intent, &decode_app_join_intent_field, nullptr,
                             &write_unit_enum<AppJoinIntent>>("app_join_intent",
                                                              "enum AppJoinIntent"),
        +[](JoinFrame& f) { f.app_join_intent = AppJoinIntent::kResume; }),
};
// The element count in the text is written by hand and has to follow the table, which has 8 rows
// here. The last four rows carry a default setter; pairing_token_proof is optional but has none,
// so it is not interchangeable with the two optional rows after it.
constexpr RecordSpec<JoinFrame> kJoinSpec{"struct variant OuterFrame::Join",
                                          "struct variant OuterFrame::Join with 8 elements",
                                          kJoinFields, kEnvelopePolicy};

// Role and key use the same readers and writers as in kJoinFields, so both frames accept the same
// forms for them. Only connection_salt carries a default setter.
constexpr Field<PeerJoinedFrame> kPeerJoinedFields[] = {
    msgpack::value_field<&PeerJoinedFrame::role, &decode_role_field, nullptr,
                         &write_unit_enum<Role>>("role", "enum Role"),
    msgpack::value_field<&PeerJoinedFrame::device_pubkey, &read_fixed_bytes<32>, nullptr,
                         &write_bytes32>("device_pubkey", "an array of length 32"),
    msgpack::optional_field<&PeerJoinedFrame::pairing_token_proof, &fixed_bytes_from_head<32>,
                            nullptr, &write_bytes32>("pairing_token_proof"),
    msgpack::with_default(
        msgpack::optional_field<&PeerJoinedFrame::connection_salt, &fixed_bytes_from_head<32>,
                                nullptr, &write_bytes32>("connection_salt"),
        +[](PeerJoinedFrame& f) { f.connection_salt = std::nullopt; }),
};
constexpr RecordSpec<PeerJoinedFrame> kPeerJoinedSpec{
    "struct variant OuterFrame::PeerJoined",
    "struct variant OuterFrame::PeerJoined with 4 elements", kPeerJoinedFields, kEnvelopePolicy};

constexpr Field<PeerLeftFrame> kPeerLeftFields[] = {
    msgpack::value_field<&PeerLeftFrame::role, &decode_role_field, nullptr, &write_unit_enum<Role>>(
        "role", "enum Role"),
};
constexpr RecordSpec<PeerLeftFrame> kPeerLeftSpec{
    "struct variant OuterFrame::PeerLeft", "struct variant OuterFrame::PeerLeft with 1 element",
    kPeerLeftFields, kEnvelopePolicy};

// Used for reading only, which is why direction, nonce and ciphertext name no writer. Data frames
// are written through kDataViewFields, so a field renamed, added or moved here has to change there
// as well, or the two directions stop agreeing.
constexpr Field<DataFrame> kDataFields[] = {
    msgpack::string_field<&DataFrame::room_id>("room_id"),
    msgpack::value_field<&DataFrame::direction, &decode_direction_field>("direction",
                                                                         "enum Direction"),
    msgpack::int_field<&DataFrame::seq>("seq"),
    msgpack::value_field<&DataFrame::nonce, &read_fixed_bytes<12>>("nonce",
                                                                   "an array of length 12"),
    msgpack::value_field<&DataFrame::ciphertext, &msgpack::decode_bytes_from_stream>("ciphertext",
                                                                                     "a sequence"),
};
constexpr RecordSpec<DataFrame> kDataSpec{"struct variant OuterFrame::Data",
                                          "struct variant OuterFrame::Data with 5 elements",
                                          kDataFields, kEnvelopePolicy};

// Unlike the data table, this one serves both directions, so direction names its writer next to
// its reader.
constexpr Field<AckFrame> kAckFields[] = {
    msgpack::string_field<&AckFrame::room_id>("room_id"),
    msgpack::value_field<&AckFrame::direction, &decode_direction_field, nullptr,
                         &write_unit_enum<Direction>>("direction", "enum Direction"),
    msgpack::int_field<&AckFrame::seq>("seq"),
};
constexpr RecordSpec<AckFrame> kAckSpec{"struct variant OuterFrame::Ack",
                                        "struct variant OuterFrame::Ack with 3 elements",
                                        kAckFields, kEnvelopePolicy};

// The two directions differ for code: an absent one is left out when writing, while the reader
// also turns nil or an unrecognised value into an absent one.
constexpr Field<ErrorFrame> kErrorFields[] = {
    msgpack::string_field<&ErrorFrame::message>("message"),
    msgpack::omitted_when_absent<&ErrorFrame::code>(
        msgpack::value_field<&ErrorFrame::code, &decode_relay_error_code_lenient, nullptr,
                             &write_error_code>("code", "option")),
};
constexpr RecordSpec<ErrorFrame> kErrorSpec{"struct variant OuterFrame::Error",
                                            "struct variant OuterFrame::Error with 2 elements",
                                            kErrorFields, kEnvelopePolicy};

// Data frames are written from the parts the sealing path holds, without building a frame.
struct DataFrameView {
  // The text and byte members only borrow the caller's memory, so a view must not outlive what it
  // points to. write_data_frame builds it as a temporary for a single call.
  std::string_view room_id;
  Direction direction = Direction::kCliToApp;
  std::uint64_t seq = 0;
  // A span of fixed non-zero extent has no default constructor, so a DataFrameView cannot be
  // created without supplying a nonce.
  std::span<const std::uint8_t, 12> nonce;
  std::span<const std::uint8_t> ciphertext;
};
void write_nonce(Writer& w, std::span<const std::uint8_t, 12> nonce) { w.byte_array(nonce); }
constexpr Field<DataFrameView> kDataViewFields[] = {
    msgpack::written_field<&DataFrameView::room_id>("room_id"),
    msgpack::written_field<&DataFrameView::direction, &write_unit_enum<Direction>>("direction"),
    msgpack::written_field<&DataFrameView::seq>("seq"),
    msgpack::written_field<&DataFrameView::nonce, &write_nonce>("nonce"),
    msgpack::written_field<&DataFrameView::ciphertext, &msgpack::write_bytes>("ciphertext"),
};

// ---- Frame writers: the kind's name, then its record ----

void write_frame(Writer& w, const JoinFrame& f) {
  w.variant_tag("join");
  msgpack::write_record(w, kJoinSpec, f);
}
// Kinds without fields are a plain string with no map around it. decode_outer_frame accepts that
// bare form just for the kinds where has_fields is false.
void write_frame(Writer& w, const JoinAcceptedFrame&) { w.str("join_accepted"); }
void write_frame(Writer& w, const PeerJoinedFrame& f) {
  w.variant_tag("peer_joined");
  msgpack::write_record(w, kPeerJoinedSpec, f);
}
void write_frame(Writer& w, const PeerLeftFrame& f) {
  w.variant_tag("peer_left");
  msgpack::write_record(w, kPeerLeftSpec, f);
}
// Goes through the parts-based writer, so a whole frame and its separate parts give the same
// bytes.
void write_frame(Writer& w, const DataFrame& f) {
  write_data_frame(w, f.room_id, f.direction, f.seq, f.nonce, f.ciphertext);
}
void write_frame(Writer& w, const AckFrame& f) {
  w.variant_tag("ack");
  msgpack::write_record(w, kAckSpec, f);
}
void write_frame(Writer& w, const EvictedFrame&) { w.str("evicted"); }
void write_frame(Writer& w, const PingFrame&) { w.str("ping"); }
void write_frame(Writer& w, const PongFrame&) { w.str("pong"); }
void write_frame(Writer& w, const ErrorFrame& f) {
  w.variant_tag("error");
  msgpack::write_record(w, kErrorSpec, f);
}

// T is deduced from the spec, so the spec chosen by the caller also decides which alternative the
// returned OuterFrame holds.
template <class T>
Result<OuterFrame> read_kind(Reader& r, const RecordSpec<T>& spec) {
  QM_TRY_ASSIGN(T frame, msgpack::decode_record(r, spec));
  return OuterFrame(std::move(frame));
}

// The four excluded indexes are join_accepted, evicted, ping and pong. They must match the cases
// in unit_frame and the ones left to the default branch of decode_outer_frame_payload.
bool has_fields(std::size_t kind) { return kind != 1 && kind != 6 && kind != 7 && kind != 8; }

// The default stands for index 8, but any other number lands there too: index 0 would come back as
// a pong. Callers therefore sort out the kinds with fields first.
OuterFrame unit_frame(std::size_t kind) {
  switch (kind) {
    case 1: return JoinAcceptedFrame{};
    case 6: return EvictedFrame{};
    case 7: return PingFrame{};
    default: return PongFrame{};
  }
}

// Accepts a plain string, or a one-entry map whose value is nil and whose key is a name or an
// index. Both "rate_limited" and a map from "rate_limited" to nil give kRateLimited; anything else
// gives no code rather than an error.
std::optional<RelayErrorCode> resolve_code(const BufferedValue& v) {
  using Kind = BufferedValue::Kind;
  const msgpack::EnumTable& table = enum_tables::kRelayErrorCode;
  auto by_name = [&](const BufferedValue& name) -> std::optional<RelayErrorCode> {
    if (name.kind != Kind::kString && name.kind != Kind::kBytes) return std::nullopt;
    // A search that finds nothing returns count(). The cast below relies on the name table and the
    // enum listing the codes in the same order: "rate_limited" is at index 10 in both.
    const std::size_t i = table.find(name.data);
    if (i == table.count()) return std::nullopt;
    return static_cast<RelayErrorCode>(i);
  };
  // by_name would also take raw bytes, but a top-level value gets there only as a string. Bytes
  // count as a name only when they are a map key.
  if (v.kind == Kind::kString) return by_name(v);
  // The size test comes first, so entry 0 is looked at only when it exists.
  if (v.kind != Kind::kMap || v.map_size() != 1 || v.map_value(0).kind != Kind::kNil)
    return std::nullopt;
  const BufferedValue& key = v.map_key(0);
  if (key.is_index_form()) {
    // There are 13 codes, so key 3 gives kFrameTooLarge, while key 13 is the first to be turned
    // away.
    if (key.unsigned_value >= table.count()) return std::nullopt;
    return static_cast<RelayErrorCode>(key.unsigned_value);
  }
  return by_name(key);
}

}  // namespace

void write_data_frame(Writer& w, std::string_view room_id, Direction direction, std::uint64_t seq,
                      std::span<const std::uint8_t, 12> nonce,
                      std::span<const std::uint8_t> ciphertext) {
  w.variant_tag("data");
  // The braces fill the view by position, so the arguments must keep the order in which
  // DataFrameView declares its members.
  msgpack::write_fields<DataFrameView>(w, kDataViewFields,
                                       DataFrameView{room_id, direction, seq, nonce, ciphertext});
}

void write_outer_frame(Writer& w, const OuterFrame& frame) {
  // An alternative added to OuterFrame without a write_frame overload fails to compile here.
  std::visit([&](const auto& f) { write_frame(w, f); }, frame);
}

Result<std::vector<std::uint8_t>> encode_outer_frame(const OuterFrame& frame) {
  return msgpack::encode_with([&](Writer& w) { write_outer_frame(w, frame); });
}

Result<std::optional<RelayErrorCode>> decode_relay_error_code_lenient(Reader& r) {
  QM_TRY_ASSIGN(Head head, r.read_head());
  if (head.family == Family::kNil) return std::optional<RelayErrorCode>{};
  // The value is consumed whole even if it resolves to nothing, which leaves the reader at the
  // next field of the record.
  QM_TRY_ASSIGN(BufferedValue value, msgpack::buffer_value_from_head(r, head));
  return resolve_code(value);
}

Result<OuterFrame> decode_outer_frame_payload(Reader& r, std::size_t kind) {
  switch (kind) {
    case 0: return read_kind(r, kJoinSpec);
    case 2: return read_kind(r, kPeerJoinedSpec);
    case 3: return read_kind(r, kPeerLeftSpec);
    case 4: return read_kind(r, kDataSpec);
    case 5: return read_kind(r, kAckSpec);
    case 9: return read_kind(r, kErrorSpec);
    // Covers kinds 1, 6, 7 and 8 sent in map form, such as a map whose key is "ping". The value
    // after the key is still read before the empty frame is returned.
    default: QM_TRY(msgpack::read_unit_content(r)); return unit_frame(kind);
  }
}

Result<OuterFrame> decode_outer_frame(std::span<const std::uint8_t> input) {
  Reader r(input);
  QM_TRY_ASSIGN(Head head, r.read_head());
  if (head.family == Family::kMap) {
    // The one-entry map around the kind takes no nesting level.
    if (head.length != 1) return base::fail(msgpack::length_mismatch(head.length));
    QM_TRY_ASSIGN(std::size_t kind, msgpack::identify_variant(r, enum_tables::kOuterFrame));
    return decode_outer_frame_payload(r, kind);
  }
  // The head has already been taken from the input, so the lookup continues from it instead of
  // reading another.
  QM_TRY_ASSIGN(std::size_t kind,
                msgpack::identify_variant_from_head(r, head, enum_tables::kOuterFrame));
  // A bare "ping" is a complete frame, but a bare "join" lacks its record and is refused.
  if (has_fields(kind)) return base::fail(msgpack::bare_data_variant(true));
  return unit_frame(kind);
}

}  // namespace quillmox::protocol
