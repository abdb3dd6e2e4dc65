/*
 * Holds one process-wide atomic flag that starts false and can only turn true, so threads may read
 * it without a lock.
 */
#include "gui_bridge/bridge_mode.hpp"

#include <atomic>

namespace quillmox::gui_bridge {
namespace {
std::atomic<bool> bridge_mode{false};
}  // namespace

bool gui_bridge_mode() noexcept { return bridge_mode.load(); }
void set_gui_bridge_mode() noexcept { bridge_mode.store(true); }

}  // namespace quillmox::gui_bridge
