/*
 * Checks how capture requests are decoded from JSON and how capture results are encoded back.
 * decode_capture_spec takes either an object keyed by camelCase names or a nine-element positional
 * array, and the first test fixes the exact error text for each kind of bad input. The other tests
 * cover absent and null members, the derived effective height and settle time, and the member
 * order and rounding used when results are written.
 */
#include <gtest/gtest.h>

#include "capture/records.hpp"

namespace tovik::capture {
namespace {

using wire::json;

// Parses the text first, so every case reaches decode_capture_spec as a json value and the
// messages checked come from the record decoder.
Result<CaptureSpec> decode(std::string_view text) { return decode_capture_spec(json::parse(text)); }

TEST(CaptureRecords, DecodingFailuresCarryTheReadersExactMessages) {
  struct Case {
    const char* spec;
    const char* message;
  };
  // A float with a whole value such as 1280.0 is still refused for u32. 4294967296 is 2^32, one
  // past the u32 range. Key matching is case-sensitive, so URL leaves url missing. Five crop
  // numbers are too many. The positional form needs exactly nine elements, with crop in the ninth
  // slot.
  const Case cases[] = {
      {R"({"url":"https://a.test","width":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"url":"https://a.test","width":1280.0})", "invalid type: floating point `1280.0`, expected u32"},
      {R"({"url":"https://a.test","width":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"url":"https://a.test","width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"url":"https://a.test","width":"1280"})", "invalid type: string \"1280\", expected u32"},
      {R"({"url":"https://a.test","width":null})", "invalid type: null, expected u32"},
      {R"({})", "missing field `url`"},
      {R"({"width":5})", "missing field `url`"},
      {R"({"url":"https://a.test"})", "missing field `width`"},
      {R"({"URL":"https://a.test","width":5})", "missing field `url`"},
      {R"({"url":null,"width":5})", "invalid type: null, expected a string"},
      // Keys are visited in ascending byte order: css comes before width.
      {R"({"url":"https://a.test","width":"x","css":7})", "invalid type: integer `7`, expected a string"},
      {R"({"url":"https://a.test","width":5,"waitMs":-3})", "invalid value: integer `-3`, expected u64"},
      {R"({"url":"https://a.test","width":5,"dpr":"2"})", "invalid type: string \"2\", expected f64"},
      {R"({"url":"https://a.test","width":5,"crop":{"top":null}})", "invalid type: null, expected f64"},
      {R"({"url":"https://a.test","width":5,"crop":"top"})", "invalid type: string \"top\", expected struct CropSpec"},
      {R"({"url":"https://a.test","width":5,"crop":[0.1,0.1,0.1,0.1,0.1]})",
       "invalid length 5, expected fewer elements in array"},
      {R"(["https://a.test",800,null,null,null,null,null,null])",
       "invalid length 8, expected struct CaptureSpec with 9 elements"},
      {R"([])", "invalid length 0, expected struct CaptureSpec with 9 elements"},
      {R"(["https://a.test",800,null,null,null,null,null,null,null,null])",
       "invalid length 10, expected fewer elements in array"},
      {R"(["https://a.test",800,null,null,null,null,null,null,7,null])",
       "invalid type: integer `7`, expected struct CropSpec"},
      {R"("https://a.test")", "invalid type: string \"https://a.test\", expected struct CaptureSpec"},
      {R"(true)", "invalid type: boolean `true`, expected struct CaptureSpec"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.spec);
    ASSERT_FALSE(r) << c.spec;
    EXPECT_EQ(r.error(), c.message) << c.spec;
  }
}

TEST(CaptureRecords, ObjectAndArrayFormsDecodeTheSameRecordAndNullMeansAbsent) {
  // The null members height and waitMs decode as absent, and the unknown key other is ignored.
  auto obj = decode(R"({"url":"https://a.test","width":800,"height":null,"waitMs":null,"other":{"x":[1]}})");
  ASSERT_TRUE(obj) << obj.error();
  auto arr = decode(R"(["https://a.test",800,null,null,null,null,null,null,null])");
  ASSERT_TRUE(arr) << arr.error();
  for (const CaptureSpec* s : {&*obj, &*arr}) {
    EXPECT_EQ(s->url, "https://a.test");
    EXPECT_EQ(s->width, 800u);
    EXPECT_FALSE(s->height || s->scroll_depth || s->range_to || s->wait_ms || s->dpr || s->css || s->crop);
    // When wait_ms is absent, settle_time falls back to 500 ms.
    EXPECT_EQ(s->settle_time(), std::chrono::milliseconds(500));
  }

  // Integers are accepted for the double members (scrollDepth 3, dpr 2). A one-element crop array
  // fills only top, and the other sides stay 0.
  auto full = decode(
      R"({"url":"http://x","width":1,"height":2,"scrollDepth":3,"rangeTo":0.5,"waitMs":18446744073709551615,"dpr":2,"css":"a{}","crop":[0.1]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full->height, 2u);
  EXPECT_EQ(*full->scroll_depth, 3.0);
  EXPECT_EQ(*full->wait_ms, UINT64_MAX);
  EXPECT_EQ(full->settle_time(), std::chrono::milliseconds::max()) << "saturated, not wrapped";
  EXPECT_EQ(full->crop->top, 0.1);
  EXPECT_EQ(full->crop->left, 0.0);

  // The earlier url of 7 is never type-checked, because only the last value of a repeated key is
  // decoded.
  auto repeated = decode(R"({"url":7,"width":5,"url":"https://b.test"})");
  ASSERT_TRUE(repeated) << "a repeated key keeps its last value";
  EXPECT_EQ(repeated->url, "https://b.test");

  // An empty crop array gives all sides 0. An unknown key is ignored and an integer side is read
  // as a double.
  EXPECT_EQ(decode_crop_spec(json::array())->bottom, 0.0);
  auto crop = decode_crop_spec(json::parse(R"({"left":0.25,"top":1,"extra":"x"})"));
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->left, 0.25);
  EXPECT_EQ(crop->top, 1.0);
}

TEST(CaptureRecords, EffectiveHeightIsNineSixteenthsOfTheWidthAndNeverZero) {
  // 1280*9/16 = 720. 1000*9/16 = 562.5, floored to 562. Width 1 gives 0.5625, which floors to 0
  // and is raised to 1. For 4294967295 the product with 9 overflows u32, and the expected
  // 2415919103 is the floor of 2415919103.4375 computed without wrapping.
  const std::pair<std::uint32_t, std::uint32_t> widths[] = {{1280, 720}, {1000, 562}, {1, 1}, {0, 1},
                                                            {4294967295u, 2415919103u}};
  for (auto [w, h] : widths) {
    CaptureSpec s;
    s.width = w;
    EXPECT_EQ(s.effective_height(), h) << w;
  }
  CaptureSpec s;
  s.width = 1280;
  // An explicit height of 0 is raised to 1. Any other explicit height is used as given.
  s.height = 0;
  EXPECT_EQ(s.effective_height(), 1u);
  s.height = 333;
  EXPECT_EQ(s.effective_height(), 333u);
}

TEST(CaptureRecords, ResultsAreWrittenInFieldOrderWithSaturatedRounding) {
  // Members are written in declaration order under camelCase names, and the integer page sizes and
  // scroll offset come out as doubles (1280.0).
  CaptureResult r{"QUJD", 1280, 720, 576, 1280, 3000.5, 1140};
  EXPECT_EQ(encode(r).dump(),
            R"({"data":"QUJD","width":1280,"height":720,"frameHeight":576,"pageWidth":1280.0,"pageHeight":3000.5,"scrollY":1140.0})");
  VectorResult v{"JVBE", 0, 3000};
  EXPECT_EQ(encode(v).dump(), R"({"data":"JVBE","pageWidth":0.0,"pageHeight":3000.0})");

  // Halves round away from zero (2.5 to 3). Negatives and NaN clamp to 0, and anything above the
  // u32 range clamps to 4294967295.
  EXPECT_EQ(round_to_u32(10666.666666666666), 10667u);
  EXPECT_EQ(round_to_u32(2.5), 3u);
  EXPECT_EQ(round_to_u32(-4), 0u);
  EXPECT_EQ(round_to_u32(1e12), 4294967295u);
  EXPECT_EQ(round_to_u32(std::nan("")), 0u);
}

}  // namespace
}  // namespace tovik::capture
