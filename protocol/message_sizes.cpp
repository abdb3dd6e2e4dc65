/*
 * Computes how many bytes a message or a part of one takes when encoded, without building the
 * encoding. Most counts run the real writer over a counting sink, so they follow a change in the
 * writers by themselves. Row sizes are instead summed from header, key and number widths, and must
 * be changed together with write_terminal_row. The Status functions add to a caller's total; the
 * others report a failure as kSizeFailure, which a caller must test for before adding.
 */
#include "protocol/message_sizes.hpp"

#include <limits>

namespace quillmox::protocol {
namespace {

// Runs `write` over the counting sink and adds its count to `total`.
template <class WriteFn>
Status add_count(std::uint64_t& total, WriteFn&& write) {
  Writer w = Writer::counter();
  write(w);
  // Checked before the count is used, so `total` stays untouched when the writer failed.
  QM_TRY(w.status());
  // Compares with the room left, since adding first would wrap around unnoticed.
  if (w.bytes_written() > std::numeric_limits<std::uint64_t>::max() - total) {
    return base::fail(base::Error("encoded size overflows 64 bits"));
  }
  total += w.bytes_written();
  return {};
}

// The start value holds bytes the walk does not write itself, such as the kind's wrapper; a failed
// walk discards the partial total.
template <class Walk>
std::uint64_t size_from(std::uint64_t start, Walk&& walk) {
  std::uint64_t total = start;
  return walk(total) ? total : kSizeFailure;
}

// 0x81 and the kind's name as a string: the wrapper of every kind with data.
constexpr std::uint64_t wrapper_size(std::string_view name) { return 1 + 1 + name.size(); }

}  // namespace

// write_plain_msg returns a Status besides the writer's own, so it is carried out of the lambda. A
// sink error is returned first; if only `written` failed, `total` has already grown, so it is
// meaningful only on success.
Status count_plain_msg_size(const PlainMsg& message, std::uint64_t& total) {
  Status written;
  QM_TRY(add_count(total, [&](Writer& w) { written = write_plain_msg(w, message); }));
  return written;
}

Status patch_body_encoded_size(const TerminalPatchV2& patch, std::uint64_t& total) {
  return add_count(total, [&](Writer& w) { write_terminal_patch_body(w, patch); });
}

Status snapshot_body_encoded_size(const TerminalSnapshotV2& snapshot, std::uint64_t& total) {
  return add_count(total, [&](Writer& w) { write_terminal_snapshot_body(w, snapshot); });
}

Status cell_runs_encoded_size(std::span<const CellRun> runs, std::uint64_t& total) {
  return add_count(total, [&](Writer& w) { write_cell_run_list(w, runs); });
}

std::uint64_t plain_msg_encoded_size(const PlainMsg& message) {
  return size_from(0, [&](std::uint64_t& t) { return count_plain_msg_size(message, t); });
}

std::uint64_t terminal_patch_msg_encoded_size(const TerminalPatchV2& patch) {
  return size_from(wrapper_size("terminal_patch_v2"),
                   [&](std::uint64_t& t) { return patch_body_encoded_size(patch, t); });
}

std::uint64_t terminal_snapshot_msg_encoded_size(const TerminalSnapshotV2& snapshot) {
  return size_from(wrapper_size("terminal_snapshot_v2"),
                   [&](std::uint64_t& t) { return snapshot_body_encoded_size(snapshot, t); });
}

// A row's size from its parts, as write_terminal_row writes them (the map form, minimal number
// and header widths): the feed counts every row that scrolls off, so this skips the writer.
namespace {

// Widths of the MessagePack unsigned forms, marker included: 127 fits in the marker itself, 128
// takes 2 bytes, 256 takes 3 and 65536 takes 5.
constexpr std::uint64_t uint_size(std::uint64_t v) {
  return v <= 0x7f ? 1 : v <= 0xff ? 2 : v <= 0xffff ? 3 : v <= 0xffffffffu ? 5 : 9;
}
// 31 is the longest length held in the marker; 32 needs a length byte, giving 2.
constexpr std::uint64_t str_header_size(std::uint64_t n) {
  return n < 32 ? 1 : n <= 0xff ? 2 : n <= 0xffff ? 3 : 5;
}
// Arrays have no form with a one-byte length, so the size steps from 1 byte at 15 items to 3 at
// 16.
constexpr std::uint64_t list_header_size(std::uint64_t n) {
  return n < 16 ? 1 : n <= 0xffff ? 3 : 5;
}
// One header byte is enough only for keys under 32 bytes, as those used below are.
constexpr std::uint64_t key_size(std::string_view key) { return 1 + key.size(); }
constexpr std::uint64_t kU32Limit = 0xffffffffu;

}  // namespace

std::uint64_t terminal_row_header_encoded_size(std::uint64_t line_id, std::uint64_t run_count) {
  return 1 + key_size("line_id") + uint_size(line_id) + key_size("wrapped") + 1 +
         key_size("cells") + list_header_size(run_count);
}

// Attribute 5 with 20 cells: 1 + 8 + 1 + 6 + 3 = 19.
std::uint64_t cell_run_header_encoded_size(std::uint32_t attr_id, std::uint64_t cell_count) {
  return 1 + key_size("attr_id") + uint_size(attr_id) + key_size("cells") +
         list_header_size(cell_count);
}

std::uint64_t terminal_cell_frame_encoded_size(std::uint64_t text_size, std::uint8_t width) {
  return 1 + key_size("text") + str_header_size(text_size) + key_size("width") + uint_size(width);
}

std::uint64_t terminal_row_encoded_size(const TerminalRow& row) {
  // An array header carries at most a 32-bit count, so a longer list has no encoding.
  if (row.cells.size() > kU32Limit) return kSizeFailure;
  std::uint64_t size = terminal_row_header_encoded_size(row.line_id, row.cells.size());
  for (const CellRun& run : row.cells) {
    if (run.cells.size() > kU32Limit) return kSizeFailure;
    size += cell_run_header_encoded_size(run.attr_id, run.cells.size());
    // The texts' bytes at once, then per cell its fixed part and the widths of its numbers. A run's
    // texts are under 4 GiB (their ends are 32-bit), so every text has a header.
    size += run.cells.text().size();
    // For these cells the frame is a constant 14 (1 + 5 + 1 + 6 + 1), so 80 of them cost 1120 here
    // plus the 80 text bytes added above, and no cell is visited.
    if (run.cells.one_byte_cells()) {
      size += run.cells.size() * terminal_cell_frame_encoded_size(1, 1);
      continue;
    }
    for (const CellView cell : run.cells)
      size += terminal_cell_frame_encoded_size(cell.text.size(), cell.width);
  }
  return size;
}

// encoded_size_with gives kSizeFailure itself when the count fails, so this and the single-record
// sizes below need no size_from.
std::uint64_t transcript_entry_encoded_size(const TranscriptEntryView& entry) {
  return msgpack::encoded_size_with([&](Writer& w) { write_transcript_entry(w, entry); });
}

std::uint64_t transcript_chunk_msg_encoded_size(std::string_view terminal_run_id,
                                                std::optional<std::uint64_t> before_entry_id,
                                                std::span<const TerminalTranscriptEntryV2> entries,
                                                std::span<const CellAttr> attrs) {
  return size_from(wrapper_size("transcript_chunk_v2"), [&](std::uint64_t& t) {
    return add_count(t, [&](Writer& w) {
      write_transcript_chunk_body(w, terminal_run_id, before_entry_id, entries, attrs, false);
    });
  });
}

std::uint64_t cell_run_encoded_size_exact(const CellRun& run) {
  return msgpack::encoded_size_with([&](Writer& w) { write_cell_run(w, run); });
}

std::uint64_t attrs_field_encoded_size(std::span<const CellAttr> attrs) {
  return msgpack::encoded_size_with([&](Writer& w) { write_attrs_field(w, attrs); });
}

std::uint64_t cell_attr_encoded_size_exact(const CellAttr& attr) {
  return msgpack::encoded_size_with([&](Writer& w) { write_cell_attr(w, attr); });
}

}  // namespace quillmox::protocol
