#pragma once
// Workspace events pushed to the app: the envelope that names the project and numbers the event,
// and the four events (git progress, git status changed, shell output, shell exit), adjacently
// tagged {"kind": name, "value": content}. Only git progress has a producer; the other three
// are written and read for peers that send them.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/msgpack/buffered_value.hpp"
#include "protocol/msgpack/enum_table.hpp"
#include "protocol/msgpack/reader.hpp"
#include "protocol/msgpack/writer.hpp"

namespace quillmox::protocol {

using msgpack::BufferedValue;
using msgpack::Reader;
using msgpack::Result;
using msgpack::Status;
using msgpack::Writer;

enum class WorkspaceEventKind : std::uint8_t {
  kGitProgress,
  kGitStatusChanged,
  kShellOutput,
  kShellExit
};

namespace enum_names {
inline constexpr std::array<std::string_view, 4> kWorkspaceEventKind = {
    "git_progress", "git_status_changed", "shell_output", "shell_exit"};
}  // namespace enum_names

const msgpack::EnumTable& workspace_event_kind_table();

struct GitProgressEvent {
  std::string operation_id;
  std::string phase;
  std::string message;
  std::optional<std::uint8_t> percent;  // nil when absent
  bool completed = false;
  std::optional<bool> success;  // nil when absent
  friend bool operator==(const GitProgressEvent&, const GitProgressEvent&) = default;
};

struct GitStatusChangedEvent {
  std::string fingerprint;
  friend bool operator==(const GitStatusChangedEvent&, const GitStatusChangedEvent&) = default;
};

struct ShellOutputEvent {
  std::string shell_id;
  std::uint64_t output_seq = 0;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ShellOutputEvent&, const ShellOutputEvent&) = default;
};

struct ShellExitEvent {
  std::string shell_id;
  std::optional<std::int32_t> code;  // nil when absent
  friend bool operator==(const ShellExitEvent&, const ShellExitEvent&) = default;
};

// The alternative's index is the kind's index.
using WorkspaceEvent =
    std::variant<GitProgressEvent, GitStatusChangedEvent, ShellOutputEvent, ShellExitEvent>;

struct WorkspaceEventEnvelope {
  std::string project_id;
  std::uint64_t event_seq = 0;
  WorkspaceEvent event;
  friend bool operator==(const WorkspaceEventEnvelope&, const WorkspaceEventEnvelope&) = default;
};

// {"project_id", "event_seq", "event": {"kind", "value"}}; never fails.
Status write_workspace_event_envelope(Writer& w, const WorkspaceEventEnvelope& envelope);
void write_workspace_event(Writer& w, const WorkspaceEvent& event);

Result<WorkspaceEventEnvelope> decode_workspace_event_envelope(Reader& r);
Result<WorkspaceEvent> decode_workspace_event(Reader& r);
// The value of the `kind` key: a kind identifier, or a one-entry map from it to nil.
Result<WorkspaceEventKind> read_workspace_event_kind_value(Reader& r);
Result<WorkspaceEvent> decode_workspace_event_value_from_stream(WorkspaceEventKind kind, Reader& r);
Result<WorkspaceEvent> decode_workspace_event_value_from_buffered(WorkspaceEventKind kind,
                                                                  const BufferedValue& v);

// The event's output bytes: the record byte string, and a str as its bytes besides.
Result<std::vector<std::uint8_t>> decode_event_bytes_from_stream(Reader& r);
Result<std::vector<std::uint8_t>> decode_event_bytes_from_buffered(const BufferedValue& v);

}  // namespace quillmox::protocol
