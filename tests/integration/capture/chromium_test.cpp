// Captures with the system's Chromium against pages this test serves on 127.0.0.1.
#include <png.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "capture/session.hpp"
#include "capture/signin.hpp"
#include "local_server.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/process.hpp"

namespace tovik::capture {
namespace {

namespace fs = std::filesystem;
using tovik::test_support::LocalServer;
using tovik::test_support::Request;
using tovik::test_support::Response;

// Decoded screenshot: width × height pixels, four bytes each (red, green, blue, alpha), rows
// packed with no padding.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  // Returns the red, green and blue of pixel (x, y) and drops alpha; in a 320-wide image, (10, 10)
  // starts at byte (10 × 320 + 10) × 4 = 12840. There is no bounds check, so callers keep x below
  // width and y below height.
  std::array<int, 3> at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
  }
};

// Turns a capture's base64 PNG into RGBA pixels; every failure gives an image with no pixels and
// zero size, which callers check before reading pixels.
Image decode_png(const std::string& b64) {
  Image img;
  auto bytes = base64::decode(b64);
  EXPECT_TRUE(bytes);
  if (!bytes) return img;
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&p, bytes->data(), bytes->size())) return img;
  // The format is set after the header is read, so libpng converts whatever the file holds to
  // 8-bit RGBA and PNG_IMAGE_SIZE sizes the buffer for that format.
  p.format = PNG_FORMAT_RGBA;
  img.rgba.resize(PNG_IMAGE_SIZE(p));
  // A row stride of 0 asks for tightly packed rows, which is the layout at() indexes.
  if (!png_image_finish_read(&p, nullptr, img.rgba.data(), 0, nullptr)) return {};
  img.width = p.width;
  img.height = p.height;
  return img;
}

// Pure colours, compared exactly; the test pages paint only these.
const std::array<int, 3> kRed = {255, 0, 0}, kGreen = {0, 255, 0};

// The /page and /halves pages are 3000 CSS pixels tall, which is the value the page_height checks
// expect.
Response pages(const Request& r) {
  if (r.path == "/page")
    return {200, "text/html", "<!doctype html><html><body style='margin:0;background:#ff0000'>"
                              "<div style='height:3000px'></div></body></html>", {}};
  if (r.path == "/halves")  // left half red, right half green, 3000 high
    return {200, "text/html", "<!doctype html><html><body style='margin:0'><div style='height:3000px;"
                              "background:linear-gradient(to right,#ff0000 50%,#00ff00 50%)'></div></body></html>", {}};
  // A relative Location, so the browser ends up on /page before anything is measured.
  if (r.path == "/moved") return {302, "text/plain", "", {"Location: /page"}};
  if (r.path == "/login")
    return {200, "text/html", "<!doctype html><body>signed in</body>", {"Set-Cookie: sid=ok; Max-Age=86400; Path=/"}};
  // Green only when the browser sent the cookie that /login sets, so one pixel's colour shows
  // whether a capture carried the sign-in.
  if (r.path == "/whoami") {
    const bool known = r.cookie.find("sid=ok") != std::string::npos;
    return {200, "text/html",
            std::string("<!doctype html><body style='margin:0;background:") + (known ? "#00ff00" : "#ff0000") +
                "'></body>", {}};
  }
  return {404, "text/plain", "no", {}};
}

// Every pixel of the rows checked is red left of the image's middle and green right of it.
void expect_red_then_green(const Image& img, const std::string& what) {
  ASSERT_FALSE(img.rgba.empty()) << what;
  // Checks the top, middle and bottom rows; the emptiness check above keeps height - 1 from
  // wrapping around.
  for (const std::uint32_t y : {0u, img.height / 2, img.height - 1}) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      // The split falls where the page's 50% stop lands: width 100 gives red for x 0–49 and green
      // for 50–99, and width 2 (one CSS pixel at dpr 2) gives one pixel of each.
      const bool left = 2 * x < img.width;
      if (img.at(x, y) != (left ? kRed : kGreen)) {
        // Only the first wrong pixel is reported, so a bad capture yields one message rather than
        // thousands.
        ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") of a " << img.width << " × " << img.height
                      << " image is not " << (left ? "red" : "green");
        return;
      }
    }
  }
}

// Narrow frames included: Chromium keeps a browser window some 500 pixels wide at least.
struct WidthCase {
  std::uint32_t width;
  double dpr;
  bool whole_page;  // rangeTo 1: the clip runs down the whole page
};
// Widths 1, 100, 320 and 400 lie below that minimum and 640 above it, at pixel ratios 1 and 2.
const WidthCase kWidthCases[] = {
    {1, 2, false}, {100, 1, true}, {320, 2, false}, {400, 1, false}, {640, 1, true},
};

class Chromium : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped rather than failed on machines with no browser.
    if (!devtools::find_browser()) GTEST_SKIP() << "no Chromium-family browser installed";
    // The application directory for capture state; the sign-in test expects capture-profile
    // directly under it.
    app_ = fs::path(std::getenv("TOVIK_TEST_TMP") ? std::getenv("TOVIK_TEST_TMP") : "/tmp") / "app";
  }
  // With no height, effective_height decides the frame: in the plain case below, width 320 yields
  // an image 180 pixels high.
  CaptureSpec spec(const std::string& path, std::uint32_t width, std::optional<std::uint32_t> height = {}) {
    CaptureSpec s;
    s.url = server_.url(path);
    s.width = width;
    s.height = height;
    s.wait_ms = 0;
    return s;
  }
  // Captures the red and green page for one case and checks the geometry and every pixel row.
  void expect_laid_out_at_width(const WidthCase& c, const std::string& where) {
    const std::string what = where + "width " + std::to_string(c.width) + ", dpr " + std::to_string(c.dpr);
    CaptureSpec s = spec("/halves", c.width);
    s.dpr = c.dpr;
    if (c.whole_page) s.range_to = 1;
    // Read before capturing so frame_height can be compared with the spec's own derivation.
    const std::uint32_t frame = s.effective_height();
    auto r = capture_page(app_, session_, s);
    if (!r) {
      ADD_FAILURE() << what << ": " << r.error();
      return;
    }
    EXPECT_EQ(r->page_width, c.width) << what;
    EXPECT_EQ(r->page_height, 3000) << what;
    EXPECT_EQ(r->frame_height, frame) << what << ": the page area is the requested frame";
    EXPECT_EQ(r->width, c.width) << what;
    // With rangeTo 1 the clip spans all 3000 CSS pixels; otherwise it is one frame from the top,
    // since scroll_y stays 0.
    EXPECT_EQ(r->height, c.whole_page ? 3000u : frame) << what;
    EXPECT_EQ(r->scroll_y, 0) << what;
    const Image img = decode_png(r->data);
    // Pixel size is the CSS size times dpr, truncated: width 320 at dpr 2 gives 640.
    EXPECT_EQ(img.width, static_cast<std::uint32_t>(c.width * c.dpr)) << what;
    EXPECT_EQ(img.height, static_cast<std::uint32_t>(r->height * c.dpr)) << what;
    expect_red_then_green(img, what);
  }
  // The server starts serving as soon as it is constructed; session_ carries browser state from
  // one capture to the next within a test.
  LocalServer server_{pages};
  fs::path app_;
  CaptureSession session_;
};

TEST_F(Chromium, ScreenshotHasTheClipSizeTimesThePixelRatioAndShowsTheInjectedStyle) {
  CaptureSpec s = spec("/page", 640, 480);
  s.dpr = 1.5;
  s.scroll_depth = 0.5;
  s.range_to = 0.75;
  s.css = "  body { background: rgb(0, 255, 0) !important }  ";
  auto r = capture_page(app_, session_, s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->page_height, 3000);
  EXPECT_EQ(r->page_width, 640);
  EXPECT_EQ(r->frame_height, 480u) << "the headless window's page area is the requested frame";
  // Scroll room 2520: from 1260 to 1890, plus one frame.
  EXPECT_EQ(r->scroll_y, 1260);
  EXPECT_EQ(r->width, 640u);
  // The scrolled range 1890 − 1260 = 630 plus the 480-pixel frame gives 1110 CSS pixels.
  EXPECT_EQ(r->height, 630u + 480u);
  const Image img = decode_png(r->data);
  // 640 × 1.5 = 960 and 1110 × 1.5 = 1665.
  EXPECT_EQ(img.width, 960u);
  EXPECT_EQ(img.height, 1665u);
  ASSERT_FALSE(img.rgba.empty());
  // Green here shows that the injected rule, whose !important beats the body's inline red, was
  // applied.
  EXPECT_EQ(img.at(img.width / 2, img.height / 2), kGreen);

  CaptureSpec plain = spec("/page", 320);
  auto red = capture_page(app_, session_, plain);
  ASSERT_TRUE(red) << red.error();
  const Image img2 = decode_png(red->data);
  // No dpr is set here, and the image is exactly 320 × 180, one pixel per CSS pixel.
  EXPECT_EQ(img2.width, 320u);
  EXPECT_EQ(img2.height, 180u);
  EXPECT_EQ(img2.at(10, 10), kRed);
}

TEST_F(Chromium, APageIsLaidOutAtTheRequestedWidthNarrowOrNot) {
  for (const auto& c : kWidthCases) {
    expect_laid_out_at_width(c, "");
    const std::string what = "PDF, width " + std::to_string(c.width);
    // For PDFs, only the measured page size is checked against the requested width.
    auto pdf = capture_page_pdf(app_, session_, spec("/halves", c.width));
    if (!pdf) {
      ADD_FAILURE() << what << ": " << pdf.error();
      continue;
    }
    EXPECT_EQ(pdf->page_width, c.width) << what;
    EXPECT_EQ(pdf->page_height, 3000) << what;
  }
}

TEST_F(Chromium, PdfPageHasThePaperSize) {
  auto r = capture_page_pdf(app_, session_, spec("/page", 1280));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->page_height, 3000);
  auto bytes = base64::decode(r->data);
  ASSERT_TRUE(bytes);
  // Written beside the application directory so the external pdfinfo tool can read it.
  const fs::path pdf = app_.parent_path() / "page.pdf";
  std::ofstream(pdf, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                              static_cast<std::streamsize>(bytes->size()));
  process::Options o;
  o.argv = {"pdfinfo", pdf.string()};
  auto info = process::run(o, std::chrono::seconds(30));
  ASSERT_TRUE(info) << info.error();
  // 13.333… × 31.25 inches.
  EXPECT_NE(info->out.find("Page size:       960 x 2250 pts"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("Pages:           1"), std::string::npos) << info->out;
}

TEST_F(Chromium, ARedirectedPageIsCapturedOnceLoadedAndABadAddressFailsInNavigation) {
  auto r = capture_page(app_, session_, spec("/moved", 320));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->page_height, 3000) << "measured on the page the redirect led to, after its load";
  CaptureSpec s = spec("/page", 320);
  // Not a valid URL, so Chromium's navigate call itself fails, and its error text comes back
  // behind a "navigate: " prefix.
  s.url = "http://";
  EXPECT_EQ(capture_page(app_, session_, s).error(), "navigate: Method call error -32000: Cannot navigate to invalid URL");
}

TEST_F(Chromium, SignInCookiesReachCapturesUntilTheSessionIsCleared) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "the sign-in browser needs a display (run under xvfb-run)";
  // True once the server has seen /login, showing that the sign-in window really loaded it.
  auto seen_login = [&] {
    for (const auto& r : server_.requests())
      if (r.path == "/login") return true;
    return false;
  };
  // An 800 × 600 window, wider than the 320-pixel captures below, so the capture width is shown
  // not to follow the window.
  ASSERT_TRUE(capture_signin_open(app_, session_, server_.url("/login"), 800, 600));
  EXPECT_TRUE(capture_session_active(app_, session_));
  EXPECT_TRUE(seen_login());

  // While the sign-in window is open, captures run in it and carry its cookie.
  auto in_window = capture_page(app_, session_, spec("/whoami", 320));
  ASSERT_TRUE(in_window) << in_window.error();
  const Image window_shot = decode_png(in_window->data);
  EXPECT_EQ(window_shot.at(5, 5), kGreen);
  EXPECT_EQ(window_shot.width, 320u) << "the viewport override's width, not the window's";
  EXPECT_EQ(window_shot.height, in_window->height);
  EXPECT_EQ(session_.signin_open->load(), true);

  // The sign-in window keeps its own size and its scroll bars; a capture in it is laid out at the
  // requested width all the same.
  for (const auto& c : kWidthCases) expect_laid_out_at_width(c, "sign-in window, ");

  // The sign-in browser is killed from outside: it ends, and the saved profile carries the sign-in.
  // SIGINT, as from a terminal: on SIGTERM Chromium ends as at a log-out, without writing cookies
  // it set in the last half minute, so no program could find them in the profile afterwards.
  ASSERT_EQ(::kill(session_.browser->browser->pid(), SIGINT), 0);
  // Polls every 10 ms for at most 3000 rounds, about 30 seconds, for the connection to drop.
  for (int i = 0; i < 3000 && session_.browser->browser->connected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(session_.browser->browser->connected());
  // The sign-in window is gone, yet this capture still sends the cookie, which now comes from the
  // saved profile.
  auto saved = capture_page(app_, session_, spec("/whoami", 320));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(decode_png(saved->data).at(5, 5), kGreen);
  EXPECT_FALSE(session_.signin_open->load());
  EXPECT_TRUE(capture_session_active(app_, session_)) << "the marker stays";

  // Clearing signs out everywhere.
  ASSERT_TRUE(capture_signin_open(app_, session_, server_.url("/login"), std::nullopt, std::nullopt));
  ASSERT_TRUE(capture_clear_session(app_, session_));
  // Clearing deletes the capture profile directory, so no cookie survives and the next capture
  // shows red.
  EXPECT_FALSE(fs::exists(app_ / "capture-profile"));
  EXPECT_FALSE(capture_session_active(app_, session_));
  auto fresh = capture_page(app_, session_, spec("/whoami", 320));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(decode_png(fresh->data).at(5, 5), kRed);
}

}  // namespace
}  // namespace tovik::capture
