#pragma once
// One row of a table of page calls: its name, its mode and its keys in reading order, and the
// runner that reads the keys by the kinds of its body's parameters and runs the body. The
// command table and the shell-operation table are made of these, each over its own context.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::commands {

// sync: runs on the thread that delivers the calls (the main thread); async: a task on the
// runtime; replies: runs on the delivering thread with the call's reply, which it answers now or
// later (a dialog's answer, or an exit that must answer before the loop ends).
enum class Mode : std::uint8_t { kSync, kAsync, kReplies };

inline constexpr std::size_t kMaxKeys = 6;

template <class Context>
struct CallRow {
  // Reads the row's arguments and runs its body (now, or as a task that owns the reply).
  using Runner = void (*)(Context& ctx, const CallRow& row, shell::PageCall& call);

  std::string_view name;
  Mode mode;
  std::array<std::string_view, kMaxKeys> key_slots;
  std::size_t key_count;
  Runner run;
  constexpr std::span<const std::string_view> keys() const { return {key_slots.data(), key_count}; }
};

}  // namespace quillmox::desktop::commands
