// The shared portal connection is made once per process, so this binary holds only this test:
// the attempt without a bus must be the process's first, and the bus is stopped at its end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop_integration/portal/portals.hpp"
#include "fixtures/private_bus.hpp"

using namespace tovik::desktop_integration;

TEST(PortalConnection, WithoutABusNullThenConnectsAfreshOnceThereIsOne) {
  tovik::test_support::FakePortal fake(
      R"({"accent": {"sig": "ddd", "values": [0.5, 0.25, 1.0]}, "Screenshot": {"no_response": true}})");
  ASSERT_TRUE(fake.ready());
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovik-bus", 1);
  EXPECT_EQ(desktop_read_accent(), std::nullopt);
  EXPECT_EQ(desktop_pick_color().error().empty(), false);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  EXPECT_EQ(desktop_read_accent(), "#8040FF");

  // The portal replies but never answers; then the bus goes away. The request must end, and the
  // broken connection is not replaced.
  tovik::Result<std::string> picked = std::string();
  std::thread pick([&] { picked = desktop_pick_color(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  tovik::test_support::PrivateBus::stop();
  pick.join();
  EXPECT_EQ(picked.error(), "Portal request didn't receive a response");
  EXPECT_EQ(desktop_read_accent(), std::nullopt);
}
