#pragma once
// The enumerations of the terminal messages and of the relay envelope: wire names in index order
// (the index is the value accepted on the wire), their readers, and the lenient capability list.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/msgpack/enum_table.hpp"
#include "protocol/msgpack/writer.hpp"

namespace quillmox::protocol {

using msgpack::Reader;
using msgpack::Result;
using msgpack::Status;
using msgpack::Writer;

// Protocol features negotiated in the hello handshake.
enum class Capability : std::uint8_t {
  kTerminalState,
  kSnapshotRecovery,
  kExactlyOnceInput,
  kIncrementalScrollback,
  kTerminalTranscript,
  kCliMetadata,
  kCompression,
  kIncrementalAttrs,
  kWorkspaceRpc,
  kTerminalStreams,
};
enum class Direction : std::uint8_t { kCliToApp, kAppToCli };
enum class Role : std::uint8_t { kCli, kApp };
enum class AppJoinIntent : std::uint8_t { kResume, kTakeover };
enum class TerminalMode : std::uint8_t { kBracketedPaste, kApplicationCursor };
enum class SnapshotRequestReason : std::uint8_t {
  kSeqGap,
  kMissingBase,
  kRendererReset,
  kMemoryPressure,
  kReconnect
};
enum class TerminalTranscriptEntryKind : std::uint8_t {
  kNormalScrollback,
  kAltScreenFrame,
  kScreenFrame
};
enum class ResumeAcceptMode : std::uint8_t { kUpToDate, kReplayingPatches, kSendingSnapshot };
enum class CursorStyle : std::uint8_t { kBlock, kBar, kUnderline };

namespace enum_names {
inline constexpr std::array<std::string_view, 10> kCapability = {
    "terminal_state",      "snapshot_recovery", "exactly_once_input", "incremental_scrollback",
    "terminal_transcript", "cli_metadata",      "compression",        "incremental_attrs",
    "workspace_rpc",       "terminal_streams"};
inline constexpr std::array<std::string_view, 2> kDirection = {"cli_to_app", "app_to_cli"};
inline constexpr std::array<std::string_view, 2> kRole = {"cli", "app"};
inline constexpr std::array<std::string_view, 2> kAppJoinIntent = {"resume", "takeover"};
inline constexpr std::array<std::string_view, 2> kTerminalMode = {"bracketed_paste",
                                                                  "application_cursor"};
inline constexpr std::array<std::string_view, 5> kSnapshotRequestReason = {
    "seq_gap", "missing_base", "renderer_reset", "memory_pressure", "reconnect"};
inline constexpr std::array<std::string_view, 3> kTerminalTranscriptEntryKind = {
    "normal_scrollback", "alt_screen_frame", "screen_frame"};
inline constexpr std::array<std::string_view, 3> kResumeAcceptMode = {
    "up_to_date", "replaying_patches", "sending_snapshot"};
inline constexpr std::array<std::string_view, 3> kCursorStyle = {"block", "bar", "underline"};
inline constexpr std::array<std::string_view, 3> kTerminalColor = {"default", "indexed", "rgb"};
inline constexpr std::array<std::string_view, 11> kTerminalStreamMessageV2 = {
    "snapshot", "patch",     "render_ack", "request_snapshot", "resume", "resume_accepted",
    "input",    "input_ack", "resize",     "resize_ack",       "exit"};
inline constexpr std::array<std::string_view, 11> kPatchOp = {
    "put_cells",         "clear_range", "replace_row",      "scroll_region",
    "set_cursor",        "set_title",   "set_palette",      "set_mode",
    "switch_alt_screen", "bell",        "append_scrollback"};
// The enumerator names, for texts meant for people ("[TerminalState, SnapshotRecovery]").
inline constexpr std::array<std::string_view, 10> kCapabilityEnumerator = {
    "TerminalState",      "SnapshotRecovery", "ExactlyOnceInput", "IncrementalScrollback",
    "TerminalTranscript", "CliMetadata",      "Compression",      "IncrementalAttrs",
    "WorkspaceRpc",       "TerminalStreams"};
}  // namespace enum_names

namespace enum_tables {
inline constexpr msgpack::EnumTable kCapability{"Capability", enum_names::kCapability,
                                                "enum Capability"};
inline constexpr msgpack::EnumTable kDirection{"Direction", enum_names::kDirection,
                                               "enum Direction"};
inline constexpr msgpack::EnumTable kRole{"Role", enum_names::kRole, "enum Role"};
inline constexpr msgpack::EnumTable kAppJoinIntent{"AppJoinIntent", enum_names::kAppJoinIntent,
                                                   "enum AppJoinIntent"};
inline constexpr msgpack::EnumTable kTerminalMode{"TerminalMode", enum_names::kTerminalMode,
                                                  "enum TerminalMode"};
inline constexpr msgpack::EnumTable kSnapshotRequestReason{
    "SnapshotRequestReason", enum_names::kSnapshotRequestReason, "enum SnapshotRequestReason"};
inline constexpr msgpack::EnumTable kTerminalTranscriptEntryKind{
    "TerminalTranscriptEntryKind", enum_names::kTerminalTranscriptEntryKind,
    "enum TerminalTranscriptEntryKind"};
inline constexpr msgpack::EnumTable kResumeAcceptMode{
    "ResumeAcceptMode", enum_names::kResumeAcceptMode, "enum ResumeAcceptMode"};
inline constexpr msgpack::EnumTable kCursorStyle{"CursorStyle", enum_names::kCursorStyle,
                                                 "enum CursorStyle"};
inline constexpr msgpack::EnumTable kTerminalColor{"TerminalColor", enum_names::kTerminalColor,
                                                   "enum TerminalColor"};
inline constexpr msgpack::EnumTable kTerminalStreamMessageV2{"TerminalStreamMessageV2",
                                                             enum_names::kTerminalStreamMessageV2,
                                                             "enum TerminalStreamMessageV2"};
inline constexpr msgpack::EnumTable kPatchOp{"PatchOp", enum_names::kPatchOp, "enum PatchOp"};
}  // namespace enum_tables

// The wire name of a value.
template <class E>
constexpr std::string_view wire_name(E value);
template <>
constexpr std::string_view wire_name(Capability v) {
  return enum_names::kCapability[static_cast<std::size_t>(v)];
}
template <>
constexpr std::string_view wire_name(Direction v) {
  return enum_names::kDirection[static_cast<std::size_t>(v)];
}
template <>
constexpr std::string_view wire_name(Role v) {
  return enum_names::kRole[static_cast<std::size_t>(v)];
}
template <>
constexpr std::string_view wire_name(AppJoinIntent v) {
  return enum_names::kAppJoinIntent[static_cast<std::size_t>(v)];
}
template <>
constexpr std::string_view wire_name(TerminalMode v) {
  return enum_names::kTerminalMode[static_cast<std::size_t>(v)];
}
template <>
constexpr std::string_view wire_name(SnapshotRequestReason v) {
  return enum_names::kSnapshotRequestReason[static_cast<std::size_t>(v)];
}
template <>
constexpr std::string_view wire_name(TerminalTranscriptEntryKind v) {
  return enum_names::kTerminalTranscriptEntryKind[static_cast<std::size_t>(v)];
}
template <>
constexpr std::string_view wire_name(ResumeAcceptMode v) {
  return enum_names::kResumeAcceptMode[static_cast<std::size_t>(v)];
}
template <>
constexpr std::string_view wire_name(CursorStyle v) {
  return enum_names::kCursorStyle[static_cast<std::size_t>(v)];
}

constexpr std::string_view capability_enumerator_name(Capability c) {
  return enum_names::kCapabilityEnumerator[static_cast<std::size_t>(c)];
}

// Writes a unit enumeration value as its bare wire name.
template <class E>
void write_unit_enum(Writer& w, E value) {
  w.str(wire_name(value));
}
inline void write_capability(Writer& w, Capability c) { w.str(wire_name(c)); }
// The array of names (in list order, duplicates kept); the _field form writes the key
// "capabilities" first.
void write_capabilities(Writer& w, std::span<const Capability> capabilities);
void write_capabilities_field(Writer& w, std::span<const Capability> capabilities);

// Reads a unit enumeration (bare identifier, or a one-entry map whose content is nil).
template <class E>
Result<E> read_unit_enum_as(Reader& r, const msgpack::EnumTable& table) {
  QM_TRY_ASSIGN(std::size_t index, msgpack::read_unit_enum(r, table));
  return static_cast<E>(index);
}
inline Result<Role> decode_role_field(Reader& r) {
  return read_unit_enum_as<Role>(r, enum_tables::kRole);
}
inline Result<Direction> decode_direction_field(Reader& r) {
  return read_unit_enum_as<Direction>(r, enum_tables::kDirection);
}
inline Result<AppJoinIntent> decode_app_join_intent_field(Reader& r) {
  return read_unit_enum_as<AppJoinIntent>(r, enum_tables::kAppJoinIntent);
}
inline Result<CursorStyle> decode_cursor_style(Reader& r) {
  return read_unit_enum_as<CursorStyle>(r, enum_tables::kCursorStyle);
}

// The capabilities of a hello: an array whose elements are each read whole and kept only when
// they name a capability (a name, or a one-entry map from a name or an index to nil); a bin gives
// an empty list; other kinds fail against "a sequence". Only errors of the input itself fail.
Result<std::vector<Capability>> decode_capabilities_lenient(Reader& r);
// One buffered element as a capability, or the error that the lenient list drops.
Result<Capability> decode_capability_from_buffered(const msgpack::BufferedValue& v);

}  // namespace quillmox::protocol
