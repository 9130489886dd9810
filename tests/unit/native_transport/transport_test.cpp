// The transport protocol and sessions over real loopback TCP.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "native_transport/commands.hpp"
#include "native_transport/sessions.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/process.hpp"
#include "unit/native_transport/helpers.hpp"

using namespace tovik;
using namespace tovik::native_transport;
using namespace tovik::native_transport::test_support;
using namespace std::chrono_literals;

namespace {

// Writes only a 4-byte big-endian length with no body, so the reader's length checks can be
// reached on their own; 4097 goes out as 00 00 10 01.
void send_header(const net::Socket& s, std::uint32_t len) {
  const std::uint8_t head[4] = {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
  ASSERT_TRUE(s.write_all(head).ok());
}

// Runs our responder on the server end of a fresh pair while `client` plays the initiator.
template <class F>
std::string responder_error(F&& client) {
  // The responder runs on another thread because accept blocks through the handshake while client
  // writes from this one; the result is "ok" or the responder's error text.
  auto pair = tcp_pair();
  auto res = std::async(std::launch::async, [&pair] { return accept(std::move(pair.second)); });
  client(pair.first);
  auto r = res.get();
  return r.ok() ? std::string("ok") : r.error();
}

std::string b64(const std::string& s) { return base64::encode(s); }

class Sessions : public ::testing::Test {
 protected:
  // The session registry is process-wide, so each test closes every session it left behind and
  // restores the real clock before the next test.
  void TearDown() override {
    close_all();
    set_clock_for_testing(nullptr);
  }
};

}  // namespace

TEST(TransportFrames, HandshakeFrameBoundsAndCommitment) {
  // A bad length is refused from the header alone: the body is never waited for.
  EXPECT_EQ(responder_error([](auto& c) { send_header(c, 0); }), "handshake frame length out of range");
  // 4097 is one past the 4096-byte handshake limit, and like 0 it is refused from the header
  // alone.
  EXPECT_EQ(responder_error([](auto& c) { send_header(c, 4097); }), "handshake frame length out of range");
  // Commitments of 31 and 33 bytes are both refused, which brackets the 32-byte public key size.
  for (std::size_t n : {31u, 33u}) {
    EXPECT_EQ(responder_error([n](auto& c) { ASSERT_TRUE(write_len_prefixed(c, Bytes(n, 7)).ok()); }),
              "invalid static commitment");
  }
  // 4,096 bytes is a valid handshake frame (here as a commitment of the wrong size).
  EXPECT_EQ(responder_error([](auto& c) { ASSERT_TRUE(write_len_prefixed(c, Bytes(4096, 7)).ok()); }),
            "invalid static commitment");
}

TEST(TransportFrames, RawFrameBounds) {
  auto [c, s] = tcp_pair();
  send_header(c, 0);
  EXPECT_EQ(read_raw_frame(s).error(), "frame length out of range");
  // 81921 is one past the 81920-byte raw frame limit.
  send_header(c, 81921);
  EXPECT_EQ(read_raw_frame(s).error(), "frame length out of range");
  ASSERT_TRUE(write_len_prefixed(c, Bytes(81920, 1)).ok());
  auto f = read_raw_frame(s);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->size(), 81920u);
  c.close();
  // Once the writer closes, the next read fails instead of returning an empty frame.
  EXPECT_FALSE(read_raw_frame(s).ok());
}

namespace {
// Bytes vary with both index and seed, so a frame that is shifted, truncated or swapped with a
// neighbour fails the comparison.
Bytes pattern(std::size_t size, std::size_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return b;
}
// Uses the same big-endian 4-byte header as send_header, followed by the body.
Bytes framed(const Bytes& body) {
  const auto len = static_cast<std::uint32_t>(body.size());
  Bytes f(4 + body.size());
  f[0] = std::uint8_t(len >> 24);
  f[1] = std::uint8_t(len >> 16);
  f[2] = std::uint8_t(len >> 8);
  f[3] = std::uint8_t(len);
  std::copy(body.begin(), body.end(), f.begin() + 4);
  return f;
}
}  // namespace

// The session reader's framing: whatever way the bytes arrive (many frames in one write, large frames
// behind small ones, a frame split over several writes), every body comes out whole and in order, and
// the bounds and texts are those of read_raw_frame.
TEST(TransportFrames, FrameReaderKeepsFramesWholeAndInOrder) {
  auto [c, s] = tcp_pair();
  std::vector<Bytes> bodies;
  // The sizes include both bounds, 1 and 81920, and 70000, which the loop below sends as three
  // writes of up to 30000 bytes.
  for (std::size_t size : {1u, 17u, 81920u, 3u, 65535u, 65535u, 100u, 81920u, 5u, 70000u, 1u})
    bodies.push_back(pattern(size, bodies.size()));
  auto writer = std::async(std::launch::async, [&, &c = c] {
    Bytes all;  // all but the last three in one write: the reader gets several frames per read
    for (std::size_t i = 0; i + 3 < bodies.size(); ++i) {
      auto f = framed(bodies[i]);
      all.insert(all.end(), f.begin(), f.end());
    }
    EXPECT_TRUE(c.write_all(all).ok());
    // Each of the last three frames, header included, goes out in 30000-byte slices with a pause
    // between them, so a frame reaches the reader across several reads.
    for (std::size_t i = bodies.size() - 3; i < bodies.size(); ++i) {  // in pieces, with pauses
      auto f = framed(bodies[i]);
      for (std::size_t at = 0; at < f.size(); at += 30000) {
        EXPECT_TRUE(c.write_all(noise::ByteView(f.data() + at, std::min<std::size_t>(30000, f.size() - at))).ok());
        std::this_thread::sleep_for(5ms);
      }
    }
    // A final oversize header checks that the limit is still reported after many good frames.
    send_header(c, 81921);
  });
  // FrameReader must return each body whole whether one read holds several frames or only part of
  // one.
  FrameReader reader(s);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto body = reader.next();
    ASSERT_TRUE(body.ok()) << i << ": " << body.error();
    EXPECT_TRUE(std::equal(body->begin(), body->end(), bodies[i].begin(), bodies[i].end())) << i;
  }
  EXPECT_EQ(reader.next().error(), "frame length out of range");
  writer.get();

  auto [c2, s2] = tcp_pair();
  send_header(c2, 0);
  FrameReader zero(s2);
  EXPECT_EQ(zero.next().error(), "frame length out of range");
  auto [c3, s3] = tcp_pair();
  FrameReader cut(s3);
  // Only 300 of the 504 framed bytes are sent before the close, so the header promises more than
  // ever arrives.
  const Bytes partial = framed(pattern(500, 1));
  ASSERT_TRUE(c3.write_all(noise::ByteView(partial.data(), 300)).ok());
  c3.close();  // the peer goes away in the middle of a frame
  EXPECT_FALSE(cut.next().ok());
}

// Large payloads go back to the pool on whichever thread drops them and are handed out again; the
// pool keeps no more than its budget.
TEST(TransportFrames, LargePayloadStorageIsUsedAgain) {
  // The pool belongs to the process, so counts are measured against whatever it already held.
  const std::size_t before = Payload::pooled_for_testing();
  auto p = Payload::with_size(65518);
  const std::uint8_t* storage = p.data();
  // Moving p into a thread that ends at once drops it there, returning its storage to the pool
  // from that thread.
  std::thread([q = std::move(p)] {}).join();
  EXPECT_EQ(Payload::pooled_for_testing(), before + 1);
  // A smaller large request reuses the pooled block: same pointer, with size reporting the 40000
  // asked for.
  auto again = Payload::with_size(40000);
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.size(), 40000u);
  EXPECT_EQ(Payload::pooled_for_testing(), before);
  {
    auto small = Payload::with_size(100);
    EXPECT_EQ(small.size(), 100u);
  }
  EXPECT_EQ(Payload::pooled_for_testing(), before);  // small ones are not kept
  {
    std::vector<Payload> many;
    // Dropping 200 large payloads at once offers more than the budget allows; at least 100 stay
    // pooled and their total stays within POOL_BUDGET.
    for (int i = 0; i < 200; ++i) many.push_back(Payload::with_size(65518));
  }
  EXPECT_LE(Payload::pooled_for_testing() * 65518, Payload::POOL_BUDGET);
  EXPECT_GE(Payload::pooled_for_testing(), 100u);
}

namespace {
// A hand-driven initiator that commits to `committed` and proves `proven`.
std::string run_initiator(const net::Socket& c, const noise::Keypair& committed, const noise::Keypair& proven,
                          noise::ByteView prologue) {
  // Drives the handshake step by step so the committed key and the proven key can differ, and the
  // prologue is whatever the caller passes.
  auto params = noise::parse_params(noise::PROTOCOL_NAME);
  // The commitment is the raw public key in its own length-prefixed frame, sent before any
  // handshake message.
  EXPECT_TRUE(write_len_prefixed(c, committed.public_key).ok());
  // proven.private_key is the static key the handshake actually proves, whatever was committed
  // above.
  auto hs = noise::HandshakeState::initiator(*params, proven.private_key, prologue);
  std::uint8_t buf[1024];
  auto n = hs->write_message({}, buf);
  EXPECT_TRUE(write_len_prefixed(c, noise::ByteView(buf, *n)).ok());
  // A failure to read the responder's message is returned as is, while a failure to process it
  // gets the hs2: prefix the caller looks for.
  auto m2 = read_handshake_frame(c);
  if (!m2) return m2.error();
  auto r = hs->read_message(*m2, buf);
  if (!r) return "hs2: " + r.error();
  n = hs->write_message({}, buf);
  EXPECT_TRUE(write_len_prefixed(c, noise::ByteView(buf, *n)).ok());
  return "ok";
}
}  // namespace

TEST(TransportHandshake, CommitmentBindsTheProvenKey) {
  auto a = *noise::generate_keypair(), b = *noise::generate_keypair();
  // Committing to A and proving B: the responder refuses after message 3.
  EXPECT_EQ(responder_error([&](auto& c) { run_initiator(c, a, b, a.public_key); }), "static commitment mismatch");
  // A commitment altered on the way (the responder sees B, the initiator used A as prologue): the
  // initiator cannot read message 2.
  std::string initiator_side;
  // Only the initiator's result matters here; the responder's error is dropped, and the socket is
  // closed so the responder stops waiting.
  responder_error([&](auto& c) {
    initiator_side = run_initiator(c, b, a, a.public_key);
    c.close();
  });
  // rfind at position 0 checks that the text starts with hs2: .
  EXPECT_EQ(initiator_side.rfind("hs2: ", 0), 0u) << initiator_side;
}

TEST(TransportHandshake, BothEndsShareTheHashAndEachConnectionIsFresh) {
  auto [i1, r1] = session_pair();
  auto [i2, r2] = session_pair();
  EXPECT_EQ(i1.hash, r1.hash);
  EXPECT_EQ(i2.hash, r2.hash);
  // Both ends of one connection agree on the hash, and the two connections here get different
  // ones.
  EXPECT_NE(i1.hash, i2.hash);
}

TEST(TransportHandshake, UnreachablePeer) {
  auto l = net::Listener::bind(loopback(), 0);
  auto port = *l->local_port();
  l = net::Listener::bind(loopback(), 0);  // the first one is closed: nobody listens on `port`
  auto r = connect_initiator(loopback(), port);
  ASSERT_FALSE(r.ok());
  // A refused connection is reported with this fixed text, not the socket's own error.
  EXPECT_EQ(r.error(), "could not reach that device");
}

TEST(TransportFrames, LaneBytes) {
  auto [ini, res] = session_pair();
  struct Case {
    Bytes plain;
    const char* error;
  };
  // A plaintext is a lane byte followed by the payload: empty input, 0, 4 and 255 are refused,
  // while 1 and 3 are accepted and the remaining bytes come back as data.
  for (const auto& c : std::vector<Case>{{{}, "unknown lane byte"}, {{0}, "unknown lane byte"}, {{4}, "unknown lane byte"},
                                         {{255, 1}, "unknown lane byte"}, {{1}, nullptr}, {{3, 9, 9}, nullptr}}) {
    // Leaves room for the 16-byte authentication tag the cipher appends to the plaintext.
    Bytes msg(c.plain.size() + 16);
    auto n = ini.transport.write_message(c.plain, msg);
    ASSERT_TRUE(n.ok());
    auto r = decrypt_frame(res.transport, noise::ByteView(msg.data(), *n));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(static_cast<int>(r->first), c.plain[0]);
      EXPECT_EQ(r->second, Bytes(c.plain.begin() + 1, c.plain.end()));
    }
  }
}

TEST(TransportRules, PrivateAddresses) {
  for (const char* ok : {"10.0.0.1", "127.0.0.1", "172.16.0.1", "172.31.255.255", "169.254.1.1", "192.168.1.1", "::1",
                         "fe80::1", "febf::1", "fd00::1", "fc00::1"})
    EXPECT_TRUE(is_private(*net::IpAddr::parse(ok))) << ok;
  // Refused cases: neighbours just outside 172.16/12, 100.64/10, an IPv4-mapped private address,
  // unspecified addresses, fec0 site-local, multicast, broadcast, a public address and a
  // documentation address.
  for (const char* bad : {"172.32.0.1", "172.15.255.255", "100.64.0.1", "::ffff:192.168.1.1", "0.0.0.0", "fec0::1",
                          "224.0.0.251", "255.255.255.255", "8.8.8.8", "::", "2001:db8::1", "ff02::fb"})
    EXPECT_FALSE(is_private(*net::IpAddr::parse(bad))) << bad;
}

TEST(TransportRules, LenientBase64) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // Space, tab, CR, LF and form feed, and every '=' wherever it sits, are skipped; a single
  // leftover character yields nothing. '-', '_', vertical tab and non-ASCII bytes refuse the whole
  // input.
  for (const auto& c : std::vector<Case>{{"QQ", "A"},
                                         {"QQ==", "A"},
                                         {"Q Q", "A"},
                                         {"QQ\n", "A"},
                                         {"Q", ""},
                                         {"", ""},
                                         {"=Zm9v=YmE", "fooba"},
                                         {"\t\r\fZm8", "fo"},
                                         {"QQ-", std::nullopt},
                                         {"Q_Q", std::nullopt},
                                         {"QQ\v", std::nullopt},
                                         {"QQ\xc3\xa9", std::nullopt}}) {
    auto r = base64_decode(c.text);
    ASSERT_EQ(r.has_value(), c.bytes.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes) << c.text;
    }
  }
}

// Sixty-four sessions register and the sixty-fifth is refused, so the cap is exactly 64.
TEST_F(Sessions, RegistryHoldsSixtyFour) {
  std::vector<NativeSession> peers;
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    auto [ini, res] = session_pair();
    auto id = register_session(std::move(res), true);
    ASSERT_TRUE(id.ok()) << id.error();
    ids.push_back(*id);
    peers.push_back(std::move(ini));
  }
  auto [ini, res] = session_pair();
  auto refused = register_session(std::move(res), true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "too many native sessions");
  // The refused connection is shut down: its peer reads the end of the stream.
  EXPECT_FALSE(read_raw_frame(ini.stream).ok());
  // Closing any registered id frees its slot for the next register_session.
  native_close(ids[0]);
  auto [ini2, res2] = session_pair();
  EXPECT_TRUE(register_session(std::move(res2), true).ok());
  // Ids carry the attempt counter: consecutive attempts differ by one.
  EXPECT_NE(ids[0], ids[1]);
}

namespace {
// The test moves this clock forward by hand; 30000 is the thirty seconds of the test name, so the
// clock counts milliseconds.
std::uint64_t fake_now = 0;
std::uint64_t fake_clock() { return fake_now; }
}  // namespace

TEST_F(Sessions, UnadoptedAreReapedAfterThirtySeconds) {
  fake_now = 1'000'000;
  set_clock_for_testing(&fake_clock);
  auto [i1, r1] = session_pair();
  auto [i2, r2] = session_pair();
  // Both sessions register unadopted; only adopted is then adopted, twice, and the second call
  // still returns true.
  auto inbound = *register_session(std::move(r1), false);
  auto adopted = *register_session(std::move(r2), false);
  // The id carries the registration clock in hex: 1,000,000 is f4240.
  EXPECT_EQ(inbound.rfind("ns-f4240-", 0), 0u) << inbound;
  EXPECT_TRUE(native_adopt(adopted));
  EXPECT_TRUE(native_adopt(adopted));
  // At exactly 30000 ms old the unadopted session is still listed; one more millisecond gets it
  // reaped.
  fake_now += 30000;
  auto listed = native_poll_inbound();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].session_id, inbound);
  EXPECT_EQ(listed[0].plate_hex, hex(i1.hash));
  fake_now += 1;
  EXPECT_TRUE(native_poll_inbound().empty());
  EXPECT_FALSE(native_plate(inbound).has_value());
  EXPECT_FALSE(native_adopt(inbound));
  // The reaped session is gone from every call, while the adopted one keeps its plate.
  EXPECT_EQ(native_recv(inbound).error(), "no such session");
  EXPECT_EQ(native_plate(adopted), hex(i2.hash));
  EXPECT_FALSE(read_raw_frame(i1.stream).ok());  // the reaped session's connection was shut down
}

namespace {
// Seals one frame as the remote end would and writes it straight to that end's socket.
void peer_send(NativeSession& peer, Lane lane, const std::string& payload) {
  auto f = seal_frame(peer.transport, lane,
                      noise::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(peer.stream.write_all(*f).ok());
}
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Returns one native_recv batch, or an empty vector if the call failed.
std::vector<NativeFrame> recv_all(const std::string& id) {
  auto r = native_recv(id);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : std::vector<NativeFrame>{};
}
}  // namespace

TEST_F(Sessions, PresenceKeepsTheNewest256AndRecvOrdersQueuesFirst) {
  auto [peer, res] = session_pair();
  auto id = *register_session(std::move(res), true);
  peer_send(peer, Lane::Ops, "op1");
  // Three hundred presence frames arrive between the queued frames, and only the newest 256, 44
  // through 299, are kept.
  for (int i = 0; i < 300; ++i) peer_send(peer, Lane::Presence, std::to_string(i));
  peer_send(peer, Lane::Beam, "beam1");
  peer_send(peer, Lane::Ops, "op2");
  // Read only once every frame has been queued, so the order checked is the queue's, not timing's.
  ASSERT_TRUE(eventually([&] {
    auto reg = registry().lock();
    auto box = (*reg)->at(id).inbox->box.lock();
    return (*box)->frames.size() == 3 && (*box)->presence.size() == 256 &&
           text((*box)->presence.back()) == "299";
  }));
  // Drains until all 259 frames arrive (3 queued plus 256 presence); recv returns queued frames in
  // arrival order before any presence.
  std::vector<NativeFrame> got;
  ASSERT_TRUE(eventually([&] {
    auto r = native_recv(id);
    for (auto& f : *r) got.push_back(std::move(f));
    return got.size() >= 259;
  }));
  ASSERT_EQ(got.size(), 259u);
  EXPECT_EQ(text(got[0].data), "op1");
  EXPECT_EQ(got[1].lane, Lane::Beam);
  EXPECT_EQ(text(got[2].data), "op2");
  EXPECT_EQ(got[3].lane, Lane::Presence);
  // Presence 0 to 43 were dropped as the oldest, so the first kept is 44.
  EXPECT_EQ(text(got[3].data), "44");
  EXPECT_EQ(text(got.back().data), "299");
  EXPECT_TRUE(native_recv(id)->empty());
}

TEST_F(Sessions, FullQueueHoldsTheReaderUntilRecv) {
  auto [peer, res] = session_pair();
  auto id = *register_session(std::move(res), true);
  // The 1030 Ops and Beam frames alternate; the queue takes 1024, so frames 1024 to 1029 and the
  // presence frame behind them stay unread until recv makes room.
  for (int i = 0; i < 1030; ++i) peer_send(peer, i % 2 ? Lane::Beam : Lane::Ops, std::to_string(i));
  peer_send(peer, Lane::Presence, "late presence");
  // The reader fills 1,024 entries and then reads nothing more, presence included.
  ASSERT_TRUE(eventually([&] {
    auto reg = registry().lock();
    auto box = (*reg)->at(id).inbox->box.lock();
    return (*box)->frames.size() == 1024;
  }));
  // The pause gives the reader time to go past the cap if it were going to; the batch below must
  // still hold exactly 1024.
  std::this_thread::sleep_for(300ms);
  std::vector<NativeFrame> first = recv_all(id);
  ASSERT_EQ(first.size(), 1024u);
  EXPECT_EQ(text(first[1023].data), "1023");
  std::vector<NativeFrame> rest;
  ASSERT_TRUE(eventually([&] {
    for (auto& f : recv_all(id)) rest.push_back(std::move(f));
    return rest.size() >= 7;
  }));
  // After the first recv the reader resumes, giving the six held frames and then the presence
  // frame that followed them on the wire.
  ASSERT_EQ(rest.size(), 7u);
  EXPECT_EQ(text(rest[0].data), "1024");
  EXPECT_EQ(text(rest[5].data), "1029");
  EXPECT_EQ(rest[6].lane, Lane::Presence);
}

TEST_F(Sessions, SendLimitAndPeerClose) {
  auto [ini, res] = session_pair();
  auto a = *register_session(std::move(ini), true);
  auto b = *register_session(std::move(res), false);
  // Lane names must match exact lowercase words and are checked before the data, so 'Ops' and 'op'
  // fail even with empty data.
  EXPECT_EQ(native_send(a, "Ops", "").error(), "unknown lane");
  EXPECT_EQ(native_send(a, "op", "!!").error(), "unknown lane");
  EXPECT_EQ(native_send(a, "ops", "a-b").error(), "invalid base64");
  // Base64 is checked before the session id, so an unknown id is reported only once the data
  // decodes.
  EXPECT_EQ(native_send("ns-0-0", "ops", "!").error(), "invalid base64");
  EXPECT_EQ(native_send("ns-0-0", "ops", "").error(), "no such session");

  // 65518 bytes plus the lane byte and the 16-byte tag make 65535, the largest Noise message; one
  // byte more fails inside encryption.
  std::string big(65518, 'x');
  ASSERT_TRUE(native_send(a, "beam", base64::encode(big)).ok());
  auto too_big = native_send(a, "beam", base64::encode(big + "y"));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().rfind("noise encrypt: ", 0), 0u) << too_big.error();
  // An empty payload is a valid frame and arrives as empty data.
  ASSERT_TRUE(native_send(a, "ops", "").ok());
  ASSERT_TRUE(native_send(a, "presence", b64("here")).ok());
  std::vector<NativeFrame> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& f : recv_all(b)) got.push_back(std::move(f));
    return got.size() >= 3;
  }));
  EXPECT_EQ(got[0].data.size(), 65518u);
  EXPECT_EQ(got[1].lane, Lane::Ops);
  EXPECT_TRUE(got[1].data.empty());
  EXPECT_EQ(text(got[2].data), "here");
  // The plate is the handshake hash in hex, 64 characters for 32 bytes, and is the same at both
  // ends.
  EXPECT_EQ(native_plate(a), native_plate(b));
  EXPECT_EQ(native_plate(a)->size(), 64u);

  // The peer goes away after sending: what it sent stays collectable, sends are refused.
  ASSERT_TRUE(native_send(b, "ops", b64("last words")).ok());
  // Closing b shuts its connection, and a learns of it on its own thread, hence the polling for
  // session closed.
  native_close(b);
  ASSERT_TRUE(eventually([&] { return native_send(a, "ops", "").error() == "session closed"; }));
  auto last = recv_all(a);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(text(last[0].data), "last words");
  EXPECT_TRUE(native_recv(a)->empty());
  native_close(a);
  // Closing an already closed id is allowed, and afterwards the id is gone from the registry.
  native_close(a);
  EXPECT_EQ(native_recv(a).error(), "no such session");
}

// With the registry poisoned, each entry point either reports the poison or returns an empty or
// false result. The poison is cleared at the end so later tests find a working registry.
TEST_F(Sessions, PoisonedRegistry) {
  registry().poison();
  auto [ini, res] = session_pair();
  EXPECT_EQ(register_session(std::move(res), true).error(), "registry poisoned");
  EXPECT_EQ(native_send("x", "ops", "").error(), "registry poisoned");
  EXPECT_EQ(native_recv("x").error(), "registry poisoned");
  EXPECT_TRUE(native_poll_inbound().empty());
  EXPECT_FALSE(native_adopt("x"));
  EXPECT_FALSE(native_plate("x"));
  native_close("x");
  registry().clear_poison_for_testing();
}

TEST_F(Sessions, ListenerRegistersInboundSessionsUnadopted) {
  auto port = ensure_transport_listener();
  ASSERT_TRUE(port.ok()) << port.error();
  // A second call returns the same port, so there is one listener per process.
  EXPECT_EQ(*ensure_transport_listener(), *port);
  auto peer = connect_initiator(loopback(), *port);
  ASSERT_TRUE(peer.ok()) << peer.error();
  std::vector<NativeConnected> listed;
  // An incoming handshake is registered unadopted and listed by native_poll_inbound, with the
  // initiator's hash as its plate.
  ASSERT_TRUE(eventually([&] { return !(listed = native_poll_inbound()).empty(); }));
  EXPECT_EQ(listed[0].plate_hex, hex(peer->hash));
  peer_send(*peer, Lane::Ops, "to inbound");
  ASSERT_TRUE(eventually([&] { return native_recv(listed[0].session_id)->size() == 1; }));
}

// The other side of each session is python3-dissononce speaking the same protocol.
class Dissononce : public Sessions {
 protected:
  // Wraps the spawned script; line() reads its stdout one byte at a time up to a newline or the
  // end of the stream, so nothing past that line is consumed.
  struct Peer {
    process::Child child;
    std::string line() {
      std::string out;
      char c;
      while (::read(child.out, &c, 1) == 1 && c != '\n') out += c;
      return out;
    }
  };
  // Runs the fixture script with the role arguments, piping its stdout back for line().
  Peer start(std::vector<std::string> args) {
    process::Options o;
    o.argv = {"/usr/bin/python3", TOVIK_SOURCE_DIR "/tests/fixtures/noise/transport_peer.py"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.out = process::Stdio::Pipe;
    auto c = process::spawn(o);
    EXPECT_TRUE(c.ok());
    return Peer{*c};
  }
  void finish(Peer& p) {
    // Waits up to ten seconds for the script to exit and kills it otherwise; the test passes only
    // on a successful exit status.
    auto st = process::wait_for(p.child.pid, 10s);
    if (!st) process::kill_and_reap(p.child.pid, false);
    ::close(p.child.out);
    EXPECT_TRUE(st && st->success());
  }
  // The script sends a greeting and an empty presence frame, then prints each frame it receives as
  // frame, lane and hex payload, and exits, which closes the session.
  void converse(Peer& p, const std::string& id) {
    std::vector<NativeFrame> got;
    ASSERT_TRUE(eventually([&] {
      for (auto& f : recv_all(id)) got.push_back(std::move(f));
      return got.size() >= 2;
    }));
    EXPECT_EQ(text(got[0].data), "hello from dissononce");
    EXPECT_EQ(got[1].lane, Lane::Presence);
    EXPECT_TRUE(got[1].data.empty());
    ASSERT_TRUE(native_send(id, "beam", b64("from tovik")).ok());
    ASSERT_TRUE(native_send(id, "ops", b64("bye")).ok());
    // Each expected line is the lane name and the hex of the bytes sent on it, in sending order.
    EXPECT_EQ(p.line(), "frame beam " + hex(noise::ByteView(reinterpret_cast<const std::uint8_t*>("from tovik"), 10)));
    EXPECT_EQ(p.line(), "frame ops 627965");
    finish(p);
    // Once the script has exited, sends report session closed.
    ASSERT_TRUE(eventually([&] { return native_send(id, "ops", "").error() == "session closed"; }));
  }
};

TEST_F(Dissononce, WeInitiate) {
  Peer p = start({"responder"});
  std::string port_line = p.line();
  ASSERT_EQ(port_line.rfind("port ", 0), 0u);
  // The script's first line announces its listening port as port N.
  auto s = connect_initiator(loopback(), static_cast<std::uint16_t>(std::stoi(port_line.substr(5))));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(p.line(), "hash " + hex(s->hash));
  converse(p, *register_session(std::move(*s), true));
}

TEST_F(Dissononce, TheyInitiate) {
  auto l = net::Listener::bind(loopback(), 0);
  Peer p = start({"initiator", std::to_string(*l->local_port())});
  // Here the script dials our listener and our side responds.
  auto s = accept(l->accept().value());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(p.line(), "hash " + hex(s->hash));
  converse(p, *register_session(std::move(*s), false));
}

// The command adapters over a real session: native_connect to our own transport listener through
// a peer look-up, then the JSON shapes and the order of the checks.
namespace {
// Builds a call from a name and arguments only; the remaining fields stay empty or zero.
wire::Call call(const std::string& name, wire::json args) { return wire::Call{name, std::move(args), {}, 0}; }
}  // namespace

TEST_F(Sessions, CommandsConnectSendAndReceiveAsJson) {
  auto port = ensure_transport_listener();
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(*ensure_transport_listener(), *port);
  int lookups = 0;
  PeerLookup lookup = [&](const std::string& id) -> std::optional<std::pair<net::IpAddr, std::uint16_t>> {
    ++lookups;
    if (id == "here._tovik._tcp.local.") return std::pair{loopback(), *port};
    if (id == "public._tovik._tcp.local.") return std::pair{*net::IpAddr::parse("100.64.0.1"), *port};
    return std::nullopt;
  };
  // The look-up gives loopback for here, an address in 100.64/10 for public and nothing otherwise;
  // both refusals happen before any connection.
  EXPECT_EQ(native_connect_command(call("native_connect", {{"peerId", "gone"}}), lookup).error(), "that device is not nearby");
  EXPECT_EQ(native_connect_command(call("native_connect", {{"peerId", "public._tovik._tcp.local."}}), lookup).error(),
            "refusing to connect to a non-private address");
  EXPECT_FALSE(native_connect_command(call("native_connect", {{"peerId", 5}}), lookup).ok());
  EXPECT_EQ(lookups, 2);  // a decoding failure never reaches the look-up

  auto out = native_connect_command(call("native_connect", {{"peerId", "here._tovik._tcp.local."}}), lookup);
  ASSERT_TRUE(out.ok()) << out.error();
  const std::string mine = (*out)["sessionId"];
  // The reply keeps insertion order, and sessionId is its first key.
  EXPECT_EQ(out->begin().key(), "sessionId");
  EXPECT_EQ((*out)["plateHex"].get<std::string>().size(), 64u);

  // The listener side registered the other end unadopted; adopt it by listing.
  std::string theirs;
  ASSERT_TRUE(eventually([&] {
    wire::ordered_json listed = native_poll_inbound_command(call("native_poll_inbound", nullptr)).value();
    if (listed.size() != 1) return false;
    // Each listed entry is exactly sessionId then plateHex, and the plate matches the one our side
    // received.
    EXPECT_EQ(listed[0].dump(), "{\"sessionId\":\"" + listed[0]["sessionId"].get<std::string>() +
                                    "\",\"plateHex\":\"" + (*out)["plateHex"].get<std::string>() + "\"}");
    theirs = listed[0]["sessionId"];
    return true;
  }));
  // Adopting by id returns true, and the plate read on the listener side equals ours.
  EXPECT_EQ(*native_adopt_command(call("native_adopt", {{"sessionId", theirs}})), true);
  EXPECT_EQ(*native_plate_command(call("native_plate", {{"sessionId", theirs}})), (*out)["plateHex"]);

  // A successful send returns JSON null; aGk= and the empty string are both valid base64.
  EXPECT_EQ(*native_send_command(call("native_send", {{"sessionId", mine}, {"lane", "beam"}, {"data", "aGk="}})), nullptr);
  EXPECT_EQ(*native_send_command(call("native_send", {{"sessionId", mine}, {"lane", "presence"}, {"data", ""}})), nullptr);
  wire::ordered_json got = wire::ordered_json::array();
  ASSERT_TRUE(eventually([&] {
    auto batch = native_recv_command(call("native_recv", {{"sessionId", theirs}}));
    for (auto& f : *batch) got.push_back(f);
    return got.size() == 2;
  }));
  EXPECT_EQ(got.dump(), R"([{"lane":"beam","data":"aGk="},{"lane":"presence","data":""}])");

  // Checks in order: lane, base64, then the id; decoding names the first bad argument.
  struct Case {
    wire::json args;
    std::string error;
  } cases[] = {
      {{{"sessionId", "nope"}, {"lane", "Ops"}, {"data", "!!"}}, "unknown lane"},
      {{{"sessionId", "nope"}, {"lane", "ops"}, {"data", "a-b"}}, "invalid base64"},
      {{{"sessionId", "nope"}, {"lane", "ops"}, {"data", "QQ"}}, "no such session"},
  };
  // The unknown id "nope" is reported only after lane and data pass.
  for (const auto& c : cases) EXPECT_EQ(native_send_command(call("native_send", c.args)).error(), c.error) << c.args.dump();
  auto undecodable = native_send_command(call("native_send", wire::json::object()));
  ASSERT_FALSE(undecodable.ok());
  // Decoding an empty object stops at the first missing argument, sessionId, and mentions no later
  // one.
  EXPECT_NE(undecodable.error().find("sessionId"), std::string::npos);
  EXPECT_EQ(undecodable.error().find("lane"), std::string::npos);

  EXPECT_EQ(native_recv_command(call("native_recv", {{"sessionId", "nope"}})).error(), "no such session");
  // For an unknown id, plate gives null and adopt gives false instead of an error, unlike recv.
  EXPECT_EQ(*native_plate_command(call("native_plate", {{"sessionId", "nope"}})), nullptr);
  EXPECT_EQ(*native_adopt_command(call("native_adopt", {{"sessionId", "nope"}})), false);
  EXPECT_EQ(*native_close_command(call("native_close", {{"sessionId", mine}})), nullptr);
  ASSERT_TRUE(eventually([&] {
    auto r = native_send_command(call("native_send", {{"sessionId", theirs}, {"lane", "ops"}, {"data", ""}}));
    return !r.ok() && r.error() == "session closed";
  }));
  // Arguments that are not an object fail to decode.
  EXPECT_FALSE(native_adopt_command(call("native_adopt", std::string("raw"))).ok());
}

// Connections still in their handshake are capped: the excess is closed at once, and room returns
// when one of them ends.
TEST_F(Sessions, ListenerCapsConcurrentHandshakes) {
  auto port = *ensure_transport_listener();
  std::vector<net::Socket> idle;
  // These connections never send anything, so each stays in its handshake and together they fill
  // all MAX_HANDSHAKES places.
  for (int i = 0; i < MAX_HANDSHAKES; ++i) idle.push_back(net::connect(loopback(), port, 5s).value());
  std::this_thread::sleep_for(200ms);  // let the accept loop take them all
  auto extra = net::connect(loopback(), port, 5s).value();
  // The connection beyond the cap is closed without any byte being sent.
  EXPECT_TRUE(closed_at_once(extra));
  idle.pop_back();  // its handshake ends with the connection
  std::this_thread::sleep_for(200ms);
  // With a place free again, the new connection is held in its handshake, so the half-second read
  // times out instead of seeing a close.
  auto next = net::connect(loopback(), port, 5s).value();
  EXPECT_FALSE(closed_at_once(next));  // waited for: the read timed out instead
}

// A peer that takes the connection and never answers: the initiator gives up after the 10-second
// handshake read time-out with the socket's own text.
TEST(TransportHandshake, SilentResponderTimesOut) {
  auto l = net::Listener::bind(loopback(), 0);
  auto port = *l->local_port();
  // The connection is accepted but never answered, so the initiator waits for the responder's
  // reply until its read timeout.
  auto held = std::async(std::launch::async, [&] { return l->accept(); });
  auto r = connect_initiator(loopback(), port);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Resource temporarily unavailable (os error 11)");
  (void)held.get();
}
