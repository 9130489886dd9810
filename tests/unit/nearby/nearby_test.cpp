// Nearby state, the advert, the peer table and invite exchanges. The mDNS daemon is a recording
// stand-in here (the real one is exercised across network namespaces by the integration test);
// invites travel over real loopback TCP between two state objects.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "nearby/commands.hpp"
#include "nearby/invite_wire.hpp"
#include "nearby/nearby.hpp"
#include "unit/native_transport/helpers.hpp"

using namespace tovik;
using namespace tovik::nearby;
using namespace std::chrono_literals;
using native_transport::test_support::closed_at_once;
using native_transport::test_support::eventually;

namespace {

// FakeDaemon records every call under one mutex, so the test thread can read what Nearby and its
// browse thread asked for. When fail_register is set, register_service returns that text as an
// error and records nothing.
struct FakeDaemon : mdns::Daemon {
  std::mutex mu;
  std::vector<mdns::ServiceRecord> registered;
  std::vector<std::string> unregistered;
  int browses = 0;
  std::vector<std::string> stopped;
  // Holds the channel from the latest browse call. Tests push Resolved and Removed events into it
  // to drive the browse thread.
  std::shared_ptr<mdns::EventChannel> channel;
  std::optional<std::string> fail_register;

  Status register_service(const mdns::ServiceRecord& info) override {
    std::lock_guard l(mu);
    if (fail_register) return err(*fail_register);
    registered.push_back(info);
    return {};
  }
  void unregister(const std::string& fullname) override {
    std::lock_guard l(mu);
    unregistered.push_back(fullname);
  }
  Result<std::shared_ptr<mdns::EventChannel>> browse(const std::string&) override {
    std::lock_guard l(mu);
    ++browses;
    // Each browse replaces the channel, and stop_browse closes whichever one is current, so events
    // always go through the newest channel.
    channel = std::make_shared<mdns::EventChannel>();
    return channel;
  }
  void stop_browse(const std::string& type) override {
    std::lock_guard l(mu);
    stopped.push_back(type);
    if (channel) channel->close();
  }
};

// A state object with a fake daemon; never destroyed, since listener threads keep using it.
struct Device {
  // The factory below hands out this same daemon on every call, so daemons_made counts requests
  // from Nearby, not distinct daemons.
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  int daemons_made = 0;
  std::optional<std::string> daemon_error;
  // Read on each call of the second callback. Tests assign an error here to see how the advert
  // reports an unknown transport port.
  Result<std::uint16_t> transport = std::uint16_t(4242);
  Nearby* nearby;

  Device() {
    // Nearby is heap-allocated and never deleted. Both callbacks capture this, so they read
    // daemon_error and transport at call time rather than at construction.
    nearby = new Nearby(
        [this]() -> Result<std::shared_ptr<mdns::Daemon>> {
          if (daemon_error) return err(*daemon_error);
          ++daemons_made;
          return std::shared_ptr<mdns::Daemon>(daemon);
        },
        [this]() { return transport; });
    kept().push_back(nearby);  // reachable for the process's life, as the threads need it
  }
  Nearby& operator*() { return *nearby; }
  // The vector itself is allocated and never freed, so it is not destroyed during static teardown
  // while listener threads may still run.
  static std::vector<Nearby*>& kept() {
    static auto* all = new std::vector<Nearby*>;
    return *all;
  }
};

mdns::Resolved record(const std::string& instance, std::vector<std::pair<std::string, std::optional<std::string>>> txt,
                      std::optional<net::IpAddr> addr = net::IpAddr::v4(192, 168, 1, 7), std::uint16_t port = 5000) {
  mdns::Resolved r;
  r.fullname = instance + "._tovik._tcp.local.";
  r.port = port;
  if (addr) r.addresses.push_back(*addr);
  r.txt = std::move(txt);
  return r;
}

// Dumps the poll result as compact JSON, so tests can compare exact text, including the key order
// of peers then invites.
std::string poll_json(Nearby& n) { return to_json(*nearby_poll(n)).dump(); }

}  // namespace

TEST(NearbyTokens, GeneratorGivesTheKnownXorshiftOutput) {
  // The fixed inputs 0, 0 pin the generator's exact output. The loop checks length, the alphabet
  // of lowercase letters plus digits 2 to 7, and that 100 calls give 100 distinct tokens.
  EXPECT_EQ(gen_token_from(0, 0, 10), "bbjffbrn7o");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto t = gen_token(10);
    ASSERT_EQ(t.size(), 10u);
    EXPECT_EQ(t.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);  // the counter separates calls within one clock tick
}

// The cases pin which check fires first: size, then JSON syntax, version, kind, then the fields
// each kind needs. For example, an invite with neither token nor nonce reports "missing nonce". A
// wrong type or range is "unparseable message" rather than a missing field. A repeated "kind" key
// is rejected, while repeats of an unknown key are accepted.
TEST(InviteWire, ParserChecksInOrder) {
  struct Case {
    std::string body;
    std::string outcome;  // an error text, or "invite"/"reply"/"decline"
  } cases[] = {
      {R"({"v":1,"kind":"reply","token":"abc"})", "reply"},
      {R"(  {"v":1,"kind":"decline"} )", "decline"},
      {R"({"v":1,"kind":"decline","from":"x","token":null})", "decline"},
      {R"({"v":1,"kind":"invite","token":"t","exp":5,"nonce":"n"})", "invite"},
      {R"({"v":2,"kind":"reply","token":"abc"})", "unsupported message version"},
      {R"({"v":"1","kind":"reply","token":"abc"})", "unparseable message"},
      {R"({"v":-1,"kind":"reply"})", "unparseable message"},
      {R"({"v":1.0,"kind":"reply"})", "unparseable message"},
      {R"({"v":4294967296,"kind":"reply"})", "unparseable message"},
      {R"({"kind":"reply","token":"abc"})", "unparseable message"},
      {R"({"v":1,"kind":"Reply","token":"abc"})", "unknown message kind"},
      {R"({"v":1,"kind":"reply"})", "missing token"},
      {R"({"v":1,"kind":"reply","token":""})", "token out of range"},
      {R"({"v":1,"kind":"invite"})", "missing nonce"},
      {R"({"v":1,"kind":"invite","token":"t","nonce":")" + std::string(129, 'n') + R"("})", "nonce out of range"},
      {R"({"v":1,"kind":"invite","token":"t","nonce":"n"})", "missing exp"},
      {R"({"v":1,"kind":"invite","token":"t","nonce":"n","exp":-5})", "unparseable message"},
      {R"({"v":1,"kind":"invite","token":"t","nonce":"n","exp":18446744073709551616})", "unparseable message"},
      {R"({"v":1,"kind":"decline","token":5})", "unparseable message"},
      {R"({"v":1,"kind":"decline","kind":"decline"})", "unparseable message"},
      {R"({"v":1,"kind":"decline","extra":1,"extra":2})", "decline"},
      {R"({"v":1,"kind":"decline"} x)", "unparseable message"},
      {R"([1,"decline"])", "unparseable message"},
      {"{\"v\":1,\"kind\":\"reply\",\"token\":\"\xff\"}", "unparseable message"},
      {std::string(131073, ' '), "message too large"},
  };
  // Each body maps either to the parser's error text or to the name of the variant it produced.
  for (const auto& c : cases) {
    auto m = parse_message(c.body);
    std::string got = !m ? m.error()
                         : std::holds_alternative<Invite>(*m) ? "invite"
                         : std::holds_alternative<Reply>(*m)  ? "reply"
                                                              : "decline";
    EXPECT_EQ(got, c.outcome) << c.body.substr(0, 80);
  }
  // Round trip: a quote inside the token survives escaping, and a 13-digit millisecond exp keeps
  // its value.
  auto invite = parse_message(encode_invite("tok\"en", 1700000000000, "nonce"));
  ASSERT_TRUE(invite.ok());
  EXPECT_EQ(std::get<Invite>(*invite).token, "tok\"en");
  EXPECT_EQ(std::get<Invite>(*invite).exp, 1700000000000u);
  EXPECT_EQ(std::get<Reply>(*parse_message(R"({"v":1,"kind":"reply","token":"\u00e9\n"})")).token, "\xc3\xa9\n");
}

TEST(InviteWire, WritersProduceTheExactText) {
  // Writers use a fixed key order with no whitespace, so the decline body is exactly 24 bytes.
  EXPECT_EQ(encode_decline(), R"({"v":1,"kind":"decline"})");
  EXPECT_EQ(encode_decline().size(), 24u);
  EXPECT_EQ(encode_reply("a\tb\"c\\d\x01" "\xc3\xa9\x1f\x7f\b\f\r\n"),
            "{\"v\":1,\"kind\":\"reply\",\"token\":\"a\\tb\\\"c\\\\d\\u0001\xc3\xa9\\u001f\x7f\\u0008\\u000c\\r\\n\"}");
  EXPECT_EQ(encode_invite("T", 12, "N"), R"({"v":1,"kind":"invite","token":"T","exp":12,"nonce":"N"})");
}

TEST(InviteWire, AcceptanceWindowEdges) {
  const std::uint64_t now = 1'700'000'000'000;
  // ok builds an invite with a token of the given length and checks it against the fixed now.
  auto ok = [&](std::uint64_t exp, std::size_t token = 1) { return invite_acceptable(now, Invite{std::string(token, 't'), "n", exp}); };
  // An exp may be up to 150000 ms after now or up to 30000 ms before it, inclusive. Tokens may be
  // up to 16384 bytes, so 16385 is refused.
  EXPECT_TRUE(ok(now + 150000));
  EXPECT_FALSE(ok(now + 150001));
  EXPECT_TRUE(ok(now - 30000));
  EXPECT_FALSE(ok(now - 30001));
  EXPECT_TRUE(ok(now, 16384));
  EXPECT_FALSE(ok(now, 16385));
  // An exp of UINT64_MAX lies far past now + 150000, so the invite is refused.
  EXPECT_FALSE(invite_acceptable(now, Invite{"t", "n", UINT64_MAX}));
  EXPECT_TRUE(invite_acceptable(UINT64_MAX, Invite{"t", "n", UINT64_MAX - 5}));  // sums saturate, never wrap
}

// accept_nonce answers false for a nonce it still remembers. "first" plus 4095 others makes 4096
// entries, so "first" is still refused. The refusal does not make it newest, because "n-last" then
// evicts it and "first" is accepted again.
TEST(InviteWire, NonceMemoryHolds4096) {
  NearbyState s;
  EXPECT_TRUE(s.accept_nonce("first"));
  EXPECT_FALSE(s.accept_nonce("first"));
  for (int i = 0; i < 4095; ++i) ASSERT_TRUE(s.accept_nonce("n" + std::to_string(i)));
  EXPECT_FALSE(s.accept_nonce("first"));  // still among the newest 4096
  EXPECT_TRUE(s.accept_nonce("n-last"));  // pushes "first" out
  EXPECT_TRUE(s.accept_nonce("first"));
}

// A frame is a 4-byte big-endian length followed by the body. Lengths 0 and 131073 are refused
// from the header alone, while exactly 131072 is read in full.
TEST(InviteWire, FrameBounds) {
  auto listener = net::Listener::bind(net::IpAddr::v4(127, 0, 0, 1), 0);
  auto port = *listener->local_port();
  for (std::uint32_t len : {0u, 131073u, 131072u}) {
    // accept blocks, so it runs on its own thread while this thread connects. Each length gets a
    // fresh connection.
    auto server = std::async(std::launch::async, [&] { return listener->accept(); });
    auto c = net::connect(net::IpAddr::v4(127, 0, 0, 1), port, 5s);
    auto s = server.get();
    // Big-endian split: 131072 becomes the bytes 0, 2, 0, 0.
    const std::uint8_t head[4] = {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
    ASSERT_TRUE(c->write_all(head).ok());
    if (len == 131072) {
      std::string body(len, 'x');
      ASSERT_TRUE(c->write_all({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}).ok());
      auto got = read_frame(*s);
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->size(), 131072u);
    } else {
      EXPECT_EQ(read_frame(*s).error(), "frame length out of range");
    }
  }
  auto c = net::connect(net::IpAddr::v4(127, 0, 0, 1), port, 5s);
  // write_frame checks the body size itself and returns this error for 131073 bytes.
  EXPECT_EQ(write_frame(*c, std::string(131073, 'x')).error(), "frame too large");
}

TEST(NearbyAdvert, VisibleAdvertisesTheExactRecord) {
  Device d;
  // Hiding while never visible succeeds and asks for no daemon.
  EXPECT_TRUE(nearby_hide(*d).ok());  // never visible: nothing withdrawn, no daemon made
  EXPECT_EQ(d.daemons_made, 0);
  // Three publications follow. A padded name is trimmed, a 40-character name is cut to 32, and a
  // blank name becomes empty while the transport callback fails.
  ASSERT_TRUE(nearby_set_visible(*d, "  Ana  ").ok());
  ASSERT_TRUE(nearby_set_visible(*d, std::string(40, 'x')).ok());
  d.transport = err("bind transport port: no");
  ASSERT_TRUE(nearby_set_visible(*d, "   ").ok());
  ASSERT_EQ(d.daemon->registered.size(), 3u);
  const auto& first = d.daemon->registered[0];
  EXPECT_EQ(first.type, "_tovik._tcp.local.");
  // The instance is "tovik-" plus ten characters, 16 in all, and host is the instance plus
  // ".local.".
  EXPECT_EQ(first.instance.rfind("tovik-", 0), 0u);
  EXPECT_EQ(first.instance.size(), 16u);
  EXPECT_EQ(first.host, first.instance + ".local.");
  EXPECT_TRUE(first.auto_addresses);
  using P = std::vector<std::pair<std::string, std::string>>;
  // TXT keys appear in the order v, n, k, t. k is "d" here, and t carries the transport port 4242;
  // the third record shows t as "0" once transport fails.
  EXPECT_EQ(first.properties, (P{{"v", "1"}, {"n", "Ana"}, {"k", "d"}, {"t", "4242"}}));
  EXPECT_EQ(d.daemon->registered[1].properties[1].second, std::string(32, 'x'));
  EXPECT_EQ(d.daemon->registered[2].properties, (P{{"v", "1"}, {"n", ""}, {"k", "d"}, {"t", "0"}}));
  // Each publication withdraws the one before; the invite listener's port stays.
  EXPECT_NE(first.instance, d.daemon->registered[1].instance);
  EXPECT_EQ(first.port, d.daemon->registered[2].port);
  // Only the first two fullnames are withdrawn. The third stays registered until hide withdraws it
  // below.
  EXPECT_EQ(d.daemon->unregistered, (std::vector<std::string>{first.fullname(), d.daemon->registered[1].fullname()}));
  EXPECT_EQ(d.daemons_made, 1);
  ASSERT_TRUE(nearby_hide(*d).ok());
  EXPECT_EQ(d.daemon->unregistered.back(), d.daemon->registered[2].fullname());
  EXPECT_FALSE((*d).nearby_state.lock().value()->visible);
}

TEST(NearbyAdvert, Failures) {
  Device d;
  d.daemon_error = "no network";
  // A factory error is prefixed with "mDNS unavailable: ", yet listener_port is already set, so
  // the invite listener opens even without a daemon.
  EXPECT_EQ(nearby_set_visible(*d, "x").error(), "mDNS unavailable: no network");
  auto port = (*d).nearby_state.lock().value()->listener_port;
  EXPECT_TRUE(port.has_value());  // the invite listener stays up
  d.daemon_error.reset();
  d.daemon->fail_register = "collision";
  // A registration error is prefixed with "Could not start advertising: ", leaves visible false
  // and keeps the same listener port.
  EXPECT_EQ(nearby_set_visible(*d, "x").error(), "Could not start advertising: collision");
  EXPECT_FALSE((*d).nearby_state.lock().value()->visible);
  EXPECT_EQ((*d).nearby_state.lock().value()->listener_port, port);
  (*d).nearby_state.poison();
  // One call carries both name and on, so each command's arguments parse and the error comes from
  // the poisoned state.
  for (auto* r : {nearby_set_visible_command, nearby_browse_command})
    EXPECT_EQ(r(wire::Call{"c", wire::json{{"name", "x"}, {"on", true}}, {}, 0}, *d).error(), "nearby state poisoned");
  EXPECT_EQ(nearby_hide(*d).error(), "nearby state poisoned");
  EXPECT_EQ(nearby_poll(*d).error(), "nearby state poisoned");
  EXPECT_EQ(nearby_decline(*d, "x").error(), "nearby state poisoned");
  // resolve_transport answers nothing on a poisoned state instead of an error.
  EXPECT_FALSE(resolve_transport(*d, "x").has_value());
}

// Every case reuses the instance "dev", so each absorb replaces the previous entry and exactly one
// peer remains.
TEST(NearbyPeers, AbsorbRules) {
  Device d;
  auto& n = *d;
  EXPECT_EQ(poll_json(n), R"({"peers":[],"invites":[]})");
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> txt;
    std::string name;
    std::string kind;
    std::uint16_t tport;
  } cases[] = {
      {{{"n", "  Ana  "}, {"k", "mobile"}, {"t", "+443"}}, "Ana", "mobile", 443},
      {{{"n", "   "}, {"k", "Mobile"}, {"t", "65536"}}, "Someone", "desktop", 0},
      {{{"n", std::string(40, 'z')}, {"k", "x"}, {"t", "-1"}}, std::string(32, 'z'), "desktop", 0},
      {{{"k", ""}, {"t", "80a"}}, "Someone", "desktop", 0},
      {{{"k", "d"}, {"t", ""}}, "Someone", "desktop", 0},
      {{{"n", std::nullopt}, {"k", std::nullopt}, {"t", "+"}}, "Someone", "desktop", 0},
      {{{"n", "bad \xff name"}, {"k", "m\xff"}, {"t", "7"}}, "Someone", "desktop", 7},
      {{{"n", "B"}, {"k", "m"}, {"t", "00080"}}, "B", "mobile", 80},
  };
  for (const auto& c : cases) {
    absorb_resolved(n, record("dev", c.txt));
    auto poll = *nearby_poll(n);
    ASSERT_EQ(poll.peers.size(), 1u);
    EXPECT_EQ(poll.peers[0].id, "dev._tovik._tcp.local.");
    EXPECT_EQ(poll.peers[0].name, c.name);
    EXPECT_EQ(poll.peers[0].kind, c.kind);
    auto t = resolve_transport(n, "dev._tovik._tcp.local.");
    // A tport of 0 means resolve_transport must answer nothing. Otherwise it gives the record's
    // first address with the parsed port.
    EXPECT_EQ(t.has_value(), c.tport != 0);
    if (t) {
      EXPECT_EQ(t->second, c.tport);
      EXPECT_EQ(t->first, net::IpAddr::v4(192, 168, 1, 7));
    }
  }
  EXPECT_EQ(poll_json(n), R"({"peers":[{"id":"dev._tovik._tcp.local.","name":"B","kind":"mobile"}],"invites":[]})");

  absorb_resolved(n, record("bare", {{"n", "x"}}, std::nullopt));  // no address: nothing
  absorb_resolved(n, record("bad\xff", {{"n", "x"}}));            // an id the page cannot be given
  // Removing an id that is not listed changes nothing.
  absorb_removed(n, "unknown._tovik._tcp.local.");
  EXPECT_EQ(nearby_poll(n)->peers.size(), 1u);
  absorb_removed(n, "dev._tovik._tcp.local.");
  EXPECT_TRUE(nearby_poll(n)->peers.empty());

  // The table holds at most 128 peers, so of these 130 new devices p1128 and p1129 are not added.
  for (int i = 0; i < 130; ++i) absorb_resolved(n, record("p" + std::to_string(1000 + i), {{"n", "old"}}));
  auto poll = *nearby_poll(n);
  EXPECT_EQ(poll.peers.size(), 128u);
  absorb_resolved(n, record("p1000", {{"n", "new"}}));  // a listed device is still updated
  EXPECT_EQ(nearby_poll(n)->peers[0].name, "new");
  // p1129 was never listed, so it is still refused and the count stays 128.
  absorb_resolved(n, record("p1129", {{"n", "new"}}));
  EXPECT_EQ(nearby_poll(n)->peers.size(), 128u);
}

TEST(NearbyPeers, BrowseThreadAndOwnAdvert) {
  Device d;
  auto& n = *d;
  ASSERT_TRUE(nearby_browse(n, false).ok());
  // Stopping a browse that never started neither requests a daemon nor calls stop_browse.
  EXPECT_EQ(d.daemons_made, 0);  // stopping never creates a daemon
  ASSERT_TRUE(nearby_set_visible(n, "me").ok());
  ASSERT_TRUE(nearby_browse(n, true).ok());
  ASSERT_TRUE(nearby_browse(n, true).ok());
  // A second browse(true) while running does not browse again.
  EXPECT_EQ(d.daemon->browses, 1);
  const std::string own = d.daemon->registered[0].instance;
  // Events pass through the channel to the browse thread, hence the eventually waits. This record
  // matches the device's own instance and must not be listed.
  d.daemon->channel->send(record(own, {{"n", "me"}}));
  d.daemon->channel->send(record("other", {{"n", "Bo"}, {"t", "9"}}));
  ASSERT_TRUE(eventually([&] { return nearby_poll(n)->peers.size() == 1; }));
  EXPECT_EQ(nearby_poll(n)->peers[0].name, "Bo");
  d.daemon->channel->send(mdns::Removed{"_tovik._tcp.local.", "other._tovik._tcp.local."});
  ASSERT_TRUE(eventually([&] { return nearby_poll(n)->peers.empty(); }));
  d.daemon->channel->send(record("other", {{"n", "Bo"}}));
  ASSERT_TRUE(eventually([&] { return nearby_poll(n)->peers.size() == 1; }));
  ASSERT_TRUE(nearby_browse(n, false).ok());
  // Stopping clears the table at once, with no wait, and calls stop_browse with the service type
  // exactly once.
  EXPECT_TRUE(nearby_poll(n)->peers.empty());
  EXPECT_EQ(d.daemon->stopped, std::vector<std::string>{"_tovik._tcp.local."});
}

// Two devices over loopback: the receiver is visible, the sender lists it as a peer.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Making the receiver visible opens its invite listener. The sender then gets a peer "rx" at
    // loopback on that port, so invites go over real TCP.
    ASSERT_TRUE(nearby_set_visible(*receiver, "receiver").ok());
    port = *(*receiver).nearby_state.lock().value()->listener_port;
    mdns::Resolved r = record("rx", {{"n", "receiver"}}, net::IpAddr::v4(127, 0, 0, 1), port);
    absorb_resolved(*sender, r);
  }
  // nearby_exchange_invite blocks until an answer, a refusal or a timeout, so it runs on its own
  // thread while the test answers on the receiver.
  std::future<Result<std::string>> send(std::string token) {
    return std::async(std::launch::async, [this, token] { return nearby_exchange_invite(*sender, "rx._tovik._tcp.local.", token); });
  }
  // Waits until the receiver lists exactly one invite and answers its id.
  std::string pending(const std::string& token) {
    std::string id;
    EXPECT_TRUE(eventually([&] {
      auto p = *nearby_poll(*receiver);
      if (p.invites.size() != 1) return false;
      // The encoded invite carries only token, exp and nonce, so the receiver shows the default
      // name.
      EXPECT_EQ(p.invites[0].from_name, "Someone");
      EXPECT_EQ(p.invites[0].token, token);
      id = p.invites[0].exchange_id;
      return true;
    }));
    return id;
  }
  Device receiver, sender;
  std::uint16_t port = 0;
};

TEST_F(Exchange, AnswersReachTheSender) {
  auto f = send("hello");
  auto id = pending("hello");
  // Exchange ids are 12 characters.
  EXPECT_EQ(id.size(), 12u);
  ASSERT_TRUE(nearby_send_reply(*receiver, id, "abc").ok());
  EXPECT_EQ(f.get().value(), "abc");
  EXPECT_TRUE(nearby_poll(*receiver)->invites.empty());
  // Replying to an id that is no longer listed still succeeds.
  EXPECT_TRUE(nearby_send_reply(*receiver, id, "late").ok());  // gone: answers null

  f = send("second");
  ASSERT_TRUE(nearby_decline(*receiver, pending("second")).ok());
  EXPECT_EQ(f.get().error(), "They declined.");

  f = send("third");
  ASSERT_TRUE(nearby_send_reply(*receiver, pending("third"), "").ok());
  // The receiver sends the empty token, but the sender's parser refuses it, so the sender gets
  // "token out of range".
  EXPECT_EQ(f.get().error(), "token out of range");

  // A reply that cannot be framed is refused and the invite stays for another answer.
  f = send("fourth");
  id = pending("fourth");
  // The reply wrapper adds 33 bytes. 131072 + 33 exceeds the 131072 frame limit and is refused
  // locally, while 131000 + 33 fits.
  EXPECT_EQ(nearby_send_reply(*receiver, id, std::string(131072, 'r')).error(), "That reply is too large to send.");
  EXPECT_EQ(nearby_poll(*receiver)->invites.size(), 1u);
  ASSERT_TRUE(nearby_send_reply(*receiver, id, std::string(131000, 'r')).ok());
  EXPECT_EQ(f.get().value().size(), 131000u);
}

TEST_F(Exchange, RefusalsReadAsNoAnswer) {
  EXPECT_EQ(nearby_exchange_invite(*sender, "nobody", "x").error(), "That device is no longer nearby.");
  // 131073 bytes cannot fit in a frame, so this fails before any connection.
  EXPECT_EQ(nearby_exchange_invite(*sender, "rx._tovik._tcp.local.", std::string(131073, 't')).error(),
            "That invite is too large to send.");
  // 20000 exceeds the 16384-byte token limit and an empty token fails parsing. Either way the
  // receiver closes without answering.
  EXPECT_EQ(send(std::string(20000, 't')).get().error(), "No answer from that device.");
  EXPECT_EQ(send("").get().error(), "No answer from that device.");
  ASSERT_TRUE(nearby_hide(*receiver).ok());
  EXPECT_EQ(send("hidden").get().error(), "No answer from that device.");
  EXPECT_TRUE(nearby_poll(*receiver)->invites.empty());
  // The raw connections below use the port read in SetUp, so they expect the listener to keep that
  // port.
  ASSERT_TRUE(nearby_set_visible(*receiver, "back").ok());

  // The same nonce twice: the second invite is dropped.
  auto raw = [&](const std::string& body) {
    auto c = net::connect(net::IpAddr::v4(127, 0, 0, 1), port, 5s);
    EXPECT_TRUE(write_frame(*c, body).ok());
    return std::move(*c);
  };
  // clock() gives milliseconds; 120000 ahead is inside the 150000 window.
  const std::string body = encode_invite("once", (*receiver).clock() + 120000, "fixed-nonce");
  auto first = raw(body);
  auto id = pending("once");
  auto second = raw(body);
  // The second connection repeats the nonce, so the receiver drops it and read_frame fails on the
  // closed socket.
  EXPECT_FALSE(read_frame(second).ok());  // closed without an answer
  ASSERT_TRUE(nearby_decline(*receiver, id).ok());
  // The first connection is still held open and receives the decline frame.
  EXPECT_EQ(read_frame(first).value(), encode_decline());

  // 32 pending invites fill the list; the 33rd is refused.
  std::vector<net::Socket> held;
  // Each held socket keeps its invite pending. The 32 distinct nonces avoid the duplicate rule.
  for (int i = 0; i < 32; ++i) held.push_back(raw(encode_invite("t", (*receiver).clock() + 120000, "n" + std::to_string(i))));
  ASSERT_TRUE(eventually([&] { return nearby_poll(*receiver)->invites.size() == 32; }));
  EXPECT_EQ(send("extra").get().error(), "No answer from that device.");
  auto full = *nearby_poll(*receiver);
  // Declining each invite answers every held connection and empties the list.
  for (const auto& inv : full.invites) ASSERT_TRUE(nearby_decline(*receiver, inv.exchange_id).ok());
}

TEST_F(Exchange, InboundConnectionsAreCapped) {
  std::vector<net::Socket> idle;
  // Idle connections send nothing, so each one occupies a slot until the test closes it.
  for (int i = 0; i < MAX_INVITE_CONNECTIONS; ++i) idle.push_back(net::connect(net::IpAddr::v4(127, 0, 0, 1), port, 5s).value());
  ASSERT_TRUE(eventually([&] { return (*receiver).invite_connections.load() == MAX_INVITE_CONNECTIONS; }));
  auto extra = net::connect(net::IpAddr::v4(127, 0, 0, 1), port, 5s).value();
  // Once invite_connections reaches the cap, a further connection is closed immediately.
  EXPECT_TRUE(closed_at_once(extra));
  idle.clear();
  // Closing the idle sockets releases their slots, so a new connection is kept open.
  ASSERT_TRUE(eventually([&] { return (*receiver).invite_connections.load() == 0; }));
  auto next = net::connect(net::IpAddr::v4(127, 0, 0, 1), port, 5s).value();
  EXPECT_FALSE(closed_at_once(next));
}

TEST_F(Exchange, UnansweredInviteExpires) {
  (*receiver).answer_wait = 300ms;
  auto f = send("waiting");
  auto id = pending("waiting");
  EXPECT_EQ(f.get().error(), "No answer from that device.");
  EXPECT_TRUE(nearby_poll(*receiver)->invites.empty());
  EXPECT_TRUE(nearby_send_reply(*receiver, id, "too late").ok());
}

TEST_F(Exchange, InvitesGoToPrivateAddressesOnly) {
  absorb_resolved(*sender, record("far", {{"n", "x"}}, net::IpAddr::v4(8, 8, 8, 8), 9));
  EXPECT_EQ(nearby_exchange_invite(*sender, "far._tovik._tcp.local.", "x").error(),
            "Refusing to send an invite to a non-private address.");
  // An unreachable private address answers in time.
  auto closed = net::Listener::bind(net::IpAddr::v4(127, 0, 0, 1), 0);
  auto dead_port = *closed->local_port();
  closed = err("closed");
  absorb_resolved(*sender, record("gone", {{"n", "x"}}, net::IpAddr::v4(127, 0, 0, 1), dead_port));
  EXPECT_EQ(nearby_exchange_invite(*sender, "gone._tovik._tcp.local.", "x").error(),
            "Could not reach that device. It may have gone away.");
}

TEST(NearbyCommands, ArgumentsAndAnswers) {
  Device d;
  auto call = [](wire::json args) { return wire::Call{"c", std::move(args), {}, 0}; };
  // "on" given as the string "true" is rejected as the wrong type, before any daemon is requested.
  EXPECT_FALSE(nearby_browse_command(call({{"on", "true"}}), *d).ok());
  EXPECT_EQ(d.daemons_made, 0);
  EXPECT_EQ(*nearby_browse_command(call({{"on", true}}), *d), nullptr);
  // Poll ignores its arguments, even a raw string.
  EXPECT_EQ(nearby_poll_command(wire::Call{"nearby_poll", std::string("raw"), {}, 0}, *d)->dump(), R"({"peers":[],"invites":[]})");
  // Declining or replying to an unknown exchange id answers null rather than an error.
  EXPECT_EQ(*nearby_decline_command(call({{"exchangeId", "never"}}), *d), nullptr);
  EXPECT_EQ(*nearby_send_reply_command(call({{"exchangeId", "never"}, {"token", "t"}}), *d), nullptr);
  auto missing = nearby_exchange_invite_command(call({{"token", "t"}}), *d);
  ASSERT_FALSE(missing.ok());
  // A missing argument's error names the field.
  EXPECT_NE(missing.error().find("peerId"), std::string::npos);
  EXPECT_EQ(nearby_exchange_invite_command(call({{"peerId", "p"}, {"token", "t"}}), *d).error(), "That device is no longer nearby.");
  EXPECT_EQ(*nearby_set_visible_command(call({{"name", "n"}}), *d), nullptr);
  EXPECT_EQ(*nearby_hide_command(call(nullptr), *d), nullptr);
}
