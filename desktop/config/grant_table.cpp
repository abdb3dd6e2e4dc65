/*
 * Decides which shell operations the page may call, from one constant table that needs no set-up
 * or locking. Each row pairs an operation text with a span over one of two shared grant arrays, so
 * rows own nothing and stay valid for the whole run. The lookup is a binary search, which works
 * only while the rows are sorted and distinct; a compile-time check over the same table enforces
 * that. An operation without a row comes back as null, which the caller must treat as refused.
 */
#include "desktop/config/grant_table.hpp"

namespace quillmox::desktop::config {
namespace {

// The pattern has no glob characters, so it admits just the window labelled "main". Both arrays
// below copy this value, so a change here reaches every row.
constexpr OperationGrant kGrant{ExecutionContext::kLocal, "main"};
// The same grant resolved from two permission sets; the second admits nothing more.
constexpr OperationGrant kOnceGrants[] = {kGrant};
// The doubled grant matters to code that counts grants: 75 rows use the single array and 32 this
// one, which makes 75 + 2 * 32 = 139.
constexpr OperationGrant kTwiceGrants[] = {kGrant, kGrant};
// Rows hold these spans rather than copies, so the arrays behind them must have static storage, as
// constants at namespace scope do.
constexpr std::span<const OperationGrant> kOnce = kOnceGrants;
constexpr std::span<const OperationGrant> kTwice = kTwiceGrants;

// Sorted by operation text (byte order), as lookups expect.
constexpr GrantEntry kGrantTable[] = {
    {"plugin:app|bundle_type", kOnce},
    {"plugin:app|identifier", kOnce},
    {"plugin:app|name", kOnce},
    {"plugin:app|register_listener", kOnce},
    {"plugin:app|remove_listener", kOnce},
    {"plugin:app|shell_version", kOnce},
    {"plugin:app|supports_multiple_windows", kOnce},
    {"plugin:app|version", kOnce},
    {"plugin:autostart|disable", kOnce},
    {"plugin:autostart|enable", kOnce},
    {"plugin:autostart|is_enabled", kOnce},
    {"plugin:clipboard-manager|write_image", kOnce},
    {"plugin:dialog|message", kOnce},
    {"plugin:dialog|open", kOnce},
    {"plugin:dialog|save", kOnce},
    {"plugin:event|emit", kTwice},
    {"plugin:event|emit_to", kTwice},
    {"plugin:event|listen", kTwice},
    {"plugin:event|unlisten", kTwice},
    {"plugin:image|from_bytes", kOnce},
    {"plugin:image|from_path", kOnce},
    {"plugin:image|new", kOnce},
    {"plugin:image|rgba", kOnce},
    {"plugin:image|size", kOnce},
    {"plugin:menu|append", kOnce},
    {"plugin:menu|create_default", kOnce},
    {"plugin:menu|get", kOnce},
    {"plugin:menu|insert", kOnce},
    {"plugin:menu|is_checked", kOnce},
    {"plugin:menu|is_enabled", kOnce},
    {"plugin:menu|items", kOnce},
    {"plugin:menu|new", kOnce},
    {"plugin:menu|popup", kOnce},
    {"plugin:menu|prepend", kOnce},
    {"plugin:menu|remove", kOnce},
    {"plugin:menu|remove_at", kOnce},
    {"plugin:menu|set_accelerator", kOnce},
    {"plugin:menu|set_as_app_menu", kOnce},
    {"plugin:menu|set_as_help_menu_for_nsapp", kOnce},
    {"plugin:menu|set_as_window_menu", kOnce},
    {"plugin:menu|set_as_windows_menu_for_nsapp", kOnce},
    {"plugin:menu|set_checked", kOnce},
    {"plugin:menu|set_enabled", kOnce},
    {"plugin:menu|set_icon", kOnce},
    {"plugin:menu|set_text", kOnce},
    {"plugin:menu|text", kOnce},
    {"plugin:path|basename", kOnce},
    {"plugin:path|dirname", kOnce},
    {"plugin:path|extname", kOnce},
    {"plugin:path|is_absolute", kOnce},
    {"plugin:path|join", kOnce},
    {"plugin:path|normalize", kOnce},
    {"plugin:path|resolve", kOnce},
    {"plugin:path|resolve_directory", kOnce},
    {"plugin:process|exit", kOnce},
    {"plugin:process|restart", kOnce},
    {"plugin:resources|close", kOnce},
    {"plugin:tray|get_by_id", kOnce},
    {"plugin:tray|new", kOnce},
    {"plugin:tray|remove_by_id", kOnce},
    {"plugin:tray|set_icon", kOnce},
    {"plugin:tray|set_icon_as_template", kOnce},
    {"plugin:tray|set_icon_with_as_template", kOnce},
    {"plugin:tray|set_menu", kOnce},
    {"plugin:tray|set_show_menu_on_left_click", kOnce},
    {"plugin:tray|set_temp_dir_path", kOnce},
    {"plugin:tray|set_title", kOnce},
    {"plugin:tray|set_tooltip", kOnce},
    {"plugin:tray|set_visible", kOnce},
    {"plugin:updater|check", kOnce},
    {"plugin:updater|download", kOnce},
    {"plugin:updater|download_and_install", kOnce},
    {"plugin:updater|install", kOnce},
    {"plugin:webview|get_all_webviews", kOnce},
    {"plugin:webview|internal_toggle_devtools", kOnce},
    {"plugin:webview|webview_position", kOnce},
    {"plugin:webview|webview_size", kOnce},
    {"plugin:window|activity_name", kTwice},
    {"plugin:window|available_monitors", kTwice},
    {"plugin:window|current_monitor", kTwice},
    {"plugin:window|cursor_position", kTwice},
    {"plugin:window|destroy", kOnce},
    {"plugin:window|get_all_windows", kTwice},
    {"plugin:window|hide", kOnce},
    {"plugin:window|inner_position", kTwice},
    {"plugin:window|inner_size", kTwice},
    {"plugin:window|internal_toggle_maximize", kTwice},
    {"plugin:window|is_always_on_top", kTwice},
    {"plugin:window|is_closable", kTwice},
    {"plugin:window|is_decorated", kTwice},
    {"plugin:window|is_enabled", kTwice},
    {"plugin:window|is_focused", kTwice},
    {"plugin:window|is_fullscreen", kTwice},
    {"plugin:window|is_maximizable", kTwice},
    {"plugin:window|is_maximized", kTwice},
    {"plugin:window|is_minimizable", kTwice},
    {"plugin:window|is_minimized", kTwice},
    {"plugin:window|is_resizable", kTwice},
    {"plugin:window|is_visible", kTwice},
    {"plugin:window|monitor_from_point", kTwice},
    {"plugin:window|outer_position", kTwice},
    {"plugin:window|outer_size", kTwice},
    {"plugin:window|primary_monitor", kTwice},
    {"plugin:window|scale_factor", kTwice},
    {"plugin:window|scene_identifier", kTwice},
    {"plugin:window|theme", kTwice},
    {"plugin:window|title", kTwice},
};

// Compares each row with the one before it by strict less-than, so a repeated operation fails just
// as a misplaced one does. In byte order "_" comes before the lowercase letters, which is why
// "set_as_window_menu" stands ahead of "set_as_windows_menu_for_nsapp".
constexpr bool sorted_without_repeats() {
  for (std::size_t i = 1; i < std::size(kGrantTable); ++i) {
    if (!(kGrantTable[i - 1].operation < kGrantTable[i].operation)) return false;
  }
  return true;
}
// Stops the build when a row is put in the wrong place; otherwise the binary search could miss a
// listed operation and refuse it at run time.
static_assert(sorted_without_repeats());

}  // namespace

std::span<const GrantEntry> granted_operations() { return kGrantTable; }

// Finds the first row not less than the operation, then checks that it is that very operation.
// "plugin:window|show" lands on "plugin:window|theme", which differs, so the answer is null; an
// empty text lands on the first row and fails the same way.
const GrantEntry* find_granted_operation(std::string_view operation) {
  const auto* end = std::end(kGrantTable);
  const auto* found = std::lower_bound(
      std::begin(kGrantTable), end, operation,
      [](const GrantEntry& entry, std::string_view op) { return entry.operation < op; });
  // The end check must come first: a text that sorts after "plugin:window|title" leaves found one
  // past the last row, which must not be read.
  return found != end && found->operation == operation ? found : nullptr;
}

}  // namespace quillmox::desktop::config
