// Any bytes into the terminal core, in chunks of random length with resizes and transcript
// requests mixed in: no crash, no sanitizer report, and after every step each message the core
// produced (snapshots, patches, the answer to a resize or a transcript request) fits the relay
// budget, here lowered so that the splitting paths are reached. Grids stay small and inputs short
// (fuzz_terminal_core.options): every byte is a step that re-encodes what changed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "terminal_mirror/resume.hpp"
#include "terminal_mirror/terminal_core.hpp"
#include "protocol/message_sizes.hpp"

namespace {

using namespace quillmox;

constexpr std::uint64_t kBudget = 8192;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

terminal_mirror::TerminalCore make_core() {
  terminal_mirror::TerminalCoreLimits limits;
  limits.relay_budget = kBudget;
  limits.entry_max_bytes = kBudget / 2;
  limits.entry_max_cells = 2048;
  limits.store_max_entries = 64;
  limits.store_max_bytes = 8 * kBudget;
  limits.store_max_cells = 16384;
  limits.replay_max_patches = 16;
  limits.replay_max_bytes = kBudget;
  limits.now_unix_ms = [] { return std::uint64_t{1}; };
  return terminal_mirror::new_terminal_core(
      {"run", 64, {24, 8}}, terminal_mirror::default_terminal_palette(), std::move(limits));
}

void check_messages(std::span<const protocol::PlainMsg> messages) {
  for (const protocol::PlainMsg& m : messages)
    require(protocol::plain_msg_encoded_size(m) <= kBudget);
}

// A step: its first byte picks what it does, the next bytes are its arguments.
std::size_t step(terminal_mirror::TerminalCore& core, const std::uint8_t* data, std::size_t size) {
  const std::uint8_t op = data[0];
  if (op % 16 == 0 && size >= 3) {
    protocol::ResizeEventV2 resize;
    resize.cols = static_cast<std::uint16_t>(1 + data[1] % 48);
    resize.rows = static_cast<std::uint16_t>(1 + data[2] % 16);
    if (op & 0x10) {
      terminal_mirror::resize_terminal_core(core, {resize.cols, resize.rows});
    } else if (auto answer = terminal_mirror::apply_remote_resize(core, resize, (op & 0x20) != 0)) {
      check_messages(*answer);
    }
    return 3;
  }
  if (op % 16 == 1) {
    protocol::RequestTranscriptV2 request{"run", std::nullopt, static_cast<std::uint32_t>(op)};
    const protocol::TranscriptChunkV2 chunk =
        terminal_mirror::build_transcript_chunk(core, request);
    require(protocol::plain_msg_encoded_size(protocol::PlainMsg{chunk}) <= kBudget);
    return 1;
  }
  const std::size_t n = std::min<std::size_t>(size - 1, 1 + op % 64);
  auto out =
      terminal_mirror::feed_terminal_output(core, std::span<const std::uint8_t>(data + 1, n));
  if (out) {
    check_messages(out->messages);
    for (const protocol::TerminalPatchV2& p : out->patches)
      require(protocol::terminal_patch_msg_encoded_size(p) <= kBudget);
  }
  return 1 + n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  terminal_mirror::TerminalCore core = make_core();
  for (std::size_t at = 0; at < size;) at += step(core, data + at, size - at);
  return 0;
}
