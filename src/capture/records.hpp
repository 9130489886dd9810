#pragma once
// The records of a page capture as they travel between the page and the capture steps: the
// request (object or nine-element array form, with the JSON reader's exact messages) and the two
// answers, written with their keys in field order.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::capture {

// Fractions of the frame cut away at each side; the screenshot step clamps them.
struct CropSpec {
  double top = 0, right = 0, bottom = 0, left = 0;
};

struct CaptureSpec {
  std::string url;
  std::uint32_t width = 0;                  // CSS pixels
  std::optional<std::uint32_t> height;      // CSS pixels; derived from width when absent
  std::optional<double> scroll_depth;       // <= 1: fraction of the scroll room, > 1: pixels
  std::optional<double> range_to;           // read like scroll_depth
  std::optional<std::uint64_t> wait_ms;     // 500 when absent
  std::optional<double> dpr;                // 1 when absent or not above 0
  std::optional<std::string> css;           // injected unless blank
  std::optional<CropSpec> crop;

  // `height`, else width × 9 / 16 rounded down; never 0.
  std::uint32_t effective_height() const;
  // How long to let the page settle, saturated so that no value wraps.
  std::chrono::milliseconds settle_time() const;
};

struct CaptureResult {
  std::string data;  // PNG as base64
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_height = 0;
  double page_width = 0;
  double page_height = 0;
  double scroll_y = 0;
};

struct VectorResult {
  std::string data;  // PDF as base64
  double page_width = 0;
  double page_height = 0;
};

Result<CaptureSpec> decode_capture_spec(const wire::json& value);
Result<CropSpec> decode_crop_spec(const wire::json& value);

wire::ordered_json encode(const CaptureResult& result);
wire::ordered_json encode(const VectorResult& result);

// Nearest integer, halves away from zero, saturated to 0..4294967295; not-a-number gives 0.
std::uint32_t round_to_u32(double value);

}  // namespace tovik::capture
