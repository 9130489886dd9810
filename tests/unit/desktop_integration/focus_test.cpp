/*
 * Checks the tray lenses and tray setup. lens_route turns clipboard text into an in-app route for
 * the colour and QR lenses, and urlencode keeps only the unreserved set. focus_main brings the
 * window forward on every call and sets up the tray through App::run_on_ui until TRAY_READY is
 * set. counting_app builds an App whose present_main counts raises and whose icon is 32 by 32 at
 * four bytes per pixel. Tests that need a real tray skip without a display.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "desktop_integration/focus.hpp"

using namespace tovik::desktop_integration;

namespace {

App counting_app(int& focused) {
  App app;
  app.events = std::make_shared<DesktopEvents>();
  app.present_main = [&focused] { ++focused; };
  app.default_icon = [] { return Icon{std::vector<std::uint8_t>(32 * 32 * 4, 0x80), 32, 32}; };
  return app;
}

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

}  // namespace

// Text is trimmed of whitespace, including U+3000 and a newline. A colour must be # with 3, 6 or 8
// hex digits and keeps its case; anything else opens the lab with no colour. QR text is cut to
// 2000 characters before encoding: 1999 x and two é keep one é, so the cut counts characters, not
// bytes. Whitespace-only text, U+00A0 included, and any other id give no route.
TEST(Lens, RoutesForClipboardText) {
  const std::string long_text(5000, 'x');
  struct Case {
    const char* id;
    std::string clipboard;
    std::optional<std::string> route;
  };
  const std::vector<Case> cases = {
      {"lens-color", " #A1b2C3 ", "#/lab?c=%23A1b2C3"},
      {"lens-color", "\u3000#fff\n", "#/lab?c=%23fff"},
      {"lens-color", "#12345678", "#/lab?c=%2312345678"},
      {"lens-color", "#ABCDE", "#/lab"},
      {"lens-color", "#12345G", "#/lab"},
      {"lens-color", "#", "#/lab"},
      {"lens-color", "", "#/lab"},
      {"lens-qr", " https://example.com/a b ", "#/tool/qr-code?url=https%3A%2F%2Fexample.com%2Fa%20b"},
      {"lens-qr", long_text, "#/tool/qr-code?url=" + std::string(2000, 'x')},
      {"lens-qr", std::string(1999, 'x') + "éé", "#/tool/qr-code?url=" + std::string(1999, 'x') + "%C3%A9"},
      {"lens-qr", " \t\n\u00a0", std::nullopt},
      {"open", "#fff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lens_route(c.id, c.clipboard), c.route) << c.id << " [" << c.clipboard << "]";
}

// Letters, digits and ~._- pass; every other byte of the UTF-8 text becomes % and two upper-case
// hex digits, so é gives two escapes.
TEST(Lens, UrlencodeKeepsTheUnreservedSet) {
  EXPECT_EQ(urlencode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(urlencode("~._-"), "~._-");
  EXPECT_EQ(urlencode("é#"), "%C3%A9%23");
  EXPECT_EQ(urlencode(""), "");
}

TEST(Tray, WithoutAnIndicatorLibraryEveryAttemptSaysSoAndFocusGoesOn) {
  int focused = 0;
  App app = counting_app(focused);
  // A library name that cannot load, so tray setup fails on every attempt here.
  app.indicator_libraries = {"libtovik-no-such-indicator.so.1"};
  TRAY_READY = false;
  // TRAY_READY stays false after a failure, so the second call tries again and writes the same
  // line; the window still comes forward each time.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    testing::internal::CaptureStderr();
    focus_main(app);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[desktop] tray unavailable: the appindicator library could not be loaded\n");
    EXPECT_FALSE(TRAY_READY);
    EXPECT_EQ(focused, attempt);
  }
}

TEST(Tray, WithoutAWindowIconTheFrameworkErrorIsWritten) {
  int focused = 0;
  App app = counting_app(focused);
  // An icon callback that yields nothing makes tray setup fail with this message.
  app.default_icon = [] { return std::optional<Icon>{}; };
  TRAY_READY = false;
  testing::internal::CaptureStderr();
  focus_main(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[desktop] tray unavailable: window not found\n");
  EXPECT_EQ(focused, 1);
}

TEST(Tray, IsCreatedOnceByConcurrentCallersOnTheUiThread) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  int focused = 0;
  App app = counting_app(focused);
  int created_on_ui = 0, created_elsewhere = 0;
  const auto ui = std::this_thread::get_id();
  std::mutex m;
  // Stands in for the UI-thread hand-over: the test's own thread is the UI thread here.
  std::vector<std::function<void()>> posted;
  // The counters count calls to run_on_ui by thread; the expectations show one call from the first
  // focus_main and none once TRAY_READY is set, even from the other thread.
  app.run_on_ui = [&](const std::function<void()>& work) {
    if (std::this_thread::get_id() == ui) {
      ++created_on_ui;
      work();
    } else {
      std::lock_guard lock(m);
      ++created_elsewhere;
      work();
    }
  };
  TRAY_READY = false;
  testing::internal::CaptureStderr();
  focus_main(app);
  focus_main(app);
  std::thread other([&] { focus_main(app); });
  other.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[desktop]"), std::string::npos) << err;
  EXPECT_TRUE(TRAY_READY);
  EXPECT_EQ(created_on_ui, 1);
  EXPECT_EQ(created_elsewhere, 0);
  EXPECT_EQ(focused, 3);
}

TEST(Tray, MenuHandlerActsOnItsFourIds) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  int focused = 0, quits = 0;
  App app = counting_app(focused);
  app.quit = [&] { ++quits; };
  TRAY_READY = true;
  // The virtual display's clipboard holds no text: the QR lens only brings the window forward,
  // the colour lens opens the lab.
  handle_tray_menu(app, "lens-qr");
  handle_tray_menu(app, "lens-color");
  handle_tray_menu(app, "open");
  handle_tray_menu(app, "file-export");  // a menu-bar id: ignored
  handle_tray_menu(app, "quit");
  auto events = app.events->take(100);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "navigate");
  EXPECT_EQ(events[0].value, "#/lab");
  // The raises come from lens-qr, lens-color and open; file-export and quit raise nothing.
  EXPECT_EQ(focused, 3);
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(desktop_clipboard_read());
}
