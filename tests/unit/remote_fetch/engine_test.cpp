// The fetch engine against a local HTTPS server whose CA is made at test time. The resolver is a
// fake, and the address policy admits 127.0.0.1 alone; a listener on 127.0.0.2 (refused by the
// policy) proves that no connection ever goes there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "fixtures/http/test_server.hpp"
#include "remote_fetch/remote_fetch.hpp"

namespace {

using namespace tovik::remote_fetch;
using nlohmann::json;
using tovik::test_support::TestServer;

// A listening socket on 127.0.0.2 that nobody should ever reach.
class Trap {
 public:
  // The socket is non-blocking so that reached() can poll with accept() and return at once. The
  // zeroed address leaves sin_port at 0, so bind() takes a free port and getsockname() reads it
  // back.
  Trap() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000002);
    // A failed bind or listen is recorded as a test failure, but construction goes on, so the
    // fixture and its TearDown check still run.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) ADD_FAILURE() << "trap";
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Trap() { close(fd_); }
  std::uint16_t port() const { return port_; }
  // On the non-blocking socket, accept() fails at once when nothing is queued, so any connection
  // attempt that reached the listen backlog reads as true. Each call takes at most one queued
  // connection off the queue and closes it.
  bool reached() const {
    const int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }

 private:
  // Stays -1 until the constructor's socket() call, so the destructor closes whatever that call
  // returned.
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Both results are dereferenced unchecked; every test in this file compares against these two
// values.
const IpAddress kLoopback = *IpAddress::parse("127.0.0.1");
const IpAddress kTrap = *IpAddress::parse("127.0.0.2");

// Members are built in declaration order. server, mu, answers and lookups come before engine
// because engine's initializer calls server.ca_file() and engine_resolver(), and the resolver
// captures this.
class RemoteFetchEngine : public ::testing::Test {
 protected:
  TestServer server{true};
  Trap trap;
  std::mutex mu;
  std::map<std::string, std::vector<std::vector<IpAddress>>> answers;  // per name, one answer per lookup
  // Counted on every resolver call, including calls for names with no entry in answers, so tests
  // can assert how many lookups happened or that none did.
  std::map<std::string, int> lookups;

  // The port argument is ignored. The lock guards the maps because the resolver can be called from
  // the engine rather than the test thread.
  Resolver engine_resolver() {
    return [this](const std::string& host, std::uint16_t) -> tovik::Result<std::vector<IpAddress>> {
      std::lock_guard lock(mu);
      // Post-increment, so the first lookup of a name reads index 0.
      const int n = lookups[host]++;
      auto it = answers.find(host);
      if (it == answers.end()) return tovik::err("unknown name");
      const auto& list = it->second;
      return list[std::min<std::size_t>(n, list.size() - 1)];
    };
  }
  Engine engine{engine_resolver(), [](const IpAddress& ip) { return ip == kLoopback; }, server.ca_file()};

  // Runs after every member is built and before each test body. Tests that need other answers
  // overwrite these entries or add names in their own body.
  void SetUp() override {
    answers["test.example"] = {{kLoopback}};
    answers["other.example"] = {{kLoopback}};
  }
  // Any host name gets the test server's port. The fake resolver, not DNS, decides that the name
  // leads to 127.0.0.1.
  std::string at(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(server.port()) + path;
  }
  tovik::Result<RemoteFetchResponse> fetch(std::string method, std::string url, HeaderList headers = {},
                                           std::optional<std::vector<std::uint8_t>> body = std::nullopt,
                                           std::optional<std::uint64_t> timeout = std::nullopt) {
    // The braced request lists its fields in the order method, url, headers, body, timeout.
    return engine.fetch({std::move(method), std::move(url), std::move(headers), std::move(body), timeout});
  }
  // Reads the server's logged request, whose headers are [name, value] pairs. The first exact
  // match wins, so callers pass lower-case names.
  static std::optional<std::string> header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"])
      if (h[0] == name) return h[1].get<std::string>();
    return std::nullopt;
  }
  void TearDown() override { EXPECT_FALSE(trap.reached()); }
};

TEST_F(RemoteFetchEngine, GetWithTheUserAgentAndTheAnswerRecord) {
  // The non-ASCII UTF-8 header value must be carried as is. No User-Agent is given, so the default
  // from user_agent() is expected.
  auto r = fetch("GET", at("test.example", "/echo?x=1"), {{"X-Custom", "caf\xc3\xa9"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_text, "OK");
  EXPECT_EQ(r->url, at("test.example", "/echo?x=1"));
  const auto seen = json::parse(std::string(r->body.begin(), r->body.end()));
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(header(seen, "user-agent"), user_agent());
  EXPECT_EQ(header(seen, "x-custom"), "caf\xc3\xa9");
  EXPECT_EQ(seen["body_len"], 0);

  // A caller's own User-Agent replaces the default instead of being added beside it.
  auto own = fetch("GET", at("test.example", "/echo"), {{"User-Agent", "page/2"}});
  ASSERT_TRUE(own);
  EXPECT_EQ(header(json::parse(std::string(own->body.begin(), own->body.end())), "user-agent"), "page/2");

  auto head = fetch("HEAD", at("test.example", "/echo"));
  ASSERT_TRUE(head) << head.error();
  EXPECT_TRUE(head->body.empty());
}

// GET and HEAD bodies are forwarded too. Only a caller-given Content-Type appears, and an empty or
// absent body is sent with no content-length header.
TEST_F(RemoteFetchEngine, BodiesGoAsSentWithOnlyThePagesContentType) {
  const struct {
    const char* method;
    std::optional<std::vector<std::uint8_t>> body;
    HeaderList headers;
    std::size_t body_len;
    std::optional<std::string> content_type;
  } cases[] = {
      {"POST", std::vector<std::uint8_t>{'{', '}', 0, 0xFF}, {}, 4, std::nullopt},
      {"PUT", std::vector<std::uint8_t>{'a'}, {{"Content-Type", "application/json"}}, 1, "application/json"},
      {"PATCH", std::vector<std::uint8_t>{}, {}, 0, std::nullopt},
      {"DELETE", std::nullopt, {}, 0, std::nullopt},
      {"GET", std::vector<std::uint8_t>{'q'}, {}, 1, std::nullopt},
      {"HEAD", std::vector<std::uint8_t>{'h', 'i'}, {}, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the server's request log so that requests() returns only this case's request.
    std::filesystem::remove(server.dir() / "requests.jsonl");
    auto r = fetch(c.method, at("test.example", "/echo"), c.headers, c.body);
    ASSERT_TRUE(r) << c.method << " " << r.error();
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 1u) << c.method;
    EXPECT_EQ(log[0]["method"], c.method);
    EXPECT_EQ(log[0]["body_len"], c.body_len) << c.method;
    EXPECT_EQ(header(log[0], "content-type"), c.content_type) << c.method;
    if (c.body_len == 0) {
      EXPECT_FALSE(header(log[0], "content-length").has_value()) << c.method;
    }
  }
}

// One disallowed address in an answer fails the whole name, and an empty answer fails the same
// way. A name with no entry gets the separate "could not be resolved" error.
TEST_F(RemoteFetchEngine, ResolutionIsVettedBeforeAnyConnection) {
  answers["mixed.example"] = {{kLoopback, kTrap}};
  answers["private.example"] = {{kTrap}};
  answers["empty.example"] = {{}};
  EXPECT_EQ(fetch("GET", at("mixed.example", "/echo")).error(), "The remote address does not resolve to public network space.");
  EXPECT_EQ(fetch("GET", at("private.example", "/echo")).error(), "The remote address does not resolve to public network space.");
  EXPECT_EQ(fetch("GET", at("empty.example", "/echo")).error(), "The remote address does not resolve to public network space.");
  EXPECT_EQ(fetch("GET", at("nowhere.example", "/echo")).error(), "The remote name could not be resolved.");
  // IP literals are vetted by the engine's policy too, an IPv6 one unwrapped from its brackets;
  // none of these is looked up or dialled.
  EXPECT_EQ(fetch("GET", "https://[2606:4700::1111]/").error(), "The remote address does not resolve to public network space.");
  EXPECT_EQ(fetch("GET", "https://8.8.8.8/").error(), "The remote address does not resolve to public network space.");
  // Neither the bracketed nor the bare form of a literal reached the resolver.
  EXPECT_EQ(lookups.count("[2606:4700::1111]") + lookups.count("2606:4700::1111") + lookups.count("8.8.8.8"), 0u);
  // No request reached the server, so every refusal happened before any connection.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RemoteFetchEngine, BodyOverTheCapIsRefusedBeforeAnyLookup) {
  auto r = fetch("POST", at("test.example", "/echo"), {}, std::vector<std::uint8_t>(kMaxBody + 1, 'x'));
  EXPECT_EQ(r.error(), "The request body is larger than Tovik will send.");
  // No lookup happened, so the size check runs before resolution.
  EXPECT_TRUE(lookups.empty());
}

TEST_F(RemoteFetchEngine, ARebindingResolverIsNeverDialledOnItsSecondAnswer) {
  answers["test.example"] = {{kLoopback}, {kTrap}};
  server.routes({{"/hop", {{"status", 302}, {"headers", {{"Location", "/echo"}}}}}});
  auto r = fetch("GET", at("test.example", "/hop"));
  EXPECT_EQ(r.error(), "The remote address does not resolve to public network space.");
  EXPECT_EQ(lookups["test.example"], 2);
  EXPECT_EQ(server.requests().size(), 1u);
}

// The expected rules: 301 or 302 turns POST into GET, 303 turns any method into GET, and 302 keeps
// PUT. 307 and 308 keep both the method and the body. Content-Type goes exactly when the body
// goes.
TEST_F(RemoteFetchEngine, RedirectMethodRules) {
  const struct {
    int status;
    const char* method;
    const char* next_method;
    bool keeps_body;
  } cases[] = {
      {303, "PUT", "GET", false}, {302, "POST", "GET", false}, {301, "POST", "GET", false},
      {302, "PUT", "PUT", true},  {307, "POST", "POST", true}, {308, "POST", "POST", true},
      {303, "GET", "GET", false},
  };
  for (const auto& c : cases) {
    // Clears the log so that entry 1 is the redirected request of this case.
    std::filesystem::remove(server.dir() / "requests.jsonl");
    server.routes({{"/r", {{"status", c.status}, {"headers", {{"Location", "/echo"}}}}}});
    auto r = fetch(c.method, at("test.example", "/r"), {{"Content-Type", "text/plain"}}, std::vector<std::uint8_t>{'a', 'b', 'c'});
    ASSERT_TRUE(r) << c.status << " " << r.error();
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["method"], c.next_method) << c.status << " " << c.method;
    EXPECT_EQ(log[1]["body_len"], c.keeps_body ? 3 : 0) << c.status << " " << c.method;
    EXPECT_EQ(header(log[1], "content-type").has_value(), c.keeps_body)
        << c.status << " " << c.method;
  }
}

// The chain goes test.example, test.example, other.example, test.example. Authorization and Cookie
// survive only the same-origin first hop; once dropped, they stay gone on the return, while X-Keep
// reaches all four requests.
TEST_F(RemoteFetchEngine, CredentialsDroppedAfterACrossOriginHopAndNotRestored) {
  const auto back = at("test.example", "/echo");
  server.routes({{"/same", {{"status", 302}, {"headers", {{"Location", "/to-other"}}}}},
                 {"/to-other", {{"status", 302}, {"headers", {{"Location", at("other.example", "/back")}}}}},
                 {"/back", {{"status", 307}, {"headers", {{"Location", back}}}}}});
  auto r = fetch("GET", at("test.example", "/same"), {{"Authorization", "Bearer t"}, {"Cookie", "a=b"}, {"X-Keep", "1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, back);
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 4u);
  const bool expect_auth[] = {true, true, false, false};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(header(log[i], "authorization").has_value(), expect_auth[i]) << i;
    EXPECT_EQ(header(log[i], "cookie").has_value(), expect_auth[i]) << i;
    EXPECT_EQ(header(log[i], "x-keep"), "1");
  }
}

// /c1 through /c6 takes five redirects and succeeds, while /c0 needs six and fails, so five
// redirects are allowed. /c6 ends the chain with a 200.
TEST_F(RemoteFetchEngine, RedirectLimitsAndDestinations) {
  json routes;
  for (int i = 0; i < 6; ++i) routes["/c" + std::to_string(i)] = {{"status", 301}, {"headers", {{"Location", "/c" + std::to_string(i + 1)}}}};
  routes["/c6"] = {{"status", 200}, {"body", "end"}};
  // A 3xx status with no Location counts as a redirect without a destination.
  routes["/no-location"] = {{"status", 304}};
  // A Location holding non-ASCII bytes is refused like a missing one, which is a different error
  // from an unparsable URL.
  routes["/bad-location"] = {{"status", 302}, {"headers", {{"Location", "/caf\xc3\xa9"}}}};
  routes["/unparsable"] = {{"status", 302}, {"headers", {{"Location", "https://[::1/"}}}};
  routes["/to-http"] = {{"status", 302}, {"headers", {{"Location", "http://test.example/"}}}};
  // The target is an IP literal outside the policy, so it is refused before any dial.
  routes["/to-private"] = {{"status", 302}, {"headers", {{"Location", "https://10.0.0.1/"}}}};
  server.routes(routes);

  auto five = fetch("GET", at("test.example", "/c1"));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(std::string(five->body.begin(), five->body.end()), "end");
  EXPECT_EQ(five->url, at("test.example", "/c6"));
  EXPECT_EQ(fetch("GET", at("test.example", "/c0")).error(), "The remote service redirected too many times.");
  EXPECT_EQ(fetch("GET", at("test.example", "/no-location")).error(), "The remote service redirected without a valid destination.");
  EXPECT_EQ(fetch("GET", at("test.example", "/bad-location")).error(), "The remote service redirected without a valid destination.");
  EXPECT_EQ(fetch("GET", at("test.example", "/unparsable")).error(), "The remote service redirected to an invalid destination.");
  EXPECT_EQ(fetch("GET", at("test.example", "/to-http")).error(), "Native remote requests require https.");
  EXPECT_EQ(fetch("GET", at("test.example", "/to-private")).error(), "The remote address does not resolve to public network space.");
}

// Each status text comes from the phrase table, and 299 has none. Header names come back
// lower-cased, and both Set-Cookie values are kept.
TEST_F(RemoteFetchEngine, FinalResponsesAndHeaderFilter) {
  server.routes({{"/missing", {{"status", 404}, {"body", "nope"}}},
                 {"/odd", {{"status", 299}}},
                 {"/headers", {{"status", 200}, {"headers", json::array({json::array({"Set-Cookie", "a=1"}), json::array({"X-Bin", "caf\xc3\xa9"}),
                                                              json::array({"X-Ok", "yes"}), json::array({"Set-Cookie", "b=2"})})}}}});
  auto missing = fetch("GET", at("test.example", "/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->status_text, "Not Found");
  EXPECT_EQ(std::string(missing->body.begin(), missing->body.end()), "nope");
  auto odd = fetch("GET", at("test.example", "/odd"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status_text, "");

  auto h = fetch("GET", at("test.example", "/headers"));
  ASSERT_TRUE(h);
  HeaderList interesting;
  for (const auto& [n, v] : h->headers)
    if (n == "set-cookie" || n.rfind("x-", 0) == 0) interesting.emplace_back(n, v);
  // The expected list places both set-cookie entries before x-ok, although the server sent x-ok
  // between them. X-Bin, whose value has non-ASCII bytes, must be absent.
  EXPECT_EQ(interesting, (HeaderList{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-ok", "yes"}}));
}

TEST_F(RemoteFetchEngine, BodyCapsAndTimeouts) {
  server.routes({{"/declared", {{"status", 200}, {"declared_length", kMaxBody + 1}, {"body", "x"}}},
                 {"/streamed", {{"status", 200}, {"chunked", true}, {"body", std::string(1 << 20, 'x')}, {"repeat", 3}}},
                 {"/streamed-exact", {{"status", 200}, {"chunked", true}, {"body", std::string(1 << 20, 'x')}, {"repeat", 2}}},
                 {"/slow-head", {{"status", 200}, {"delay", 3}, {"body", "late"}}},
                 {"/slow-body", {{"status", 200}, {"declared_length", 10}, {"body", "part"}, {"body_delay", 3}}}});
  // A declared length over kMaxBody is refused even though the body actually sent is one byte.
  EXPECT_EQ(fetch("GET", at("test.example", "/declared")).error(), "The remote response is larger than Tovik will read.");
  // Without a declared length the cap is met chunk by chunk (a 2 MiB cap stands in for 256 MiB).
  const Engine small_cap(engine_resolver(), [](const IpAddress& ip) { return ip == kLoopback; }, server.ca_file(), 2 << 20);
  // Three 1 MiB chunks pass a 2 MiB cap, so the read stops partway through the stream.
  EXPECT_EQ(small_cap.fetch({"GET", at("test.example", "/streamed"), {}, {}, {}}).error(),
            "The remote response is larger than Tovik will read.");
  auto exact = small_cap.fetch({"GET", at("test.example", "/streamed-exact"), {}, {}, {}});
  ASSERT_TRUE(exact) << exact.error();
  // Exactly 2 MiB is read in full, so the cap is inclusive.
  EXPECT_EQ(exact->body.size(), 2u << 20);
  // A timeout of 0 is raised to the 1000 ms minimum (see hop_timeout in rules_test). That is
  // shorter than the route's head delay, so the service reads as not reached.
  EXPECT_EQ(fetch("GET", at("test.example", "/slow-head"), {}, std::nullopt, 0).error(), "The remote service could not be reached.");
  // Ten bytes are declared but only four arrive before the delay, so the body read fails after the
  // head was accepted.
  EXPECT_EQ(fetch("GET", at("test.example", "/slow-body"), {}, std::nullopt, 1000).error(), "The remote response ended unexpectedly.");
}

// All five proxy variables point at the trap. The fetch must succeed directly, and TearDown then
// confirms that the trap saw no connection.
TEST_F(RemoteFetchEngine, ProxyEnvironmentIsIgnored) {
  const std::string proxy = "http://127.0.0.2:" + std::to_string(trap.port());
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) setenv(var, proxy.c_str(), 1);
  auto r = fetch("GET", at("test.example", "/echo"));
  // The variables are unset before any assertion, so a failed ASSERT cannot leave them set for
  // later tests.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(var);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
}

TEST_F(RemoteFetchEngine, TheSocketCheckRefusesAddressesOffTheVettedList) {
  // Even when curl is told (here: wrongly) that the name lives at 127.0.0.2, the socket check stops it.
  tovik::http::Request req;
  req.url = "https://test.example:" + std::to_string(trap.port()) + "/";
  req.pin = tovik::http::Pin{"test.example", trap.port(), {kTrap}};
  req.allow = [](const IpAddress& ip) { return ip == kLoopback; };
  req.timeout = std::chrono::milliseconds(2000);
  auto out = tovik::http::perform(req, [](const tovik::http::Head&) { return tovik::http::Verdict::Continue; },
                                  [](std::string_view) { return true; });
  EXPECT_EQ(out.kind, tovik::http::Outcome::Kind::NotReached);
}

}  // namespace
