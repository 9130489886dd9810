// The site snapshot fetch against a local HTTP server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixtures/http/test_server.hpp"
#include "platform/core/base64.hpp"
#include "site_fetch/commands.hpp"
#include "site_fetch/site_fetch.hpp"

namespace {

using namespace tovik::site_fetch;
using nlohmann::json;
using tovik::remote_fetch::IpAddress;
using tovik::test_support::TestServer;

// Parsed once and used as the only address counted as public by one of the fetchers below.
const IpAddress kLoopback = *IpAddress::parse("127.0.0.1");

// An empty string means the address was accepted.
std::string entry_error(std::string_view s) {
  auto r = parse_entry_url(s);
  return r ? "" : r.error();
}

TEST(SiteFetchRules, EntryAddressAndTimeouts) {
  // Surrounding white space is trimmed before any check.
  EXPECT_EQ(entry_error("  https://example.com/  "), "");
  EXPECT_EQ(entry_error(" \t "), "No address to read.");
  const std::string head = "https://example.com/";
  // The 2048-byte limit applies after trimming. Padding the address to exactly 2048 bytes passes
  // despite the spaces, and 2049 bytes is refused.
  EXPECT_EQ(entry_error(" " + head + std::string(2048 - head.size(), 'a') + " "), "");
  EXPECT_EQ(entry_error(head + std::string(2049 - head.size(), 'a')), "That address is too long to read.");
  EXPECT_EQ(entry_error("example.com"), "That is not an address this can read.");
  EXPECT_EQ(entry_error("ftp://example.com/"), "Only http and https addresses can be read.");
  EXPECT_EQ(entry_error("https://user@example.com/"), "That address carries a username and password. Take them out and try again.");
  EXPECT_EQ(entry_error("https://:pw@example.com/"), "That address carries a username and password. Take them out and try again.");

  // With no value, the timeout is 15000 ms. Given values are clamped to 1000–60000 ms, so 0 and
  // 500 become 1000 and 90000 becomes 60000.
  EXPECT_EQ(request_timeout(std::nullopt).count(), 15000);
  EXPECT_EQ(request_timeout(0).count(), 1000);
  EXPECT_EQ(request_timeout(500).count(), 1000);
  EXPECT_EQ(request_timeout(90000).count(), 60000);
}

TEST(SiteFetchRules, SameParty) {
  const struct {
    const char* from;
    const char* to;
    bool same;
  } cases[] = {
      {"https://example.com/", "https://www.example.com/x", true},
      {"https://WWW.example.com/", "https://example.com/", true},
      {"http://example.com/", "https://example.com/", true},
      {"https://example.com/", "http://example.com/", false},
      {"http://example.com:8080/", "https://example.com:8080/", true},
      {"http://example.com/", "https://example.com:8443/", false},
      {"http://example.com:80/", "https://example.com/", true},
      {"https://example.com/", "https://example.com:8443/", false},
      {"https://a.example.com/", "https://example.com/", false},
      {"https://www.www.example.com/", "https://example.com/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_party(*tovik::url::parse(c.from), *tovik::url::parse(c.to)), c.same) << c.from << " -> " << c.to;
}

// The local server records each request. paths() lists the requested paths in order.
class SiteFetch : public ::testing::Test {
 protected:
  TestServer server{false};
  std::string at(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r["path"]);
    return out;
  }
  // Production rules: the page on 127.0.0.1 is private, so its sub-resources are not restricted.
  const Fetcher& fetcher = Fetcher::production();
};

TEST_F(SiteFetch, SnapshotOfAPageWithItsStylesheetsAndImages) {
  // The byte \xe9 is not valid UTF-8, so the page text must come back with it replaced by U+FFFD.
  const std::string page =
      "<html><head>"
      "<link rel=stylesheet href=/a.css><link rel=stylesheet href=/big.css><link rel=stylesheet href=/small.css>"
      "<link rel=stylesheet href=/gone.css>"
      "<link rel=icon href=/icon.png><meta property=og:image content=/og><link rel=apple-touch-icon href=/plain>"
      "<link rel=icon href=/missing.png></head><body>caf\xe9</body></html>";
  server.routes({
      {"/", {{"status", 302}, {"headers", {{"Location", "/page"}}}}},
      {"/page", {{"body_b64", tovik::base64::encode(page)}, {"headers", {{"Content-Type", "text/html"}}}}},
      {"/a.css", {{"body", "a{}"}}},
      {"/big.css", {{"body", std::string(1024, 'b')}, {"repeat", 3 * 1024}}},
      {"/small.css", {{"body", std::string(1024, 's')}, {"repeat", 100}}},
      {"/icon.png", {{"body", "PNG"}, {"headers", {{"Content-Type", " Image/PNG ; q=1"}}}}},
      {"/og", {{"body", "<html>error</html>"}, {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}}},
      {"/plain", {{"body", "raw"}}},
  });
  // The 302 from "/" is followed, so final_url is /page.
  auto r = fetcher.fetch(at("/"), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->final_url, at("/page"));
  EXPECT_NE(r->html.find("caf\xef\xbf\xbd</body>"), std::string::npos);
  // Only a.css and the 100 KiB small.css are kept. The 3 MiB big.css is left out, and gone.css has
  // no route.
  ASSERT_EQ(r->css_texts.size(), 2u);
  EXPECT_EQ(r->css_texts[0], "a{}");
  EXPECT_EQ(r->css_texts[1].size(), 100u * 1024);
  // The og:image and the touch icon come before the plain icon, in document order, and
  // /missing.png has no route. Content types are lower-cased, trimmed and stripped of parameters.
  // A missing one gives an empty mime, and an HTML body is still kept as an image.
  ASSERT_EQ(r->assets.size(), 3u);
  EXPECT_EQ(r->assets[0].url, at("/og"));
  EXPECT_EQ(r->assets[0].mime, "text/html");
  EXPECT_EQ(r->assets[1].url, at("/plain"));
  EXPECT_EQ(r->assets[1].mime, "");
  EXPECT_EQ(r->assets[1].data, tovik::base64::encode(std::string("raw")));
  EXPECT_EQ(r->assets[2].url, at("/icon.png"));
  EXPECT_EQ(r->assets[2].mime, "image/png");

  const auto encoded = encode_result(*r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : encoded.items()) keys.push_back(k);
  // The encoded object keeps this key order rather than sorting its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"html", "cssTexts", "assets", "finalUrl"}));
  EXPECT_EQ(encoded["assets"][0].dump(), R"({"url":")" + at("/og") + R"(","mime":"text/html","data":")" +
                                             tovik::base64::encode(std::string("<html>error</html>")) + "\"}");
}

TEST_F(SiteFetch, StylesheetCountAndByteBudget) {
  std::string page;
  for (int i = 0; i < 25; ++i) page += "<link rel=stylesheet href=/s" + std::to_string(i) + ".css>";
  json routes = {{"/", {{"body", page}}}};
  for (int i = 0; i < 25; ++i) routes["/s" + std::to_string(i) + ".css"] = {{"body", "x"}};
  server.routes(routes);
  auto r = fetcher.fetch(at("/"), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // Only the first 20 of the 25 stylesheets are requested, so the server sees 21 requests with the
  // page.
  EXPECT_EQ(r->css_texts.size(), 20u);
  EXPECT_EQ(paths().size(), 21u);

  // Removing the request log resets paths() for the second half.
  std::filesystem::remove(server.dir() / "requests.jsonl");
  server.routes({{"/", {{"body", "<link rel=stylesheet href=/1.css><link rel=stylesheet href=/2.css><link rel=stylesheet href=/3.css>"}}},
                 {"/1.css", {{"body", std::string(1024, 'a')}, {"repeat", 2048}}},
                 {"/2.css", {{"body", std::string(1024, 'b')}, {"repeat", 2048}}},
                 {"/3.css", {{"body", "c"}}}});
  r = fetcher.fetch(at("/"), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->css_texts.size(), 2u);
  // The two 2 MiB sheets use up the stylesheet byte budget, so /3.css is never requested.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/", "/1.css", "/2.css"}));
}

TEST_F(SiteFetch, PageFailures) {
  json routes = {
      {"/404", {{"status", 404}, {"body", "no"}}},
      {"/304", {{"status", 304}}},
      {"/offsite", {{"status", 301}, {"headers", {{"Location", "http://other.test/"}}}}},
      {"/mailto", {{"status", 301}, {"headers", {{"Location", "mailto:a@b"}}}}},
      {"/bad", {{"status", 301}, {"headers", {{"Location", "http://[::1/"}}}}},
      {"/declared", {{"declared_length", kPageCap + 1}, {"body", "x"}}},
      {"/exact", {{"body", std::string(1024, 'x')}, {"repeat", 8192}}},
  };
  // The chain /r0 through /r6 makes /r0 six redirects from the body and /r1 five. The expectations
  // below put the limit between those two.
  for (int i = 0; i < 6; ++i) routes["/r" + std::to_string(i)] = {{"status", 302}, {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}};
  routes["/r6"] = {{"body", "done"}};
  server.routes(routes);
  const auto error = [&](const std::string& path) {
    auto r = fetcher.fetch(at(path), 5000);
    return r ? "" : r.error();
  };
  EXPECT_EQ(error("/404"), "127.0.0.1 answered HTTP 404.");
  EXPECT_EQ(error("/304"), "The site redirected without saying where.");
  EXPECT_EQ(error("/offsite"), "The site redirected to other.test, which is not 127.0.0.1. Nothing was read.");
  EXPECT_EQ(error("/mailto"), "The site redirected outside http and https.");
  EXPECT_EQ(error("/bad"), "The site redirected to an address this cannot read.");
  // The declared length is refused before any body is read, even though the actual body is one
  // byte.
  EXPECT_EQ(error("/declared"), "That response is larger than this will read.");
  EXPECT_EQ(error("/r0"), "The site redirected too many times.");
  EXPECT_EQ(error("/r1"), "");
  // A body of 8192 × 1024 bytes is read in full and its size equals kPageCap.
  auto exact = fetcher.fetch(at("/exact"), 10000);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->html.size(), kPageCap);

  // Nothing listens on a port that was just closed.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000001);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  auto refused = fetcher.fetch("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", 2000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Could not reach 127.0.0.1: ", 0), 0u) << refused.error();
}

TEST_F(SiteFetch, SubresourcesStopAtTheDeadline) {
  std::string page;
  json routes;
  for (int i = 0; i < 5; ++i) {
    page += "<link rel=stylesheet href=/slow" + std::to_string(i) + ".css>";
    // Each stylesheet takes 0.8 s. Fetched against the deadline, at least one fits and not all
    // five do.
    routes["/slow" + std::to_string(i) + ".css"] = {{"body", "x"}, {"delay", 0.8}};
  }
  routes["/"] = {{"body", page}};
  server.routes(routes);
  auto r = fetcher.fetch(at("/"), 1000);  // deadline: two seconds after the start
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(r->css_texts.size(), 1u);
  EXPECT_LT(r->css_texts.size(), 5u);
}

TEST_F(SiteFetch, APublicPageCannotReachPrivateAddresses) {
  TestServer inner(false, "127.0.0.2");
  inner.routes({{"/x.css", {{"body", "private"}}}});
  const std::string private_sheet = "http://127.0.0.2:" + std::to_string(inner.port()) + "/x.css";
  // One link points straight at the private sheet. /hop.css reaches the same sheet through a
  // redirect, so both routes to a private address are exercised.
  server.routes({{"/", {{"body", "<link rel=stylesheet href=" + private_sheet + "><link rel=stylesheet href=/hop.css>"}}},
                 {"/hop.css", {{"status", 302}, {"headers", {{"Location", private_sheet}}}}}});

  // 127.0.0.1 counts as public here: its page must not lead the fetch to 127.0.0.2.
  const Fetcher public_loopback([](const IpAddress& ip) { return ip == kLoopback; });
  auto r = public_loopback.fetch(at("/"), 5000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->css_texts.empty());
  // Neither the direct link nor the redirect reached the private server.
  EXPECT_TRUE(inner.requests().empty());

  // A page on a private address keeps the plain rules.
  const Fetcher nothing_public([](const IpAddress&) { return false; });
  r = nothing_public.fetch(at("/"), 5000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->css_texts, (std::vector<std::string>{"private", "private"}));
}

// Argument errors name the key and the command. Unknown keys are ignored, a null timeoutMs counts
// as absent, and the result is compact JSON.
TEST_F(SiteFetch, CommandAdapter) {
  server.routes({{"/", {{"body", "<p>hi</p>"}}}});
  const auto call = [](json payload) {
    tovik::wire::Call c{"site_fetch", std::move(payload), {}};
    auto r = site_fetch_command(c);
    return r ? r->dump() : r.error();
  };
  EXPECT_EQ(call(json::object()), "invalid args `url` for command `site_fetch`: command site_fetch missing required key url");
  EXPECT_EQ(call({{"url", 5}}), "invalid args `url` for command `site_fetch`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(call({{"url", at("/")}, {"timeoutMs", "x"}}),
            "invalid args `timeoutMs` for command `site_fetch`: invalid type: string \"x\", expected u64");
  EXPECT_EQ(call({{"url", " "}}), "No address to read.");
  EXPECT_EQ(call({{"url", at("/")}, {"timeoutMs", nullptr}, {"extra", true}}),
            R"({"html":"<p>hi</p>","cssTexts":[],"assets":[],"finalUrl":")" + at("/") + "\"}");
}

}  // namespace
