#include "capture/records.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

namespace tovik::capture {
namespace {

using wire::json;

constexpr std::uint64_t kDefaultWaitMs = 500;

// One field of the request: its key and how its JSON value lands in the record.
struct Field {
  std::string_view key;
  Status (*decode)(const json& value, CaptureSpec& spec);
};

template <class T>
Status store(Result<T> r, T& slot) {
  if (!r) return std::move(r).take_error();
  slot = std::move(*r);
  return {};
}
template <class T>
Status store_opt(const json& v, Result<T> (*decode)(const json&), std::optional<T>& slot) {
  if (v.is_null()) {
    slot.reset();
    return {};
  }
  auto r = decode(v);
  if (!r) return std::move(r).take_error();
  slot = std::move(*r);
  return {};
}

// Field order of the record, which is also the element order of the array form.
const std::array<Field, 9> kFields = {{
    {"url", [](const json& v, CaptureSpec& s) { return store(wire::as_string(v), s.url); }},
    {"width", [](const json& v, CaptureSpec& s) { return store(wire::as_u32(v), s.width); }},
    {"height", [](const json& v, CaptureSpec& s) { return store_opt(v, wire::as_u32, s.height); }},
    {"scrollDepth", [](const json& v, CaptureSpec& s) { return store_opt(v, wire::as_f64, s.scroll_depth); }},
    {"rangeTo", [](const json& v, CaptureSpec& s) { return store_opt(v, wire::as_f64, s.range_to); }},
    {"waitMs", [](const json& v, CaptureSpec& s) { return store_opt(v, wire::as_u64, s.wait_ms); }},
    {"dpr", [](const json& v, CaptureSpec& s) { return store_opt(v, wire::as_f64, s.dpr); }},
    {"css", [](const json& v, CaptureSpec& s) { return store_opt(v, wire::as_string, s.css); }},
    {"crop", [](const json& v, CaptureSpec& s) { return store_opt(v, decode_crop_spec, s.crop); }},
}};

constexpr std::array<std::string_view, 4> kCropKeys = {"top", "right", "bottom", "left"};

double& crop_member(CropSpec& c, std::size_t i) {
  switch (i) {
    case 0: return c.top;
    case 1: return c.right;
    case 2: return c.bottom;
    default: return c.left;
  }
}

}  // namespace

std::uint32_t CaptureSpec::effective_height() const {
  const std::uint64_t h = height ? *height : static_cast<std::uint64_t>(width) * 9 / 16;
  return h == 0 ? 1 : static_cast<std::uint32_t>(h);
}

std::chrono::milliseconds CaptureSpec::settle_time() const {
  const std::uint64_t ms = wait_ms.value_or(kDefaultWaitMs);
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms > kMax ? kMax : ms));
}

Result<CaptureSpec> decode_capture_spec(const json& v) {
  CaptureSpec spec;
  if (v.is_object()) {
    // The object model keeps its keys in ascending byte order; that order picks the reported fault.
    bool seen_url = false, seen_width = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (const Field& f : kFields) {
        if (f.key != it.key()) continue;
        if (auto ok = f.decode(it.value(), spec); !ok) return std::move(ok).take_error();
        seen_url |= f.key == "url";
        seen_width |= f.key == "width";
      }
    }
    if (!seen_url) return err(wire::missing_field("url"));
    if (!seen_width) return err(wire::missing_field("width"));
    return spec;
  }
  if (v.is_array()) {
    if (v.size() < kFields.size()) return err(wire::invalid_length(v.size(), "struct CaptureSpec with 9 elements"));
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (auto ok = kFields[i].decode(v[i], spec); !ok) return std::move(ok).take_error();
    if (v.size() > kFields.size()) return err(wire::invalid_length(v.size(), "fewer elements in array"));
    return spec;
  }
  return err(wire::invalid_type(v, "struct CaptureSpec"));
}

Result<CropSpec> decode_crop_spec(const json& v) {
  CropSpec crop;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < kCropKeys.size(); ++i) {
        if (kCropKeys[i] != it.key()) continue;
        auto r = wire::as_f64(it.value());
        if (!r) return std::move(r).take_error();
        crop_member(crop, i) = *r;
      }
    }
    return crop;
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size() && i < kCropKeys.size(); ++i) {
      auto r = wire::as_f64(v[i]);
      if (!r) return std::move(r).take_error();
      crop_member(crop, i) = *r;
    }
    if (v.size() > kCropKeys.size()) return err(wire::invalid_length(v.size(), "fewer elements in array"));
    return crop;
  }
  return err(wire::invalid_type(v, "struct CropSpec"));
}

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

std::uint32_t round_to_u32(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r <= 0) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

}  // namespace tovik::capture
