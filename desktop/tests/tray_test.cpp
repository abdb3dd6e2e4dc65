// The tray on the headless host's fake window.
#include "desktop/app_shell/tray.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/headless_host.hpp"

namespace quillmox::desktop::app_shell {
namespace {

using shell::FakeWindow;
using shell::HeadlessHost;
using shell::TrayButton;
using shell::TrayButtonState;
using shell::TrayIconEvent;
using shell::TrayPointer;
using shell::WindowOp;

// The flags read in order as exists, visible, minimised and focused, which the last test bears
// out: a failed show leaves the second false while the third and fourth still change.
FakeWindow minimised() { return FakeWindow{true, false, true, false}; }
FakeWindow shown() { return FakeWindow{true, true, false, true}; }

TEST(Tray, IsBuiltWhenTheLoopStartsWithItsMenuIconAndTooltip) {
  HeadlessHost host;
  // No tray is recorded before `start` has run `setup_tray`.
  EXPECT_FALSE(host.tray());
  ASSERT_TRUE(host.start(setup_tray));
  std::optional<shell::TraySpec> recorded = host.tray();
  ASSERT_TRUE(recorded);
  const shell::TraySpec& tray = *recorded;
  // Asserted rather than expected, because the lines below index both items.
  ASSERT_EQ(tray.menu.size(), 2u);
  EXPECT_EQ(tray.menu[0].id, "tray-show");
  EXPECT_EQ(tray.menu[0].label, "显示主窗口 · Show");
  EXPECT_EQ(tray.menu[1].id, "tray-quit");
  EXPECT_EQ(tray.menu[1].label, "退出 · Quit");
  EXPECT_EQ(tray.icon_id, "main");
  EXPECT_EQ(tray.tooltip, "QuillMox");
  EXPECT_EQ(tray.image.width, 418u);
  EXPECT_EQ(tray.image.height, 418u);
  // Four bytes for each pixel: 418 × 418 × 4 = 698896.
  EXPECT_EQ(tray.image.pixels.size(), 698896u);
}

TEST(Tray, MenuItems) {
  HeadlessHost host;
  ASSERT_TRUE(host.start(setup_tray));
  host.set_main_window(minimised());
  // Menu ids are matched exactly, case included. An unknown id is still delivered, so the click
  // succeeds, but it neither changes the window nor asks for an exit.
  ASSERT_TRUE(host.click_tray_menu("other"));
  ASSERT_TRUE(host.click_tray_menu("Tray-show"));
  EXPECT_EQ(host.main_window(), minimised());
  EXPECT_TRUE(host.exit_codes().empty());

  ASSERT_TRUE(host.click_tray_menu("tray-show"));
  EXPECT_EQ(host.main_window(), shown());
  ASSERT_TRUE(host.click_tray_menu("tray-quit"));
  EXPECT_EQ(host.exit_codes(), std::vector<int>{0});
}

TEST(Tray, OnlyTheLeftButtonGoingUpShowsTheWindow) {
  // Each entry differs from a left click going up in just one field, so together they show that
  // pointer kind, button and state all count.
  const TrayIconEvent ignored[] = {
      {TrayPointer::kClick, TrayButton::kLeft, TrayButtonState::kDown},
      {TrayPointer::kClick, TrayButton::kRight, TrayButtonState::kUp},
      {TrayPointer::kClick, TrayButton::kMiddle, TrayButtonState::kUp},
      {TrayPointer::kDoubleClick, TrayButton::kLeft, TrayButtonState::kUp},
      {TrayPointer::kEnter, TrayButton::kLeft, TrayButtonState::kUp},
      {TrayPointer::kMove, TrayButton::kLeft, TrayButtonState::kUp},
      {TrayPointer::kLeave, TrayButton::kLeft, TrayButtonState::kUp},
  };
  HeadlessHost host;
  ASSERT_TRUE(host.start(setup_tray));
  host.set_main_window(minimised());
  for (const TrayIconEvent& event : ignored) {
    ASSERT_TRUE(host.tray_icon_event(event));
    EXPECT_EQ(host.main_window(), minimised());
  }
  // The window is still minimised here, so the change to shown can come only from this event.
  ASSERT_TRUE(host.tray_icon_event({TrayPointer::kClick, TrayButton::kLeft, TrayButtonState::kUp}));
  EXPECT_EQ(host.main_window(), shown());
}

TEST(Tray, NoWindowMeansNothingHappens) {
  HeadlessHost host;
  host.set_main_window(FakeWindow{false, false, false, false});
  // Counted before the call, so that only lines written by `show_main_window` itself would make a
  // difference.
  std::size_t before = host.facility_lines().size();
  show_main_window(host);
  EXPECT_EQ(host.facility_lines().size(), before);
}

TEST(Tray, AFailingShowStillRestoresAndFocuses) {
  HeadlessHost host;
  host.set_main_window(minimised());
  host.fail_next_window_op(WindowOp::kShow, "cannot show");
  show_main_window(host);
  // Visible stays false because the show failed, yet minimised is cleared and focus is set.
  EXPECT_EQ(host.main_window(), (FakeWindow{true, false, false, true}));
}

}  // namespace
}  // namespace quillmox::desktop::app_shell
