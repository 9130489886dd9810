#pragma once
// The two capture steps run on a prepared tab (navigated, loaded, styled, sized): the screenshot of
// one clip rectangle and the one-page PDF, with the page-size probe they share.
#include "capture/records.hpp"
#include "platform/devtools/devtools.hpp"

namespace tovik::capture {

// The page's size as the page reports it; 0 for whatever it did not report.
struct Measures {
  double pw = 0;  // document element's scroll width
  double ph = 0;  // larger of body and document element scroll heights
  double vh = 0;  // window's inner height
};

// The screenshot's geometry, worked out from the request and one measurement.
struct ScreenshotGeometry {
  double scale = 1;         // device pixels per CSS pixel
  double frame = 0;         // F: one visible frame
  double page = 0;          // P: page height used
  double start = 0;         // Y0: where the frame's top sits after scrolling
  double x = 0, y = 0, width = 0, height = 0;  // the clip
  double cropped_frame = 0;  // CH0
};
ScreenshotGeometry screenshot_geometry(const CaptureSpec& spec, const Measures& m);

// Printed height in CSS pixels: the measured page height up to 19,200, else the frame height.
double pdf_page_height(const CaptureSpec& spec, const Measures& m);

Measures measure(devtools::Tab& tab);
Result<CaptureResult> screenshot_step(const CaptureSpec& spec, devtools::Tab& tab);
Result<VectorResult> pdf_step(const CaptureSpec& spec, devtools::Tab& tab);

// Shortest plain decimal that reads back as the same value, without exponent ("1140", "562.25").
std::string plain_number(double value);

}  // namespace tovik::capture
