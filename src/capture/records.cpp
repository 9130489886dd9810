/*
 * Decodes the capture request records from JSON through field tables that `wire::decode_record`
 * walks, and encodes capture results back to JSON under camelCase keys. The spec also derives its
 * defaults here: a height from the width and a settle time from the wait. `round_to_u32` clamps
 * page measurements into the unsigned 32-bit range.
 */
#include "capture/records.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "platform/wire/record.hpp"

namespace tovik::capture {
namespace {

using wire::json;

// The settle wait used when the spec has no `waitMs`.
constexpr std::uint64_t kDefaultWaitMs = 500;

using wire::store;
using wire::store_opt;

// Field order of the record, which is also the element order of the array form.
const std::array<wire::Field<CaptureSpec>, 9> kFields = {{
    {"url", [](const json& v, CaptureSpec& s) { return store(wire::as_string(v), s.url); }, true},
    {"width", [](const json& v, CaptureSpec& s) { return store(wire::as_u32(v), s.width); }, true},
    {"height", [](const json& v, CaptureSpec& s) { return store_opt(v, wire::as_u32, s.height); }},
    {"scrollDepth", [](const json& v, CaptureSpec& s) { return store_opt(v, wire::as_f64, s.scroll_depth); }},
    {"rangeTo", [](const json& v, CaptureSpec& s) { return store_opt(v, wire::as_f64, s.range_to); }},
    {"waitMs", [](const json& v, CaptureSpec& s) { return store_opt(v, wire::as_u64, s.wait_ms); }},
    {"dpr", [](const json& v, CaptureSpec& s) { return store_opt(v, wire::as_f64, s.dpr); }},
    {"css", [](const json& v, CaptureSpec& s) { return store_opt(v, wire::as_string, s.css); }},
    {"crop", [](const json& v, CaptureSpec& s) { return store_opt(v, decode_crop_spec, s.crop); }},
}};

// Every crop member may be left out, in either form.
const std::array<wire::Field<CropSpec>, 4> kCropFields = {{
    {"top", [](const json& v, CropSpec& c) { return store(wire::as_f64(v), c.top); }, false, true},
    {"right", [](const json& v, CropSpec& c) { return store(wire::as_f64(v), c.right); }, false, true},
    {"bottom", [](const json& v, CropSpec& c) { return store(wire::as_f64(v), c.bottom); }, false, true},
    {"left", [](const json& v, CropSpec& c) { return store(wire::as_f64(v), c.left); }, false, true},
}};

}  // namespace

// A missing height becomes 16:9 of the width, computed in 64 bits so that width times 9 cannot
// overflow; width 1280 gives 720. A result of 0, as from width 1 or an explicit height of 0,
// becomes 1.
std::uint32_t CaptureSpec::effective_height() const {
  const std::uint64_t h = height ? *height : static_cast<std::uint64_t>(width) * 9 / 16;
  return h == 0 ? 1 : static_cast<std::uint32_t>(h);
}

// An absent wait gives 500 ms. A wait above the largest count `std::chrono::milliseconds` can hold
// is capped, so the cast to its signed rep cannot turn negative.
std::chrono::milliseconds CaptureSpec::settle_time() const {
  const std::uint64_t ms = wait_ms.value_or(kDefaultWaitMs);
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms > kMax ? kMax : ms));
}

// The crop field is decoded through `decode_crop_spec` inside this table, so a crop it rejects
// fails the whole spec.
Result<CaptureSpec> decode_capture_spec(const json& v) { return wire::decode_record(v, "CaptureSpec", kFields); }

Result<CropSpec> decode_crop_spec(const json& v) { return wire::decode_record(v, "CropSpec", kCropFields); }

// ordered_json keeps insertion order, so the keys go out in exactly this order.
wire::ordered_json encode(const CaptureResult& r) {
  wire::ordered_json out = wire::ordered_json::object();
  out["data"] = r.data;
  out["width"] = r.width;
  out["height"] = r.height;
  out["frameHeight"] = r.frame_height;
  out["pageWidth"] = r.page_width;
  out["pageHeight"] = r.page_height;
  out["scrollY"] = r.scroll_y;
  return out;
}

wire::ordered_json encode(const VectorResult& r) {
  wire::ordered_json out = wire::ordered_json::object();
  out["data"] = r.data;
  out["pageWidth"] = r.page_width;
  out["pageHeight"] = r.page_height;
  return out;
}

// NaN and anything that rounds to zero or below give 0, and values from 4294967295 up saturate.
// `std::round` rounds halves away from zero, so 2.5 gives 3, -0.4 gives 0, and 1e10 gives
// 4294967295.
std::uint32_t round_to_u32(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r <= 0) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

}  // namespace tovik::capture
