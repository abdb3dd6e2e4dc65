/*
 * Converts terminal transcript entries, chunks and requests between C++ values and MessagePack
 * records. Constexpr field tables pair each struct member with its key and codec, and the
 * functions at the end hand those tables to the generic msgpack readers and writers. Requests and
 * wire fragments use one table for both directions, while entries and chunks decode into owning
 * structs but are written from views, so each has two tables whose keys must agree. A chunk nests
 * its entries, and an entry nests an optional fragment. No state is kept between calls beyond the
 * Reader or Writer passed in.
 */
#include "protocol/transcript.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Family;
using msgpack::Field;
using msgpack::Head;
using msgpack::RecordSpec;

// Serves both directions: write_fragment_option writes through it and decode_wire_fragment_option
// reads through it, so a changed key changes both at once.
constexpr Field<WireFragment> kWireFragmentFields[] = {
    msgpack::int_field<&WireFragment::frame_id>("frame_id"),
    msgpack::int_field<&WireFragment::fragment_index>("fragment_index"),
    msgpack::int_field<&WireFragment::fragment_count>("fragment_count"),
};
constexpr RecordSpec<WireFragment> kWireFragmentSpec{
    "struct WireFragment", "struct WireFragment with 3 elements", kWireFragmentFields};

using E = TerminalTranscriptEntryV2;
// Decode side only; kEntryViewFields is the write side, and a field added here needs its
// counterpart there. The default on frame_fragment lets an entry without that key decode as having
// no fragment, which matches the writer leaving the key out.
constexpr Field<E> kEntryFields[] = {
    msgpack::int_field<&E::entry_id>("entry_id"),
    msgpack::string_field<&E::terminal_run_id>("terminal_run_id"),
    msgpack::int_field<&E::state_seq>("state_seq"),
    msgpack::value_field<&E::kind, &decode_transcript_entry_kind>(
        "kind", "enum TerminalTranscriptEntryKind"),
    msgpack::int_field<&E::cols>("cols"),
    msgpack::value_field<&E::rows, &decode_terminal_row_list>("rows", "a sequence"),
    msgpack::int_field<&E::captured_at_unix_ms>("captured_at_unix_ms"),
    msgpack::with_default(
        msgpack::value_field<&E::frame_fragment, &decode_wire_fragment_option>("frame_fragment",
                                                                               "option"),
        +[](E& e) { e.frame_fragment = std::nullopt; }),
};
// The nil branch matters to write_wire_fragment_field, which has already written the key and so
// must follow it with a value. Entries drop the key instead of reaching it.
void write_fragment_option(Writer& w, const std::optional<WireFragment>& fragment) {
  if (!fragment) return w.nil();
  msgpack::write_record(w, kWireFragmentSpec, *fragment);
}

// Entries are written from views, so a chunk read from the store is not copied to be sent.
using EV = TranscriptEntryView;
// Keys match kEntryFields one for one. An entry without a fragment is written with seven keys
// instead of eight, because omitted_when_absent skips both the key and its value.
constexpr Field<EV> kEntryViewFields[] = {
    msgpack::written_field<&EV::entry_id>("entry_id"),
    msgpack::written_field<&EV::terminal_run_id>("terminal_run_id"),
    msgpack::written_field<&EV::state_seq>("state_seq"),
    msgpack::written_field<&EV::kind, &write_unit_enum<TerminalTranscriptEntryKind>>("kind"),
    msgpack::written_field<&EV::cols>("cols"),
    msgpack::written_field<&EV::rows, &write_terminal_row_list>("rows"),
    msgpack::written_field<&EV::captured_at_unix_ms>("captured_at_unix_ms"),
    msgpack::omitted_when_absent<&EV::frame_fragment>(
        msgpack::written_field<&EV::frame_fragment, &write_fragment_option>("frame_fragment")),
};

// The stated 8 elements include frame_fragment, even though that key may be absent on the wire.
constexpr RecordSpec<E> kEntrySpec{"struct TerminalTranscriptEntryV2",
                                   "struct TerminalTranscriptEntryV2 with 8 elements",
                                   kEntryFields};

// Takes a head that has already been read, because an optional field must look at the head to tell
// nil from a number and cannot read it a second time.
Result<std::uint64_t> read_u64_from_head(Reader& r, const Head& head) {
  return msgpack::int_from_head<std::uint64_t>(r, head, msgpack::kSessionRecordPolicy.integers);
}

using C = TranscriptChunkV2;
// Used for decoding only, so before_entry_id names a reader but no writer; chunks are written
// through kChunkViewFields.
constexpr Field<C> kChunkFields[] = {
    msgpack::string_field<&C::terminal_run_id>("terminal_run_id"),
    msgpack::optional_field<&C::before_entry_id, &read_u64_from_head>("before_entry_id"),
    msgpack::value_field<&C::entries, &decode_transcript_entry>("entries", "a sequence"),
    msgpack::value_field<&C::attrs, &decode_cell_attr>("attrs", "a sequence"),
    msgpack::bool_field<&C::has_more>("has_more"),
};
constexpr RecordSpec<C> kChunkSpec{"struct TranscriptChunkV2",
                                   "struct TranscriptChunkV2 with 5 elements", kChunkFields};

using R = RequestTranscriptV2;
// Unlike the chunk table, this one also drives writing, which is why before_entry_id names
// write_as alongside its reader.
constexpr Field<R> kRequestFields[] = {
    msgpack::string_field<&R::terminal_run_id>("terminal_run_id"),
    msgpack::optional_field<&R::before_entry_id, &read_u64_from_head, nullptr,
                            &msgpack::write_as<std::uint64_t>>("before_entry_id"),
    msgpack::int_field<&R::max_entries>("max_entries"),
};
constexpr RecordSpec<R> kRequestSpec{"struct RequestTranscriptV2",
                                     "struct RequestTranscriptV2 with 3 elements", kRequestFields};

// Gives write_list a single function to point at, since write_transcript_entry is overloaded, and
// picks the overload for owned entries.
void write_entry_of(Writer& w, const TerminalTranscriptEntryV2& entry) {
  write_transcript_entry(w, entry);
}

// A chunk as the writer takes it: its parts, wherever they are kept.
struct ChunkView {
  // The string view and both spans borrow their data, so the caller's storage must stay alive and
  // unchanged until the write returns.
  std::string_view terminal_run_id;
  std::optional<std::uint64_t> before_entry_id;
  std::span<const TerminalTranscriptEntryV2> entries;
  std::span<const CellAttr> attrs;
  bool has_more = false;
};
// Must keep the same keys as kChunkFields, or chunks written here would no longer decode there.
constexpr Field<ChunkView> kChunkViewFields[] = {
    msgpack::written_field<&ChunkView::terminal_run_id>("terminal_run_id"),
    msgpack::written_field<&ChunkView::before_entry_id>("before_entry_id"),
    msgpack::written_field<&ChunkView::entries, &msgpack::write_list<&write_entry_of>>("entries"),
    msgpack::written_field<&ChunkView::attrs, &msgpack::write_list<&write_cell_attr>>("attrs"),
    msgpack::written_field<&ChunkView::has_more>("has_more"),
};

}  // namespace

// Writes the key even when there is no fragment, giving an explicit nil, whereas
// write_transcript_entry omits the pair. decode_wire_fragment_option reads that nil back as an
// empty optional.
void write_wire_fragment_field(Writer& w, const std::optional<WireFragment>& fragment) {
  w.key("frame_fragment");
  write_fragment_option(w, fragment);
}

void write_transcript_entry(Writer& w, const TranscriptEntryView& e) {
  msgpack::write_fields<EV>(w, kEntryViewFields, e);
}

// The temporary view lasts until the call ends, which is long enough because writing finishes
// within it.
void write_transcript_entry(Writer& w, const TerminalTranscriptEntryV2& entry) {
  write_transcript_entry(w, TranscriptEntryView::of(entry));
}

void write_transcript_chunk_body(Writer& w, std::string_view terminal_run_id,
                                 std::optional<std::uint64_t> before_entry_id,
                                 std::span<const TerminalTranscriptEntryV2> entries,
                                 std::span<const CellAttr> attrs, bool has_more) {
  // ChunkView is filled by position, so these arguments must follow the order of its member
  // declarations.
  msgpack::write_fields<ChunkView>(
      w, kChunkViewFields, ChunkView{terminal_run_id, before_entry_id, entries, attrs, has_more});
}

void write_transcript_chunk_body(Writer& w, const TranscriptChunkV2& c) {
  write_transcript_chunk_body(w, c.terminal_run_id, c.before_entry_id, c.entries, c.attrs,
                              c.has_more);
}

void write_request_transcript_body(Writer& w, const RequestTranscriptV2& request) {
  msgpack::write_record(w, kRequestSpec, request);
}

Result<TerminalTranscriptEntryKind> decode_transcript_entry_kind(Reader& r) {
  return read_unit_enum_as<TerminalTranscriptEntryKind>(r,
                                                        enum_tables::kTerminalTranscriptEntryKind);
}

// Reads a whole list despite the singular name: each element is decoded as one record against
// kEntrySpec. This is the reader behind the chunk's entries field.
Result<std::vector<TerminalTranscriptEntryV2>> decode_transcript_entry(Reader& r) {
  return msgpack::decode_list<TerminalTranscriptEntryV2>(
      r, [](Reader& rr) { return msgpack::decode_record(rr, kEntrySpec); },
      "struct TerminalTranscriptEntryV2");
}

Result<std::optional<WireFragment>> decode_wire_fragment_option(Reader& r) {
  // Reading the head consumes it, so a value other than nil has to continue through
  // decode_record_from_head with that same head.
  QM_TRY_ASSIGN(Head head, r.read_head());
  if (head.family == Family::kNil) return std::optional<WireFragment>{};
  QM_TRY_ASSIGN(WireFragment fragment,
                msgpack::decode_record_from_head(r, head, kWireFragmentSpec));
  // Indexes count from zero, so a count of 3 accepts 0, 1 and 2 and rejects 3. Index 0 with a
  // count of 0 also fails, as a fragment must belong to at least one piece.
  if (fragment.fragment_index >= fragment.fragment_count) {
    return base::fail("invalid transcript fragment coordinates");
  }
  return std::optional<WireFragment>(fragment);
}

Result<TranscriptChunkV2> decode_transcript_chunk_payload(Reader& r) {
  return msgpack::decode_record(r, kChunkSpec);
}

// Shares kRequestSpec with write_request_transcript_body, so the two directions cannot drift apart
// in their keys.
Result<RequestTranscriptV2> decode_request_transcript_payload(Reader& r) {
  return msgpack::decode_record(r, kRequestSpec);
}

}  // namespace quillmox::protocol
