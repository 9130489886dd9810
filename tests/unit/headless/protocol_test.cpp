/*
 * Checks the render server's request parsing, argument building, reply encoding and token handling
 * against exact expected values. parse_request accepts a JSON object or a positional array and
 * yields a request. build_args turns that request into a command-line vector that begins with
 * "run". The reply functions produce compact JSON strings, and fresh_token and token_matches
 * produce and compare a hex token.
 */
#include <gtest/gtest.h>

#include "render_server/protocol.hpp"

using namespace tovik::render_server;

TEST(RenderRequest, ParsesObjectAndArrayForms) {
  // The params map has key "a" twice, and "extra" is an unknown key with nested content that the
  // parser passes over rather than refusing.
  auto r = parse_request(R"({"token":"t","toolId":"qr-code","params":{"b":"2","a":"1","a":"3"},"extra":[1,{"x":null}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->token, "t");
  EXPECT_EQ(r->tool_id, "qr-code");
  ASSERT_TRUE(r->params);
  EXPECT_EQ(r->params->at("a"), "3");  // a repeated key inside params keeps its last value
  // In the array form values are positional: the first becomes the token and the second lands in
  // op, while fields past the end stay unset, as tool_url shows.
  auto a = parse_request(R"(["t", "ping"])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->op, "ping");
  EXPECT_FALSE(a->tool_url);
  // Whitespace around the value is allowed, and an empty object parses with every string field
  // left empty.
  auto empty = parse_request(" {} \n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->token, "");
}

TEST(RenderRequest, RefusesWithTheReadersDescription) {
  struct Case { const char* body; const char* message; };
  // Each body must be refused with exactly this text, so the wording is part of what callers see.
  // Known fields may not repeat or be null, params values must be strings, and an array of nine
  // elements is refused, so the array form holds at most eight positional fields.
  for (const auto& c : std::vector<Case>{
           {R"({"token":"a","token":"b"})", "duplicate field `token`"},
           {R"({"token":null})", "invalid type: null, expected a string"},
           {R"({"toolId":5})", "invalid type: integer `5`, expected a string"},
           {R"({"params":{"a":1}})", "invalid type: integer `1`, expected a string"},
           {R"({"params":[]})", "invalid type: sequence, expected a map"},
           {R"("text")", "invalid type: string \"text\", expected struct Request"},
           {"null", "invalid type: null, expected struct Request"},
           {R"(["t",null,null,null,null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
       }) {
    auto r = parse_request(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.message) << c.body;
  }
  // An unknown key twice is fine; trailing garbage and broken JSON are not.
  EXPECT_TRUE(parse_request(R"({"x":1,"x":2})"));
  // Anything after the closing brace fails the whole parse, so a body must be one JSON value and
  // nothing more.
  EXPECT_FALSE(parse_request(R"({} x)"));
  EXPECT_FALSE(parse_request("GET / HTTP/1.0"));
}

TEST(RenderRequest, BuildsTheArgumentList) {
  using V = std::vector<std::string>;
  struct Case { const char* body; V args; const char* error; };
  for (const auto& c : std::vector<Case>{
           {R"({"toolId":"qr-code","query":"url=x","params":{"size":"512"},"format":"png","outPath":"out.png"})",
            {"run", "qr-code?url=x", "--size=512", "--format=png", "--output=out.png"}, nullptr},
           {R"({"toolUrl":"  ","toolId":" qr-code "})", {"run", "qr-code"}, nullptr},
           {R"({"toolId":"qr-code","query":"??url=x"})", {"run", "qr-code?url=x"}, nullptr},
           {R"({"toolId":"qr-code","query":"  "})", {"run", "qr-code"}, nullptr},
           {R"({"toolUrl":"https://t.example/#/tool/qr-code","toolId":"ignored"})",
            {"run", "https://t.example/#/tool/qr-code"}, nullptr},
           {R"({"toolId":"x","params":{"b":"2","a":"1","a.b-c_d":""}})", {"run", "x", "--a=1", "--a.b-c_d=", "--b=2"}, nullptr},
           {R"({"toolId":"x","outPath":"  "})", {"run", "x"}, nullptr},
           {R"({"op":"PING"})", {}, "a render job needs toolUrl, or toolId with an optional query"},
           {R"({"toolId":"x","params":{"1x":"v"}})", {}, "\"1x\" is not a usable parameter name"},
           {R"({"toolId":"x","params":{"":"v"}})", {}, "\"\" is not a usable parameter name"},
           {R"({"toolId":"x","outPath":" - "})", {},
            "a render job cannot write to stdout; leave outPath out to get the bytes back"},
       }) {
    // Every body in the table parses, so each failure checked comes from build_args alone.
    auto r = parse_request(c.body);
    ASSERT_TRUE(r) << c.body;
    auto args = build_args(*r);
    if (c.error) {
      ASSERT_FALSE(args) << c.body;
      EXPECT_EQ(args.error(), c.error);
    } else {
      ASSERT_TRUE(args) << c.body << ": " << args.error();
      EXPECT_EQ(*args, c.args);
    }
  }
}

TEST(RenderReplies, AreCompactWithKeysInByteOrder) {
  // Keys are sorted bytewise whatever fields a reply carries, which is why ok sits after bytes,
  // error and filename but before path, pid and size.
  EXPECT_EQ(ping_reply(42, "1.1.0"), R"({"ok":true,"pid":42,"pong":true,"version":"1.1.0"})");
  EXPECT_EQ(bytes_reply({}, std::nullopt), R"({"bytes":"","filename":null,"ok":true,"size":0})");
  // The four bytes abcd encode to eight base64 characters with two padding signs, and size counts
  // the raw bytes, not the encoded ones.
  EXPECT_EQ(bytes_reply({'a', 'b', 'c', 'd'}, "q r.png"), R"({"bytes":"YWJjZA==","filename":"q r.png","ok":true,"size":4})");
  EXPECT_EQ(written_reply("out/x.png", 7), R"({"ok":true,"path":"out/x.png","size":7})");
  EXPECT_EQ(error_reply("a\"b\\c\n\x01/é"), "{\"error\":\"a\\\"b\\\\c\\n\\u0001/é\",\"ok\":false}");
  // Text that cannot be written as JSON gives the fixed fallback.
  EXPECT_EQ(error_reply("\xff"), kFallbackReply);
  EXPECT_EQ(kFallbackReply.size(), 49u);
}

TEST(RenderToken, IsFreshHexAndComparedWholly) {
  auto a = fresh_token(), b = fresh_token();
  ASSERT_TRUE(a && b);
  // 32 lowercase hex digits encode 16 bytes, and two calls must differ.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(token_matches(*a, *a));
  std::string changed = *a;
  // Flipping one bit of the last character must be caught, as must a token with one extra trailing
  // space.
  changed[31] ^= 1;
  EXPECT_FALSE(token_matches(*a, changed));
  EXPECT_FALSE(token_matches(*a, *a + " "));
  // Two empty strings do not match, so an empty token is never accepted.
  EXPECT_FALSE(token_matches("", ""));
}
