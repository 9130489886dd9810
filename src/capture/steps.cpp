/*
 * Measures the page with one script, then works out a clip rectangle or a printed height and calls
 * the browser through DevTools. The screenshot step measures, computes the geometry, scrolls to
 * the start, waits for the settle time and captures that clip. The PDF step switches to screen
 * media, scrolls to the bottom and back, waits, measures, then prints a single page as wide as the
 * frame and as tall as the page. A measurement that fails reads as zero, and each geometry rule
 * then falls back to the request's own sizes.
 */
#include "capture/steps.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

namespace tovik::capture {
namespace {

using devtools::json;
using devtools::ordered_json;

// The script returns a JSON string, which `measure` parses. `document.body` can be null, and then
// only the document element's height counts.
constexpr std::string_view kMeasureScript =
    "JSON.stringify({pw: document.documentElement.scrollWidth, ph: Math.max(document.body ? "
    "document.body.scrollHeight : 0, document.documentElement.scrollHeight), vh: window.innerHeight})";
// The height cap is min(16000 / scale, 12000) CSS pixels. At scale 2 it is 8000; at scale 1 it is
// 12000.
constexpr double kMaxDevicePixels = 16000;
constexpr double kMaxClipHeight = 12000;
constexpr double kMaxPdfHeight = 19200;
// Each side is clamped on its own, so left plus right can pass 1; the clip width is then floored
// at one pixel.
constexpr double kMaxCrop = 0.9;
constexpr double kCssPixelsPerInch = 96;
constexpr std::chrono::milliseconds kPdfScrollPause{150};

double crop_fraction(double v) {
  // NaN and the infinities count as no crop.
  if (!std::isfinite(v)) return 0;
  return std::clamp(v, 0.0, kMaxCrop);
}

// Where a request value puts something on the page: pixels above 1, else a fraction of the scroll
// room; never past the scroll room.
double position(double v, double room) {
  // Worked example with a room of 2000: 0.5 gives 1000, 300 gives 300, 5000 gives 2000, and
  // exactly 1 is a fraction, so it gives 2000.
  const double p = v > 1 ? v : std::max(v, 0.0) * room;
  return std::min(p, room);
}

// A width of 0 is treated as one pixel, as when the page is opened.
double frame_width(const CaptureSpec& spec) { return spec.width == 0 ? 1.0 : static_cast<double>(spec.width); }

std::string data_of(const json& answer) {
  // A missing or non-string "data" field yields an empty string.
  if (auto d = answer.find("data"); d != answer.end() && d->is_string()) return d->get<std::string>();
  return {};
}

}  // namespace

std::string plain_number(double value) {
  // 400 characters hold the fixed form of any double, including the longest subnormal at about 330
  // characters.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

Measures measure(devtools::Tab& tab) {
  Measures m;
  auto r = tab.evaluate(kMeasureScript);
  // Any failure along the way returns all three values as 0.
  if (!r) return m;
  auto value = r->find("value");
  if (value == r->end() || !value->is_string()) return m;
  const json parsed = json::parse(value->get<std::string>(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return m;
  auto number = [&](const char* key) {
    auto it = parsed.find(key);
    return it != parsed.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  m.pw = number("pw");
  m.ph = number("ph");
  m.vh = number("vh");
  return m;
}

ScreenshotGeometry screenshot_geometry(const CaptureSpec& spec, const Measures& m) {
  ScreenshotGeometry g;
  const double W = frame_width(spec);
  const double H = spec.effective_height();
  g.scale = spec.dpr && *spec.dpr > 0 ? *spec.dpr : 1.0;
  g.frame = m.vh > 0 ? m.vh : H;
  g.page = m.ph > 0 ? m.ph : g.frame;
  // Worked example: a page of 3000 and a frame of 800 leave a room of 2200. A scroll_depth of 0.5
  // gives a start of 1100; a range_to of 1 gives 2200, so extra is 1100.
  const double room = std::max(g.page - g.frame, 0.0);
  g.start = spec.scroll_depth ? position(*spec.scroll_depth, room) : 0.0;
  const double extra = spec.range_to ? std::max(position(*spec.range_to, room) - g.start, 0.0) : 0.0;

  const CropSpec crop = spec.crop.value_or(CropSpec{});
  const double T = crop_fraction(crop.top), R = crop_fraction(crop.right), B = crop_fraction(crop.bottom),
               L = crop_fraction(crop.left);
  // For example, W 1280 with left 0.1 and right 0.1 gives width 1024 and x 128.
  g.width = std::max(((1 - L) - R) * W, 1.0);
  g.cropped_frame = std::max(((1 - T) - B) * g.frame, 1.0);
  const double cap = std::min(kMaxDevicePixels / g.scale, kMaxClipHeight);
  g.x = L * W;
  // The top crop is added to the scroll start, but y is held low enough that a full cropped frame
  // still fits on the page. With top 0.1 and a frame of 800, this is 80 + 1100 = 1180.
  g.y = std::min(T * g.frame + g.start, std::max(g.page - g.cropped_frame, 0.0));
  // Continuing the example: the cropped frame is 720, so the candidates are 1100 + 720 = 1820, the
  // cap 12000, and max(3000 − 1180, 720) = 1820; the height is 1820.
  g.height = std::min({extra + g.cropped_frame, cap, std::max(g.page - g.y, g.cropped_frame)});
  return g;
}

double pdf_page_height(const CaptureSpec& spec, const Measures& m) {
  // A measured 25000 prints 19200; an unmeasured page prints the frame height.
  return m.ph > 0 ? std::min(m.ph, kMaxPdfHeight) : static_cast<double>(spec.effective_height());
}

Result<CaptureResult> screenshot_step(const CaptureSpec& spec, devtools::Tab& tab) {
  const Measures m = measure(tab);
  const ScreenshotGeometry g = screenshot_geometry(spec, m);
  // The script runs only when there is something to scroll. plain_number keeps exponent notation
  // out of the script.
  if (g.start > 0) (void)tab.evaluate("window.scrollTo(0, " + plain_number(g.start) + ");");
  std::this_thread::sleep_for(spec.settle_time());

  ordered_json clip = {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"scale", g.scale}};
  ordered_json params = {{"format", "png"}, {"clip", clip}, {"fromSurface", true}, {"captureBeyondViewport", true}};
  auto shot = tab.call("Page.captureScreenshot", params);
  if (!shot) return err("screenshot: " + shot.error());
  if (auto d = shot->find("data"); d == shot->end() || !d->is_string())
    return err("screenshot: the browser sent no image data");

  CaptureResult r;
  r.data = data_of(*shot);
  r.width = round_to_u32(g.width);
  r.height = round_to_u32(g.height);
  // Each value is rounded first. A cropped frame of 720.4 with a height of 720.6 gives min(720,
  // 721) = 720.
  r.frame_height = round_to_u32(std::min(std::round(g.cropped_frame), std::round(g.height)));
  r.page_width = m.pw;
  // These report the fallback page height and the clip's top, not the scroll start.
  r.page_height = g.page;
  r.scroll_y = g.y;
  return r;
}

Result<VectorResult> pdf_step(const CaptureSpec& spec, devtools::Tab& tab) {
  const double W = frame_width(spec);
  (void)tab.call("Emulation.setEmulatedMedia", ordered_json{{"media", "screen"}});
  (void)tab.evaluate("window.scrollTo(0, document.body ? document.body.scrollHeight : 0);");
  // Pauses at the bottom before the scroll back to the top.
  std::this_thread::sleep_for(kPdfScrollPause);
  (void)tab.evaluate("window.scrollTo(0, 0);");
  std::this_thread::sleep_for(spec.settle_time());
  // Measured only after the scrolls and the settle time.
  const Measures m = measure(tab);
  const double printed = pdf_page_height(spec, m);

  // Paper sizes are in inches at 96 CSS pixels each: a width of 1280 gives 13.33 and a height of
  // 3000 gives 31.25. With zero margins and only page 1 printed, anything below the printed height
  // is dropped.
  ordered_json params = {{"printBackground", true},
                         {"scale", 1},
                         {"paperWidth", W / kCssPixelsPerInch},
                         {"paperHeight", printed / kCssPixelsPerInch},
                         {"marginTop", 0},
                         {"marginBottom", 0},
                         {"marginLeft", 0},
                         {"marginRight", 0},
                         {"pageRanges", "1"}};
  auto pdf = tab.call("Page.printToPDF", params);
  if (!pdf) return err("print to pdf: " + pdf.error());
  if (auto d = pdf->find("data"); d == pdf->end() || !d->is_string())
    return err("print to pdf: the browser sent no document data");

  VectorResult r;
  r.data = data_of(*pdf);
  // page_width is 0 when the page was not measured; page_height is the height actually printed.
  r.page_width = m.pw;
  r.page_height = printed;
  return r;
}

}  // namespace tovik::capture
