// Any bytes into the workspace record decoders, on the stream and from a buffered value: no crash,
// no sanitizer report, no allocation past the caps (the runner sets a malloc limit), the two routes
// agree whenever both decode, and whatever decodes re-encodes to bytes that decode to the same
// value, with the counted size equal to the encoded length.
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "protocol/workspace/event.hpp"
#include "protocol/workspace/payloads.hpp"

namespace {

using namespace quillmox::protocol;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T, class Decode, class DecodeBuffered, class Write>
void check(std::span<const std::uint8_t> input, Decode decode, DecodeBuffered decode_buffered,
           Write write) {
  msgpack::Reader reader(input);
  auto streamed = decode(reader);
  msgpack::Reader holder(input);
  auto held = msgpack::buffer_msgpack_value(holder);
  auto buffered = held ? decode_buffered(*held) : Result<T>(quillmox::base::fail(held.error()));
  if (streamed && buffered) require(*streamed == *buffered);
  const Result<T>* value = streamed ? &streamed : buffered ? &buffered : nullptr;
  if (!value) return;
  // A value just decoded must write again: a failed write is a fault like a changed one.
  auto write_value = [&](msgpack::Writer& w) {
    if constexpr (std::is_void_v<decltype(write(w, **value))>) {
      write(w, **value);
    } else {
      require(write(w, **value).has_value());
    }
  };
  auto bytes = msgpack::encode_with(write_value);
  require(bytes.has_value());
  require(bytes->size() == msgpack::encoded_size_with(write_value));
  msgpack::Reader again(*bytes);
  auto back = decode(again);
  require(back.has_value() && *back == **value);
}

Status write_event_envelope(msgpack::Writer& w, const WorkspaceEventEnvelope& e) {
  return write_workspace_event_envelope(w, e);
}
Result<WorkspaceEventEnvelope> event_envelope_buffered(const msgpack::BufferedValue&) {
  return quillmox::base::fail(quillmox::base::Error("an event envelope is never buffered"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the record, the rest is its input.
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      check<FilePreview>(input, decode_file_preview_from_stream, decode_file_preview_from_buffered,
                         write_file_preview);
      break;
    case 1:
      check<ContentPage>(input, ContentPageCodec::from_stream, ContentPageCodec::from_buffered,
                         write_content_page_record);
      break;
    case 2:
      check<GitSummary>(input, GitSummaryCodec::from_stream, GitSummaryCodec::from_buffered,
                        write_git_summary_record);
      break;
    case 3:
      check<GitHistoryItem>(input, GitHistoryItemCodec::from_stream,
                            GitHistoryItemCodec::from_buffered, write_git_history_item);
      break;
    case 4:
      check<ShellSnapshot>(input, ShellSnapshotCodec::from_stream,
                           ShellSnapshotCodec::from_buffered, write_shell_snapshot_record);
      break;
    case 5:
      check<DirectoryPage>(input, DirectoryPageCodec::from_stream,
                           DirectoryPageCodec::from_buffered, write_directory_page);
      break;
    case 6:
      check<GitStatus>(input, GitStatusCodec::from_stream, GitStatusCodec::from_buffered,
                       write_git_status);
      break;
    case 7:
      check<GitCommitDetail>(input, GitCommitDetailCodec::from_stream,
                             GitCommitDetailCodec::from_buffered, write_git_commit_detail);
      break;
    case 8:
      check<GitMutationResult>(input, GitMutationResultCodec::from_stream,
                               GitMutationResultCodec::from_buffered, write_git_mutation_result);
      break;
    case 9:
      check<WorkspaceCapabilities>(input, WorkspaceCapabilitiesCodec::from_stream,
                                   WorkspaceCapabilitiesCodec::from_buffered,
                                   write_workspace_capabilities);
      break;
    case 10:
      check<GitHistoryPage>(input, GitHistoryPageCodec::from_stream,
                            GitHistoryPageCodec::from_buffered, write_git_history_page);
      break;
    default:
      check<WorkspaceEventEnvelope>(input, decode_workspace_event_envelope, event_envelope_buffered,
                                    write_event_envelope);
      break;
  }
  return 0;
}
