// The capture flow and the sign-in browser against the stand-in browser, started as the system's
// browser through TOVIK_BROWSER: which browser each capture uses, the saved profile and its lock
// link, and the session's life cycle.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "capture/session.hpp"
#include "capture/signin.hpp"
#include "fake_browser.hpp"

namespace tovik::capture {
namespace {

namespace fs = std::filesystem;
using devtools::json;
using devtools::ordered_json;
using namespace test_support;

class CaptureFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::getenv("TOVIK_TEST_TMP") ? ::getenv("TOVIK_TEST_TMP") : "/tmp") /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run of the same test left behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
    app_ = root_ / "app";
    profile_ = app_ / "capture-profile";
    log_ = root_ / "browser.log";
    ::setenv("TOVIK_BROWSER", kFakeBrowser.c_str(), 1);
    ::setenv("FAKE_BROWSER_LOG", log_.c_str(), 1);
    ::unsetenv("FAKE_BROWSER_CONFIG");
  }
  void TearDown() override {
    ::unsetenv("TOVIK_BROWSER");
    ::unsetenv("FAKE_BROWSER_LOG");
  }
  // Every line the stand-in browsers wrote, then forgotten.
  std::vector<json> take_file_log() {
    std::vector<json> out;
    std::ifstream in(log_);
    // One JSON object per line; removing the file afterwards makes the next call see only new
    // lines and lets tests check for no launch by the file's absence.
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    fs::remove(log_);
    return out;
  }
  static std::vector<std::string> argv_of(const std::vector<json>& log) {
    // The first line carrying argv is a browser's launch record.
    for (const auto& l : log)
      if (l.contains("argv")) return l["argv"].get<std::vector<std::string>>();
    return {};
  }
  static bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  CaptureSpec spec(const std::string& url = "http://127.0.0.1/page") {
    // Defaults give a 1280-wide capture with no extra wait, keeping the flow tests fast.
    CaptureSpec s;
    s.url = url;
    s.width = 1280;
    s.wait_ms = 0;
    return s;
  }
  fs::path root_, app_, profile_, log_;
  // One session shared by every call in a test, so held browsers and flags carry over from call to
  // call.
  CaptureSession session_;
};

TEST_F(CaptureFlow, OnlyHttpAddressesAreCapturedAndNothingStartsOtherwise) {
  // An uppercase scheme, ftp, a leading space and file: are all refused.
  for (const char* url : {"HTTPS://a.test/", "ftp://a.test/", " https://a.test/", "file:///etc/passwd"}) {
    EXPECT_EQ(capture_page(app_, session_, spec(url)).error(), "Only http(s) URLs can be captured.") << url;
    EXPECT_EQ(capture_page_pdf(app_, session_, spec(url)).error(), "Only http(s) URLs can be captured.") << url;
  }
  // The profile directory is made even for a refused URL, with owner-only permissions (0700).
  EXPECT_TRUE(fs::is_directory(profile_));
  EXPECT_EQ(fs::status(profile_).permissions() & fs::perms::all, fs::perms::owner_all) << "cookies stay private";
  EXPECT_FALSE(fs::exists(log_)) << "no browser started";
}

TEST_F(CaptureFlow, AProfileDirectoryThatCannotBeMadeFailsBeforeAnyBrowser) {
  fs::create_directories(app_);
  std::ofstream(profile_) << "a file in the way";
  // A file at the profile path, or at a parent of the app directory, fails with ENOTDIR before any
  // launch.
  EXPECT_EQ(capture_page(app_, session_, spec()).error(), "create capture profile dir: Not a directory (os error 20)");
  const fs::path blocked = root_ / "blocked";
  std::ofstream(blocked) << "a file in the way";
  EXPECT_EQ(capture_page_pdf(blocked / "app", session_, spec()).error(),
            "create capture profile dir: Not a directory (os error 20)");
  EXPECT_EQ(capture_signin_open(blocked / "app", session_, "https://a.test/", std::nullopt, std::nullopt).error(),
            "create capture profile dir: Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(log_)) << "no browser started";
}

TEST_F(CaptureFlow, WithoutASignInEachCaptureRunsInAFreshHeadlessBrowserThatEndsAfterwards) {
  auto r = capture_page(app_, session_, spec());
  ASSERT_TRUE(r) << r.error();
  const auto log = take_file_log();
  const auto argv = argv_of(log);
  EXPECT_TRUE(has(argv, "--headless"));
  EXPECT_TRUE(has(argv, "--window-size=1280,720"));
  // Without a saved sign-in the browser gets a throw-away profile, not the capture-profile
  // directory.
  EXPECT_FALSE(has(argv, "--user-data-dir=" + profile_.string())) << "a throw-away profile";
  std::vector<std::string> methods;
  for (const auto& l : log)
    if (l.contains("method")) methods.push_back(l["method"]);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Emulation.setDeviceMetricsOverride"), 0)
      << "the headless window's size is the viewport";
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Browser.close"), 0)
      << "a throw-away browser is ended, not asked to save anything";
  // The first log line carries the pid; kill(pid, 0) failing shows the process is gone.
  EXPECT_FALSE(::kill(json(log.front())["pid"].get<pid_t>(), 0) == 0) << "and it has ended";
}

TEST_F(CaptureFlow, ASavedSignInIsUsedUnlessAnotherBrowserHoldsTheProfile) {
  fs::create_directories(profile_);
  // The marker is the file .tovik-signed-in holding "1"; its presence alone makes the session
  // active.
  std::ofstream(profile_ / ".tovik-signed-in") << "1";
  EXPECT_TRUE(capture_session_active(app_, session_)) << "a marker left by an earlier run counts";
  auto r = capture_page_pdf(app_, session_, spec());
  ASSERT_TRUE(r) << r.error();
  const auto log = take_file_log();
  EXPECT_TRUE(has(argv_of(log), "--user-data-dir=" + profile_.string()));
  // The last log line is the browser's exit record, and the line before it is the Browser.close
  // request that preceded it.
  EXPECT_EQ(log.back().value("exit", 0), log.front()["pid"].get<int>()) << "ended before the capture returned";
  EXPECT_EQ(log[log.size() - 2]["method"], "Browser.close") << "the saved profile's browser closes by itself";

  // A SingletonLock link naming this test's own, live pid makes the profile count as held, so the
  // capture is refused and no browser starts.
  fs::create_symlink("workstation-" + std::to_string(::getpid()), profile_ / "SingletonLock");
  EXPECT_EQ(capture_page(app_, session_, spec()).error(),
            "The saved sign-in is in use by an open browser window. Close the sign-in window, then capture again.");
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(CaptureFlow, ProfileLockLinkNamesALiveProcessOrNothing) {
  // The child exits at once and waitpid reaps it, leaving a pid that names no running process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);  // a pid that no longer runs
  const std::string me = std::to_string(::getpid());
  // The number after the last "-" (or the whole target, if there is none) must parse as a positive
  // pid of a running process; a leading "+" is accepted, while trailing letters, overflow, 0, a
  // value that wraps to -1 as pid_t, a dead pid, or a leading non-digit byte mean not locked.
  const std::pair<std::string, bool> cases[] = {
      {"workstation-" + me, true},  {me, true},
      {"workstation-+" + me, true}, {"work-station-" + me, true},
      {"workstation-", false},      {"workstation-12a", false},
      {"workstation-99999999999", false},
      {"workstation-0", false},     // kill -0 0 would answer for our own process group
      {"workstation-4294967295", false},  // kill -0 4294967295 is kill -0 -1: every process
      {"workstation-" + std::to_string(child), false},
      {"workstation-\xff" + me, false},
  };
  for (const auto& [target, locked] : cases) {
    fs::remove(root_ / "SingletonLock");
    fs::create_symlink(target, root_ / "SingletonLock");
    // root_ stands in as the profile directory here.
    EXPECT_EQ(profile_locked(root_), locked) << target;
  }
  fs::remove(root_ / "SingletonLock");
  EXPECT_FALSE(profile_locked(root_));
}

TEST_F(CaptureFlow, TheHeldSignInBrowserCapturesInANewTabSizedByTheViewportOverride) {
  auto held = start_fake(false);
  ASSERT_TRUE(held);
  session_.browser->browser = held;
  session_.signin_open->store(true);
  CaptureSpec s = spec();
  // Leading spaces and the trailing newline and ideographic space are trimmed; the backslash and
  // quotes survive and reach the page escaped inside a JSON string literal.
  s.css = "  a{content:\"\\\\\"}\n\u3000";
  auto r = capture_page(app_, session_, s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(session_.browser->browser, held) << "the sign-in browser stays in the slot";
  EXPECT_TRUE(session_.signin_open->load());

  // A second tab on the held browser is used only to read the fake's log of messages.
  auto probe = held->new_tab();
  ASSERT_TRUE(probe);
  const auto log = take_log(**probe);
  const auto viewport = calls_of(log, "Emulation.setDeviceMetricsOverride");
  ASSERT_EQ(viewport.size(), 1u);
  // The viewport override keeps the window's own size (dontSetVisibleSize) and fixes 1280×720 at
  // scale 1.
  EXPECT_EQ(viewport[0].dump(), R"({"width":1280,"height":720,"deviceScaleFactor":1,"mobile":false,"dontSetVisibleSize":true})");
  const auto scrollbars = calls_of(log, "Emulation.setScrollbarsHidden");
  ASSERT_EQ(scrollbars.size(), 1u) << "the window's scroll bars would narrow the page's layout";
  EXPECT_EQ(scrollbars[0].dump(), R"({"hidden":true})");
  bool injected = false;
  for (const auto& p : calls_of(log, "Runtime.evaluate"))
    injected |= p["expression"] ==
                "(function(){var s=document.createElement('style');s.setAttribute('data-tovik-userstyle','');"
                "s.textContent=\"a{content:\\\"\\\\\\\\\\\"}\";(document.head||document.documentElement).appendChild(s);})();";
  EXPECT_TRUE(injected) << "the trimmed style sheet as a JSON string literal";
  EXPECT_EQ(calls_of(log, "Page.bringToFront").size(), 1u);
  ASSERT_EQ(calls_of(log, "Target.closeTarget").size(), 1u);
  // The capture closes exactly one target, its own tab, leaving the held browser open.
  EXPECT_EQ(calls_of(log, "Target.closeTarget")[0]["targetId"], "T1");

  // A page that fails to load still gets its tab closed.
  ASSERT_TRUE((*probe)->call("Fake.configure", {{"errors", {{"Page.navigate", {{"code", -32000}, {"message", "Cannot navigate to invalid URL"}}}}}}));
  EXPECT_EQ(capture_page(app_, session_, spec("http://")).error(), "navigate: Method call error -32000: Cannot navigate to invalid URL");
  // Even a failed navigation closes the capture's tab.
  EXPECT_EQ(calls_of(take_log(**probe), "Target.closeTarget").size(), 1u);
}

TEST_F(CaptureFlow, ASignInBrowserThatWasClosedIsForgottenAndTheCaptureGoesOn) {
  auto held = start_fake(false);
  ASSERT_TRUE(held);
  ::kill(held->pid(), SIGTERM);
  while (held->connected()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  session_.browser->browser = held;
  session_.signin_open->store(true);
  held.reset();
  auto r = capture_page(app_, session_, spec());
  ASSERT_TRUE(r) << r.error();
  // A dead held browser is dropped from the slot and the flag is cleared; the capture then
  // proceeds in a browser of its own.
  EXPECT_FALSE(session_.browser->browser);
  EXPECT_FALSE(session_.signin_open->load());
}

TEST_F(CaptureFlow, PreparingATabReportsNavigationAndLoadFailures) {
  auto browser = start_fake();
  ASSERT_TRUE(browser);
  auto tab = browser->new_tab();
  ASSERT_TRUE(tab);
  (*tab)->set_timeout(std::chrono::milliseconds(200));
  ASSERT_TRUE((*tab)->call("Fake.configure", {{"load", false}}));
  // With load events off and a 200 ms timeout, prepare_tab reports the load wait as its failure.
  EXPECT_EQ(prepare_tab(**tab, spec()).error(), "load: The event waited for never came");
  CaptureSpec blank = spec();
  blank.css = " \n\t ";
  ASSERT_TRUE((*tab)->call("Fake.configure", {{"load", true}}));
  take_log(**tab);
  ASSERT_TRUE(prepare_tab(**tab, blank));
  // A whitespace-only style sheet is trimmed to nothing, so no Runtime.evaluate is sent.
  EXPECT_TRUE(calls_of(take_log(**tab), "Runtime.evaluate").empty()) << "a blank style sheet injects nothing";
}

TEST_F(CaptureFlow, SignInOpensOneVisibleBrowserMarksTheProfileAndClearingEndsItAndRemovesTheProfile) {
  EXPECT_EQ(capture_signin_open(app_, session_, " https://a.test/", std::nullopt, std::nullopt).error(),
            "Only http(s) URLs can be opened for sign-in.");
  // Unlike capture_page, a refused sign-in URL leaves even the app directory uncreated.
  EXPECT_FALSE(fs::exists(app_));
  EXPECT_FALSE(capture_session_active(app_, session_));

  // Width 100 and height 3000 are clamped to 320 and 2400, as the window-size flag shows.
  ASSERT_TRUE(capture_signin_open(app_, session_, "http://127.0.0.1/login", 100, 3000));
  EXPECT_TRUE(session_.signin_open->load());
  EXPECT_TRUE(capture_session_active(app_, session_));
  std::ifstream marker(profile_ / ".tovik-signed-in", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "1");
  const auto argv = argv_of(take_file_log());
  EXPECT_FALSE(has(argv, "--headless"));
  EXPECT_TRUE(has(argv, "--window-size=320,2400"));
  EXPECT_TRUE(has(argv, "--user-data-dir=" + profile_.string()));

  auto browser = session_.browser->browser;
  ASSERT_TRUE(browser);
  const pid_t pid = browser->pid();
  // A second sign-in reuses the held browser: no launch, only the six tab-opening methods below.
  ASSERT_TRUE(capture_signin_open(app_, session_, "https://a.test/second", std::nullopt, std::nullopt));
  EXPECT_EQ(session_.browser->browser, browser) << "a second sign-in opens a tab in the same window";
  std::vector<std::string> methods;
  for (const auto& l : take_file_log())
    if (l.contains("method")) methods.push_back(l["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"Target.createTarget", "Target.attachToTarget", "Page.enable", "Page.setLifecycleEventsEnabled",
                                               "Page.navigate", "Page.bringToFront"}));

  // The user closes the window by hand: still signed in; the next sign-in replaces the browser.
  ::kill(pid, SIGTERM);
  while (browser->connected()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  browser.reset();
  // Closing the window by hand leaves the marker, so the session still counts as active.
  EXPECT_TRUE(capture_session_active(app_, session_));
  ASSERT_TRUE(capture_signin_open(app_, session_, "https://a.test/third", std::nullopt, std::nullopt));
  ASSERT_TRUE(session_.browser->browser);
  EXPECT_NE(session_.browser->browser->pid(), pid);
  // With no sizes given, the replacement window uses the 1280×900 default.
  EXPECT_TRUE(has(argv_of(take_file_log()), "--window-size=1280,900"));
  EXPECT_TRUE(session_.signin_open->load());
  const pid_t second = session_.browser->browser->pid();

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(capture_clear_session(app_, session_));
  // Clearing takes at least kClearPause.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kClearPause);
  // kill(pid, 0) failing means the browser exited and was reaped; an unreaped child would still
  // answer.
  EXPECT_NE(::kill(second, 0), 0) << "the sign-in browser has ended and been reaped";
  EXPECT_FALSE(fs::exists(profile_));
  EXPECT_FALSE(session_.browser->browser);
  EXPECT_FALSE(capture_session_active(app_, session_));
}

TEST_F(CaptureFlow, SignInFailuresLeaveTheSessionAsItWas) {
  ::setenv("TOVIK_BROWSER", "/nonexistent/chromium", 1);
  // A browser that cannot launch leaves no browser, no flag and no marker.
  EXPECT_EQ(capture_signin_open(app_, session_, "https://a.test/", std::nullopt, std::nullopt).error(),
            "open sign-in browser: TOVIK_BROWSER names no browser program: /nonexistent/chromium");
  EXPECT_FALSE(session_.browser->browser);
  EXPECT_FALSE(session_.signin_open->load());
  EXPECT_FALSE(fs::exists(profile_ / ".tovik-signed-in"));

  ::setenv("TOVIK_BROWSER", kFakeBrowser.c_str(), 1);
  ::setenv("FAKE_BROWSER_CONFIG", R"({"errors":{"Page.navigate":{"code":-32000,"message":"Cannot navigate to invalid URL"}}})", 1);
  // The marker is written before navigation, so a navigation failure keeps both the browser and
  // the marker.
  EXPECT_EQ(capture_signin_open(app_, session_, "http://", std::nullopt, std::nullopt).error(),
            "navigate: Method call error -32000: Cannot navigate to invalid URL");
  EXPECT_TRUE(session_.browser->browser) << "the browser stays, with its marker";
  EXPECT_TRUE(fs::exists(profile_ / ".tovik-signed-in"));
  ::unsetenv("FAKE_BROWSER_CONFIG");

  EXPECT_EQ(signin_window_size(std::nullopt, std::nullopt), std::make_pair(1280u, 900u));
  // Both sizes are clamped: width to at most 3840, height to at least 320.
  EXPECT_EQ(signin_window_size(5000u, 100u), std::make_pair(3840u, 320u));
}

// Start and end times of each stand-in browser, in the order they started.
struct Run {
  // Times come from each log line's "t" field; end stays 0 until an exit line is seen.
  double start = 0, end = 0;
};
// Maps each launch's pid to its run index, then stamps the matching exit time; at() throws on an
// exit from a pid never launched.
std::vector<Run> runs_of(const std::vector<json>& log) {
  std::vector<Run> runs;
  std::map<int, std::size_t> by_pid;
  for (const auto& l : log) {
    if (l.contains("argv")) {
      by_pid[l["pid"].get<int>()] = runs.size();
      runs.push_back({l["t"].get<double>(), 0});
    } else if (l.contains("exit")) {
      runs.at(by_pid.at(l["exit"].get<int>())).end = l["t"].get<double>();
    }
  }
  return runs;
}

TEST_F(CaptureFlow, FreshCapturesRunSideBySideAndCapturesOnTheSavedProfileOneAfterAnother) {
  const fs::path meet = root_ / "rendezvous";
  fs::create_directories(meet);
  ::setenv("FAKE_BROWSER_CONFIG", json{{"rendezvous", meet.string()}}.dump().c_str(), 1);
  auto both = [&] {
    // Placeholders that each thread overwrites with its real result.
    Result<CaptureResult> a = err(""), b = err("");
    std::thread other([&] { b = capture_page(app_, session_, spec()); });
    a = capture_page(app_, session_, spec());
    other.join();
    EXPECT_TRUE(a) << a.error();
    EXPECT_TRUE(b) << b.error();
    return std::make_pair(a ? a->data : "", b ? b->data : "");
  };
  // Each browser's screenshot waits until both browsers have started: only browsers running side
  // by side can both see the other.
  EXPECT_EQ(both(), std::make_pair(std::string("met"), std::string("met")));
  EXPECT_EQ(runs_of(take_file_log()).size(), 2u);

  std::ofstream(profile_ / ".tovik-signed-in") << "1";
  ::setenv("FAKE_BROWSER_CONFIG", R"({"delay":{"Page.captureScreenshot":0.2}})", 1);
  // With the marker present both captures use the saved profile; a 0.2 s screenshot delay widens
  // the window in which they could overlap.
  both();
  const auto runs = runs_of(take_file_log());
  ASSERT_EQ(runs.size(), 2u);
  // The second browser starts no earlier than the first one ends, so captures on the saved profile
  // run one after another.
  EXPECT_GE(runs[1].start, runs[0].end) << "one browser on the saved profile at a time";
  ::unsetenv("FAKE_BROWSER_CONFIG");
}

TEST_F(CaptureFlow, ClearingWaitsForACaptureOnTheSavedProfile) {
  fs::create_directories(profile_);
  std::ofstream(profile_ / ".tovik-signed-in") << "1";
  ::setenv("FAKE_BROWSER_CONFIG", R"({"delay":{"Page.captureScreenshot":0.5}})", 1);
  Result<CaptureResult> shot = err("");
  std::thread capture([&] { shot = capture_page(app_, session_, spec()); });
  // Once the capture's browser runs, the capture holds the session's lock.
  for (int i = 0; i < 2000 && !fs::exists(log_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // This blocks until the capture finishes, since the capture holds the session lock.
  ASSERT_TRUE(capture_clear_session(app_, session_));
  const auto runs = runs_of(take_file_log());
  capture.join();
  ::unsetenv("FAKE_BROWSER_CONFIG");
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_EQ(runs.size(), 1u);
  // The log was read after clearing returned, so a recorded end time shows the browser exited
  // before the profile was removed.
  EXPECT_GT(runs[0].end, 0) << "the capture's browser had ended before the profile was removed";
  EXPECT_FALSE(fs::exists(profile_));
  EXPECT_FALSE(capture_session_active(app_, session_));
}

}  // namespace
}  // namespace tovik::capture
