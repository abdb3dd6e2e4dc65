/*
 * Pins the values that the built application context carries: identity, package data, icon, page
 * files, updater settings, main window and compiled grants. Each context test builds its own
 * context from the embedded page table, so the tests share no state and can run in any order. Many
 * expected values are literals, so a deliberate change to a setting has to be repeated here. The
 * last test leaves the context aside and drives the window pattern compiler directly.
 */
#include "desktop/config/app_context.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "desktop/config/app_version.hpp"

namespace quillmox::desktop::config {
namespace {

AppContext context() {
  return build_app_context(page_assets::PageAssets(page_assets::embedded_page_table()));
}

TEST(AppContext, IdentityBuildAndPackage) {
  AppContext c = context();
  EXPECT_EQ(c.config.product_name, "QuillMox");
  EXPECT_EQ(c.config.version, "0.1.8");
  EXPECT_EQ(c.version_text(), "0.1.8");
  // Both the literal and the constant are checked, so raising kAppVersion fails here until the
  // literals and the 0, 1, 8 components below are raised with it.
  EXPECT_EQ(c.config.version, kAppVersion);
  EXPECT_FALSE(c.config.content_security_policy);
  EXPECT_EQ(c.config.build.frontend_dist, "../dist");
  EXPECT_EQ(c.config.build.dev_url.href(), "http://localhost:1420/");
  EXPECT_EQ(c.config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png",
                                                             "icons/icon.icns", "icons/icon.ico"}));
  // Three lowercase components, one of them holding the product word.
  const std::string& id = c.config.identifier;
  EXPECT_EQ(std::count(id.begin(), id.end(), '.'), 2);
  EXPECT_NE(id.find("quillmox"), std::string::npos);
  EXPECT_TRUE(std::none_of(id.begin(), id.end(), [](char ch) { return std::isupper(ch); }));

  EXPECT_EQ(c.package.name, "QuillMox");
  EXPECT_EQ(c.package.version.major, 0u);
  EXPECT_EQ(c.package.version.minor, 1u);
  EXPECT_EQ(c.package.version.patch, 8u);
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.description.size(), 93u);
  EXPECT_EQ(c.package.package_name, "quillmox-gui");

  EXPECT_EQ(c.default_window_icon.width, 32u);
  EXPECT_EQ(c.default_window_icon.height, 32u);
  // 32 * 32 pixels at 4 bytes each make 4096.
  EXPECT_EQ(c.default_window_icon.pixels.size(), 4096u);
  EXPECT_EQ(c.assets.files().size(), 4u);
}

TEST(AppContext, TheUpdaterIsTheOnlyPluginWithTwoEndpointsAndAMinisignKey) {
  AppContext c = context();
  ASSERT_EQ(c.config.plugins.size(), 1u);
  EXPECT_EQ(c.config.plugins[0].first, "updater");
  const base::json::Value& updater = c.config.plugins[0].second;
  ASSERT_EQ(updater.members().size(), 2u);
  EXPECT_EQ(updater.members()[0].key, "endpoints");
  const auto& endpoints = updater.members()[0].value.items();
  ASSERT_EQ(endpoints.size(), 2u);
  for (const auto& endpoint : endpoints) {
    const std::string& url = endpoint.as_string();
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with("/update/gui.json")) << url;
  }
  EXPECT_NE(endpoints[0].as_string(), endpoints[1].as_string());

  EXPECT_EQ(updater.members()[1].key, "pubkey");
  const std::string& pubkey = updater.members()[1].value.as_string();
  EXPECT_EQ(pubkey.size(), 152u);
  auto file = base::base64_decode(pubkey);
  ASSERT_TRUE(file);
  std::string text(file->begin(), file->end());
  ASSERT_TRUE(text.ends_with("\n"));
  auto newline = text.find('\n');
  EXPECT_TRUE(text.substr(0, newline).starts_with("untrusted comment: minisign public key "));
  // Takes what lies between the first line end and the closing one. For two lines "ab" and "cd",
  // size is 6 and newline is 2, so it starts at 3 and takes 6 - 2 - 2 = 2 characters, "cd".
  std::string key_line = text.substr(newline + 1, text.size() - newline - 2);
  EXPECT_EQ(key_line.find('\n'), std::string::npos);
  auto key = base::base64_decode(key_line);
  ASSERT_TRUE(key);
  // A minisign public key is 2 algorithm bytes, an 8-byte key id and a 32-byte Ed25519 key, 42 in
  // all; the two bytes checked below are the algorithm mark "Ed".
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
}

TEST(AppContext, TheMainWindowRecord) {
  AppContext c = context();
  ASSERT_EQ(c.config.windows.size(), 1u);
  const WindowConfig& w = c.main_window();
  // Key by key as the record's table gives it.
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "QuillMox");
  EXPECT_EQ(w.width, 1040.0);
  EXPECT_EQ(w.height, 700.0);
  EXPECT_EQ(w.min_width, 720.0);
  EXPECT_EQ(w.min_height, 480.0);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_FALSE(w.center);
  // A failure in this loop or the next reports only the value, not which field held it; compare
  // the list with the record to find it.
  for (bool on : {w.resizable, w.maximizable, w.minimizable, w.closable, w.decorations, w.visible,
                  w.focus, w.focusable, w.shadow, w.drag_drop_enabled}) {
    EXPECT_TRUE(on);
  }
  for (bool off : {w.fullscreen, w.maximized, w.transparent, w.always_on_top, w.always_on_bottom,
                   w.skip_taskbar, w.content_protected, w.visible_on_all_workspaces, w.incognito,
                   w.zoom_hotkeys_enabled, w.browser_extensions_enabled, w.use_https_scheme}) {
    EXPECT_FALSE(off);
  }
  EXPECT_FALSE(w.devtools || w.theme);
  EXPECT_FALSE(w.user_agent || w.additional_browser_args || w.proxy_url || w.parent ||
               w.data_directory || w.background_color || w.window_classname);
}

TEST(AppContext, EveryGrantIsCompiledForWindowMain) {
  AppContext c = context();
  ASSERT_EQ(c.grants.operations.size(), 107u);
  std::size_t grants = 0;
  for (const ResolvedOperation& op : c.grants.operations) {
    for (const CompiledGrant& grant : op.grants) {
      ++grants;
      EXPECT_EQ(grant.context, ExecutionContext::kLocal);
      EXPECT_TRUE(grant.window.matches("main"));
      // The longer label shows that the pattern has to match the whole label, not just its
      // beginning.
      EXPECT_FALSE(grant.window.matches("mainx"));
    }
  }
  // More than the 107 operations because 32 of them carry the grant twice: 75 + 64 = 139.
  EXPECT_EQ(grants, 139u);
}

TEST(WindowPattern, CompilesGlobsAndRefusesBrokenOnes) {
  EXPECT_TRUE(WindowPattern::compile("ma*")->matches("main"));
  EXPECT_TRUE(WindowPattern::compile("m?in")->matches("main"));
  EXPECT_TRUE(WindowPattern::compile("[lm]ain")->matches("main"));
  // Once C++ has read the literal, the second text ends in a single backslash with nothing left to
  // escape; the first never closes its bracket set.
  for (const char* broken : {"[main", "main\\"}) {
    auto compiled = WindowPattern::compile(broken);
    ASSERT_FALSE(compiled) << broken;
    EXPECT_EQ(compiled.error().message(), std::string("invalid window pattern ") + broken);
  }
}

}  // namespace
}  // namespace quillmox::desktop::config
