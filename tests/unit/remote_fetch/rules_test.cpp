// The pure request rules: addresses, public address space, methods, headers, the JSON forms.
#include <gtest/gtest.h>

#include "remote_fetch/commands.hpp"
#include "remote_fetch/remote_fetch.hpp"
#include "remote_fetch/rules.hpp"

namespace {

using namespace tovik::remote_fetch;
using nlohmann::json;

// Maps success to an empty string so that the case table can use "" for an accepted URL.
std::string url_error(std::string_view text) {
  auto r = validate_url(text);
  return r ? "" : r.error();
}

// The scheme is matched case-insensitively. Any user info is refused, even an empty user with a
// password. Single-number and hex hosts are vetted like dotted IPv4 addresses.
TEST(RemoteFetchRules, ValidateUrl) {
  const std::string not_public = "The remote address does not resolve to public network space.";
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"https://example.com/a", ""},
      {"HTTPS://Example.com/", ""},
      {"http://example.com/", "Native remote requests require https."},
      {"ftp://example.com/", "Native remote requests require https."},
      {"not a url", "The remote address is invalid."},
      {"https://user@example.com/", "The remote address must not contain credentials."},
      {"https://:pw@example.com/", "The remote address must not contain credentials."},
      {"https://10.1.2.3/", not_public},
      {"https://127.0.0.1/", not_public},
      {"https://169.254.1.1/", not_public},
      {"https://172.31.0.1/", not_public},
      {"https://192.168.0.1/", not_public},
      {"https://100.64.0.1/", not_public},
      {"https://0.0.0.0/", not_public},
      {"https://2130706433/", not_public},
      {"https://0x7f000001/", not_public},
      {"https://100.128.0.1/", ""},
      {"https://172.32.0.1/", ""},
      {"https://198.20.0.1/", ""},
      {"https://[::1]/", not_public},
      {"https://[::ffff:10.0.0.1]/", not_public},
      {"https://[fe80::1]:8443/", not_public},
      {"https://[2606:4700::1111]/", ""},
  };
  // The input is streamed on failure, so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(url_error(c.input), c.error) << c.input;

  // 8192 characters in total is accepted and 8193 is refused, so the length limit is inclusive.
  const std::string head = "https://example.com/";
  EXPECT_EQ(url_error(head + std::string(8192 - head.size(), 'a')), "");
  EXPECT_EQ(url_error(head + std::string(8193 - head.size(), 'a')), "The remote address is too long.");
  // href() lower-cases the scheme and host, drops the default port and adds the root path.
  EXPECT_EQ(validate_url("HTTPS://Example.com:443")->href(), "https://example.com/");
}

TEST(RemoteFetchRules, PublicAddressBoundaries) {
  const struct {
    const char* ip;
    bool is_public;
  } cases[] = {
      {"100.63.255.255", true},  {"100.64.0.0", false},    {"100.127.255.255", false}, {"100.128.0.0", true},
      {"172.15.255.255", true},  {"172.16.0.0", false},    {"172.31.255.255", false},  {"172.32.0.0", true},
      {"198.17.255.255", true},  {"198.18.0.0", false},    {"198.19.255.255", false},  {"198.20.0.0", true},
      {"223.255.255.255", true}, {"224.0.0.0", false},     {"255.255.255.255", false}, {"192.0.0.255", false},
      {"192.0.1.0", true},       {"192.0.2.1", false},     {"198.51.100.7", false},    {"203.0.113.9", false},
      {"8.8.8.8", true},         {"0.255.255.255", false}, {"1.0.0.0", true},
      {"::", false},             {"::1", false},           {"::2", true},              {"::ffff:10.0.0.1", false},
      {"::ffff:1.2.3.4", true},  {"::10.0.0.1", true},     {"64:ff9b::a00:1", true},   {"2002::1", true},
      {"2001::1", true},         {"fc00::", false},        {"fdff::1", false},         {"fe80::", false},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},  {"ff00::", false},          {"ff02::1", false},
      {"100::1", false},         {"100:0:0:1::", true},    {"2001:db8::1", false},     {"2001:db9::1", true},
      {"fec0::1", false},        {"fe00::1", true},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(is_public_ip(*ip), c.is_public) << c.ip;
  }
}

// Only the listed upper-case names are allowed. Lower-case forms of allowed names and well-formed
// but unlisted names get "not allowed".
TEST(RemoteFetchRules, Methods) {
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "MKCOL", "PROPFIND"})
    EXPECT_TRUE(validate_method(m)) << m;
  for (const char* m : {"get", "mkcol", "TRACE", "CONNECT", "FOO"})
    EXPECT_EQ(validate_method(m).error(), "The request method is not allowed.") << m;
  // "Invalid" is kept for text that is not a single token: empty text, spaces, non-ASCII bytes,
  // tabs and parentheses.
  for (const char* m : {"", "GE T", "G\xc3\xa9T", "GET\t", "(GET)"})
    EXPECT_EQ(validate_method(m).error(), "The request method is invalid.") << m;
}

// Returns "" on success, like url_error.
std::string header_error(HeaderList h) {
  auto r = validate_headers(std::move(h));
  return r ? "" : r.error();
}

// 64 headers pass and 65 fail. With 65 headers whose names and values are both bad, the count
// error still wins, so the count is checked first.
TEST(RemoteFetchRules, Headers) {
  HeaderList many(64, {"x-a", "1"});
  EXPECT_EQ(header_error(many), "");
  many.emplace_back("x-a", "1");
  EXPECT_EQ(header_error(many), "The request has too many headers.");
  HeaderList bad_and_many(65, {"host", "\n"});
  EXPECT_EQ(header_error(bad_and_many), "The request has too many headers.");

  const std::string transport = "The request contains a transport-controlled header.";
  const struct {
    std::string name, value, error;
  } cases[] = {
      {"sec-" + std::string(125, 'a'), "v", "The request headers are too large."},
      {std::string(128, 'a'), "v", ""},
      {"x", std::string(16385, 'v'), "The request headers are too large."},
      {"x", std::string(16384, 'v'), ""},
      {"Host", "h", transport},
      {"CONTENT-LENGTH", "1", transport},
      {"Sec-Fetch-Mode", "cors", transport},
      {"Proxy-Authorization", "x", transport},
      {"sec", "x", ""},
      {"x-sec-token", "x", ""},
      {"host ", "h", "A request header name is invalid."},
      {"", "v", "A request header name is invalid."},
      {"a:b", "v", "A request header name is invalid."},
      {"X-Tab", "a\tb", ""},
      {"X-Utf8", "caf\xc3\xa9", ""},
      {"X-Empty", "", ""},
      {"X-Lf", "a\nb", "A request header value is invalid."},
      {"X-Del", "a\x7f", "A request header value is invalid."},
      {"X-Nul", std::string("a\0b", 3), "A request header value is invalid."},
  };
  // Each case is a one-header list, so only that header's own rules apply.
  for (const auto& c : cases) EXPECT_EQ(header_error({{c.name, c.value}}), c.error) << c.name;

  // The running total counts names and values together.
  HeaderList big(5, {"x", std::string(16000, 'v')});
  // Each header here passes on its own (16000 is under 16384), so only the running total of 5 ×
  // 16001 bytes can refuse the list.
  EXPECT_EQ(header_error(big), "The request headers are too large.");

  // Names are lower-cased, and the order and duplicates are kept.
  auto kept = validate_headers({{"Accept", "a"}, {"X-Y", "b"}, {"accept", "c"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (HeaderList{{"accept", "a"}, {"x-y", "b"}, {"accept", "c"}}));
}

// Default ports: https 443, http and ws 80, ftp 21. An unknown scheme falls back to 443. mailto:
// has an empty host.
TEST(RemoteFetchRules, OriginTriple) {
  const auto o = [](const char* u) { return origin(*tovik::url::parse(u)); };
  EXPECT_EQ(o("https://Example.com/x"), (Origin{"https", "example.com", 443}));
  EXPECT_EQ(o("https://example.com:8443/"), (Origin{"https", "example.com", 8443}));
  EXPECT_EQ(o("http://a/"), (Origin{"http", "a", 80}));
  EXPECT_EQ(o("ws://a/"), (Origin{"ws", "a", 80}));
  EXPECT_EQ(o("ftp://a/"), (Origin{"ftp", "a", 21}));
  EXPECT_EQ(o("foo://a/"), (Origin{"foo", "a", 443}));
  EXPECT_EQ(o("mailto:x"), (Origin{"mailto", "", 443}));
}

// Every code from 0 to 999 is tried, and exactly 62 have a phrase. The phrase table supplies the
// spelling checked for 203, and 306 has no phrase.
TEST(RemoteFetchRules, ReasonPhrases) {
  int with_phrase = 0;
  for (int code = 0; code < 1000; ++code) with_phrase += reason_phrase(static_cast<std::uint16_t>(code)).empty() ? 0 : 1;
  EXPECT_EQ(with_phrase, 62);
  EXPECT_EQ(reason_phrase(203), "Non Authoritative Information");
  EXPECT_EQ(reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(reason_phrase(299), "");
  EXPECT_EQ(reason_phrase(306), "");
}

// Unknown keys are ignored and key names match case-sensitively, so "Method":5 is skipped. The
// array form takes exactly five elements, in field order.
TEST(RemoteFetchRules, RequestDecoding) {
  const std::string st = "struct RemoteFetchRequest";
  const struct {
    const char* json;
    std::string error;
  } cases[] = {
      {R"({"method":"GET","url":"https://a/"})", ""},
      {R"({"method":"GET","url":"https://a/","extra":[1,2],"Method":5})", ""},
      {R"({"url":"https://a/"})", "missing field `method`"},
      {R"({})", "missing field `method`"},
      {R"({"method":"GET"})", "missing field `url`"},
      {R"({"method":"GET","url":"https://a/","headers":null})", "invalid type: null, expected a sequence"},
      {R"({"method":"GET","url":"https://a/","headers":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"method":"GET","url":"https://a/","headers":[[]]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"method":"GET","url":"https://a/","headers":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"method":"GET","url":"https://a/","headers":[[1,"b","c"]]})", "invalid type: integer `1`, expected a string"},
      {R"({"method":"GET","url":"https://a/","headers":["ab"]})", "invalid type: string \"ab\", expected a tuple of size 2"},
      {R"({"method":"GET","url":"https://a/","headers":[["a",1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"method":"GET","url":"https://a/","body":[1,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"method":"GET","url":"https://a/","timeoutMs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"method":"GET","url":"https://a/","timeoutMs":-1})", "invalid value: integer `-1`, expected u64"},
      // Keys are visited in ascending byte order: "body" is reported before "method".
      {R"({"method":5,"url":"https://a/","body":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"(["GET","https://a/",[],null,null])", ""},
      {R"(["GET","https://a/"])", "invalid length 3, expected " + st + " with 5 elements"},
      {R"(["GET","https://a/",[]])", "invalid length 3, expected " + st + " with 5 elements"},
      {R"(["GET","https://a/",[],null])", "invalid length 4, expected " + st + " with 5 elements"},
      {R"(["GET"])", "invalid length 1, expected " + st + " with 5 elements"},
      {R"([])", "invalid length 0, expected " + st + " with 5 elements"},
      {R"(["GET","https://a/",[],null,null,1])", "invalid length 6, expected fewer elements in array"},
      {R"(["GET","https://a/",null,null,null])", "invalid type: null, expected a sequence"},
      {R"("GET")", "invalid type: string \"GET\", expected " + st},
  };
  // An empty string stands for success, so it is compared with the expected error in one step.
  for (const auto& c : cases) {
    auto r = decode_request(json::parse(c.json));
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.json;
  }
  // Duplicate header names survive decoding, and "u" is accepted, so the URL is not validated
  // here.
  auto full = decode_request(json::parse(R"({"method":"PUT","url":"u","headers":[["a","b"],["a","c"]],"body":[1,2],"timeoutMs":9})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->headers, (HeaderList{{"a", "b"}, {"a", "c"}}));
  EXPECT_EQ(full->body, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(full->timeout_ms, 9u);
  // A null body or timeout decodes as an absent value.
  auto bare = decode_request(json::parse(R"({"method":"GET","url":"u","body":null,"timeoutMs":null})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->body);
  EXPECT_FALSE(bare->timeout_ms);
}

// Fields are written in the order status, statusText, url, headers, body, and the body is written
// as an array of byte numbers.
TEST(RemoteFetchRules, ResponseEncodingAndTimeouts) {
  RemoteFetchResponse r{200, "OK", "https://a/", {{"a", "1"}, {"a", "2"}}, {}};
  EXPECT_EQ(encode_response(r).dump(),
            R"({"status":200,"statusText":"OK","url":"https://a/","headers":[["a","1"],["a","2"]],"body":[]})");
  r.body = {0, 255};
  EXPECT_EQ(encode_response(r)["body"].dump(), "[0,255]");
  // write_response() is the direct text writer and must match dump() of the JSON value exactly.
  EXPECT_EQ(write_response(r), encode_response(r).dump());

  // The direct writer and the JSON value agree on every byte value, escapes and empty lists.
  RemoteFetchResponse all{404, "Not Found", "https://a/?q=\"x\"", {{"x-q", "a\"b\\c\t"}, {"x-e", ""}}, {}};
  for (int b = 0; b < 256; ++b) all.body.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(write_response(all), encode_response(all).dump());
  EXPECT_EQ(write_response({299, "", "https://a/", {}, {}}), R"({"status":299,"statusText":"","url":"https://a/","headers":[],"body":[]})");

  // With no timeout the default is 60000 ms. Values are kept between 1000 and 300000 ms: 0 becomes
  // 1000, and 10000000 becomes 300000.
  EXPECT_EQ(hop_timeout(std::nullopt).count(), 60000);
  EXPECT_EQ(hop_timeout(0).count(), 1000);
  EXPECT_EQ(hop_timeout(5000).count(), 5000);
  EXPECT_EQ(hop_timeout(10000000).count(), 300000);
}

TEST(RemoteFetchCommand, DecodesThenRunsTheRules) {
  // Both the JSON-value path and the text path run on the same call, and their results or errors
  // must agree.
  const auto call = [](json payload) {
    tovik::wire::Call c{"remote_fetch", std::move(payload), {}};
    auto r = remote_fetch_command(c);
    auto text = remote_fetch_command_json(c);
    EXPECT_EQ(r ? r->dump() : r.error(), text ? *text : text.error());
    return r ? r->dump() : r.error();
  };
  // Decoding errors carry the command and argument prefix, while rule errors from the engine come
  // back bare.
  EXPECT_EQ(call(json::object()), "invalid args `request` for command `remote_fetch`: command remote_fetch missing required key request");
  EXPECT_EQ(call({{"request", "x"}}), "invalid args `request` for command `remote_fetch`: invalid type: string \"x\", expected struct RemoteFetchRequest");
  EXPECT_EQ(call({{"request", {{"url", "https://a/"}}}}), "invalid args `request` for command `remote_fetch`: missing field `method`");
  // The production engine: the real rules, no network reached for these.
  EXPECT_EQ(call({{"request", {{"method", "GET"}, {"url", "http://example.com/"}}}, {"other", 1}}),
            "Native remote requests require https.");
  EXPECT_EQ(call({{"request", {{"method", "GET"}, {"url", "https://0x7f000001/"}}}}),
            "The remote address does not resolve to public network space.");
  EXPECT_EQ(call({{"request", {{"method", "get"}, {"url", "https://example.com/"}}}}), "The request method is not allowed.");
  EXPECT_EQ(call({{"request", {{"method", "GET"}, {"url", "https://localhost/"}}}}),
            "The remote address does not resolve to public network space.");
}

}  // namespace
