/*
 * Checks the shell grant table through its two public functions. The first test walks every row,
 * tallies operations and grants per namespace and compares the tallies with fixed numbers, so
 * adding or dropping a row means updating them. The second looks up chosen operations, listed and
 * unlisted, to pin the boundary of what the page may call.
 */
#include "desktop/config/grant_table.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quillmox::desktop::config {
namespace {

TEST(GrantTable, CountsPerNamespaceSortedAndAllForMain) {
  const std::map<std::string, std::pair<int, int>> expected = {
      // namespace: operations, grants
      {"app", {8, 8}},       {"autostart", {3, 3}}, {"clipboard-manager", {1, 1}},
      {"dialog", {3, 3}},    {"event", {4, 8}},     {"image", {5, 5}},
      {"menu", {22, 22}},    {"path", {8, 8}},      {"process", {2, 2}},
      {"resources", {1, 1}}, {"tray", {12, 12}},    {"updater", {4, 4}},
      {"webview", {4, 4}},   {"window", {30, 58}},
  };
  std::map<std::string, std::pair<int, int>> counted;
  std::size_t operations = 0;
  std::size_t grants = 0;
  // Starts empty, which sorts before any operation text, so the first row passes the comparison
  // too.
  std::string_view previous;
  for (const GrantEntry& entry : granted_operations()) {
    EXPECT_LT(previous, entry.operation);
    previous = entry.operation;
    ASSERT_TRUE(entry.operation.starts_with("plugin:")) << entry.operation;
    auto bar = entry.operation.find('|');
    // "plugin:" is 7 characters long; in "plugin:menu|append" the bar is at 11, so 11 - 7 = 4
    // characters give "menu".
    std::string ns(entry.operation.substr(7, bar - 7));
    counted[ns].first += 1;
    counted[ns].second += static_cast<int>(entry.grants.size());
    ++operations;
    grants += entry.grants.size();
    for (const OperationGrant& grant : entry.grants) {
      EXPECT_EQ(grant.context, ExecutionContext::kLocal);
      EXPECT_EQ(grant.window_pattern, "main");
    }
  }
  EXPECT_EQ(operations, 107u);
  EXPECT_EQ(grants, 139u);
  // Comparing whole maps also catches a namespace that is missing or unexpected. The window figure
  // comes from 28 operations with two grants and 2 with one: 56 + 2 = 58.
  EXPECT_EQ(counted, expected);
}

TEST(GrantTable, WhatIsListedAndWhatIsNot) {
  struct Case {
    std::string_view operation;
    int grants;  // 0: not listed
  };
  const Case cases[] = {
      {"plugin:window|hide", 1},
      {"plugin:window|destroy", 1},
      {"plugin:window|is_visible", 2},
      {"plugin:event|listen", 2},
      {"plugin:app|version", 1},
      {"plugin:app|shell_version", 1},
      {"plugin:window|show", 0},
      {"plugin:window|minimize", 0},
      {"plugin:window|close", 0},
      {"plugin:window|start_dragging", 0},
      {"plugin:dialog|message", 1},
      {"plugin:dialog|confirm", 0},
      {"plugin:clipboard-manager|write_image", 1},
      {"plugin:clipboard-manager|read_text", 0},
      {"plugin:process|exit", 1},
      {"plugin:process|restart", 1},
      {"plugin:app|Version", 0},
      {"create_session", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    const GrantEntry* entry = find_granted_operation(c.operation);
    // A null entry counts as 0, so one number covers both absence and the grant count.
    EXPECT_EQ(entry ? static_cast<int>(entry->grants.size()) : 0, c.grants) << c.operation;
  }
}

}  // namespace
}  // namespace quillmox::desktop::config
