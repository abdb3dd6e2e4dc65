#include "relay_child/session/shared_state.hpp"

#include <algorithm>

namespace quillmox::relay_child {

bool is_local_mode(ModeCell& mode_cell) {
  return mode_cell.with([](ModeState& mode) { return mode.local_mode; }).value_or(false);
}

std::string format_cached_app_size(const std::optional<AppGridSize>& size) {
  if (!size) return "None";
  return "Some((" + std::to_string(size->cols) + ", " + std::to_string(size->rows) + "))";
}

std::atomic<std::uint32_t>& desktop_size_cell() {
  static std::atomic<std::uint32_t> cell{0};
  return cell;
}

std::uint32_t pack_desktop_size(std::uint16_t cols, std::uint16_t rows) {
  return (static_cast<std::uint32_t>(cols) << 16) | rows;
}

std::optional<AppGridSize> unpack_desktop_size(std::uint32_t packed) {
  const auto cols = static_cast<std::uint16_t>(packed >> 16);
  const auto rows = static_cast<std::uint16_t>(packed & 0xFFFF);
  if (cols == 0 || rows == 0) return std::nullopt;
  return AppGridSize{cols, rows};
}

}  // namespace quillmox::relay_child
