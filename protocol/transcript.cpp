#include "protocol/transcript.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Family;
using msgpack::Field;
using msgpack::Head;
using msgpack::RecordSpec;

constexpr Field<WireFragment> kWireFragmentFields[] = {
    msgpack::int_field<&WireFragment::frame_id>("frame_id"),
    msgpack::int_field<&WireFragment::fragment_index>("fragment_index"),
    msgpack::int_field<&WireFragment::fragment_count>("fragment_count"),
};
constexpr RecordSpec<WireFragment> kWireFragmentSpec{
    "struct WireFragment", "struct WireFragment with 3 elements", kWireFragmentFields};

using E = TerminalTranscriptEntryV2;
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
constexpr RecordSpec<E> kEntrySpec{"struct TerminalTranscriptEntryV2",
                                   "struct TerminalTranscriptEntryV2 with 8 elements",
                                   kEntryFields};

Result<std::uint64_t> read_u64_from_head(Reader& r, const Head& head) {
  return msgpack::int_from_head<std::uint64_t>(r, head, msgpack::kSessionRecordPolicy.integers);
}

using C = TranscriptChunkV2;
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
constexpr Field<R> kRequestFields[] = {
    msgpack::string_field<&R::terminal_run_id>("terminal_run_id"),
    msgpack::optional_field<&R::before_entry_id, &read_u64_from_head>("before_entry_id"),
    msgpack::int_field<&R::max_entries>("max_entries"),
};
constexpr RecordSpec<R> kRequestSpec{"struct RequestTranscriptV2",
                                     "struct RequestTranscriptV2 with 3 elements", kRequestFields};

void write_optional_u64_field(Writer& w, std::string_view key, std::optional<std::uint64_t> value) {
  w.key(key);
  if (value) {
    w.uint(*value);
  } else {
    w.nil();
  }
}

}  // namespace

void write_wire_fragment_field(Writer& w, const std::optional<WireFragment>& fragment) {
  w.key("frame_fragment");
  if (!fragment) return w.nil();
  w.map_header(3);
  msgpack::write_u64_field(w, "frame_id", fragment->frame_id);
  msgpack::write_u32_field(w, "fragment_index", fragment->fragment_index);
  msgpack::write_u32_field(w, "fragment_count", fragment->fragment_count);
}

void write_transcript_entry(Writer& w, const TranscriptEntryView& e) {
  w.map_header(e.frame_fragment ? 8 : 7);
  msgpack::write_u64_field(w, "entry_id", e.entry_id);
  msgpack::write_string_field(w, "terminal_run_id", e.terminal_run_id);
  msgpack::write_u64_field(w, "state_seq", e.state_seq);
  w.key("kind");
  write_unit_enum(w, e.kind);
  msgpack::write_u32_field(w, "cols", e.cols);
  w.key("rows");
  write_terminal_row_list(w, e.rows);
  msgpack::write_u64_field(w, "captured_at_unix_ms", e.captured_at_unix_ms);
  if (e.frame_fragment) write_wire_fragment_field(w, e.frame_fragment);
}

void write_transcript_entry(Writer& w, const TerminalTranscriptEntryV2& entry) {
  write_transcript_entry(w, TranscriptEntryView::of(entry));
}

void write_transcript_chunk_body(Writer& w, std::string_view terminal_run_id,
                                 std::optional<std::uint64_t> before_entry_id,
                                 std::span<const TerminalTranscriptEntryV2> entries,
                                 std::span<const CellAttr> attrs, bool has_more) {
  w.map_header(5);
  msgpack::write_string_field(w, "terminal_run_id", terminal_run_id);
  write_optional_u64_field(w, "before_entry_id", before_entry_id);
  w.key("entries");
  w.array_header(entries.size());
  for (const TerminalTranscriptEntryV2& e : entries) write_transcript_entry(w, e);
  write_attrs_field(w, attrs);
  msgpack::write_bool_field(w, "has_more", has_more);
}

void write_transcript_chunk_body(Writer& w, const TranscriptChunkV2& c) {
  write_transcript_chunk_body(w, c.terminal_run_id, c.before_entry_id, c.entries, c.attrs,
                              c.has_more);
}

void write_request_transcript_body(Writer& w, const RequestTranscriptV2& request) {
  w.map_header(3);
  msgpack::write_string_field(w, "terminal_run_id", request.terminal_run_id);
  write_optional_u64_field(w, "before_entry_id", request.before_entry_id);
  msgpack::write_u32_field(w, "max_entries", request.max_entries);
}

Result<TerminalTranscriptEntryKind> decode_transcript_entry_kind(Reader& r) {
  return read_unit_enum_as<TerminalTranscriptEntryKind>(r,
                                                        enum_tables::kTerminalTranscriptEntryKind);
}

Result<std::vector<TerminalTranscriptEntryV2>> decode_transcript_entry(Reader& r) {
  return msgpack::decode_list<TerminalTranscriptEntryV2>(
      r, [](Reader& rr) { return msgpack::decode_record(rr, kEntrySpec); },
      "struct TerminalTranscriptEntryV2");
}

Result<std::optional<WireFragment>> decode_wire_fragment_option(Reader& r) {
  QM_TRY_ASSIGN(Head head, r.read_head());
  if (head.family == Family::kNil) return std::optional<WireFragment>{};
  QM_TRY_ASSIGN(WireFragment fragment,
                msgpack::decode_record_from_head(r, head, kWireFragmentSpec));
  if (fragment.fragment_index >= fragment.fragment_count) {
    return base::fail("invalid transcript fragment coordinates");
  }
  return std::optional<WireFragment>(fragment);
}

Result<TranscriptChunkV2> decode_transcript_chunk_payload(Reader& r) {
  return msgpack::decode_record(r, kChunkSpec);
}

Result<RequestTranscriptV2> decode_request_transcript_payload(Reader& r) {
  return msgpack::decode_record(r, kRequestSpec);
}

}  // namespace quillmox::protocol
