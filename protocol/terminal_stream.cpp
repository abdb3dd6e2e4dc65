/*
 * Reads and writes one terminal stream envelope and the message inside it. Writing visits the
 * message's variant, and the name from its index becomes the tag in front of the payload. Reading
 * goes the other way: the tag's name becomes an index, and a switch on that index picks the
 * payload decoder. The two directions agree only while the name table, the variant's alternatives
 * and the switch cases keep one order. Input and exit have field tables here, while the other
 * kinds go through their own record routines.
 */
#include "protocol/terminal_stream.hpp"

#include "protocol/msgpack/enum_table.hpp"
#include "protocol/msgpack/record.hpp"

namespace quillmox::protocol {
namespace {

using msgpack::Field;
using msgpack::Head;
using msgpack::RecordSpec;
using Input = TerminalStreamMessageV2::Input;
using Exit = TerminalStreamMessageV2::Exit;

// These two indexes must equal the positions of Input and Exit in TerminalStreamMessageV2::Value,
// counted from zero. Inserting an alternative before either one means changing them and the cases
// of read_kind_payload together.
constexpr std::size_t kInputKind = 6;
constexpr std::size_t kExitKind = 10;

// Reads an integer whose head the caller has already taken from the reader, which is the shape the
// optional field below needs.
Result<std::int32_t> i32_value(Reader& r, const Head& head) {
  return msgpack::int_from_head<std::int32_t>(r, head, msgpack::Mismatch::kMarker);
}

constexpr Field<Input> kInputFields[] = {
    msgpack::string_field<&Input::input_stream_id>("input_stream_id"),
    msgpack::int_field<&Input::input_seq>("input_seq"),
    msgpack::value_field<&Input::bytes, &msgpack::decode_bytes_from_stream, nullptr,
                         &msgpack::write_bytes>("bytes", "a sequence"),
};
constexpr RecordSpec<Input> kInputSpec{
    "struct variant TerminalStreamMessageV2::Input",
    "struct variant TerminalStreamMessageV2::Input with 3 elements", kInputFields};

constexpr Field<Exit> kExitFields[] = {
    msgpack::optional_field<&Exit::code, &i32_value, nullptr, &msgpack::write_as<std::int32_t>>(
        "code"),
};
constexpr RecordSpec<Exit> kExitSpec{"struct variant TerminalStreamMessageV2::Exit",
                                     "struct variant TerminalStreamMessageV2::Exit with 1 element",
                                     kExitFields};

// The message entry names the two public message functions, so a stream record and a message
// handled alone share one format.
constexpr Field<TerminalStreamV2> kStreamFields[] = {
    msgpack::string_field<&TerminalStreamV2::stream_id>("stream_id"),
    msgpack::value_field<&TerminalStreamV2::message, &decode_terminal_stream_message, nullptr,
                         &write_terminal_stream_message>("message", "enum TerminalStreamMessageV2"),
};
constexpr RecordSpec<TerminalStreamV2> kStreamSpec{
    "struct TerminalStreamV2", "struct TerminalStreamV2 with 2 elements", kStreamFields};

template <class T>
Result<TerminalStreamMessageV2> as_message(Result<T> record) {
  // An error passes through unchanged. On success the variant picks its alternative from the
  // record's type, so no index is set by hand.
  if (!record) return base::fail(std::move(record.error()));
  return TerminalStreamMessageV2{std::move(*record)};
}

Result<TerminalStreamMessageV2> read_kind_payload(Reader& r, std::size_t kind) {
  switch (kind) {
    case 0: return as_message(decode_terminal_snapshot_payload(r));
    case 1: return as_message(decode_terminal_patch_payload(r));
    case 2: return as_message(decode_render_ack_payload(r));
    case 3: return as_message(decode_request_snapshot_payload(r));
    case 4: return as_message(decode_resume_payload(r));
    case 5: return as_message(decode_resume_accepted_payload(r));
    case kInputKind: return as_message(msgpack::decode_record(r, kInputSpec));
    case 7: return as_message(decode_input_ack_payload(r));
    case 8: return as_message(decode_resize_event_payload(r));
    case 9: return as_message(decode_resize_ack_payload(r));
    // Takes kExitKind, the last index. A kind added after it would be decoded as an exit until it
    // gets its own case.
    default: return as_message(msgpack::decode_record(r, kExitSpec));
  }
}

// Has one overload for each alternative; std::visit does not compile if one is left without a
// match.
struct MessageWriter {
  Writer& w;
  std::string_view name;

  void operator()(const TerminalSnapshotV2& v) const {
    write_terminal_snapshot_variant(w, name, v);
  }
  void operator()(const TerminalPatchV2& v) const { write_terminal_patch_variant(w, name, v); }
  void operator()(const RenderAckV2& v) const { write_render_ack_variant(w, name, v); }
  void operator()(const RequestSnapshotV2& v) const { write_request_snapshot_variant(w, name, v); }
  void operator()(const ResumeV2& v) const { write_resume_variant(w, name, v); }
  void operator()(const ResumeAcceptedV2& v) const { write_resume_accepted_variant(w, name, v); }
  void operator()(const InputAckV2& v) const { write_input_ack_variant(w, name, v); }
  void operator()(const ResizeEventV2& v) const { write_resize_event_variant(w, name, v); }
  void operator()(const ResizeAckV2& v) const { write_resize_ack_variant(w, name, v); }
  void operator()(const Input& v) const {
    // Input and Exit have no variant writer of their own, so the tag is written here, directly
    // before the record.
    w.variant_tag(name);
    msgpack::write_record(w, kInputSpec, v);
  }
  void operator()(const Exit& v) const {
    w.variant_tag(name);
    msgpack::write_record(w, kExitSpec, v);
  }
};

}  // namespace

void write_terminal_stream_message(Writer& w, const TerminalStreamMessageV2& message) {
  std::visit(MessageWriter{w, message.kind_name()}, message.value);
}

void write_terminal_stream_payload(Writer& w, const TerminalStreamV2& stream) {
  msgpack::write_record(w, kStreamSpec, stream);
}

Result<TerminalStreamMessageV2> decode_terminal_stream_message(Reader& r) {
  // The tag is consumed here, which leaves the reader at the payload. The flag given to
  // bare_data_variant is true just for input and exit, the kinds whose fields are declared in the
  // variant itself.
  QM_TRY_ASSIGN(msgpack::VariantTag tag,
                msgpack::read_variant_tag(r, enum_tables::kTerminalStreamMessageV2));
  // Every kind carries data, so a bare known name is refused.
  if (!tag.has_content)
    return base::fail(
        msgpack::bare_data_variant(tag.index == kInputKind || tag.index == kExitKind));
  return read_kind_payload(r, tag.index);
}

Result<TerminalStreamV2> decode_terminal_stream_payload(Reader& r) {
  return msgpack::decode_record(r, kStreamSpec);
}

}  // namespace quillmox::protocol
