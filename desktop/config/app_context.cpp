/*
 * Assembles the single record the window host starts from: application settings, package data,
 * icon, compiled grants and page assets. The development URL, the version and the window patterns
 * are parsed while it is built, so a bad one throws here instead of surfacing in later use.
 * Afterwards, grants are looked up by operation name in the list compiled here.
 */
#include "desktop/config/app_context.hpp"

#include <algorithm>
#include <stdexcept>

#include "desktop/config/app_version.hpp"
#include "desktop/config/deployment_settings.hpp"

namespace quillmox::desktop::config {
namespace {

constexpr std::string_view kDevUrl = "http://localhost:1420";
constexpr std::string_view kDescription =
    "The QuillMox desktop interface: a multi-tab terminal that reuses the session core of the CLI.";

// Turns a failed Result into an exception, which lets the builders below use parsed values
// directly inside initialisers.
template <class T>
T or_throw(base::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().full_text());
  return std::move(*result);
}

base::json::Value updater_settings() {
  std::vector<base::json::Value> endpoints;
  for (std::string_view host : kUpdateHosts) {
    endpoints.push_back(base::json::Value::string("https://" + std::string(host) +
                                                  std::string(kDesktopUpdateManifestPath)));
  }
  return base::json::Value::object({
      {"endpoints", {}, true, base::json::Value::array(std::move(endpoints))},
      {"pubkey", {}, true, base::json::Value::string(std::string(kUpdaterPublicKey))},
  });
}

GrantAuthority resolve_grants() {
  GrantAuthority authority;
  for (const GrantEntry& entry : granted_operations()) {
    // The loop keeps the table's order, which find needs to be ascending by name. operation is a
    // view, so the text behind it must outlive the authority.
    ResolvedOperation resolved{entry.operation, {}};
    for (const OperationGrant& grant : entry.grants) {
      resolved.grants.push_back(
          {grant.context, or_throw(WindowPattern::compile(grant.window_pattern))});
    }
    authority.operations.push_back(std::move(resolved));
  }
  return authority;
}

}  // namespace

const ResolvedOperation* GrantAuthority::find(std::string_view operation) const {
  // Binary search, so operations must be sorted by name. lower_bound gives the first entry not
  // less than the name, which for an ungranted one is a neighbour or the end; hence the equality
  // test and the null. The pointer leads into the vector and holds only while that is unchanged.
  auto found = std::lower_bound(
      operations.begin(), operations.end(), operation,
      [](const ResolvedOperation& entry, std::string_view op) { return entry.operation < op; });
  return found != operations.end() && found->operation == operation ? &*found : nullptr;
}

std::string AppContext::version_text() const {
  const base::SemVer& v = package.version;
  std::string text =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  auto append = [&](char lead, const std::vector<std::string>& identifiers) {
    // lead goes before the first identifier and dots before the others; an empty list adds
    // nothing. Version 1.2.3 with pre-release {rc, 1} and build {5} gives "1.2.3-rc.1+5".
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
      text += (i == 0 ? lead : '.') + identifiers[i];
    }
  };
  append('-', v.pre_release);
  append('+', v.build);
  return text;
}

WindowConfig main_window_config() {
  WindowConfig w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1040;
  w.height = 700;
  w.min_width = 720;
  w.min_height = 480;
  w.center = false;
  // These flags start as false in WindowConfig, so a feature left out here would be off, not at
  // the host's default.
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.decorations = true;
  w.visible = w.focus = w.focusable = true;
  w.shadow = true;
  w.drag_drop_enabled = true;
  return w;
}

AppContext build_app_context(page_assets::PageAssets&& assets) {
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kAppVersion);
  config.identifier = std::string(kAppIdentifier);
  // main_window() takes the front of this list without a check, so this window must be present and
  // stay first.
  config.windows.push_back(main_window_config());
  config.build = {"../dist", or_throw(base::parse_url(kDevUrl))};
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.plugins.emplace_back("updater", updater_settings());

  auto version = base::parse_semver(kAppVersion);
  if (!version) throw std::runtime_error("invalid package version " + std::string(kAppVersion));
  PackageInfo package{std::string(kProductName), std::move(*version), "", std::string(kDescription),
                      "quillmox-gui"};

  return AppContext{std::move(config), std::move(package), window_icon(), resolve_grants(),
                    std::move(assets)};
}

}  // namespace quillmox::desktop::config
