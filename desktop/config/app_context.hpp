#pragma once
// The application context: the one record the window host is started with. Every value is fixed
// at build time; building it reads no file and no environment.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "desktop/config/icons.hpp"
#include "desktop/config/grant_table.hpp"
#include "desktop/config/window_pattern.hpp"
#include "desktop/page_assets/page_assets.hpp"

namespace quillmox::desktop::config {

// A window as the host creates it. Optional values that are unset keep the host's default.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool center = false;
  bool resizable = false, maximizable = false, minimizable = false, closable = false;
  bool decorations = false;
  bool visible = false, focus = false, focusable = false;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, skip_taskbar = false;
  bool content_protected = false, visible_on_all_workspaces = false;
  bool shadow = false;
  bool drag_drop_enabled = false;
  bool incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::string> theme;
  std::optional<std::string> user_agent, additional_browser_args, proxy_url, parent, data_directory,
      background_color, window_classname;
};

struct BuildSettings {
  std::string frontend_dist;  // where the page files come from at build time
  base::Url dev_url;          // the development server (build time only)
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::optional<std::string> content_security_policy;
  BuildSettings build;
  std::vector<std::string> bundle_icons;  // packaging only
  // Plugin name to its settings; only "updater".
  std::vector<std::pair<std::string, base::json::Value>> plugins;
};

struct PackageInfo {
  std::string name;
  base::SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A grant with its window pattern compiled.
struct CompiledGrant {
  ExecutionContext context;
  WindowPattern window;
};

struct ResolvedOperation {
  std::string_view operation;
  std::vector<CompiledGrant> grants;
};

// The granted operations with their compiled grants, in the table's order.
struct GrantAuthority {
  std::vector<ResolvedOperation> operations;

  const ResolvedOperation* find(std::string_view operation) const;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  EmbeddedImage default_window_icon;
  GrantAuthority grants;
  page_assets::PageAssets assets;

  const WindowConfig& main_window() const { return config.windows.front(); }
  // The version as the page reads it ("0.1.8").
  std::string version_text() const;
};

// Assembles the context around `assets`. Throws when one of its computations (the dev URL, the
// version, a window pattern) fails, which the built-in values never make happen.
AppContext build_app_context(page_assets::PageAssets&& assets);

// The window record "main".
WindowConfig main_window_config();

}  // namespace quillmox::desktop::config
