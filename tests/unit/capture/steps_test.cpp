// The screenshot and PDF steps against the stand-in browser: the exact protocol calls they make
// for measured pages of every shape.
#include <gtest/gtest.h>

#include "capture/steps.hpp"
#include "fake_browser.hpp"

namespace tovik::capture {
namespace {

using devtools::json;
using devtools::ordered_json;
using namespace test_support;

// Each test gets its own browser and tab from start_fake. The 300 ms call timeout keeps the cases
// with silent methods short.
class CaptureSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = start_fake();
    ASSERT_TRUE(browser_);
    auto tab = browser_->new_tab();
    ASSERT_TRUE(tab) << tab.error();
    tab_ = *tab;
    tab_->set_timeout(std::chrono::milliseconds(300));
  }
  // Sent as a protocol call on the tab. The ASSERT here returns only from this helper, not from
  // the calling test.
  void configure(const json& settings) { ASSERT_TRUE(tab_->call("Fake.configure", settings)); }
  CaptureSpec spec(const std::string& extra = "") {
    // Extra members are spliced in before the closing brace, so each extra string must begin with
    // a comma. waitMs 0 replaces the 500 ms default settle time.
    auto s = decode_capture_spec(json::parse(R"({"url":"https://a.test","width":1280,"waitMs":0)" + extra + "}"));
    EXPECT_TRUE(s) << s.error();
    return *s;
  }
  std::shared_ptr<devtools::Browser> browser_;
  std::shared_ptr<devtools::Tab> tab_;
};

TEST_F(CaptureSteps, ScreenshotGeometryForPagesOfEveryShape) {
  struct Case {
    const char* name;
    json measure;
    std::string extra;  // request members besides url, width 1280 and waitMs 0
    double x, y, w, h, scale;
    const char* scroll;  // the scroll script, or nullptr when none may run
    std::uint32_t height, frame_height;
    double page_height, page_width;
  };
  // A 3000 px page in a 720 px viewport can scroll at most 3000 - 720 = 2280 px, which is the base
  // for every scrollDepth fraction below.
  const json page = {{"pw", 1280}, {"ph", 3000}, {"vh", 720}};
  const json tall = {{"pw", 1280}, {"ph", 20000}, {"vh", 720}};
  // scrollDepth 0.5 scrolls to 0.5 * 2280 = 1140. Values above 1 are pixels (1.5) and clamp at
  // 2280 (5000). Negatives give 0 and run no script. rangeTo 1 clips the whole 3000 px. The 20000
  // px page is cut to 12000 at dpr 1 and to 16000 / 1.5 at dpr 1.5, reported as 10667. Crops are
  // fractions of 1280 x 720: top 0.1 gives y 72 and height 576, and left 0.95 is held to 0.9,
  // giving x 1152. Without a measurement, page height is the 720 px frame and page width is 0.
  const Case cases[] = {
      {"half way down", page, R"(,"scrollDepth":0.5)", 0, 1140, 1280, 720, 1, "window.scrollTo(0, 1140);", 720, 720, 3000, 1280},
      {"whole range", page, R"(,"rangeTo":1)", 0, 0, 1280, 3000, 1, nullptr, 3000, 720, 3000, 1280},
      {"whole range at dpr 2", page, R"(,"rangeTo":1,"dpr":2)", 0, 0, 1280, 3000, 2, nullptr, 3000, 720, 3000, 1280},
      {"cap at dpr 1", tall, R"(,"rangeTo":1)", 0, 0, 1280, 12000, 1, nullptr, 12000, 720, 20000, 1280},
      {"cap at dpr 1.5", tall, R"(,"rangeTo":1,"dpr":1.5)", 0, 0, 1280, 16000 / 1.5, 1.5, nullptr, 10667, 720, 20000, 1280},
      {"to the bottom", page, R"(,"scrollDepth":1)", 0, 2280, 1280, 720, 1, "window.scrollTo(0, 2280);", 720, 720, 3000, 1280},
      {"pixels", page, R"(,"scrollDepth":1.5)", 0, 1.5, 1280, 720, 1, "window.scrollTo(0, 1.5);", 720, 720, 3000, 1280},
      {"past the end", page, R"(,"scrollDepth":5000)", 0, 2280, 1280, 720, 1, "window.scrollTo(0, 2280);", 720, 720, 3000, 1280},
      {"negative", page, R"(,"scrollDepth":-1)", 0, 0, 1280, 720, 1, nullptr, 720, 720, 3000, 1280},
      {"range above start", page, R"(,"scrollDepth":0.5,"rangeTo":0.1)", 0, 1140, 1280, 720, 1, "window.scrollTo(0, 1140);", 720, 720, 3000, 1280},
      {"short page", {{"pw", 1280}, {"ph", 500}, {"vh", 720}}, "", 0, 0, 1280, 720, 1, nullptr, 720, 720, 500, 1280},
      {"crop top and bottom", page, R"(,"crop":{"top":0.1,"bottom":0.1})", 0, 72, 1280, 576, 1, nullptr, 576, 576, 3000, 1280},
      {"crop left over the clamp", page, R"(,"crop":{"left":0.95})", 1152, 0, 1280 * (1 - 0.9), 720, 1, nullptr, 720, 720, 3000, 1280},
      {"crop both sides", page, R"(,"crop":{"left":0.6,"right":0.6})", 768, 0, 1, 720, 1, nullptr, 720, 720, 3000, 1280},
      {"no measurement", nullptr, R"(,"scrollDepth":0.5,"rangeTo":1)", 0, 0, 1280, 720, 1, nullptr, 720, 720, 720, 0},
      {"dpr 0", page, R"(,"dpr":0)", 0, 0, 1280, 720, 1, nullptr, 720, 720, 3000, 1280},
      {"dpr -2", page, R"(,"dpr":-2)", 0, 0, 1280, 720, 1, nullptr, 720, 720, 3000, 1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure({{"measure", c.measure}});
    // Drains the log, so the log taken after the step holds only that step's calls.
    take_log(*tab_);
    auto r = screenshot_step(spec(c.extra), *tab_);
    ASSERT_TRUE(r) << r.error();
    const auto log = take_log(*tab_);
    const auto shots = calls_of(log, "Page.captureScreenshot");
    ASSERT_EQ(shots.size(), 1u);
    const auto& clip = shots[0]["clip"];
    EXPECT_DOUBLE_EQ(clip["x"].get<double>(), c.x);
    EXPECT_DOUBLE_EQ(clip["y"].get<double>(), c.y);
    EXPECT_DOUBLE_EQ(clip["width"].get<double>(), c.w);
    EXPECT_DOUBLE_EQ(clip["height"].get<double>(), c.h);
    EXPECT_DOUBLE_EQ(clip["scale"].get<double>(), c.scale);
    std::vector<std::string> scripts;
    // Only scroll scripts are compared, because the measuring script also goes through
    // Runtime.evaluate.
    for (const auto& p : calls_of(log, "Runtime.evaluate"))
      if (p["expression"].get<std::string>().starts_with("window.scrollTo")) scripts.push_back(p["expression"]);
    EXPECT_EQ(scripts, c.scroll ? std::vector<std::string>{c.scroll} : std::vector<std::string>{});
    EXPECT_EQ(r->data, "iVBORw0KGgo=");
    EXPECT_EQ(r->height, c.height);
    EXPECT_EQ(r->frame_height, c.frame_height);
    EXPECT_DOUBLE_EQ(r->page_height, c.page_height);
    EXPECT_DOUBLE_EQ(r->page_width, c.page_width);
    // The reported scroll offset equals the clip's y, even in cases where no scroll script ran.
    EXPECT_DOUBLE_EQ(r->scroll_y, c.y);
  }
}

TEST_F(CaptureSteps, ScreenshotSendsExactlyTheDocumentedParametersInOrder) {
  configure({{"measure", {{"pw", 1280}, {"ph", 3000}, {"vh", 720}}}});
  take_log(*tab_);
  ASSERT_TRUE(screenshot_step(spec(R"(,"scrollDepth":0.5)"), *tab_));
  const auto shots = calls_of(take_log(*tab_), "Page.captureScreenshot");
  ASSERT_EQ(shots.size(), 1u);
  // The dump fixes the key order and shows that whole numbers are sent as doubles (1140.0).
  EXPECT_EQ(shots[0].dump(),
            R"({"format":"png","clip":{"x":0.0,"y":1140.0,"width":1280.0,"height":720.0,"scale":1.0},"fromSurface":true,"captureBeyondViewport":true})");
}

TEST_F(CaptureSteps, UnusableMeasurementsFallBackOnTheFrame) {
  // A measurement reply that is not JSON, is an array, or has wrongly typed members leaves page
  // width 0 and uses the 720 px frame height.
  for (const json& raw : {json("not json"), json("[1,2]"), json(R"({"pw":"wide","ph":null})")}) {
    configure({{"measureRaw", raw}});
    auto r = screenshot_step(spec(), *tab_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->page_width, 0);
    EXPECT_EQ(r->page_height, 720);
    EXPECT_EQ(r->height, 720u);
  }
  // With every Runtime.evaluate failing, neither measuring nor scrolling works, yet the screenshot
  // still succeeds from the frame alone.
  configure({{"measureRaw", nullptr}, {"errors", {{"Runtime.evaluate", {{"code", -32000}, {"message", "no"}}}}}});
  auto r = screenshot_step(spec(R"(,"scrollDepth":0.5)"), *tab_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->page_height, 720);
}

TEST_F(CaptureSteps, BrowserFailuresCarryTheDriverTexts) {
  configure({{"errors", {{"Page.captureScreenshot", {{"code", -32000}, {"message", "Unable to capture"}}},
                         {"Page.printToPDF", {{"code", -32000}, {"message", "Printing failed"}}}}}});
  // Driver error texts are passed through unchanged, with a prefix naming the step.
  EXPECT_EQ(screenshot_step(spec(), *tab_).error(), "screenshot: Method call error -32000: Unable to capture");
  EXPECT_EQ(pdf_step(spec(), *tab_).error(), "print to pdf: Method call error -32000: Printing failed");
  // Errors are reset to an empty object so that the silent setting alone produces the timeout
  // text.
  configure({{"errors", json::object()}, {"silent", {"Page.captureScreenshot", "Page.printToPDF"}}});
  EXPECT_EQ(screenshot_step(spec(), *tab_).error(), "screenshot: The event waited for never came");
  EXPECT_EQ(pdf_step(spec(), *tab_).error(), "print to pdf: The event waited for never came");
  // With exitOn set for the screenshot call, the failure carries the closed-connection text.
  configure({{"silent", json::array()}, {"exitOn", {"Page.captureScreenshot"}}});
  EXPECT_EQ(screenshot_step(spec(), *tab_).error(),
            "screenshot: Unable to make method calls because underlying connection is closed");
}

TEST_F(CaptureSteps, PdfPaperFollowsTheRequestedWidthAndTheMeasuredHeight) {
  struct Case {
    const char* name;
    json measure;
    std::string extra;
    double paper_height, page_height, page_width;
  };
  // In every case paper width is the requested 1280 px over 96 px per inch, not the measured
  // width. Paper height is page height over 96: 3000 / 96 = 31.25, a 25000 px page capped to 19200
  // gives 200, and the unmeasured 720 px frame gives 7.5. An explicit 50000 px frame is not
  // capped.
  const Case cases[] = {
      {"measured", {{"pw", 1300}, {"ph", 3000}, {"vh", 720}}, "", 31.25, 3000, 1300},
      {"capped", {{"pw", 1280}, {"ph", 25000}, {"vh", 720}}, "", 200, 19200, 1280},
      {"unmeasured", nullptr, "", 7.5, 720, 0},
      {"unmeasured tall frame", nullptr, R"(,"height":50000)", 50000 / 96.0, 50000, 0},
      {"screenshot options play no part", {{"pw", 1300}, {"ph", 3000}, {"vh", 720}},
       R"(,"scrollDepth":0.5,"rangeTo":1,"dpr":3,"crop":[0.2,0.2])", 31.25, 3000, 1300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure({{"measure", c.measure}});
    take_log(*tab_);
    auto r = pdf_step(spec(c.extra), *tab_);
    ASSERT_TRUE(r) << r.error();
    const auto log = take_log(*tab_);
    const auto prints = calls_of(log, "Page.printToPDF");
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_DOUBLE_EQ(prints[0]["paperWidth"].get<double>(), 1280 / 96.0);
    EXPECT_DOUBLE_EQ(prints[0]["paperHeight"].get<double>(), c.paper_height);
    EXPECT_EQ(r->data, "JVBERi0xLjQK");
    EXPECT_DOUBLE_EQ(r->page_height, c.page_height);
    EXPECT_DOUBLE_EQ(r->page_width, c.page_width);
  }
}

TEST_F(CaptureSteps, PdfSwitchesToScreenMediaScrollsThroughMeasuresAndPrintsOnePage) {
  configure({{"measure", {{"pw", 1280}, {"ph", 3000}, {"vh", 720}}},
             {"errors", {{"Emulation.setEmulatedMedia", {{"code", -32000}, {"message", "refused"}}}}}});
  take_log(*tab_);
  // A refused Emulation.setEmulatedMedia does not fail the step.
  ASSERT_TRUE(pdf_step(spec(), *tab_)) << "a refused media switch still prints";
  std::vector<std::string> seen;
  for (const auto& m : take_log(*tab_)) {
    // Evaluations are listed by their script, and every other call by its dumped parameters.
    std::string line = m["method"].get<std::string>();
    if (line == "Runtime.evaluate") line += " " + m["params"]["expression"].get<std::string>();
    else line += " " + m["params"].dump();
    seen.push_back(line);
  }
  // The order is screen media, scroll to the bottom and back to the top, measure, then print only
  // page 1 with zero margins at the measured 31.25 inch height.
  const std::vector<std::string> expected = {
      R"(Emulation.setEmulatedMedia {"media":"screen"})",
      "Runtime.evaluate window.scrollTo(0, document.body ? document.body.scrollHeight : 0);",
      "Runtime.evaluate window.scrollTo(0, 0);",
      "Runtime.evaluate JSON.stringify({pw: document.documentElement.scrollWidth, ph: "
      "Math.max(document.body ? document.body.scrollHeight : 0, document.documentElement.scrollHeight), "
      "vh: window.innerHeight})",
      R"(Page.printToPDF {"printBackground":true,"scale":1,"paperWidth":13.333333333333334,"paperHeight":31.25,"marginTop":0,"marginBottom":0,"marginLeft":0,"marginRight":0,"pageRanges":"1"})",
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace tovik::capture
