// The shared portal connection is made once per process, so this binary holds only this test:
// the attempt without a bus must be the process's first.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop_integration/portal/portals.hpp"
#include "fixtures/private_bus.hpp"

using namespace tovik::desktop_integration;

TEST(PortalConnection, WithoutABusNullThenConnectsAfreshOnceThereIsOne) {
  tovik::test_support::FakePortal fake(R"({"accent": {"sig": "ddd", "values": [0.5, 0.25, 1.0]}})");
  ASSERT_TRUE(fake.ready());
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovik-bus", 1);
  EXPECT_EQ(desktop_read_accent(), std::nullopt);
  EXPECT_EQ(desktop_pick_color().error().empty(), false);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  EXPECT_EQ(desktop_read_accent(), "#8040FF");
}
