// The driver against a stand-in browser on the same pipe protocol (tests/unit/capture/fake_browser.py).
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/devtools/connection.hpp"
#include "platform/devtools/devtools.hpp"

namespace tovik::devtools {
namespace {

namespace fs = std::filesystem;
const fs::path kFake = fs::path(TOVIK_SOURCE_DIR) / "tests/unit/capture/fake_browser.py";

std::shared_ptr<Browser> start(LaunchOptions o = {}) {
  o.executable = kFake;
  auto b = launch(o);
  EXPECT_TRUE(b) << b.error();
  return b ? *b : nullptr;
}

json take_log(Tab& tab) {
  auto r = tab.call("Fake.takeLog");
  EXPECT_TRUE(r) << r.error();
  return r ? *r : json();
}

// Checks the launch flags. The browser talks over a pipe, never a debugging port. A headless
// launch adds --no-startup-window and opens no about:blank. A visible launch drops both and ends
// with about:blank.
TEST(DevtoolsDriver, LaunchArgumentsKeepTheBrowserOffTheNetworkAndSandboxedUnlessRoot) {
  LaunchOptions o;
  o.window_size = std::make_pair(640u, 480u);
  const auto args = launch_arguments(o, "/tmp/p");
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  for (const char* a : {"--remote-debugging-pipe", "--user-data-dir=/tmp/p", "--disable-background-networking",
                        "--disable-component-update", "--no-first-run", "--disable-sync", "--headless",
                        "--window-size=640,480"})
    EXPECT_TRUE(has(a)) << a;
  // `--no-sandbox` is present exactly when the test runs as root.
  EXPECT_EQ(has("--no-sandbox"), ::geteuid() == 0);
  for (const auto& a : args) EXPECT_EQ(a.find("--remote-debugging-port"), std::string::npos);
  EXPECT_TRUE(has("--no-startup-window")) << "a headless browser opens pages only as targets";
  EXPECT_FALSE(has("about:blank"));
  o.headless = false;
  const auto visible = launch_arguments(o, "/tmp/p");
  auto shown = [&](const std::string& a) { return std::find(visible.begin(), visible.end(), a) != visible.end(); };
  EXPECT_FALSE(shown("--headless"));
  EXPECT_FALSE(shown("--no-startup-window")) << "closing the user's last window must end the browser";
  EXPECT_EQ(visible.back(), "about:blank");
}

// Refuses a zero width, a relative profile directory, and a program path that does not exist.
TEST(DevtoolsDriver, RefusesUnusableOptions) {
  LaunchOptions o;
  o.window_size = std::make_pair(0u, 10u);
  EXPECT_EQ(check_launch_options(o).error(), "the window size must be at least 1 by 1");
  o = {};
  o.user_data_dir = "relative/dir";
  EXPECT_FALSE(check_launch_options(o));
  o = {};
  o.executable = "/nonexistent/chromium";
  EXPECT_EQ(launch(o).error(), "no browser program at /nonexistent/chromium");
}

// The variable is unset at the end so later tests do not inherit the override.
TEST(DevtoolsDriver, FindsTheBrowserNamedByTheEnvironment) {
  ::setenv("TOVIK_BROWSER", kFake.c_str(), 1);
  EXPECT_EQ(*find_browser(), kFake);
  ::setenv("TOVIK_BROWSER", "/nonexistent/chrome", 1);
  EXPECT_EQ(find_browser().error(), "TOVIK_BROWSER names no browser program: /nonexistent/chrome");
  ::unsetenv("TOVIK_BROWSER");
}

// The script exits with status 3 at once, and `owner_all` makes it executable; the launch must
// report that exit status instead of waiting for an answer.
TEST(DevtoolsDriver, ABrowserThatEndsAtOnceFailsTheLaunch) {
  const fs::path script = fs::path(::getenv("TOVIK_TEST_TMP") ? ::getenv("TOVIK_TEST_TMP") : "/tmp") / "dies.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 3\n";
  fs::permissions(script, fs::perms::owner_all);
  LaunchOptions o;
  o.executable = script;
  EXPECT_EQ(launch(o).error(), "the browser ended before it answered (exit status 3)");
}

// The peer shuts down its reading side while its socket stays open.
TEST(DevtoolsConnection, ACallThatCannotBeSentLeavesTheConnectionClosed) {
  // The browser has stopped reading (it is on its way out) before its end of the stream is gone.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // With the peer's read side shut, the send from `sv[0]` fails even though `sv[1]` is not yet
  // closed.
  ASSERT_EQ(::shutdown(sv[1], SHUT_RD), 0);
  Connection c(sv[0]);
  auto r = c.call("Browser.getVersion", ordered_json::object(), "", std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kConnectionClosed);
  EXPECT_TRUE(c.closed()) << "the launch reads this to tell a browser that ended";
  ::close(sv[1]);
}

// Checks four things: parameters keep their insertion order, the session id is appended, protocol
// errors turn into "Method call error code: message", and an unanswered call times out without
// blocking later calls.
TEST(DevtoolsDriver, CallsSendOrderedParametersInTheTabSessionAndReportFailuresWithTheDriverTexts) {
  auto browser = start();
  ASSERT_TRUE(browser);
  auto tab = browser->new_tab();
  ASSERT_TRUE(tab) << tab.error();
  Tab& t = **tab;
  EXPECT_EQ(t.session_id(), "ST1");
  take_log(t);

  ordered_json params = {{"zeta", 1}, {"alpha", "two"}, {"mid", {{"b", true}, {"a", nullptr}}}};
  ASSERT_TRUE(t.call("Some.method", params));
  const json log = take_log(t)["log"];
  ASSERT_EQ(log.size(), 1u);
  // The id is read back from the logged line itself, since its value is not fixed; the rest of the
  // line must match byte for byte.
  EXPECT_EQ(log[0].get<std::string>(),
            R"({"id":)" + std::to_string(json::parse(log[0].get<std::string>())["id"].get<int>()) +
                R"(,"method":"Some.method","params":{"zeta":1,"alpha":"two","mid":{"b":true,"a":null}},"sessionId":"ST1"})");

  ASSERT_TRUE(t.call("Fake.configure", {{"errors", {{"Bad.method", {{"code", -32000}, {"message", "boom"}}}}},
                                        {"silent", {"Quiet.method"}}}));
  EXPECT_EQ(t.call("Bad.method").error(), "Method call error -32000: boom");
  // 200 ms keeps the unanswered `Quiet.method` short; that timeout produces the text checked next.
  t.set_timeout(std::chrono::milliseconds(200));
  EXPECT_EQ(t.call("Quiet.method").error(), "The event waited for never came");
  EXPECT_TRUE(t.call("Still.answers")) << "a late or missing reply must not jam the connection";
}

// With `load` off no load event arrives, so the wait times out. With `staleLoad` on, only the
// previous document's load event arrives, which must not end the wait. Turning `load` back on
// makes the next navigation succeed.
TEST(DevtoolsDriver, NavigationWaitsForTheLoadEventWithinTheTabTimeout) {
  auto browser = start();
  ASSERT_TRUE(browser);
  auto tab = browser->new_tab();
  ASSERT_TRUE(tab);
  Tab& t = **tab;
  ASSERT_TRUE(t.navigate("http://127.0.0.1/"));
  EXPECT_TRUE(t.wait_until_navigated());

  t.set_timeout(std::chrono::milliseconds(200));
  ASSERT_TRUE(t.call("Fake.configure", {{"load", false}}));
  ASSERT_TRUE(t.navigate("http://127.0.0.1/again"));
  EXPECT_EQ(t.wait_until_navigated().error(), "The event waited for never came");

  // The load of an earlier document, arriving once the navigation has started, does not end it.
  ASSERT_TRUE(t.call("Fake.configure", {{"staleLoad", true}}));
  ASSERT_TRUE(t.navigate("http://127.0.0.1/third"));
  EXPECT_EQ(t.wait_until_navigated().error(), "The event waited for never came");
  ASSERT_TRUE(t.call("Fake.configure", {{"load", true}}));
  ASSERT_TRUE(t.navigate("http://127.0.0.1/fourth"));
  EXPECT_TRUE(t.wait_until_navigated());

  ASSERT_TRUE(t.call("Fake.configure", {{"errors", {{"Page.navigate", {{"code", -32000}, {"message", "Cannot navigate to invalid URL"}}}}}}));
  EXPECT_EQ(t.navigate("http://").error(), "Method call error -32000: Cannot navigate to invalid URL");
}

// Dropping the only Browser handle must end the process, reap it and delete the generated profile.
// The tab, still held, then gets the closed-connection text.
TEST(DevtoolsDriver, ReleasingTheLastHandleEndsAndReapsTheBrowserAndRemovesItsThrowAwayProfile) {
  auto browser = start();
  ASSERT_TRUE(browser);
  auto tab = browser->new_tab();
  ASSERT_TRUE(tab);
  const pid_t pid = browser->pid();
  const json argv = take_log(**tab)["argv"];
  fs::path profile;
  for (const auto& a : argv)
    if (a.get<std::string>().starts_with("--user-data-dir=")) profile = a.get<std::string>().substr(16);
  ASSERT_TRUE(fs::is_directory(profile));

  browser.reset();
  EXPECT_NE(::kill(pid, 0), 0) << "the browser process is gone and reaped";
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_EQ((*tab)->call("Page.enable").error(),
            "Unable to make method calls because underlying connection is closed");
}

TEST(DevtoolsDriver, ABrowserThatDiesFailsPendingAndLaterCallsAsClosed) {
  auto browser = start();
  ASSERT_TRUE(browser);
  auto tab = browser->new_tab();
  ASSERT_TRUE(tab);
  ASSERT_TRUE((*tab)->call("Fake.configure", {{"exitOn", {"Page.captureScreenshot"}}}));
  EXPECT_EQ((*tab)->call("Page.captureScreenshot").error(),
            "Unable to make method calls because underlying connection is closed");
  EXPECT_FALSE(browser->connected());
  EXPECT_EQ(browser->new_tab().error(), "Unable to make method calls because underlying connection is closed");
}

// The browser ignores the close request, so after the 300 ms grace it is killed, together with the
// helper in its process group. The kept profile directory must survive.
TEST(DevtoolsDriver, ABrowserThatWillNotCloseIsKilledWithItsHelpersAfterTheGrace) {
  LaunchOptions o;
  o.close_grace = std::chrono::milliseconds(300);
  // A kept profile: only such a browser is asked to close by itself.
  o.user_data_dir = fs::path(::getenv("TOVIK_TEST_TMP") ? ::getenv("TOVIK_TEST_TMP") : "/tmp") / "kept-profile";
  fs::create_directories(*o.user_data_dir);
  auto browser = start(o);
  ASSERT_TRUE(browser);
  auto tab = browser->new_tab();
  ASSERT_TRUE(tab);
  ASSERT_TRUE((*tab)->call("Fake.configure", {{"ignoreClose", true}}));
  auto helper = (*tab)->call("Fake.spawnHelper");
  ASSERT_TRUE(helper) << helper.error();
  const pid_t helper_pid = (*helper)["pid"].get<pid_t>();
  const pid_t pid = browser->pid();
  ASSERT_EQ(::kill(helper_pid, 0), 0);

  browser.reset();
  EXPECT_NE(::kill(pid, 0), 0) << "the browser was killed and reaped";
  EXPECT_TRUE(fs::is_directory(*o.user_data_dir)) << "a kept profile stays";
  // The helper is not our child: once killed, init reaps it; give that a moment.
  bool gone = false;
  // Polls up to 200 times at 10 ms, about 2 s in all, for init to reap the killed helper.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(helper_pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the helper in the browser's process group went with it";
}

// An 8 MiB screenshot reply forces many reads. The later call shows that no bytes were lost or
// left over in the stream.
TEST(DevtoolsDriver, AReplySpreadOverManyReadsAndAnEventInTheSameWriteAreBothSeen) {
  auto browser = start();
  ASSERT_TRUE(browser);
  auto tab = browser->new_tab();
  ASSERT_TRUE(tab);
  constexpr std::size_t kBytes = 8 * 1024 * 1024;
  ASSERT_TRUE((*tab)->call("Fake.configure", {{"shotBytes", kBytes}}));
  auto shot = (*tab)->call("Page.captureScreenshot");
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ((*shot)["data"].get<std::string>().size(), kBytes);
  EXPECT_TRUE(browser->connected());
  EXPECT_TRUE((*tab)->call("Runtime.evaluate", {{"expression", "1"}})) << "the stream stays in step";
}

// The stand-in keeps its window as headless Chromium does: a frame 87 pixels high counted into the
// window's size, no window started narrower than 500 pixels, and no page area at all in a window
// no larger than its frame.
TEST(DevtoolsDriver, AHeadlessTabsPageAreaIsTheLaunchWindowSize) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    const char* config;  // FAKE_BROWSER_CONFIG
    std::vector<std::string> resizes;  // the window sizes asked for, in order
    bool override;  // the device metrics are overridden instead
  };
  // Heights add the 87-pixel frame: 1280x720 asks for 1280x807, and 400x225 asks for 400x312. A
  // 1x1 window is first resized to 501x88, then to 1x88. In the fixed-window cases the asked size
  // is reached through an override.
  const Case cases[] = {
      {"wide", 1280, 720, "{}", {"1280x807"}, false},
      {"narrower than a window starts", 400, 225, "{}", {"400x312"}, false},
      {"no taller than the frame", 1, 1, "{}", {"501x88", "1x88"}, false},
      {"frameless and as asked", 640, 360, R"({"frame":[0,0],"minLaunchWidth":0})", {}, false},
      {"window that keeps its size", 400, 225, R"({"fixedWindow":true})", {"400x312"}, true},
      {"window that keeps no page area", 100, 56, R"({"fixedWindow":true})", {"600x143"}, true},
  };
  for (const auto& c : cases) {
    ::setenv("FAKE_BROWSER_CONFIG", c.config, 1);
    LaunchOptions o;
    o.window_size = std::make_pair(c.width, c.height);
    auto browser = start(o);
    ::unsetenv("FAKE_BROWSER_CONFIG");
    ASSERT_TRUE(browser) << c.name;
    auto tab = browser->new_tab();
    ASSERT_TRUE(tab) << c.name << ": " << tab.error();
    const json want = {c.width, c.height};
    // On failure the error text is returned as JSON, so the mismatch shows why the page area could
    // not be read.
    auto area = [&](Tab& t) {
      auto r = t.evaluate("JSON.stringify([window.innerWidth, window.innerHeight])");
      return r ? json::parse(r->value("value", "null")) : json(r.error());
    };
    EXPECT_EQ(area(**tab), want) << c.name;

    std::vector<std::string> resizes;
    std::vector<json> overrides;
    const json first_log = take_log(**tab)["log"];
    for (const auto& line : first_log) {
      const json m = json::parse(line.get<std::string>());
      if (m["method"] == "Browser.setWindowBounds")
        resizes.push_back(std::to_string(m["params"]["bounds"]["width"].get<int>()) + "x" +
                          std::to_string(m["params"]["bounds"]["height"].get<int>()));
      if (m["method"] == "Emulation.setDeviceMetricsOverride") overrides.push_back(m);
    }
    EXPECT_EQ(resizes, c.resizes) << c.name;
    ASSERT_EQ(overrides.size(), c.override ? 1u : 0u) << c.name;
    if (c.override) {
      EXPECT_EQ(overrides[0]["sessionId"], (*tab)->session_id()) << c.name;
      EXPECT_EQ(overrides[0]["params"].dump(), R"({"deviceScaleFactor":1,"height":)" + std::to_string(c.height) +
                                                   R"(,"mobile":false,"width":)" + std::to_string(c.width) + "}")
          << c.name;
    }

    // A later tab opens in the fitted window; where the window would not fit, it is overridden too.
    auto second = browser->new_tab();
    ASSERT_TRUE(second) << c.name;
    EXPECT_EQ(area(**second), want) << c.name << ", second tab";
    // The second tab must not send any new window bounds.
    std::size_t later_resizes = 0;
    const json second_log = take_log(**second)["log"];
    for (const auto& line : second_log)
      later_resizes += json::parse(line.get<std::string>())["method"] == "Browser.setWindowBounds";
    EXPECT_EQ(later_resizes, 0u) << c.name << ", second tab";
  }
}

// When attaching fails, the driver must close the target it just created. The probe tab's log
// shows the create, the attach and then the close of target "T2".
TEST(DevtoolsDriver, ATabThatCannotBeAttachedIsClosedAgain) {
  auto browser = start();
  ASSERT_TRUE(browser);
  auto probe = browser->new_tab();
  ASSERT_TRUE(probe);
  ASSERT_TRUE((*probe)->call("Fake.configure", {{"errors", {{"Target.attachToTarget", {{"code", -32000}, {"message", "no"}}}}}}));
  take_log(**probe);
  EXPECT_EQ(browser->new_tab().error(), "Method call error -32000: no");
  std::vector<std::string> methods;
  const json log = take_log(**probe);
  for (const auto& line : log["log"]) {
    const json m = json::parse(line.get<std::string>());
    methods.push_back(m["method"].get<std::string>() + (m["method"] == "Target.closeTarget" ? " " + m["params"]["targetId"].get<std::string>() : ""));
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"Target.createTarget", "Target.attachToTarget", "Target.closeTarget T2"}));
}

}  // namespace
}  // namespace tovik::devtools
