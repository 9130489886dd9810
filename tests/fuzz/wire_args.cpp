// The page's command arguments, as any script in the page may send them: one JSON value read by the
// shared wire decoders and by every record decoder (capture request, crop, menu description,
// remote-fetch request with its request rules). Every failure is a message the page can be given.
#include <nlohmann/json.hpp>

#include "capture/records.hpp"
#include "fuzz/support.hpp"
#include "menu/menu_data.hpp"
#include "platform/core/text.hpp"
#include "platform/wire/wire.hpp"
#include "remote_fetch/remote_fetch.hpp"
#include "remote_fetch/rules.hpp"

using namespace tovik;
using wire::json;

namespace {

template <class T>
void expect_text(const Result<T>& r) {
  if (!r) FUZZ_CHECK(!r.error().empty() && text::is_valid_utf8(r.error()));
}

void primitives(const json& v) {
  FUZZ_CHECK(text::is_valid_utf8(wire::describe(v)));
  expect_text(wire::as_string(v));
  expect_text(wire::as_bool(v));
  expect_text(wire::as_u16(v));
  expect_text(wire::as_u32(v));
  expect_text(wire::as_u64(v));
  expect_text(wire::as_signed(v, INT64_MIN, INT64_MAX, "i64"));
  expect_text(wire::as_signed(v, -128, 127, "i8"));
  expect_text(wire::as_f64(v));
  if (auto b = wire::as_bytes(v)) {
    FUZZ_CHECK(v.is_array() && b->size() == v.size());
  } else {
    expect_text(b);
  }
}

void records(const json& v) {
  if (auto spec = capture::decode_capture_spec(v)) {
    FUZZ_CHECK(spec->effective_height() >= 1);
    (void)spec->settle_time();
  } else {
    expect_text(spec);
  }
  expect_text(capture::decode_crop_spec(v));
  expect_text(menu::decode_menu_data(v));
  expect_text(menu::decode_menu_entry(v));
  if (auto request = remote_fetch::decode_request(v)) {
    expect_text(remote_fetch::validate_url(request->url));
    expect_text(remote_fetch::validate_method(request->method));
    expect_text(remote_fetch::validate_headers(request->headers));
    (void)remote_fetch::hop_timeout(request->timeout_ms);
  } else {
    expect_text(request);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json v = json::parse(fuzz::as_text(data, size), nullptr, false);
  if (v.is_discarded()) return 0;
  primitives(v);
  records(v);
  // The members one level down, as a router reads named arguments.
  if (v.is_object() || v.is_array()) {
    std::size_t n = 0;
    for (const auto& member : v) {
      if (++n > 16) break;
      primitives(member);
      records(member);
    }
  }
  const wire::Call call{"probe", v, {}};
  expect_text(call.arg<std::string>("url", wire::as_string));
  expect_text(call.opt<std::uint32_t>("width", wire::as_u32));
  expect_text(call.arg<capture::CaptureSpec>("spec", capture::decode_capture_spec));
  expect_text(call.opt<menu::MenuData>("data", menu::decode_menu_data));
  const wire::Call raw{"probe", std::string(fuzz::as_text(data, size)), {{"x-file", "model.onnx"}}};
  expect_text(raw.arg<std::string>("url", wire::as_string));
  return 0;
}
