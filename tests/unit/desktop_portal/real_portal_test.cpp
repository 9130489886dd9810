// Debian 12's own xdg-desktop-portal, activated on a private bus: it serves neither Wallpaper nor
// Screenshot, and its Settings carry no accent colour.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop_integration/portal/portals.hpp"
#include "fixtures/private_bus.hpp"

using namespace tovik::desktop_integration;

TEST(RealPortal, AnswersNotFoundAndNoAccent) {
  if (!std::filesystem::exists("/usr/libexec/xdg-desktop-portal")) GTEST_SKIP() << "xdg-desktop-portal is not installed";
  // The frontend and its GTK backend only: the document portal would mount a FUSE file system in
  // the test's runtime directory.
  tovik::test_support::PrivateBus::address(
      {"org.freedesktop.portal.Desktop.service", "org.freedesktop.impl.portal.desktop.gtk.service"});
  EXPECT_EQ(desktop_set_wallpaper("/tmp/x.png", "both").error(),
            "A portal frontend implementing `org.freedesktop.portal.Wallpaper` was not found");
  EXPECT_EQ(desktop_pick_color().error(),
            "A portal frontend implementing `org.freedesktop.portal.Screenshot` was not found");
  EXPECT_EQ(desktop_read_accent(), std::nullopt);
}
