#include <gtest/gtest.h>

#include "platform/wire/record.hpp"

using namespace tovik;
using wire::json;

TEST(Wire, DescribesFoundValuesLikeTheJsonReader) {
  struct Case { const char* json_text; const char* described; };
  for (const auto& c : std::vector<Case>{{"null", "null"},
                                         {"true", "boolean `true`"},
                                         {"-1", "integer `-1`"},
                                         {"18446744073709551615", "integer `18446744073709551615`"},
                                         {"1280.0", "floating point `1280.0`"},
                                         {"1.5", "floating point `1.5`"},
                                         {"1e21", "floating point `1000000000000000000000.0`"},
                                         {"\"a\\\"b\\n\"", "string \"a\\\"b\\n\""},
                                         {"[]", "sequence"},
                                         {"{}", "map"}}) {
    EXPECT_EQ(wire::describe(json::parse(c.json_text)), c.described) << c.json_text;
  }
}

TEST(Wire, PrimitiveDecodersReportExactMessages) {
  EXPECT_EQ(wire::as_u32(json::parse("1.5")).error(), "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(wire::as_u32(json::parse("-1")).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(wire::as_u32(json::parse("4294967296")).error(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*wire::as_u32(json::parse("4294967295")), 4294967295u);
  EXPECT_EQ(wire::as_u16(json::parse("70000")).error(), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(wire::as_string(json::parse("5")).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(wire::as_bool(json::parse("\"on\"")).error(), "invalid type: string \"on\", expected a boolean");
  EXPECT_EQ(*wire::as_f64(json::parse("1")), 1.0);
  EXPECT_EQ(wire::as_bytes(json::parse("[1,256]")).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(wire::as_bytes(json::parse("\"ab\"")).error(), "invalid type: string \"ab\", expected a sequence");
}

TEST(Wire, CallArgumentsRequiredOptionalAndRawBody) {
  wire::Call call{"native_send", json::parse(R"({"sessionId":"s","extra":1,"n":null})"), {}};
  EXPECT_EQ(*call.arg<std::string>("sessionId", wire::as_string), "s");
  EXPECT_EQ(call.arg<std::string>("lane", wire::as_string).error(),
            "invalid args `lane` for command `native_send`: command native_send missing required key lane");
  auto absent = call.opt<std::string>("n", wire::as_string);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(call.arg<bool>("extra", wire::as_bool).error(),
            "invalid args `extra` for command `native_send`: invalid type: integer `1`, expected a boolean");

  wire::Call raw{"native_adopt", std::string("bytes"), {{"X-File", "a.bin"}}};
  EXPECT_NE(raw.arg<std::string>("sessionId", wire::as_string).error().find("sessionId"), std::string::npos);
  EXPECT_EQ(raw.header("x-file"), "a.bin");

  wire::Call not_object{"nearby_browse", json::parse("[true]"), {}};
  EXPECT_FALSE(not_object.arg<bool>("on", wire::as_bool));
}

namespace {
struct Toy {
  std::string name;
  std::uint32_t size = 0;
  std::vector<std::uint8_t> bytes;
  std::optional<double> scale;
};
const std::array<wire::Field<Toy>, 4> kToyFields = {{
    {"name", [](const json& v, Toy& t) { return wire::store(wire::as_string(v), t.name); }, true},
    {"size", [](const json& v, Toy& t) { return wire::store(wire::as_u32(v), t.size); }, true},
    {"bytes", [](const json& v, Toy& t) { return wire::store(wire::as_bytes(v), t.bytes); }, false, true},
    {"scale", [](const json& v, Toy& t) { return wire::store_opt(v, wire::as_f64, t.scale); }},
}};
}  // namespace

TEST(Wire, RecordsInObjectAndArrayForm) {
  const struct {
    const char* json_text;
    std::string error;
  } cases[] = {
      {R"({"name":"a","size":1})", ""},
      {R"({"size":1,"name":"a","Name":5,"other":[1],"scale":null})", ""},
      {R"({})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `size`"},
      // Keys are visited in ascending byte order, the first bad one decides, before missing fields.
      {R"({"size":1.5,"scale":"x"})", "invalid type: string \"x\", expected f64"},
      {R"({"size":-1,"bytes":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"name":"a","size":1,"bytes":null})", "invalid type: null, expected a sequence"},
      {R"(["a",1,[],null])", ""},
      {R"(["a",1,[]])", "invalid length 3, expected struct Toy with 4 elements"},
      {R"(["a",1])", "invalid length 3, expected struct Toy with 4 elements"},  // "bytes" has a default
      {R"(["a"])", "invalid length 1, expected struct Toy with 4 elements"},
      {R"([])", "invalid length 0, expected struct Toy with 4 elements"},
      {R"(["a",1,[],null,7])", "invalid length 5, expected fewer elements in array"},
      {R"([5,1,[],null,7])", "invalid type: integer `5`, expected a string"},  // elements decode first
      {R"("a")", "invalid type: string \"a\", expected struct Toy"},
      {R"(null)", "invalid type: null, expected struct Toy"},
  };
  for (const auto& c : cases) {
    auto r = wire::decode_record(json::parse(c.json_text), "Toy", kToyFields);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.json_text;
  }
  auto t = wire::decode_record(json::parse(R"({"name":"n","name":"last","size":7,"scale":2})"), "Toy", kToyFields);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "last");
  EXPECT_EQ(t->size, 7u);
  EXPECT_EQ(t->scale, 2.0);
}
