/*
 * Exercises the wire layer that turns a command's JSON arguments into typed values. `describe`
 * renders a found value in the JSON reader's words, and the `as_*` decoders build their "invalid
 * type" and "invalid value" messages from it. `Call` holds a command name, its arguments (JSON or
 * a raw string) and its headers, and prefixes every argument error with the key and the command.
 * `decode_record` fills a struct from a field table in object or array form. `read_packed_call`
 * rebuilds arguments whose byte lists travel after the JSON text, guided by a layout string and a
 * reader callback, at the places `byte_list_arguments` lists for each command.
 */
#include <gtest/gtest.h>

#include "platform/wire/byte_lists.hpp"
#include "platform/wire/record.hpp"

using namespace tovik;
using wire::json;

// The described text is what the decoders' errors embed: floating point values always show a
// fractional part, so `1280.0` keeps it and `1e21` is written out in full with `.0`, while
// integers up to the unsigned 64-bit maximum stay integers.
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
  // A float is the wrong type, but a negative or too large integer is the right type with a wrong
  // value; 4294967296 is one past the u32 maximum 4294967295, which the next line shows is
  // accepted.
  EXPECT_EQ(wire::as_u32(json::parse("1.5")).error(), "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(wire::as_u32(json::parse("-1")).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(wire::as_u32(json::parse("4294967296")).error(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*wire::as_u32(json::parse("4294967295")), 4294967295u);
  // 70000 is above the u16 maximum of 65535, so it fails as a value, not as a type.
  EXPECT_EQ(wire::as_u16(json::parse("70000")).error(), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(wire::as_string(json::parse("5")).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(wire::as_bool(json::parse("\"on\"")).error(), "invalid type: string \"on\", expected a boolean");
  // An integer is accepted where an f64 is expected and widens to 1.0.
  EXPECT_EQ(*wire::as_f64(json::parse("1")), 1.0);
  // Each element is checked as a u8, so `[1,256]` fails on 256 as a value, while a string fails as
  // a whole for not being a sequence.
  EXPECT_EQ(wire::as_bytes(json::parse("[1,256]")).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(wire::as_bytes(json::parse("\"ab\"")).error(), "invalid type: string \"ab\", expected a sequence");
}

TEST(Wire, CallArgumentsRequiredOptionalAndRawBody) {
  wire::Call call{"native_send", json::parse(R"({"sessionId":"s","extra":1,"n":null})"), {}};
  EXPECT_EQ(*call.arg<std::string>("sessionId", wire::as_string), "s");
  // Argument errors read "invalid args `key` for command `name`: " followed by either the
  // decoder's message or the missing-key sentence.
  EXPECT_EQ(call.arg<std::string>("lane", wire::as_string).error(),
            "invalid args `lane` for command `native_send`: command native_send missing required key lane");
  // For `opt`, a JSON null counts as absent: the result succeeds and holds an empty optional.
  auto absent = call.opt<std::string>("n", wire::as_string);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(call.arg<bool>("extra", wire::as_bool).error(),
            "invalid args `extra` for command `native_send`: invalid type: integer `1`, expected a boolean");

  // Here the arguments are a raw string body instead of JSON, so any keyed argument fails, with
  // the key named in the message; header lookup ignores case, so "x-file" finds "X-File".
  wire::Call raw{"native_adopt", std::string("bytes"), {{"X-File", "a.bin"}}};
  EXPECT_NE(raw.arg<std::string>("sessionId", wire::as_string).error().find("sessionId"), std::string::npos);
  EXPECT_EQ(raw.header("x-file"), "a.bin");

  // Arguments that are an array rather than an object make every keyed lookup fail.
  wire::Call not_object{"nearby_browse", json::parse("[true]"), {}};
  EXPECT_FALSE(not_object.arg<bool>("on", wire::as_bool));
}

namespace {
// A sample record that covers a required string, a required u32, a byte list and an optional
// double.
struct Toy {
  std::string name;
  std::uint32_t size = 0;
  std::vector<std::uint8_t> bytes;
  std::optional<double> scale;
};
// Each field gives a key, a lambda that decodes the value into the struct member, and flags: the
// third is set on `name` and `size`, the only fields reported missing when absent, and `bytes`
// sets a fourth flag.
const std::array<wire::Field<Toy>, 4> kToyFields = {{
    {"name", [](const json& v, Toy& t) { return wire::store(wire::as_string(v), t.name); }, true},
    {"size", [](const json& v, Toy& t) { return wire::store(wire::as_u32(v), t.size); }, true},
    {"bytes", [](const json& v, Toy& t) { return wire::store(wire::as_bytes(v), t.bytes); }, false, true},
    {"scale", [](const json& v, Toy& t) { return wire::store_opt(v, wire::as_f64, t.scale); }},
}};
}  // namespace

// An empty expected error means success. In object form, unknown keys, the differently cased
// "Name" and a null `scale` are ignored. Because "scale" sorts before "size" and "bytes" before
// "size", those keys' errors win over the bad `size`. Array form is positional, and the case with
// five elements shows that each element is decoded before the length is judged.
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
    // Success maps to "", so one comparison covers accepted and rejected inputs.
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.json_text;
  }
  // A repeated key keeps its last value, and the integer 2 is stored in the optional double as
  // 2.0.
  auto t = wire::decode_record(json::parse(R"({"name":"n","name":"last","size":7,"scale":2})"), "Toy", kToyFields);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "last");
  EXPECT_EQ(t->size, 7u);
  EXPECT_EQ(t->scale, 2.0);
}

// A byte list's element that is not a whole number 0-255 fails with the JSON reader's words, the same
// whether the command copies the list (arg) or takes it (take_bytes).
TEST(Wire, ByteListElementsAndTheirMessages) {
  const std::string prefix = "invalid args `bytes` for command `cli_write`: ";
  const struct {
    const char* element;
    const char* message;  // "" when accepted
  } cases[] = {
      {"255", ""},
      {"-0", ""},
      {"300", "invalid value: integer `300`, expected u8"},
      {"256", "invalid value: integer `256`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u8"},
      {"1.5", "invalid type: floating point `1.5`, expected u8"},
      {"1.0", "invalid type: floating point `1.0`, expected u8"},
      {"1e2", "invalid type: floating point `100.0`, expected u8"},
      {"18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected u8"},
      {"\"a\"", "invalid type: string \"a\", expected u8"},
      {"null", "invalid type: null, expected u8"},
      {"true", "invalid type: boolean `true`, expected u8"},
      {"[]", "invalid type: sequence, expected u8"},
      {"{}", "invalid type: map, expected u8"},
  };
  for (const auto& c : cases) {
    // The element under test follows a valid 7, so any error comes from the second element of the
    // list.
    const std::string text = std::string(R"({"bytes":[7,)") + c.element + "]}";
    wire::Call copied{"cli_write", json::parse(text), {}};
    // `take_bytes` removes the list from its call, so it runs on a copy, and both paths see the
    // same input. Note that "-0" passes as integer 0, while 1.0 and 1e2 are floats and rejected,
    // and 2^64 (18446744073709551616) no longer fits an integer and is read as a float.
    wire::Call taken = copied;
    auto a = copied.arg<std::vector<std::uint8_t>>("bytes", wire::as_bytes);
    auto b = taken.take_bytes("bytes");
    // `*c.message` is non-zero only for a non-empty message, i.e. a case that must fail.
    EXPECT_EQ(a ? "" : a.error(), *c.message ? prefix + c.message : "") << c.element;
    EXPECT_EQ(b ? "" : b.error(), *c.message ? prefix + c.message : "") << c.element;
    if (a && b) {
      EXPECT_EQ(*a, *b) << c.element;
    }
  }
  // `take_bytes` reports a missing key and a non-sequence with the same prefix and wording as
  // `arg`.
  wire::Call missing{"cli_write", json::parse(R"({"filename":"x"})"), {}};
  EXPECT_EQ(missing.take_bytes("bytes").error(), prefix + "command cli_write missing required key bytes");
  wire::Call text{"cli_write", json::parse(R"({"bytes":"ab"})"), {}};
  EXPECT_EQ(text.take_bytes("bytes").error(), prefix + "invalid type: string \"ab\", expected a sequence");
  // Bytes carried packed read as the list they stand for.
  EXPECT_EQ(wire::describe(json::binary({1, 2})), "sequence");
  // A `json::binary` value behaves as a sequence for `describe`, `as_string` and `as_bytes` alike.
  EXPECT_EQ(wire::as_string(json::binary({1})).error(), "invalid type: sequence, expected a string");
  EXPECT_EQ(*wire::as_bytes(json::binary({0, 255})), (std::vector<std::uint8_t>{0, 255}));
}

namespace {

// A body read in pieces of at most `piece` bytes, as a stream hands it over.
wire::BodyReader reader_over(const std::string& body, std::size_t piece = 7) {
  // The position lives in a shared_ptr, so every copy of the returned callable advances the same
  // offset. Once the body is used up, the reader returns 0.
  auto at = std::make_shared<std::size_t>(0);
  return [body, at, piece](void* into, std::size_t n) -> std::ptrdiff_t {
    // Hands out the smallest of the request, the piece size and what remains; a 20-byte body with
    // piece 7 comes out as 7, 7, 6 and then 0.
    const std::size_t k = std::min({n, piece, body.size() - *at});
    std::memcpy(into, body.data() + *at, k);
    *at += k;
    return static_cast<std::ptrdiff_t>(k);
  };
}

// Each byte equals its offset modulo 251, so a list read from a shifted position would not compare
// equal.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

}  // namespace

TEST(Wire, PackedCallsRoundTrip) {
  const std::string list = pattern(5000);
  const std::string text = R"({"filename":"a.bin","bytes":null})";
  // The layout is the JSON text's length, a space, then "index:length" for each list. The body is
  // the text followed directly by the list bytes, and the `null` under "bytes" marks where list 0
  // goes.
  auto args = wire::read_packed_call("cli_write", std::to_string(text.size()) + " 0:5000", reader_over(text + list));
  ASSERT_TRUE(args) << args.error();
  wire::Call call{"cli_write", *args, {}};
  EXPECT_EQ(*call.opt<std::string>("filename", wire::as_string), "a.bin");
  auto copied = call.arg<std::vector<std::uint8_t>>("bytes", wire::as_bytes);
  auto taken = call.take_bytes("bytes");
  ASSERT_TRUE(copied && taken);
  EXPECT_EQ(std::string(taken->begin(), taken->end()), list);
  EXPECT_EQ(*copied, *taken);

  // A list inside a record, and an empty one.
  const std::string nested = R"({"request":{"method":"POST","body":null}})";
  // The list's place may be nested: here list 0 (3 bytes, "xyz") lands at request.body.
  auto fetch = wire::read_packed_call("remote_fetch", std::to_string(nested.size()) + " 0:3", reader_over(nested + "xyz"));
  ASSERT_TRUE(fetch) << fetch.error();
  EXPECT_EQ(*wire::as_bytes((*fetch)["request"]["body"]), (std::vector<std::uint8_t>{'x', 'y', 'z'}));
  EXPECT_EQ((*fetch)["request"]["method"], "POST");
  const std::string fs_text = R"({"data":null,"path":"p"})";
  // A zero-length list ("0:0") still fills its place, with an empty byte vector.
  auto empty = wire::read_packed_call("plugin:fs|write_file", std::to_string(fs_text.size()) + " 0:0", reader_over(fs_text));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(wire::as_bytes((*empty)["data"])->empty());

  // Every command of the table reads back its own lists.
  for (const auto& a : wire::byte_list_arguments()) {
    // Builds the skeleton from the innermost key outwards, so the path [request, body] yields
    // {"request":{"body":null}}.
    json skeleton = nullptr;
    for (auto it = a.path.rbegin(); it != a.path.rend(); ++it) skeleton = json{{std::string(*it), skeleton}};
    const std::string t = skeleton.dump();
    // The four list bytes include 0xff, so a signed-char mix-up would not go unnoticed.
    auto r = wire::read_packed_call(a.command, std::to_string(t.size()) + " 0:4", reader_over(t + "\x01\x02\x03\xff"));
    ASSERT_TRUE(r) << a.command << ": " << r.error();
    const json* at = &*r;
    for (const auto& m : a.path) at = &(*at)[std::string(m)];
    EXPECT_EQ(*wire::as_bytes(*at), (std::vector<std::uint8_t>{1, 2, 3, 255})) << a.command;
  }
  // The JSON form of the table maps each command to its list of key paths.
  EXPECT_EQ(json::parse(wire::byte_list_arguments_json())["remote_fetch"], json::parse(R"([["request","body"]])"));
}

// The text is 14 bytes and "abc" is the 3-byte list. Every fault in the layout, in the body length
// or in the list's place yields `kMalformedCall`. Only a text that fails to parse, such as "15",
// which pulls the first list byte into the JSON, gives the "invalid JSON arguments" message.
// Leading zeros, a plus sign, doubled or trailing spaces, an index past the command's lists and a
// claimed length the body never delivers are all rejected.
TEST(Wire, PackedCallsThatCannotBeRead) {
  const std::string text = R"({"bytes":null})";  // 14 bytes
  const std::string malformed(wire::kMalformedCall);
  const struct {
    const char* command;
    std::string layout;
    std::string body;
    std::string message;
  } cases[] = {
      {"cli_write", "", text + "abc", malformed},
      {"cli_write", "x", text + "abc", malformed},
      {"cli_write", "14", text, malformed},             // no list
      {"cli_write", "14 0", text + "abc", malformed},
      {"cli_write", "14 0:", text + "abc", malformed},
      {"cli_write", "014 0:3", text + "abc", malformed},
      {"cli_write", "+14 0:3", text + "abc", malformed},
      {"cli_write", "14 0:-3", text + "abc", malformed},
      {"cli_write", "14  0:3", text + "abc", malformed},
      {"cli_write", "14 0:3 ", text + "abc", malformed},
      {"cli_write", "14 1:3", text + "abc", malformed},  // cli_write has one list
      {"cli_write", "14 0:3 0:3", text + "abcabc", malformed},
      {"echo", "14 0:3", text + "abc", malformed},       // a command without lists
      {"cli_write", "15 0:3", text + "abc", "invalid JSON arguments for command `cli_write`"},  // text runs on
      {"cli_write", "14 0:4", text + "abc", malformed},  // the body ends early
      {"cli_write", "14 0:2", text + "abc", malformed},  // bytes left over
      {"cli_write", "14 0:18446744073709551615", text + "abc", malformed},
      {"cli_write", "14 0:4000000000", text + "abc", malformed},  // claimed, never sent: nothing is filled
      {"cli_write", "99999999999999999999 0:3", text + "abc", malformed},
      {"cli_write", "14 0:3", R"({"bytes":nul})" + std::string("abc"), "invalid JSON arguments for command `cli_write`"},
      {"cli_write", "6 0:3", "[null]abc", malformed},                      // not an object
      {"cli_write", "16 0:3", R"({"filename":"x"})" + std::string("abc"), malformed},  // no place for it
      {"cli_write", "12 0:3", R"({"bytes":[]})" + std::string("abc"), malformed},       // the place is taken
      {"remote_fetch", "13 0:3", R"({"request":5})" + std::string("abc"), malformed},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh reader over its own body, so no position carries over between cases.
    auto r = wire::read_packed_call(c.command, c.layout, reader_over(c.body));
    EXPECT_EQ(r ? "" : r.error(), c.message) << c.command << " [" << c.layout << "]";
  }
  // A reader that returns -1 (a failed read) is reported as malformed, not as bad JSON.
  auto broken = wire::read_packed_call("cli_write", "14 0:3", [](void*, std::size_t) -> std::ptrdiff_t { return -1; });
  EXPECT_EQ(broken.error(), malformed);
}
